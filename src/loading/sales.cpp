// Sales data: observed shares, selection of the product sample, the product
// table and its characteristic matrices, and the derived data files.

#include <cmath>
#include <string>
#include <vector>

#include "loading/convert.h"
#include "loading/loading.h"
#include "textio/textio.h"

namespace {

using loading::add32;

// The fields of one input row that the product table uses.
struct SalesRow {
  int32_t firm;      // f4, raw firm code
  int32_t size;      // f7
  int32_t chars[11]; // f9+f10+f11, f12, f13, f14, f17, f18, f21, f22, f23, f24, f26 (x columns 3..13)
  int32_t quarter;   // f40
  double q1, p1;     // f41, f43: home-channel quantity and price
  double q2, p2;     // "nonhome.txt" f4, f5: second-channel quantity and price
  int32_t age;       // "salesage.txt"
  double residual;   // company revenue not accounted for by the quarter's rows
  double share;
};

std::string str(long long v) { return std::to_string(v); }

// Year 1 to 3 of a quarter 1 to 12.
int year_of(int32_t quarter) { return quarter <= 4 ? 1 : quarter <= 8 ? 2 : 3; }

}  // namespace

void load_sales_data(Loaded& d) {
  static const textio::Format nobs_fmt("(I3)");
  static const textio::Format sales_fmt(
      "(F17.0,1X,F18.0,1X,I10,1X,I9,1X,I9,1X,I9,1X,I9,1X,I9,3(1X,I9),1X,I9,15(1X,I9),12(1X,I9),"
      "1X,I10,1X,F13.0,1X,F11.8,1X,E15.8)");
  static const textio::Format nonhome_fmt("(F17.0,1X,F18.0,1X,I10,1X,F13.0,1X,E15.8)");
  static const textio::Format age_fmt("(I9)");
  static const textio::Format allcomp_fmt("(I3,3(1X,F13.7))");

  textio::InFile nobs("nobs.txt");
  textio::InFile sales("salesmain.txt");
  textio::InFile nonhome("nonhome.txt");
  textio::InFile allcomp("allcomp.txt");
  textio::InFile salesage("salesage.txt");

  // Row counts per quarter: one read of twelve values, one line each.
  int32_t count[dims::n_mkt + 1];
  {
    auto r = nobs.record(nobs_fmt);
    for (int t = 1; t <= dims::n_mkt; ++t) count[t] = r.i();
  }
  long long total = 0;
  for (int t = 1; t <= dims::n_mkt; ++t) {
    if (count[t] < 0)
      throw textio::InputError("nobs.txt", t, "row count " + str(count[t]) + " of quarter " + str(t) +
                                                  " is negative");
    total += count[t];
  }
  if (total != dims::n_obs)
    throw textio::InputError("nobs.txt", 0, "the quarter row counts add up to " + str(total) + ", not to the " +
                                                str(dims::n_obs) + " input rows");

  std::vector<SalesRow> rows(dims::n_obs + 1);
  for (int i = 1; i <= dims::n_obs; ++i) {
    SalesRow& row = rows[i];
    {
      auto r = sales.record(sales_fmt);
      r.skip(2);
      int32_t f[41];
      for (int n = 3; n <= 40; ++n) f[n] = r.i();
      row.q1 = r.d();
      r.skip();
      row.p1 = r.d();
      row.firm = f[4];
      row.size = f[7];
      row.chars[0] = add32(add32(f[9], f[10]), f[11]);
      static constexpr int src[10] = {12, 13, 14, 17, 18, 21, 22, 23, 24, 26};
      for (int c = 0; c < 10; ++c) row.chars[c + 1] = f[src[c]];
      row.quarter = f[40];
      const int line = sales.line_number();
      if (row.quarter < 1 || row.quarter > dims::n_mkt)
        throw textio::InputError("salesmain.txt", line, "quarter " + str(row.quarter) +
                                                            " in field 40 lies outside 1 to 12");
      const int32_t s = firm_slot(row.firm);
      if (s < 1 || s > dims::n_slot)
        throw textio::InputError("salesmain.txt", line, "firm code " + str(row.firm) +
                                                            " in field 4 has no firm slot (codes 1 to 15 and 17)");
      d.row_firm(i) = row.firm;
      d.row_quarter(i) = row.quarter;
    }
    {
      auto r = nonhome.record(nonhome_fmt);
      r.skip(3);
      row.q2 = r.d();
      row.p2 = r.d();
    }
    row.age = salesage.record(age_fmt).i();
  }

  // Company-wide revenues by slot and year, deflated per quarter.
  double revenue[dims::n_slot + 1][4];
  for (int s = 1; s <= dims::n_slot; ++s) {
    auto r = allcomp.record(allcomp_fmt);
    r.skip();
    for (int y = 1; y <= 3; ++y) revenue[s][y] = r.d();
  }
  double corp_rev[dims::n_slot + 1][dims::n_mkt + 1];
  for (int s = 1; s <= dims::n_slot; ++s)
    for (int t = 1; t <= dims::n_mkt; ++t) corp_rev[s][t] = revenue[s][(t - 1) / 4 + 1] / d.deflator(t + 4);

  // The rows stand grouped by quarter, count t of them in quarter t.
  {
    int b = 0;
    for (int t = 1; t <= dims::n_mkt; ++t) {
      for (int i = b + 1; i <= b + count[t]; ++i)
        if (rows[i].quarter != t)
          throw textio::InputError("salesmain.txt", i, "quarter " + str(rows[i].quarter) +
                                                           " in field 40 does not match quarter " + str(t) +
                                                           " that the row counts of nobs.txt give this row");
      b += count[t];
    }
  }

  // Revenue residuals, quarter by quarter as the counts delimit them.
  {
    int b = 0;
    for (int t = 1; t <= dims::n_mkt; ++t) {
      double firm_rev[dims::n_slot + 1] = {};
      for (int i = b + 1; i <= b + count[t]; ++i) {
        const SalesRow& row = rows[i];
        const int s = firm_slot(row.firm);
        firm_rev[s] = (row.q1 * row.p1 + row.q2 * row.p2) / 1000000.0 + firm_rev[s];
      }
      for (int i = b + 1; i <= b + count[t]; ++i) {
        const int s = firm_slot(rows[i].firm);
        double res = corp_rev[s][t] - firm_rev[s];
        if (res < 0.0) res = 0.0;
        rows[i].residual = res;
      }
      b += count[t];
    }
  }

  // Market sizes: household counts are in thousands (load_deflator keeps
  // them between 1 and 2147483).
  double market_size[4];
  for (int y = 1; y <= 3; ++y) market_size[y] = double(int32_t(1000 * d.households(24 + y)));

  int kept = 0;
  for (int i = 1; i <= dims::n_obs; ++i) {
    SalesRow& row = rows[i];
    row.share = row.q1 / market_size[year_of(row.quarter)];
    // Only a share at or below the threshold drops a row.
    d.include_flag(i) = row.share <= loading::share_threshold ? 0 : 1;
    kept += d.include_flag(i);
  }
  if (kept != dims::n_prod)
    throw textio::InputError("salesmain.txt", 0, str(kept) + " rows have a share above the threshold; the product "
                                                 "table takes exactly " + str(dims::n_prod));

  int32_t per_market[dims::n_mkt + 1] = {};
  for (int i = 1; i <= dims::n_obs; ++i)
    if (d.include_flag(i)) ++per_market[rows[i].quarter];
  for (int t = 1; t <= dims::n_mkt; ++t)
    if (per_market[t] < 1 || per_market[t] > dims::max_prod_mkt)
      throw textio::InputError("salesmain.txt", 0, "market " + str(t) + " keeps " + str(per_market[t]) +
                                                       " products; a market holds 1 to " +
                                                       str(dims::max_prod_mkt));

  // Product table, kept rows in input order, with the values the model
  // takes logarithms of or divides by.
  std::vector<int32_t> quarter(dims::n_prod + 1);
  int k = 0;
  for (int i = 1; i <= dims::n_obs; ++i) {
    if (!d.include_flag(i)) continue;
    const SalesRow& row = rows[i];
    if (!(row.p1 > 0.0))
      throw textio::field_error("salesmain.txt", sales_fmt.field(43, i),
                                "price " + textio::number_text(row.p1) + " of a kept product is not positive");
    if (row.size < 1)
      throw textio::field_error("salesmain.txt", sales_fmt.field(7, i),
                                "size " + str(row.size) +
                                    " of a kept product is not positive (its logarithm is a cost shifter)");
    if (!(row.share < 1.0))
      throw textio::field_error("salesmain.txt", sales_fmt.field(41, i),
                                "quantity " + textio::number_text(row.q1) + " over the market size " +
                                    textio::number_text(market_size[year_of(row.quarter)]) +
                                    " gives the observed share " + textio::number_text(row.share) +
                                    ", not below 1");
    ++k;
    d.observed_shares(k) = row.share;
    d.price(k) = row.p1;
    d.nonhome_price(k) = row.p2;
    d.firm_id(k) = row.firm;
    d.product_age(k) = row.age;
    d.other_revenue_kept(k) = row.residual;
    quarter[k] = row.quarter;
    d.x(k, 2) = double(row.size);
    for (int c = 3; c <= 13; ++c) d.x(k, c) = double(row.chars[c - 3]);
  }
  for (int t = 1; t <= dims::n_mkt; ++t) d.kept_per_market(t) = per_market[t];

  for (k = 1; k <= dims::n_prod; ++k) {
    d.w(k, 1) = 1.0;
    d.w(k, 2) = std::log(d.x(k, 2));  // of the size itself, not of size / 800
    d.w(k, 3) = d.x(k, 3);
    d.w(k, 4) = d.x(k, 4);
    d.w(k, 5) = double(quarter[k]);
    d.x(k, 1) = 1.0;
    d.x(k, 2) = d.x(k, 2) / 800.0;
    for (int c = 1; c <= 4; ++c) d.xnl(k, c) = d.x(k, c);
  }

  // The logit warm start of the share inversion takes the logarithm of each
  // market's outside share, 1 less the sum of its kept shares.
  for (int t = 1, o = 0; t <= dims::n_mkt; o += per_market[t], ++t) {
    double inside = 0.0;
    for (k = o + 1; k <= o + per_market[t]; ++k) inside += d.observed_shares(k);
    if (!(inside < 1.0))
      throw textio::InputError("salesmain.txt", 0,
                               "the observed shares of the " + str(per_market[t]) + " kept products of market " +
                                   str(t) + " add up to " + textio::number_text(inside) +
                                   ", not less than 1 (the outside good's share is 1 less their sum)");
  }
}

