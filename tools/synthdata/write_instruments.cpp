// The instrument files: demand and cost instruments per kept product, the
// advertising instruments per kept product and medium, and the survey-choice
// instruments per respondent and firm slot.
//
// Each product's own characteristics are among its instruments; the others
// are the usual sums over the firm's other products and over the rival
// products of the market, cost shifters, and media prices. Every column is
// scaled to order 1 so that the cross products stay well conditioned.

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "state/dims.h"
#include "state/loaded.h"
#include "synth.h"
#include "textio/textio.h"

namespace synth {

namespace {

// A kept product as the loaders see it.
struct Prod {
  double x[14] = {};  // demand characteristics, columns 1..13
  double w[6] = {};   // cost shifters, columns 1..5
  int firm = 0, quarter = 0, age = 0;
  double price = 0, nonhome = 0, size800 = 0, other_rev = 0;
  bool ads_in[5] = {};  // advertises in medium m (model order)
  // Sums over the firm's other products in the market and over the rivals'.
  double own_n = 0, own[14] = {};
  double rival_n = 0, rival[14] = {}, rival_adv_n = 0;
  double own_ads_n[5] = {};
};

std::vector<Prod> products(const Dataset& ds) {
  // Company revenue residuals, as the sales loader forms them.
  double firm_rev[dims::n_mkt + 1][dims::n_slot + 1] = {};
  for (const Row& r : ds.rows) {
    double& f = firm_rev[r.quarter][std::clamp(firm_slot(r.firm), 1, dims::n_slot)];
    f = (r.q1 * r.p1 + r.q2 * r.p2) / 1000000.0 + f;
  }

  std::vector<Prod> ps;
  for (int i : ds.kept_rows) {
    const Row& r = ds.rows[static_cast<std::size_t>(i)];
    Prod p;
    p.x[1] = 1.0;
    p.x[2] = r.f[7] / 800.0;
    p.x[3] = r.f[9] + r.f[10] + r.f[11];
    static constexpr int src[10] = {12, 13, 14, 17, 18, 21, 22, 23, 24, 26};
    for (int c = 0; c < 10; ++c) p.x[4 + c] = r.f[src[c]];
    p.w[1] = 1.0;
    p.w[2] = std::log(static_cast<double>(r.f[7]));
    p.w[3] = p.x[3];
    p.w[4] = p.x[4];
    p.w[5] = r.quarter;
    p.firm = r.firm;
    p.quarter = r.quarter;
    p.age = r.age;
    p.price = r.p1;
    p.nonhome = r.p2;
    p.size800 = r.f[7] / 800;
    const int s = firm_slot(r.firm);
    const double corp = ds.revenue[s][(r.quarter - 1) / 4 + 1] / static_cast<double>(ds.deflator_read[r.quarter + 4]);
    p.other_rev = std::max(0.0, corp - firm_rev[r.quarter][s]);
    for (int m = 1; m <= 3; ++m) p.ads_in[m] = r.ads[m] > 0;
    p.ads_in[4] = r.ads[0] - r.ads[1] - r.ads[2] - r.ads[3] >= 1e-10;
    ps.push_back(p);
  }
  for (Prod& p : ps)
    for (const Prod& o : ps) {
      if (&o == &p || o.quarter != p.quarter) continue;
      if (o.firm == p.firm) {
        ++p.own_n;
        for (int c = 1; c <= 13; ++c) p.own[c] += o.x[c];
        for (int m = 1; m <= 4; ++m) p.own_ads_n[m] += o.ads_in[m];
      } else {
        ++p.rival_n;
        for (int c = 1; c <= 13; ++c) p.rival[c] += o.x[c];
        p.rival_adv_n += advertiser_of(o.firm) > 0;
      }
    }
  return ps;
}

int group_of(int quarter) { return quarter <= 4 ? 1 : quarter <= 8 ? 2 : quarter <= 10 ? 3 : 4; }

// Instrument rows of all kept products (index 1..n of each row is value n).
using Rows = std::vector<std::vector<double>>;

// Centres columns `cols` of the rows at their mean and scales them to unit
// spread: market-wide sums and cost shifters that vary little around a large
// level would otherwise make the cross products nearly singular.
void standardise(Rows& z, std::initializer_list<int> cols) {
  for (int c : cols) {
    double sum = 0, sq = 0;
    for (const auto& r : z) sum += r[static_cast<std::size_t>(c)];
    const double mean = sum / static_cast<double>(z.size());
    for (const auto& r : z) sq += (r[static_cast<std::size_t>(c)] - mean) * (r[static_cast<std::size_t>(c)] - mean);
    const double sd = std::sqrt(sq / static_cast<double>(z.size()));
    for (auto& r : z) r[static_cast<std::size_t>(c)] = sd > 0 ? (r[static_cast<std::size_t>(c)] - mean) / sd : 0.0;
  }
}

// The log size measure, standardised over the kept products.
std::vector<double> standard_log_size(const std::vector<Prod>& ps) {
  Rows v;
  for (const Prod& p : ps) v.push_back({0.0, p.w[2]});
  standardise(v, {1});
  std::vector<double> out;
  for (const auto& r : v) out.push_back(r[1]);
  return out;
}

// Demand side: the 13 characteristics, sums over the firm's other products
// and over the rivals, and two cost shifters.
Rows demand_rows(const std::vector<Prod>& ps) {
  Rows z;
  for (const Prod& p : ps) {
    std::vector<double> r(31);
    for (int c = 1; c <= 13; ++c) r[static_cast<std::size_t>(c)] = p.x[c];
    r[14] = p.own_n / 10;
    const int own_cols[7] = {2, 5, 6, 7, 8, 9, 10};
    for (std::size_t k = 0; k < 7; ++k) r[15 + k] = p.own[own_cols[k]] / 10;
    r[22] = p.rival_n;
    const int rival_cols[6] = {2, 3, 4, 11, 12, 13};
    for (std::size_t k = 0; k < 6; ++k) r[23 + k] = p.rival[rival_cols[k]];
    r[29] = p.w[2];
    r[30] = p.quarter;
    z.push_back(r);
  }
  standardise(z, {22, 23, 24, 25, 26, 27, 28, 29, 30});
  return z;
}

// Cost side: the 5 cost shifters, the other characteristics, own-firm and
// rival sums, the curvature of the log size, the age and a size-time term.
// (The size itself enters only through its log: its level next to the log
// and the constant would make the cross product nearly singular.)
Rows cost_rows(const std::vector<Prod>& ps) {
  const std::vector<double> ls = standard_log_size(ps);
  Rows z;
  for (std::size_t j = 0; j < ps.size(); ++j) {
    const Prod& p = ps[j];
    std::vector<double> r(31);
    for (int c = 1; c <= 5; ++c) r[static_cast<std::size_t>(c)] = p.w[c];
    for (int c = 5; c <= 13; ++c) r[static_cast<std::size_t>(c + 1)] = p.x[c];
    r[15] = p.rival[10];
    r[16] = p.own_n / 10;
    const int own_cols[5] = {3, 4, 11, 12, 13};
    for (std::size_t k = 0; k < 5; ++k) r[17 + k] = p.own[own_cols[k]] / 10;
    r[22] = p.rival_n;
    for (std::size_t k = 0; k < 5; ++k) r[23 + k] = p.rival[5 + k];
    r[28] = ls[j] * ls[j] - 1.0;
    r[29] = p.age / 4.0;
    r[30] = ls[j] * (p.quarter - 6.5) / 3.5;
    z.push_back(r);
  }
  standardise(z, {15, 22, 23, 24, 25, 26, 27});
  return z;
}

// Advertising: per product and medium (row 4j + m - 1 for product j = 0..),
// the regressors of the advertising condition, medium dummies, media prices,
// characteristics, market sums and the firm's other advertised products.
Rows ad_rows(const Dataset& ds, const std::vector<Prod>& ps) {
  Rows z;
  for (const Prod& p : ps)
    for (int m = 1; m <= 4; ++m) {
      const int t = p.quarter;
      const double price = static_cast<double>(static_cast<float>(ds.adprice[t + 4][m])) /
                           static_cast<double>(ds.deflator_read[t + 4]);
      std::vector<double> r(35);
      r[1] = 1.0;
      for (int k = 2; k <= 4; ++k) r[static_cast<std::size_t>(k)] = m == k;
      r[5] = price;
      r[6] = p.nonhome / 1000;
      r[7] = p.size800;
      r[8] = p.other_rev / 1000;
      r[9] = p.age / 4.0;
      for (int c = 2; c <= 13; ++c) r[static_cast<std::size_t>(8 + c)] = p.x[c];
      r[22] = p.own_n / 10;
      r[23] = p.rival_n;
      for (int k = 2; k <= 4; ++k) r[static_cast<std::size_t>(22 + k)] = m == k ? price : 0.0;
      r[27] = ds.households[t + 4];
      r[28] = m == 3 ? p.size800 : 0.0;
      r[29] = p.rival_adv_n;
      r[30] = p.own_ads_n[m] / 10;
      r[31] = m == 1 ? p.x[3] : 0.0;
      r[32] = m == 2 ? p.x[4] : 0.0;
      r[33] = std::log(p.price);
      r[34] = m == 4 ? p.quarter / 12.0 : 0.0;
      z.push_back(r);
    }
  standardise(z, {23, 27, 29, 33});
  // Media prices as deviations from their medium's mean (the medium dummies
  // carry the levels): the price of every medium, and the price of media 2-4
  // on their own rows.
  for (std::size_t m = 0; m < 4; ++m) {
    double sum = 0, n = 0;
    for (std::size_t i = m; i < z.size(); i += 4) sum += z[i][5], ++n;
    for (std::size_t i = m; i < z.size(); i += 4) {
      z[i][5] -= sum / n;
      if (m > 0) z[i][22 + m + 1] -= sum / n;
    }
  }
  return z;
}

}  // namespace

void write_instrument_files(const Dataset& ds, const std::string& dir) {
  const std::vector<Prod> ps = products(ds);

  {
    const Rows zxi = demand_rows(ps), zw = cost_rows(ps), zad = ad_rows(ds, ps);
    static const textio::Format fmt("(14(1X,E20.7))");
    static const textio::Format ad_fmt("(20(1X,E20.7))");
    const char* xi_names[5] = {nullptr, "xiinstr1.txt", "xiinstr2.txt", "xiinstr3.txt", "xiinstr4.txt"};
    const char* w_names[5] = {nullptr, "winstr1.txt", "winstr2.txt", "winstr3.txt", "winstr4.txt"};
    const char* ad_names[5] = {nullptr, "adinstr4.txt", "adinstr8.txt", "adinstr10.txt", "adinstr12.txt"};
    for (int g = 1; g <= 4; ++g) {
      textio::OutFile xi(dir + "/" + xi_names[g]), w(dir + "/" + w_names[g]), ad(dir + "/" + ad_names[g]);
      for (std::size_t j = 0; j < ps.size(); ++j) {
        if (group_of(ps[j].quarter) != g) continue;
        {
          auto r = xi.record(fmt);
          for (std::size_t c = 1; c <= 30; ++c) r << zxi[j][c];
        }
        {
          auto r = w.record(fmt);
          for (std::size_t c = 1; c <= 30; ++c) r << zw[j][c];
        }
        for (std::size_t m = 0; m < 4; ++m) {
          auto r = ad.record(ad_fmt);
          for (std::size_t c = 1; c <= 34; ++c) r << zad[4 * j + m][c];
        }
      }
      xi.close();
      w.close();
      ad.close();
    }
  }

  // Survey-choice instruments, respondent by slot by instrument: slot
  // dummies 1..14, then income, college and youth each interacted with five
  // groups of three slots (youth with the first four).
  static const textio::Format fmt("(1X,E20.7)");
  textio::OutFile out(dir + "/microinstr.txt");
  for (int r = 1; r <= dims::n_resp; ++r) {
    const Respondent& s = ds.survey[static_cast<std::size_t>(dims::n_grp + r - 1)];
    const double income = s.p.income / 50000.0;
    for (int slot = 1; slot <= dims::n_slot; ++slot) {
      double z[29] = {};
      if (slot <= 14) z[slot] = 1.0;
      const int g = (slot - 1) / 3 + 1;
      z[14 + g] = income;
      z[19 + g] = s.f[5];
      if (g <= 4) z[24 + g] = s.f[4];
      for (int q = 1; q <= 28; ++q) out.record(fmt) << z[q];
    }
  }
  out.close();
}

}  // namespace synth
