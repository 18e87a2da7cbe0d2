// Product selection, the product table, the derived data files and the
// product advertising columns, on a full-size fixture (2869 rows, 2112 kept)
// generated here, and the limit checks of the sales and advertising data.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loading/loading.h"
#include "test_loading_fixture.h"

using namespace loading_test;

namespace {

// One input row, stored at rows[i] for input line i. The same Row feeds the lines of
// "salesmain.txt", "nonhome.txt", "salesage.txt" and "admain.txt", so those files stay line for
// line in step.
struct Row {
  // Indexed by field number, so f[0] to f[2] are never written. f[4] is the firm code, f[7] the
  // size and f[40] the quarter.
  int32_t f[41] = {};  // "salesmain.txt" fields 3 to 40
  // q1 and p1 are the quantity and price written after field 40 of "salesmain.txt". q2 and p2 are
  // the last two fields of "nonhome.txt".
  double q1 = 0, p1 = 10, q2 = 5, p2 = 4;
  int32_t age = 0;
  // "admain.txt": f3, f6, f39 to f46, f47
  int32_t a_firm = 0, a_size = 0, a_quarter = 0;
  // Two blocks of four advertising values. The tests read block one as total, newspaper, magazine,
  // TV, with the fourth product column expected to equal the total less the three media: the
  // default 10 − 1 − 2 − 3 gives 4. Column 4 of block two is expected to equal its first value, 20
  // here.
  double a_ads[8] = {10, 1, 2, 3, 20, 4, 5, 6};
};

// Quarters 1-5 have 271 rows, 6-8 have 270, 9-12 have 176; the first 176 rows
// of every quarter sell enough to be kept, the others sell nothing.
struct SalesFixture {
  // Row j of each quarter gets codes[(j − 1) % 16], and code 16 is never used. The 176 kept rows
  // are exactly 11 cycles, so each code has 11 kept products per quarter.
  static constexpr int32_t codes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
  // Rows per quarter, indexed 1 to 12: 5·271 + 3·270 + 4·176 = 2869 rows in all, of which 12·176 =
  // 2112 are kept.
  int32_t counts[13] = {0, 271, 271, 271, 271, 271, 270, 270, 270, 176, 176, 176, 176};
  // 2870 entries so that the index equals the input line number; entry 0 stays unused.
  std::vector<Row> rows = std::vector<Row>(2870);
  double defl[30];
  int32_t hh[30];
  // Revenue of firm slot s (1 to 15) in year y (1 to 3), written to "allcomp.txt".
  double revenue[16][4];
  double adprice[17][5];

  SalesFixture() {
    for (int i = 1; i <= 29; ++i) {
      defl[i] = 1.0 + i / 8.0;
      hh[i] = 1000;
    }
    // Market sizes of the three years, in thousands.
    hh[25] = 2146741;
    // hh[25] to hh[27] are the market sizes of years 1 to 3, in thousands. A share is q1 / (hh ·
    // 1000), so a kept row of year 1 has 9999 / 2146741000.
    hh[26] = 2130898;
    // 100000 thousand gives 1e8 households in year 3, so a quantity of 100 gives a share of
    // exactly 1e-6.
    hh[27] = 100000;
    for (int s = 1; s <= 15; ++s)
      for (int y = 1; y <= 3; ++y) revenue[s][y] = 1000.0 * s + 100.0 * y;
    // 1000·s + 100·y, for example slot 3 of year 1 gives 3100.
    for (int r = 1; r <= 16; ++r)
      for (int m = 1; m <= 4; ++m) adprice[r][m] = r <= 4 ? 9.99 : 1.0 + r / 4.0 + m / 100.0;
    for (int t = 1; t <= 12; ++t)
      for (int j = 1; j <= counts[t]; ++j) {
        Row& row = at(t, j);
        // Every field defaults to 10·n; the firm code, size and quarter are then overwritten.
        for (int n = 3; n <= 39; ++n) row.f[n] = 10 * n;
        row.f[4] = codes[(j - 1) % 16];
        row.f[7] = 800 + j;
        row.f[40] = t;
        // 9999 is far above the share threshold and 0 is below it, so exactly the first 176 rows
        // of each quarter are kept.
        row.q1 = j <= 176 ? 9999 : 0;
        // The age equals the row's position in its quarter, so the last product of market 12 has
        // age 176.
        row.age = j;
        // The advertising keys repeat the sales row's firm, size and quarter, so the consistency
        // check of the ads loader passes unless a test edits them.
        row.a_firm = row.f[4];
        row.a_size = row.f[7];
        row.a_quarter = t;
      }
  }

