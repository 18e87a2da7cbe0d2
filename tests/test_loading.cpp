// Draw-file readers, deflator and firm-quarter rows, simulated-consumer
// records and the consumer survey, on small fixtures written here.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "loading/loading.h"
#include "test_loading_fixture.h"

using namespace loading_test;

namespace {

// Each record has four values but the format holds three per line, so a record fills one line and
// spills its fourth value onto the next; 750 records make 1500 lines, which the test checks.
void write_nu(int n_records) {
  write_records("nu.txt", "(3(1X,E15.7))", n_records, [](int i, textio::RecordOut& r) {
    // The values i + k/8 have fractions of 0.125 to 0.5, which are exact in binary and need at
    // most 7 significant digits (largest 750.5), so they survive E15.7 unchanged and the readers
    // can be checked with exact equality.
    for (int k = 1; k <= 4; ++k) r << (i + k / 8.0);
  });
}

// Media draws are positive (their reciprocals are draws too): 1000 above the
// nu draws of the same place.
void write_kappa() {
  // Four values per line here, so each record is exactly one of the 750 lines; the largest value,
  // 1750.5, still fits E15.7 exactly.
  write_records("kappa.txt", "(4(1X,E15.7))", 750, [](int i, textio::RecordOut& r) {
    for (int m = 1; m <= 4; ++m) r << 1000.0 + i + m / 8.0;
  });
}

// Line 4(r-1)+k holds draw sets 1 to 3 of respondent r, column k.
void write_cons(const char* name, double scale) {
  write_records(name, "(3(1X,E15.7))", 4 * 6700, [scale](int line, textio::RecordOut& r) {
    const int resp = (line - 1) / 4 + 1, k = (line - 1) % 4 + 1;
    for (int g = 1; g <= 3; ++g) r << scale * (resp * 100 + k * 10 + g);
  });
}

}  // namespace

TEST(DrawFiles, ReadEachFileInItsLayoutAndPrintTheMessages) {
  ScratchDir dir;
  write_nu(750);
  write_kappa();
  write_cons("consnu.txt", 1.0);
  write_cons("conskappa.txt", 2.0);
  ASSERT_EQ(read_lines("nu.txt").size(), 1500u);

  auto dr = std::make_unique<Draws>();
  // The three messages must come in this order, one per file group, each with a leading space.
  testing::internal::CaptureStdout();
  read_draws(*dr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " read in nu draws\n read in kappa draws\n read in korvane nu and kappa draws\n");

  for (int i = 1; i <= 750; ++i)
    for (int k = 1; k <= 4; ++k) {
      ASSERT_EQ(dr->nu_draws(i, k), i + k / 8.0) << i << "," << k;
      ASSERT_EQ(dr->kappa_draws(i, k), 1000.0 + i + k / 8.0) << i << "," << k;
    }
  for (int r = 1; r <= 6700; ++r)
    for (int k = 1; k <= 4; ++k)
      for (int g = 1; g <= 3; ++g) {
        ASSERT_EQ(dr->consnu_draws(r, k, g), r * 100 + k * 10 + g);
        ASSERT_EQ(dr->conskappa_draws(r, k, g), 2 * (r * 100 + k * 10 + g));
      }
}

// With one record per line each record takes its fourth value from the next
// line: from record 2 on every row is shifted, and the 750 lines cover only
// 375 records, so record 376 runs off the end of the file.
TEST(DrawFiles, NuWrittenOneRecordPerLineIsMisreadAndFailsAtRecord376) {
  ScratchDir dir;
  // Four values per line instead of the three the reader expects. The reader takes three from one
  // line and the first value of the next, then starts its next record on a fresh line, so each
  // record uses two lines and the other three values of every second line are lost.
  write_records("nu.txt", "(4(1X,E15.7))", 750, [](int i, textio::RecordOut& r) {
    for (int k = 1; k <= 4; ++k) r << (i + k / 8.0);
  });
  auto dr = std::make_unique<Draws>();
  expect_input_error([&] { read_nu_draws(*dr); }, "nu.txt", 751, {"end of file"});
  EXPECT_EQ(dr->nu_draws(1, 3), 1.375);    // line 1
  EXPECT_EQ(dr->nu_draws(1, 4), 2.125);    // first field of line 2
  EXPECT_EQ(dr->nu_draws(2, 1), 3.125);    // line 3
  EXPECT_EQ(dr->nu_draws(375, 4), 750.125);
}