void write_sales_files(const Loaded& d) {
  // Derived files, each complete on disk before the next step.
  {
    static const textio::Format x_fmt("(13(1X,E15.7))");
    static const textio::Format w_fmt("(6(1X,E15.7))");
    static const textio::Format xnl_fmt("(3(1X,E15.7))");
    static const textio::Format s_fmt("(E15.7)");
    textio::OutFile x_out("x.txt");
    textio::OutFile w_out("w.txt");
    textio::OutFile xnl_out("xnl.txt");
    textio::OutFile s_out("s_jt.txt");
    for (int k = 1; k <= dims::n_prod; ++k) {
      {
        auto r = w_out.record(w_fmt);
        for (int c = 1; c <= 5; ++c) r << d.w(k, c);
      }
      {
        auto r = x_out.record(x_fmt);
        for (int c = 1; c <= 13; ++c) r << d.x(k, c);
      }
      {
        auto r = xnl_out.record(xnl_fmt);  // two lines: three values, then one
        for (int c = 1; c <= 4; ++c) r << d.xnl(k, c);
      }
      s_out.record(s_fmt) << d.observed_shares(k);
    }
    x_out.close();
    w_out.close();
    xnl_out.close();
    s_out.close();
  }

  // Observed firm shares of years 1 and 2; quarters 9 to 12 enter neither.
  double firm_share[dims::n_slot + 1][3] = {};
  for (int t = 1, k = 1; t <= 8; ++t)
    for (const int end = k + d.kept_per_market(t); k < end; ++k)
      firm_share[firm_slot(d.firm_id(k))][t <= 4 ? 1 : 2] += d.observed_shares(k);
  {
    static const textio::Format fmt("(2(1X,E15.7))");
    textio::OutFile out("obsfirmshares.txt");
    for (int s = 1; s <= dims::n_slot; ++s) out.record(fmt) << firm_share[s][1] << firm_share[s][2];
    out.close();
  }

  textio::print_line(textio::FreeLine() << "writing include j");
  {
    static const textio::Format fmt("(I3)");
    textio::OutFile out("includedfirms.txt");
    for (int i = 1; i <= dims::n_obs; ++i) out.record(fmt) << d.include_flag(i);
    out.close();
  }
}