  // Input row of the j-th row of quarter t in the base layout.
  static int row_of(int t, int j) {
    // Uses fixed counts rather than the member counts, so a test that edits counts still addresses
    // the same input lines. For example, row_of(3, 10) = 271 + 271 + 10 = 552.
    static constexpr int base[13] = {0, 271, 271, 271, 271, 271, 270, 270, 270, 176, 176, 176, 176};
    int b = 0;
    for (int s = 1; s < t; ++s) b += base[s];
    return b + j;
  }
  Row& at(int t, int j) { return rows[row_of(t, j)]; }

  void write() const {
    // Each record holds the line index, the deflator and the household count.
    write_records("deflator.txt", "(I8,1X,F11.8,1X,I13)", 29,
                  [&](int i, textio::RecordOut& r) { r << int32_t(i) << defl[i] << hh[i]; });
    // All twelve quarter counts go into the single record.
    write_records("nobs.txt", "(I3)", 1, [&](int, textio::RecordOut& r) {
      for (int t = 1; t <= 12; ++t) r << counts[t];
    });
    // Same columns as the reading formats; the quantities carry decimals.
    write_records("salesmain.txt",
                  "(F17.0,1X,F18.0,1X,I10,1X,I9,1X,I9,1X,I9,1X,I9,1X,I9,3(1X,I9),1X,I9,15(1X,I9),12(1X,I9),"
                  "1X,I10,1X,F13.8,1X,F11.8,1X,E15.8)",
                  2869, [&](int i, textio::RecordOut& r) {
                    const Row& row = rows[i];
                    // The two leading floating fields are constant. Then come fields 3 to 40, then
                    // q1, a constant 0.25 and p1.
                    r << 1.0 << 2.0;
                    for (int n = 3; n <= 40; ++n) r << row.f[n];
                    r << row.q1 << 0.25 << row.p1;
                  });
    write_records("nonhome.txt", "(F17.0,1X,F18.0,1X,I10,1X,F13.4,1X,E15.8)", 2869,
                  [&](int i, textio::RecordOut& r) { r << 1.0 << 2.0 << int32_t(3) << rows[i].q2 << rows[i].p2; });
    write_records("salesage.txt", "(I9)", 2869, [&](int i, textio::RecordOut& r) { r << rows[i].age; });
    write_records("allcomp.txt", "(I3,3(1X,F13.7))", 15, [&](int s, textio::RecordOut& r) {
      r << int32_t(s) << revenue[s][1] << revenue[s][2] << revenue[s][3];
    });
    write_records("admain.txt",
                  "(F17.0,1X,F18.0,1X,I9,1X,I9,1X,I9,1X,I9,1X,I9,3(1X,I9),1X,I9,15(1X,I9),12(1X,I9),"
                  "4(1X,E13.5),4(1X,E13.5),1X,I10)",
                  2869, [&](int i, textio::RecordOut& r) {
                    const Row& row = rows[i];
                    // Field 3 is the firm code and field 6 the size. Fields 4, 5 and 7 to 38 are
                    // filler, followed by the eight advertising values and the quarter in field
                    // 47.
                    r << 1.0 << 2.0 << row.a_firm << int32_t(4) << int32_t(5) << row.a_size;
                    for (int n = 7; n <= 38; ++n) r << int32_t(n);
                    for (double v : row.a_ads) r << v;
                    r << row.a_quarter;
                  });
    // Prices are written with two decimals; the loader holds them in single precision, which is
    // why 12.34 comes back as 12.34000015258789.
    write_records("adprice.txt", "(F5.2,1X,F5.2,1X,F4.2,1X,F6.2)", 16, [&](int l, textio::RecordOut& r) {
      for (int m = 1; m <= 4; ++m) r << adprice[l][m];
    });
  }
};

// The sales data loaded and its derived files written, as the loaders'
// routine does.
std::unique_ptr<Loaded> load_sales(const SalesFixture& fx) {
  // The fixture files must exist before loading, and the deflator must be loaded before the sales
  // data, which divide by its market sizes.
  fx.write();
  auto d = std::make_unique<Loaded>();
  load_deflator(*d);
  // Both calls print to stdout. The capture is closed on the error path too: a capture left open
  // would clash with the next case's capture, and rethrowing lets expect_input_error inspect the
  // error.
  testing::internal::CaptureStdout();
  try {
    load_sales_data(*d);
    write_sales_files(*d);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  testing::internal::GetCapturedStdout();
  return d;
}

// Product of input row i: the number of kept rows up to it.
int product_of(const Loaded& d, int row) {
  // Counts kept rows up to and including row, which gives the product number of a kept row. For a
  // dropped row it gives the number of the last kept product before it.
  int k = 0;
  for (int i = 1; i <= row; ++i) k += d.include_flag(i);
  return k;
}

}  // namespace

TEST(SalesSelection, ShareAtTheSinglePrecisionMillionthIsDroppedTheNextDoubleKept) {
  // The threshold is 1e-6 rounded to single precision and widened back to double.
  ASSERT_EQ(loading::share_threshold, 9.999999974752427e-07);
  // Quantities that land exactly on the threshold and on the next double in
  // the markets of years 1 and 2.
  ASSERT_EQ(2146.74099458 / 2146741000.0, loading::share_threshold);
  // The smallest double above the threshold. A quantity reaching exactly it in year 2 must be
  // kept.
  const double next = std::nextafter(loading::share_threshold, 1.0);
  ASSERT_EQ(2130.89799462 / 2130898000.0, next);

  ScratchDir dir;
  SalesFixture fx;
  // Year 1 (quarter 1, row 1), year 2 (quarter 5, row 177, normally dropped) and year 3 (quarter
  // 9, row 1).
  const int at_threshold = fx.row_of(1, 1), above = fx.row_of(5, 177), millionth = fx.row_of(9, 1);
  fx.rows[at_threshold].q1 = 2146.74099458;
  fx.rows[above].q1 = 2130.89799462;
  fx.rows[millionth].q1 = 100;  // 100 in 100000000: the double 1e-6 lies above the threshold
  auto d = load_sales(fx);

  // A share exactly equal to the threshold is dropped, so only strictly larger shares are kept.
  EXPECT_EQ(d->include_flag(at_threshold), 0);
  EXPECT_EQ(d->include_flag(above), 1);
  EXPECT_EQ(d->include_flag(millionth), 1);
  EXPECT_EQ(d->observed_shares(product_of(*d, above)), next);
  EXPECT_EQ(d->observed_shares(product_of(*d, millionth)), 1e-6);
  // Market 1 loses its first row (175) and market 5 gains row 177 (177).
  const int32_t expected_counts[13] = {0, 175, 176, 176, 176, 177, 176, 176, 176, 176, 176, 176, 176};
  for (int t = 1; t <= 12; ++t) EXPECT_EQ(d->kept_per_market(t), expected_counts[t]) << "market " << t;
}

TEST(SalesProductTable, ColumnsOfAKeptRow) {
  ScratchDir dir;
  SalesFixture fx;
  Row& row = fx.at(3, 10);
  // f9, f10 and f11 each hold 999999999 so that their sum overflows. Fields 15, 16, 19, 20 and 25
  // hold 77777, a value that appears in no expected column.
  const std::pair<int, int32_t> fields[] = {{4, 9},      {7, 400},    {9, 999999999},  {10, 999999999}, {11, 999999999},
                                            {12, 8},     {13, 16},    {14, 32},        {17, 64},    {18, 128},
                                            {21, 256},   {22, 512},   {23, 1024},      {24, 2048},  {26, 4096},
                                            {15, 77777}, {16, 77777}, {19, 77777},     {20, 77777}, {25, 77777}};
  for (auto [n, v] : fields) row.f[n] = v;
  row.p1 = 12.5;
  row.p2 = 7.25;
  row.age = 33;
  auto d = load_sales(fx);

  // Markets 1 and 2 give 176 products each, so row 10 of quarter 3 is product 362.
  const int k = 2 * 176 + 10;
  ASSERT_EQ(product_of(*d, fx.row_of(3, 10)), k);
  // f9 + f10 + f11 is formed in 32-bit integers before it becomes a double:
  // 2999999997 wraps to 2999999997 - 2^32.
  const double big = -1294967299.0;
  // Column 2 is f7 / 800 = 400 / 800 = 0.5, and columns 4 to 13 are f12, f13, f14, f17, f18, f21
  // to f24 and f26.
  const double x[13] = {1, 0.5, big, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096};
  // The w columns are a constant, ln f7 = ln 400, the wrapped sum, f12 and the quarter.
  const double w[5] = {1, 5.991464547107982, big, 8, 3};
  for (int c = 1; c <= 13; ++c) EXPECT_EQ(d->x(k, c), x[c - 1]) << "x column " << c;
  for (int c = 1; c <= 5; ++c) EXPECT_EQ(d->w(k, c), w[c - 1]) << "w column " << c;
  for (int c = 1; c <= 4; ++c) EXPECT_EQ(d->xnl(k, c), x[c - 1]) << "xnl column " << c;
  EXPECT_EQ(d->price(k), 12.5);
  EXPECT_EQ(d->nonhome_price(k), 7.25);
  EXPECT_EQ(d->firm_id(k), 9);
  EXPECT_EQ(d->product_age(k), 33);
  EXPECT_EQ(d->observed_shares(k), 9999.0 / 2146741000.0);
  // The products of each market follow those of the markets before it.
  EXPECT_EQ(d->market_offset(3), 2 * 176);
  // Column 5 of w holds the quarter, so the first product of market 12 has 12.
  EXPECT_EQ(d->w(d->market_offset(12) + 1, 5), 12.0);
  EXPECT_EQ(d->product_age(d->market_offset(12) + 176), 176);
}

TEST(SalesProductTable, RevenueResidualOfASlotIsItsDeflatedRevenueLessAllItsRowsOfTheQuarter) {
  ScratchDir dir;
  SalesFixture fx;
  // Slot 14's year-1 revenue becomes 100 / 1.25 = 80 in quarter 2.
  fx.defl[6] = 1.25;             // quarter 2
  fx.revenue[14][1] = 100.0;     // slot 14, year 1: 80 in quarter 2
  // 0.5 / 1.25 = 0.4 is far below what the slot's rows sell. The expected 0 shows the residual
  // does not go negative.
  fx.revenue[3][1] = 0.5;        // slot 3 sells more than its revenue
  int slot14_rows = 0;
  // Counts codes 14 and 15 over all 271 rows: 16 full cycles plus 15 rows give 17 each, so 34 rows
  // and an expected residual of 80 − 34 = 46.
  for (int j = 1; j <= 271; ++j) {
    Row& row = fx.at(2, j);
    if (row.f[4] != 14 && row.f[4] != 15) continue;
    ++slot14_rows;
    // Both channels, kept or not, add exactly 1 each.
    if (row.q1 > 0) {
      // A kept row gives 9999·100 + 1·100 = 1,000,000 and a dropped row 1·1e6. Every slot-14 row
      // therefore adds the same amount, which the expectation counts as 1.
      row.p1 = 100;
      row.q2 = 1;
      row.p2 = 100;
    } else {
      row.q2 = 1;
      row.p2 = 1e6;
    }
  }
  auto d = load_sales(fx);
  int seen14 = 0, seen3 = 0, seen17 = 0;
  for (int k = d->market_offset(2) + 1; k <= d->market_offset(3); ++k) {
    switch (d->firm_id(k)) {
      case 14:
      case 15:
        ++seen14;
        EXPECT_EQ(d->other_revenue_kept(k), 80.0 - slot14_rows) << k;
        break;
      case 3:
        ++seen3;
        EXPECT_EQ(d->other_revenue_kept(k), 0.0) << k;
        break;
      case 17:
        ++seen17;
        EXPECT_GT(d->other_revenue_kept(k), 0.0) << k;
        break;
    }
  }
  // 11 kept rows each of codes 14 and 15.
  EXPECT_EQ(seen14, 22);
  EXPECT_GT(seen3, 0);
  EXPECT_GT(seen17, 0);
}

// The loader writes nothing; the writer's files are complete when it returns.
TEST(SalesDerivedFiles, CompleteOnReturnInTheirRecordLayouts) {
  ScratchDir dir;
  SalesFixture fx;
  // Gives the first product ln 400 in w column 2.
  fx.at(1, 1).f[7] = 400;
  // Firm 7 sells only in quarters 9 to 12.
  for (int t = 1; t <= 8; ++t)
    for (int j = 1; j <= fx.counts[t]; ++j)
      if (fx.at(t, j).f[4] == 7) fx.at(t, j).f[4] = 8;
  fx.write();
  auto d = std::make_unique<Loaded>();
  load_deflator(*d);
  testing::internal::CaptureStdout();
  load_sales_data(*d);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // No derived file exists before write_sales_files runs.
  EXPECT_FALSE(std::filesystem::exists("x.txt"));
  testing::internal::CaptureStdout();
  write_sales_files(*d);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " writing include j\n");