// ------------------------------------------------------------ deflator, firm-quarter rows

namespace {

// Record i holds year 1990 + i, so deflator(i) and households(i) are indexed by record; 29 records
// cover i = 1 to 29.
void write_deflator(const std::vector<double>& defl, const std::vector<int32_t>& hh) {
  write_records("deflator.txt", "(I8,1X,F11.8,1X,I13)", 29, [&](int i, textio::RecordOut& r) {
    r << int32_t(1990 + i) << defl[i - 1] << hh[i - 1];
  });
}

std::vector<double> deflators(double (*f)(int)) {
  std::vector<double> v;
  for (int i = 1; i <= 29; ++i) v.push_back(f(i));
  return v;
}

}  // namespace

TEST(Deflator, PriceIndexCarriesSinglePrecisionOnly) {
  ScratchDir dir;
  std::vector<double> defl = deflators([](int i) { return 1.0 + i / 4.0; });
  // deflator(3), a value with no exact binary form, shows that the loader keeps only single
  // precision.
  defl[2] = 0.1;
  std::vector<int32_t> hh(29);
  for (int i = 1; i <= 29; ++i) hh[i - 1] = 1000000 + i;
  write_deflator(defl, hh);
  auto d = std::make_unique<Loaded>();
  load_deflator(*d);
  EXPECT_EQ(d->deflator(3), double(0.1f));
  // float(0.1) lies about 1.49e-9 above 0.1, so a double read would fail this check.
  EXPECT_GT(d->deflator(3) - 0.1, 1.4e-9);
  // 1 + 29/4 = 8.25 is exact in float, so it comes back unchanged.
  EXPECT_EQ(d->deflator(29), 1.0 + 29 / 4.0);
  EXPECT_EQ(d->households(27), 1000027);
}

namespace {

// Rows 1 to 180 are 15 firms times 12 quarters; index 0 of every array is unused so that row k
// sits at index k.
struct FirmQuarterFixture {
  double ads[181][4] = {};     // vmain fields 18 to 21
  double media[181][4] = {};   // corp fields 3 to 6: total, newspaper, magazine, television
  int32_t quarter[181] = {};   // corp field 7
  double amounts[181][4] = {}; // corp fields 8 to 11

  // Defaults: all four ad fields 1, corp total 20 with each named medium 1, quarter by position,
  // amounts 10, 20, 30, 40.
  FirmQuarterFixture() {
    for (int k = 1; k <= 180; ++k) {
      for (int j = 0; j < 4; ++j) ads[k][j] = 1.0;
      media[k][0] = 20.0;
      media[k][1] = media[k][2] = media[k][3] = 1.0;
      quarter[k] = (k - 1) / 15 + 1;
      for (int c = 0; c < 4; ++c) amounts[k][c] = 10.0 * (c + 1);
    }
  }

  // A short nprodven.txt, with fewer than 180 lines, makes the loader run out of lines.
  void write(int nprodven_lines = 180) const {
    write_records("vmain.txt",
                  "(1X,F14.0,1X,I9,1X,I9,12(1X,I9),1X,F13.0,1X,F11.8,4(1X,E13.5),1X,E13.5,1X,I9)", 180,
                  [&](int k, textio::RecordOut& r) {
                    // Field 1, then fields 2 to 15 as their own numbers, then fields 16 and 17;
                    // only fields 18 to 21 feed the totals checked below.
                    r << 12345.0;
                    for (int n = 2; n <= 15; ++n) r << int32_t(n);
                    r << 77.0 << 0.5;
                    for (int j = 0; j < 4; ++j) r << ads[k][j];
                    r << 99.0 << int32_t(9);  // fields 22, 23: read, ignored
                  });
    write_records("corp.txt", "(I8,1X,I9,4(1X,E13.5),1X,I9,4(1X,E13.5))", 180,
                  [&](int k, textio::RecordOut& r) {
                    // Field 1 is the firm code, cycling 1 to 15; field 2 is 100 + k, which
                    // reappears as corp_ids(k, 3).
                    r << int32_t((k - 1) % 15 + 1) << int32_t(100 + k);
                    for (int j = 0; j < 4; ++j) r << media[k][j];
                    r << quarter[k];
                    for (int c = 0; c < 4; ++c) r << amounts[k][c];
                  });
    // One count per line, k mod 7.
    write_records("nprodven.txt", "(I3)", nprodven_lines, [](int k, textio::RecordOut& r) { r << int32_t(k % 7); });
  }
};

}  // namespace