  struct Layout {
    const char* file;
    std::size_t lines;
    std::size_t odd_width, even_width;
  };
  // Widths are 16 characters per value: 13·16 = 208, 5·16 = 80, xnl alternates 3 and 1 values,
  // s_jt has no leading blank, and includedfirms has one I3 flag per input row.
  for (const Layout l : {Layout{"x.txt", 2112, 208, 208}, Layout{"w.txt", 2112, 80, 80},
                         Layout{"xnl.txt", 4224, 48, 16}, Layout{"s_jt.txt", 2112, 15, 15},
                         Layout{"obsfirmshares.txt", 15, 32, 32}, Layout{"includedfirms.txt", 2869, 3, 3}}) {
    SCOPED_TRACE(l.file);
    const auto lines = read_lines(l.file);
    ASSERT_EQ(lines.size(), l.lines);
    for (std::size_t n = 0; n < lines.size(); ++n)
      ASSERT_EQ(lines[n].size(), n % 2 == 0 ? l.odd_width : l.even_width) << "line " << n + 1;
  }

  const auto x = read_lines("x.txt"), w = read_lines("w.txt"), xnl = read_lines("xnl.txt");
  const auto s = read_lines("s_jt.txt"), firms = read_lines("obsfirmshares.txt");
  const auto inc = read_lines("includedfirms.txt");
  EXPECT_EQ(columns(x[0], 1, 32), " " + e15_7(1.0) + " " + e15_7(0.5));
  EXPECT_EQ(columns(w[0], 17, 32), " " + e15_7(5.991464547107982));
  EXPECT_EQ(columns(w[0], 65, 80), " " + e15_7(1.0));  // the quarter
  for (int k : {1, 777, 2112}) {
    SCOPED_TRACE(k);
    // Column c occupies characters 16c − 15 to 16c; for example, c = 2 is 17 to 32.
    for (int c = 1; c <= 13; ++c) EXPECT_EQ(columns(x[k - 1], 16 * c - 15, 16 * c), " " + e15_7(d->x(k, c)));
    EXPECT_EQ(xnl[2 * k - 2], " " + e15_7(d->xnl(k, 1)) + " " + e15_7(d->xnl(k, 2)) + " " + e15_7(d->xnl(k, 3)));
    EXPECT_EQ(xnl[2 * k - 1], " " + e15_7(d->xnl(k, 4)));
    EXPECT_EQ(s[k - 1], e15_7(d->observed_shares(k)));
  }
  EXPECT_EQ(firms[6], " " + e15_7(0.0) + " " + e15_7(0.0));
  // Codes 14 and 15 share slot 14; code 17 is slot 15.
  double share14[3] = {}, share15[3] = {};
  // Only markets 1 to 8 are summed: 4·176 products of year 1, then 4·176 of year 2.
  for (int k = 1; k <= 8 * 176; ++k) {
    const int y = k <= 4 * 176 ? 1 : 2;
    if (d->firm_id(k) == 14 || d->firm_id(k) == 15) share14[y] += d->observed_shares(k);
    if (d->firm_id(k) == 17) share15[y] += d->observed_shares(k);
  }
  EXPECT_EQ(firms[13], " " + e15_7(share14[1]) + " " + e15_7(share14[2]));
  EXPECT_EQ(firms[14], " " + e15_7(share15[1]) + " " + e15_7(share15[2]));
  EXPECT_EQ(inc[0], "  1");
  EXPECT_EQ(inc[176], "  0");
  // The last input row is row 176 of quarter 12, which is kept.
  EXPECT_EQ(inc[2868], "  1");
}