TEST(FirmQuarter, TotalsResidualMediumAndDeflationByRowPosition) {
  ScratchDir dir;
  write_deflator(deflators([](int i) { return 1.0 + i / 4.0; }), std::vector<int32_t>(29, 1000));
  FirmQuarterFixture fx;
  // vmain fields 18, 19, 20, 21.
  const double ads1[4] = {4, 1, 1, 1};
  // Floating-point addition is not associative, so this row shows the order in which the loader
  // adds the four fields.
  const double ads2[4] = {1e16, 1, 1, -1e16};  // only (((19 + 20) + 21) + 18) leaves 2
  std::copy(ads1, ads1 + 4, fx.ads[1]);
  std::copy(ads2, ads2 + 4, fx.ads[2]);
  struct Media {
    double total, np, mag, tv, radio;
  };
  // Cases: total equal to the named sum, total below it, total above it by 0.5, a residual of
  // exactly 1e-10, and one just under 1e-10. The expected radio values show the residual floored
  // at zero and the smallest case dropped to zero.
  const Media media[] = {{10, 2, 3, 5, 0},        {9, 2, 3, 5, 0},         {10.5, 2, 3, 5, 0.5},
                         {1e-10, 0, 0, 0, 1e-10}, {0.99999e-10, 0, 0, 0, 0}};
  for (int c = 0; c < 5; ++c) {
    fx.media[3 + c][0] = media[c].total;
    fx.media[3 + c][1] = media[c].np;
    fx.media[3 + c][2] = media[c].mag;
    fx.media[3 + c][3] = media[c].tv;
  }
  // Row 16 is quarter (16 - 1) / 15 + 1 = 2 by position, so it is deflated by deflator(4 + 2) =
  // 2.5, not by the deflator quarter 9 would give; the 9 is still kept as corp_ids(16, 2).
  fx.quarter[16] = 9;  // the position, not this field, fixes the quarter
  fx.write();

  auto d = std::make_unique<Loaded>();
  load_deflator(*d);
  load_firm_quarter_data(*d);

  // Each expected total is the sum of the four vmain fields over 100000, with no deflator,
  // although these deflators are not 1: row 1 sums 7, row 3 keeps the default 4.
  EXPECT_EQ(d->firm_total_ads(1), 0.00007);
  EXPECT_EQ(d->firm_total_ads(2), 2.0 / 100000.0);
  EXPECT_EQ(d->firm_total_ads(3), 0.00004);
  for (int c = 0; c < 5; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(d->corp_media(3 + c, 4), media[c].radio);
    EXPECT_EQ(d->corp_media(3 + c, 1), media[c].np);
    EXPECT_EQ(d->corp_media(3 + c, 3), media[c].tv);
  }
  // Columns: firm code from field 1, quarter field as written, field 2.
  EXPECT_EQ(d->corp_ids(16, 1), 1);
  EXPECT_EQ(d->corp_ids(16, 2), 9);
  EXPECT_EQ(d->corp_ids(16, 3), 116);
  for (int c = 1; c <= 4; ++c) {
    // Row 15 is still quarter 1 and uses deflator(5); row 180 is quarter 12 and uses deflator(16).
    EXPECT_EQ(d->corp_amounts(15, c), 10.0 * c / d->deflator(5));
    EXPECT_EQ(d->corp_amounts(16, c), 10.0 * c / 2.5);  // deflator(6)
    EXPECT_EQ(d->corp_amounts(180, c), 10.0 * c / d->deflator(16));
  }
}

TEST(FirmQuarter, UnusedProductCountFileMustStillBeComplete) {
  ScratchDir dir;
  write_deflator(deflators([](int) { return 1.0; }), std::vector<int32_t>(29, 1000));
  FirmQuarterFixture().write(179);
  auto d = std::make_unique<Loaded>();
  load_deflator(*d);
  expect_input_error([&] { load_firm_quarter_data(*d); }, "nprodven.txt", 180, {"end of file"});
}

// ------------------------------------------------------------ simulated consumers

namespace {

struct CpsRecord {
  int32_t year = 95;
  int32_t f[11] = {0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0};  // f[2] .. f[10]; field 2 is 7 everywhere
  double income = 50000.0;
};

// write_records counts records from 1, so record r is recs[r - 1]; the vector must hold all 9000.
void write_cps(const std::vector<CpsRecord>& recs) {
  write_records("cpsmain.txt", "(I8,9(1X,I9),1X,F13.0)", 9000, [&](int r, textio::RecordOut& out) {
    const CpsRecord& c = recs[r - 1];
    out << c.year;
    for (int n = 2; n <= 10; ++n) out << c.f[n];
    out << c.income;
  });
}

}  // namespace

TEST(Cps, IncomeClassBoundsAreInclusiveAfterDeflation) {
  struct Case {
    double income, deflator25;
    bool low, high;
  };
  // 150000 / 1.5 = 100000 (upper bound), / 2.5 = 60000 (lower bound); the
  // single-precision 1.2 lies above 1.2, so 120000 falls short of 100000.
  for (const Case c : {Case{150000, 1.5, false, true}, Case{150000, 2.5, true, false},
                       Case{120000, 1.2, false, false}}) {
    SCOPED_TRACE(c.deflator25);
    ScratchDir dir;
    std::vector<double> defl(29, 1.0);
    defl[24] = c.deflator25;
    write_deflator(defl, std::vector<int32_t>(29, 1000));
    std::vector<CpsRecord> recs(9000);
    recs[0].year = 96;
    recs[0].income = c.income;
    write_cps(recs);
    auto d = std::make_unique<Loaded>();
    load_deflator(*d);
    load_cps(*d);
    // The expected income divides by the float-rounded deflator, the same single-precision rule as
    // deflator(3) above.
    EXPECT_EQ(d->cps_income(1), c.income / double(float(c.deflator25)));
    EXPECT_EQ(d->cps_demog(1, 5), c.low ? 1.0 : 0.0);
    EXPECT_EQ(d->cps_demog(1, 6), c.high ? 1.0 : 0.0);
    // Year 96: column 12 is 1 and column 13 (set only for year 97 below) is 0.
    EXPECT_EQ(d->cps_demog(1, 12), 1.0);
    EXPECT_EQ(d->cps_demog(1, 13), 0.0);
  }
}

TEST(Cps, YearCodesColumnsSinglePrecisionAndCentring) {
  ScratchDir dir;
  std::vector<double> defl(29, 1.0);
  // Year 97 uses deflator(26); year 96 above used deflator(25).
  defl[25] = 3.0;  // deflator(26), year 97
  write_deflator(defl, std::vector<int32_t>(29, 1000));
  std::vector<CpsRecord> recs(9000);
  recs[1].year = 97;
  // 150000 / 3 = 50000, at or below the lower bound, so column 5 is 1.
  recs[1].income = 150000.0;
  recs[2].income = 150000.0;  // year 95: not deflated
  // 16777217 = 2^24 + 1 has no float form and comes back as 16777216.
  recs[3].f[7] = 16777217;    // column 8
  recs[3].f[8] = 1;           // column 9
  for (int n = 3; n <= 10; ++n) recs[4].f[n] = n;
  // Field 5 is 9000 in one row of 9000 and 0 elsewhere, so its mean is exactly 1.
  recs[4].f[5] = 9000;  // its centred column has mean 1
  write_cps(recs);
  auto d = std::make_unique<Loaded>();
  load_deflator(*d);
  load_cps(*d);

  EXPECT_EQ(d->cps_income(2), 50000.0);
  EXPECT_EQ(d->cps_demog(2, 5), 1.0);
  EXPECT_EQ(d->cps_demog(2, 13), 1.0);
  EXPECT_EQ(d->cps_income(3), 150000.0);
  EXPECT_EQ(d->cps_demog(3, 6), 1.0);
  EXPECT_EQ(d->cps_demog(3, 12), 1.0);
  EXPECT_EQ(d->cps_demog(3, 13), 0.0);

  EXPECT_EQ(d->cps_demog(4, 8), 16777216.0);
  // Column 14 adds columns 8, 9 and 10 in double after each was rounded: 16777216 + 1 + 0.
  EXPECT_EQ(d->cps_demog(4, 14), 16777217.0);  // the sum of the rounded values

  const double row5[14] = {7, 3, 4, 9000, 1, 0, 6, 7, 8, 9, 10, 1, 0, 7 + 8 + 9};
  for (int c = 1; c <= 14; ++c) EXPECT_EQ(d->cps_demog(5, c), row5[c - 1]) << "column " << c;

  // Field 2 is 7 in every record, so its centred column is 0 everywhere.
  for (int r = 1; r <= 9000; ++r) ASSERT_EQ(d->cps_demog_centered(r, 1), 0.0);
  EXPECT_EQ(d->cps_demog_centered(5, 2), 8999.0);
  EXPECT_EQ(d->cps_demog_centered(1, 2), -1.0);
  EXPECT_EQ(d->cps_demog_centered(5, 5), 6.0 - 6.0 / 9000.0);         // field 6
  // Field 7 sums to 16777216 (row 4, rounded) + 7 (row 5) over 9000 rows; row 1 holds 0.
  EXPECT_EQ(d->cps_demog_centered(1, 6), -(16777216.0 + 7.0) / 9000.0);  // field 7, rounded
}