// Input that breaks a limit of the product table stops the load with a
// message naming the limit, before any derived file is written.
TEST(SalesLimits, EachBrokenLimitStopsWithItsMessage) {
  struct Case {
    const char* what;
    std::function<void(SalesFixture&)> edit;
    const char* file;
    int line;
    std::vector<std::string> fragments;
  };
  const int q5 = SalesFixture::row_of(5, 1), q7 = SalesFixture::row_of(7, 3);
  const Case cases[] = {
      {"counts short of 2869", [](SalesFixture& f) { f.counts[12] = 175; }, "nobs.txt", 0, {"2868", "2869"}},
      {"negative count",
       [](SalesFixture& f) {
         f.counts[1] = -1;
         // The total stays 2869, so only the sign of the count is at fault.
         f.counts[2] += 272;
       },
       "nobs.txt", 1, {"-1", "negative"}},
      {"counts disagree with field 40",
       [](SalesFixture& f) {
         // Quarter 4 now claims 272 rows, so the first row of quarter 5 falls inside quarter 4's
         // count and is reported.
         ++f.counts[4];
         --f.counts[5];
       },
       "salesmain.txt", q5, {"quarter 5", "field 40", "quarter 4", "nobs.txt"}},
      {"quarter 13", [q7](SalesFixture& f) { f.rows[q7].f[40] = 13; }, "salesmain.txt", q7, {"13", "1 to 12"}},
      {"quarter 0", [q7](SalesFixture& f) { f.rows[q7].f[40] = 0; }, "salesmain.txt", q7, {"quarter 0", "1 to 12"}},
      {"firm code 16", [q7](SalesFixture& f) { f.rows[q7].f[4] = 16; }, "salesmain.txt", q7, {"16", "firm slot"}},
      {"firm code 0", [q7](SalesFixture& f) { f.rows[q7].f[4] = 0; }, "salesmain.txt", q7, {"code 0", "firm slot"}},
      {"firm code 100", [q7](SalesFixture& f) { f.rows[q7].f[4] = 100; }, "salesmain.txt", q7, {"100", "firm slot"}},
      {"2113 kept", [](SalesFixture& f) { f.at(2, 200).q1 = 9999; }, "salesmain.txt", 0, {"2113", "2112"}},
      {"2111 kept", [](SalesFixture& f) { f.at(2, 2).q1 = 0; }, "salesmain.txt", 0, {"2111", "2112"}},
      {"empty market",
       [](SalesFixture& f) {
         for (int j = 1; j <= 176; ++j) f.at(1, j).q1 = 0;
         // Keeping 44 more rows in each of quarters 2 to 5 restores the total of 2112, so only the
         // empty market breaks a limit.
         for (int t = 2; t <= 5; ++t)
           for (int j = 177; j <= 220; ++j) f.at(t, j).q1 = 9999;
       },
       "salesmain.txt", 0, {"market 1", "0 products", "1 to 223"}},
      {"market of 224",
       [](SalesFixture& f) {
         // 48 more products in market 1 and 48 fewer in market 9 keep the total at 2112, so only
         // the 224-product market breaks a limit.
         for (int j = 177; j <= 224; ++j) f.at(1, j).q1 = 9999;
         for (int j = 129; j <= 176; ++j) f.at(9, j).q1 = 0;
       },
       "salesmain.txt", 0, {"market 1", "224 products", "1 to 223"}},
      {"households too large", [](SalesFixture& f) { f.hh[25] = 2147484; }, "deflator.txt", 25,
       {"2147484", "32-bit"}},
      {"households too negative", [](SalesFixture& f) { f.hh[26] = -2147484; }, "deflator.txt", 26,
       {"-2147484", "32-bit"}},
      {"zero market size", [](SalesFixture& f) { f.hh[27] = 0; }, "deflator.txt", 27,
       {"household count 0", "1 to 2147483"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    SalesFixture fx;
    c.edit(fx);
    expect_input_error([&] { load_sales(fx); }, c.file, c.line, c.fragments);
    // A failed load leaves no derived file behind.
    EXPECT_FALSE(std::filesystem::exists("x.txt"));
    EXPECT_FALSE(std::filesystem::exists("includedfirms.txt"));
  }
}

TEST(SalesLimits, LargestHouseholdCountIsAccepted) {
  ScratchDir dir;
  SalesFixture fx;
  // 2147483 · 1000 = 2147483000 still fits below 2^31 − 1, while 2147484 · 1000 does not.
  fx.hh[26] = 2147483;
  auto d = load_sales(fx);
  // 4·176 + 1 is the first product of market 5, in year 2.
  EXPECT_EQ(d->observed_shares(4 * 176 + 1), 9999.0 / 2147483000.0);
}

// ------------------------------------------------------------ product advertising

namespace {

std::unique_ptr<Loaded> load_ads(const SalesFixture& fx) {
  auto d = load_sales(fx);
  // Firm totals are filled before loading the ads, 15 rows per quarter: quarter t, row r reads
  // entry (t − 1)·15 + r, so quarter 2, row 15 gets 1030.
  for (int k = 1; k <= 180; ++k) d->firm_total_ads(k) = 1000.0 + k;
  load_product_ads(*d);
  return d;
}

}  // namespace

TEST(ProductAds, ColumnsOfTheKeptRowsInProductOrder) {
  ScratchDir dir;
  SalesFixture fx;
  // Quarter 3, kept rows: integer sizes and the two advertising blocks.
  const int32_t sizes[] = {799, 800, 1599, 1600, -801};
  // Truncating division by 800: 799 gives 0, 1599 gives 1, −801 gives −1.
  const double per_800[] = {0, 1, 1, 2, -1};
  for (int c = 0; c < 5; ++c) fx.at(3, 20 + c).a_size = sizes[c];
  struct Ads {
    double total, np, mag, tv, radio;
  };
  const Ads ads[] = {{10, 2, 3, 5, 0},        {10, 2, 3, 6, 0},         {10, 2, 3, 4, 1},
                     {1e-10, 0, 0, 0, 1e-10}, {0.99999e-10, 0, 0, 0, 0}};
  for (int c = 0; c < 5; ++c) {
    double* a = fx.at(3, 30 + c).a_ads;
    a[0] = ads[c].total;
    a[1] = ads[c].np;
    a[2] = ads[c].mag;
    a[3] = ads[c].tv;
  }
  const double block2[4] = {1, 2, 3, 4};  // total below the sum of the media
  std::copy(block2, block2 + 4, fx.at(3, 40).a_ads + 4);
  // Row 41 of a quarter carries code codes[8] = 9; code 4 makes it a non-advertiser.
  fx.at(3, 41).f[4] = fx.at(3, 41).a_firm = 4;  // not an advertiser (code 9 is; row 41 has code 9)
  fx.adprice[6][2] = 12.34;     // quarter 2, magazine
  fx.defl[6] = 2.0;
  auto d = load_ads(fx);

  // Product q2 + j is row j of quarter 2, since every earlier market holds 176 products.
  const int q2 = 176, q3 = 2 * 176;
  // Code 3: no advertiser, keys and amounts as for any product.
  EXPECT_EQ(d->ad_firm_index(q2 + 3), 0.0);
  EXPECT_EQ(d->ad_firm_total(q2 + 3), 0.0);
  // Key b is the firm code and key a the quarter.
  EXPECT_EQ(d->ad_key_b(q2 + 3), 3);
  EXPECT_EQ(d->ad_key_a(q2 + 3), 2);
  // 803 / 800 truncates to 1.
  EXPECT_EQ(d->size_per_800(q2 + 3), 1.0);  // 803 / 800
  EXPECT_EQ(d->product_ads(q2 + 3, 1), 1.0);
  EXPECT_EQ(d->product_ads(q2 + 3, 4), 4.0);
  EXPECT_EQ(d->product_ads2(q2 + 3, 4), 20.0);
  // Code 15 in quarter 2: advertiser 9, row 15 of the quarter's firm rows.
  EXPECT_EQ(d->ad_firm_index(q2 + 15), 9.0);
  EXPECT_EQ(d->ad_firm_total(q2 + 15), 1030.0);
  EXPECT_EQ(d->ad_firm_index(q3 + 1), 1.0);
  EXPECT_EQ(d->ad_firm_total(q3 + 1), 1031.0);
  EXPECT_EQ(d->ad_firm_index(q3 + 41), 0.0);
  EXPECT_EQ(d->ad_key_a(q3 + 41), 3);
  EXPECT_EQ(d->ad_key_b(q3 + 41), 4);

  for (int c = 0; c < 5; ++c) EXPECT_EQ(d->size_per_800(q3 + 20 + c), per_800[c]) << "f6 = " << sizes[c];
  for (int c = 0; c < 5; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(d->product_ads(q3 + 30 + c, 4), ads[c].radio);
    EXPECT_EQ(d->product_ads(q3 + 30 + c, 2), ads[c].mag);
  }
  for (int m = 1; m <= 3; ++m) EXPECT_EQ(d->product_ads2(q3 + 40, m), block2[m]);
  EXPECT_EQ(d->product_ads2(q3 + 40, 4), 1.0);

  EXPECT_EQ(d->ad_price(2, 2), 12.34000015258789 / 2.0);
  for (int t = 1; t <= 12; ++t)
    for (int m = 1; m <= 4; ++m)
      EXPECT_EQ(d->ad_price(t, m), double(float(fx.adprice[t + 4][m])) / d->deflator(t + 4)) << t << "," << m;
}

// Line i of "admain.txt" repeats the firm code and quarter of line i of
// "salesmain.txt", kept row or not: an advertiser row without a quarter, or
// a line out of step, stops the load at that line.
TEST(ProductAdsLimits, RowWhoseFirmOrQuarterDiffersFromTheSalesRowStops) {
  struct Case {
    int t, j;              // the row: quarter t, j-th row (rows after 176 are dropped)
    int32_t firm, quarter; // its "admain.txt" keys
  };
  // The first three cases keep the firm and break only the quarter; the third is a dropped row
  // (200 > 176). The last keeps quarter 12 but gives code 3 where the sales row has 17.
  const Case cases[] = {{4, 5, 5, 0}, {4, 5, 5, 13}, {3, 200, 8, 0}, {12, 176, 3, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.t) + "," + std::to_string(c.j));
    ScratchDir dir;
    SalesFixture fx;
    Row& row = fx.at(c.t, c.j);
    row.a_firm = c.firm;
    row.a_quarter = c.quarter;
    const int line = fx.row_of(c.t, c.j);
    // The whole message must appear as one fragment, naming both files at the same line.
    const std::string want = "admain.txt:" + std::to_string(line) + ": firm " + std::to_string(c.firm) +
                             ", quarter " + std::to_string(c.quarter) + " differ from salesmain.txt:" +
                             std::to_string(line) + " (firm " + std::to_string(row.f[4]) + ", quarter " +
                             std::to_string(c.t) +
                             "); line i of both files must describe the same product-quarter";
    expect_input_error([&] { load_ads(fx); }, "admain.txt", line, {want});
  }
}

TEST(ProductAdsLimits, MoreKeptRowsThanTheProductTableHoldsStops) {
  ScratchDir dir;
  SalesFixture fx;
  auto d = load_sales(fx);
  // Marks a dropped row of quarter 8 as kept, giving 2113 kept rows. The error is expected at the
  // last line, 2869, rather than at that row.
  d->include_flag(fx.row_of(8, 270)) = 1;
  expect_input_error([&] { load_product_ads(*d); }, "admain.txt", 2869, {"2112"});
}