// ------------------------------------------------------------ consumer survey

namespace {

struct SurveyRecord {
  int32_t f[64] = {};
  double income = 0.0;
  int32_t q[21] = {};  // quintile dummies, group g in q[5g-4 .. 5g]
};

class Survey : public testing::Test {
 protected:
  // 20100 records: 6700 leading ones, then 13400 respondents.
  static constexpr int first = 6700;  // record of respondent k: first + k

  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    std::vector<SurveyRecord> recs(20101);
    for (int i = 1; i <= 20100; ++i) {
      SurveyRecord& s = recs[i];
      if (i <= first) {
        // Records before the respondents: readable, but they enter nothing.
        for (int n = 1; n <= 63; ++n) s.f[n] = 1000 + n;
        // Values that would show if these records leaked in: purchase code 100, income 1e9, every
        // quintile dummy 1.
        s.f[44] = 100;
        s.income = 1e9;
        for (int n = 1; n <= 20; ++n) s.q[n] = 1;
      } else {
        // Respondent defaults: field 4 is 5, purchase code 3, positive income, no quintile marks.
        s.f[4] = 5;
        s.f[44] = 3;
        s.income = 40000.0;  // a respondent's income must be positive
      }
    }
    SurveyRecord& r1 = recs[first + 1];
    // The expected row below is consistent with column 7 as field 8 times field 10 (8 × 9 = 72)
    // and column 13 as columns 8 + 9 + 10; fields 41 and 42 give columns 15 and 16.
    const std::pair<int, int32_t> fields[] = {{5, 2},   {6, 3},   {7, 13400}, {24, 5},  {25, 6},  {27, 7},
                                              {8, 8},   {10, 9},  {29, 10},   {14, 11}, {15, 12}, {16, 13},
                                              {30, 14}, {28, 2},  {12, 3},    {13, 4},  {41, 16777217},
                                              {42, -3}, {9, 999}, {11, 999},  {26, 999}};
    for (auto [n, v] : fields) r1.f[n] = v;
    r1.income = 123456.5;
    SurveyRecord& r2 = recs[first + 2];
    // Single-precision rounding of fields 8 and 29: columns 7, 8 and 13 all become 16777216.
    r2.f[8] = 16777217;
    r2.f[10] = 1;
    r2.f[29] = 16777217;
    // Respondents 3 to 9 carry the purchase codes in table order.
    for (std::size_t j = 0; j < std::size(purchases); ++j) recs[first + 3 + int(j)].f[44] = purchases[j].code;
    // Respondent 10 answers c in quintile group c: the media order shows.
    for (int g = 1; g <= 4; ++g) recs[first + 10].q[5 * (g - 1) + g] = 1;
    // Respondents 20 to 28 mark only group 3, dummies 11 to 15, which medium 3 reads.
    for (std::size_t p = 0; p < std::size(patterns); ++p)
      for (int c = 1; c <= 5; ++c) recs[first + 20 + int(p)].q[10 + c] = patterns[p].dummy[c - 1];

    // Fields 1 to 22, income as field 23, fields 24 to 33, a zero as field 34, then fields 35 to
    // 63.
    write_records("consmain.txt",
                  "(I9,21(1X,I10),1X,E15.8,4(1X,I10),6(1X,I10),1X,F15.0,9(1X,I10),20(1X,I10))", 20100,
                  [&](int i, textio::RecordOut& r) {
                    const SurveyRecord& s = recs[i];
                    for (int n = 1; n <= 22; ++n) r << s.f[n];
                    r << s.income;
                    for (int n = 24; n <= 33; ++n) r << s.f[n];
                    r << 0.0;
                    for (int n = 35; n <= 63; ++n) r << s.f[n];
                  });
    write_records("consquint.txt", "(I9,19(1X,I10),1X,F6.3)", 20100, [&](int i, textio::RecordOut& r) {
      for (int n = 1; n <= 20; ++n) r << recs[i].q[n];
      r << 1.5;
    });
    const char* parm[4] = {"parmnp.txt", "parmmag.txt", "parmtv.txt", "parmoth.txt"};
    // Values that fall along the line, as the cut points must.
    for (int m = 1; m <= 4; ++m)
      write_records(parm[m - 1], "(13(1X,F11.7),4(1X,F11.7))", 1, [m](int, textio::RecordOut& r) {
        // Each file holds 100m - 1 down to 100m - 17; the last four, 100m - 14 to 100m - 17, are
        // the cut points, so medium 1 gets 86, 85, 84, 83.
        for (int j = 1; j <= 17; ++j) r << double(100 * m - j);
      });
    d_ = new Loaded;
    load_consumer_survey(*d_);
  }
  static void TearDownTestSuite() {
    delete d_;
    delete dir_;
  }

  struct Purchase {
    int32_t code, slot;
  };
  // Code 0 is no purchase, slot 0; 15 and 17 swap into 14 and 15; 16 and 100 share slot 16.
  static constexpr Purchase purchases[] = {{0, 0}, {15, 14}, {16, 16}, {17, 15}, {100, 16}, {3, 3}, {14, 14}};
  struct Pattern {
    int32_t dummy[5];
    int answer;
  };
  // Only a value of exactly 1 marks a category: 2, -1 and 9 are skipped, and no mark answers 5.
  static constexpr Pattern patterns[] = {
      {{0, 0, 0, 0, 0}, 5}, {{0, 0, 0, 0, 1}, 5}, {{1, 0, 1, 0, 0}, 1}, {{2, 0, 1, 0, 0}, 3},
      {{0, 1, 1, 1, 1}, 2}, {{0, 0, 0, 1, 0}, 4}, {{1, 1, 1, 1, 1}, 1}, {{-1, 0, 0, 0, 9}, 5},
      {{0, 0, 1, 0, 1}, 3}};

  static ScratchDir* dir_;
  static Loaded* d_;
};
ScratchDir* Survey::dir_ = nullptr;
Loaded* Survey::d_ = nullptr;

}  // namespace

TEST_F(Survey, RespondentColumnsFromTheirFields) {
  const double row1[16] = {5, 2, 3, 13400, 11, 7, 72, 10, 36, 14, 2 * 7, 1, 10 + 36 + 14, 123456.5, 16777217, -3};
  for (int c = 1; c <= 16; ++c) EXPECT_EQ(d_->survey_demog(1, c), row1[c - 1]) << "column " << c;
  // Integers pass through single precision, except the two instruments.
  EXPECT_EQ(d_->survey_demog(2, 7), 16777216.0);
  EXPECT_EQ(d_->survey_demog(2, 8), 16777216.0);
  EXPECT_EQ(d_->survey_demog(2, 13), 16777216.0);
  EXPECT_EQ(d_->survey_demog(3, 12), 1.0);
  EXPECT_EQ(d_->survey_demog(3, 14), 40000.0);
}

TEST_F(Survey, RecordsBeforeTheRespondentsEnterNothing) {
  for (int k = 1; k <= 13400; ++k) {
    // Column 1 is field 4, 5 for every respondent; the leading records' 1004 never appears.
    ASSERT_EQ(d_->survey_demog(k, 1), 5.0) << k;
    ASSERT_EQ(d_->survey_demog_centered(k, 1), 0.0) << k;
  }
  // The last respondent keeps its defaults: code 3 and answer 5.
  EXPECT_EQ(d_->brand_code(13400), 3);
  EXPECT_EQ(d_->media_answer(13400, 1), 5);
}

TEST_F(Survey, CentredColumnsLoseTheirMeanOverRespondents) {
  // Column 2 holds 13400 for respondent 1 and 0 elsewhere, a mean of 1, so 13400 - 1.
  EXPECT_EQ(d_->survey_demog_centered(1, 2), 13399.0);
  EXPECT_EQ(d_->survey_demog_centered(13400, 2), -1.0);
  EXPECT_EQ(d_->survey_demog_centered(1, 3), 11.0 - 11.0 / 13400.0);
}

TEST_F(Survey, PurchaseCodesMapToFirmSlots) {
  for (std::size_t j = 0; j < std::size(purchases); ++j)
    EXPECT_EQ(d_->brand_code(3 + int(j)), purchases[j].slot) << "code " << purchases[j].code;
}

TEST_F(Survey, AnswerIsTheFirstMarkedQuintileAndMediaTakeGroups2134) {
  // Respondent 10 marks category g in group g; medium 1 reads group 2 and medium 2 reads group 1.
  EXPECT_EQ(d_->media_answer(10, 1), 2);
  EXPECT_EQ(d_->media_answer(10, 2), 1);
  EXPECT_EQ(d_->media_answer(10, 3), 3);
  EXPECT_EQ(d_->media_answer(10, 4), 4);
  for (std::size_t p = 0; p < std::size(patterns); ++p) {
    EXPECT_EQ(d_->media_answer(20 + int(p), 3), patterns[p].answer) << "pattern " << p;
    // Medium 1 reads group 2, which these respondents leave empty, so it answers 5.
    EXPECT_EQ(d_->media_answer(20 + int(p), 1), 5);
  }
}

TEST_F(Survey, CutPointsAreTheLastFourValuesOfEachMediumFile) {
  for (int m = 1; m <= 4; ++m)
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(d_->cutoffs(c, m), 100 * m - 13 - c) << c << "," << m;
}

// ------------------------------------------------------------ the program

TEST(EstimateProgram, MissingInputEndsWithOneErrorLineAndStatus2) {
  const std::string program = std::string(BINARY_DIR) + "/apps/estimate";
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " not built";
  ScratchDir dir;
  // An empty scratch directory: nu.txt is the first input, so the run fails there with status 2.
  const int status = std::system((program + " >out.txt 2>err.txt").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const auto err = read_lines("err.txt");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].rfind("error: nu.txt", 0), 0u) << err[0];
  // The message is printed before the read, so it appears even though the file is absent.
  EXPECT_EQ(read_lines("out.txt"), std::vector<std::string>{" read in nu draws"});
}

// A log that cannot be opened stops the run before anything is read.
TEST(EstimateProgram, LogThatCannotBeOpenedStopsBeforeAnyRead) {
  const std::string program = std::string(BINARY_DIR) + "/apps/estimate";
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " not built";
  ScratchDir dir;
  // A folder named estimation.log cannot be opened for writing.
  std::filesystem::create_directory("estimation.log");
  const int status = std::system((program + " >out.txt 2>err.txt").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(read_lines("err.txt"),
            std::vector<std::string>{"error: estimation.log: cannot open file for writing: it is a folder"});
  EXPECT_EQ(read_lines("out.txt"), std::vector<std::string>{});
}

// A data directory that may be entered and written but not listed cannot be
// opened for its lock: the run says so and goes on, here to the missing
// draws. (Run as an ordinary user, as root may list any directory.)
TEST(EstimateProgram, DataDirectoryThatCannotBeListedRunsUnlocked) {
  namespace fs = std::filesystem;
  const std::string program = std::string(BINARY_DIR) + "/apps/estimate";
  ASSERT_TRUE(fs::exists(program)) << program << " not built";
  ScratchDir dir;
  // The program beside the directory, where an ordinary user may run it.
  fs::copy_file(program, "estimate");
  // Group and others may enter the scratch directory so an unprivileged user can reach
  // ../estimate.
  fs::permissions(".", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory("data");
  // Write and search but no read: the directory can be entered and written but not listed.
  fs::permissions("data", fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                              fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
  // Root ignores the missing read permission, so as root the program runs as user and group 65534
  // instead.
  const std::string as_user = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  // The shell does the redirections before setpriv drops the user, so out.txt and err.txt can
  // still be created in the scratch directory.
  const int status = std::system(("cd data && " + as_user + "../estimate >../out.txt 2>../err.txt").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(read_lines("err.txt"),
            (std::vector<std::string>{
                "warning: the data directory cannot be locked (Permission denied); nothing stops a second run here",
                "error: nu.txt: cannot open file"}));
  EXPECT_EQ(read_lines("out.txt"), std::vector<std::string>{" read in nu draws"});
  // Read permission restored so the scratch directory and its contents can be removed.
  fs::permissions("data", fs::perms::owner_all);
}
