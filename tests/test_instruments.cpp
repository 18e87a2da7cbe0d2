// The instrument builder on a small synthetic directory: where every file's
// values land, the block layout of the weighting matrix, the block inverses,
// the prepared matrices, the generalised residuals and input errors.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "instruments/build_instruments.h"
#include "numlib/errors.h"
#include "support.h"
#include "textio/textio.h"

namespace fs = std::filesystem;

namespace {

using support::fresh_dir;
using support::identity_error;
using support::InDir;
using support::read_lines;

// Products per market: groups 1-4 hold 710, 710, 360 and 332 products.
constexpr int kCounts[12] = {170, 180, 175, 185, 176, 178, 174, 182, 172, 188, 150, 182};

enum FileId { kXi = 1, kW = 5, kAd = 9, kMicro = 13, kUps = 14, kData = 20 };

// Value v of record `rec` of file `file`: seven significant digits, so that
// it survives an E20.7 or E15.7 field exactly.
double gen(int file, int64_t rec, int v) {
  const uint64_t h = support::splitmix64((uint64_t(file) << 48) ^ (uint64_t(rec) << 8) ^ uint64_t(v));
  const double k = double(h % 9000000 + 1000000);
  return ((h >> 63) ? -k : k) / 1e7;
}

// Upsilon rows: values 12 and 13 hold junk that must have no effect.
constexpr double kUps12 = 55.0, kUps13 = -77.0;
double ups_value(int row, int v) {
  if (v == 12) return kUps12;
  if (v == 13) return kUps13;
  return gen(kUps, row, v);
}

const textio::Format f14("(14(1X,E20.7))"), f20("(20(1X,E20.7))"), f1("(1X,E20.7)"),
    fups("(E15.7,12(1X,E15.7))");
const int kGroupSize[4] = {710, 710, 360, 332};

// The values v[1..30] of record k of a demand file, changed in place.
using RecordEdit = void (*)(int k, double* v);

// The eight demand and cost files and "upsilon.txt"; xi_edit, when given,
// changes each demand record before it is written.
void write_demand_cost_upsilon(const fs::path& dir, RecordEdit xi_edit = nullptr) {
  for (int g = 1; g <= 4; ++g) {
    textio::OutFile xi(dir / ("xiinstr" + std::to_string(g) + ".txt"));
    textio::OutFile w(dir / ("winstr" + std::to_string(g) + ".txt"));
    for (int k = 1; k <= kGroupSize[g - 1]; ++k) {
      {
        double values[31];
        for (int v = 1; v <= 30; ++v) values[v] = gen(kXi + g - 1, k, v);
        if (xi_edit) xi_edit(k, values);
        auto r = xi.record(f14);
        for (int v = 1; v <= 30; ++v) r << values[v];
      }
      auto r = w.record(f14);
      for (int v = 1; v <= 30; ++v) r << gen(kW + g - 1, k, v);
    }
  }
  textio::OutFile up(dir / "upsilon.txt");
  for (int i = 1; i <= 4; ++i) {
    auto r = up.record(fups);
    for (int v = 1; v <= 13; ++v) r << ups_value(i, v);
  }
}

// The four advertising files and "microinstr.txt".
void write_survey_ad(const fs::path& dir) {
  const char* ad_names[4] = {"adinstr4.txt", "adinstr8.txt", "adinstr10.txt", "adinstr12.txt"};
  for (int g = 1; g <= 4; ++g) {
    textio::OutFile ad(dir / ad_names[g - 1]);
    for (int k = 1; k <= kGroupSize[g - 1]; ++k)
      for (int m = 1; m <= 4; ++m) {
        auto r = ad.record(f20);
        for (int v = 1; v <= 34; ++v) r << gen(kAd + g - 1, 4 * (k - 1) + m, v);
      }
  }
  textio::OutFile mi(dir / "microinstr.txt");
  for (int64_t line = 1; line <= int64_t(dims::n_resp) * 15 * 28; ++line) {
    auto r = mi.record(f1);
    r << gen(kMicro, line, 1);
  }
}

void fill_loaded(Loaded& d) {
  for (int t = 1; t <= 12; ++t) d.kept_per_market(t) = kCounts[t - 1];
  for (int j = 1; j <= dims::n_prod; ++j) {
    d.x(j, 1) = 1.0;
    for (int a = 2; a <= 13; ++a) d.x(j, a) = gen(kData, j, a);
    for (int a = 1; a <= 5; ++a) d.w(j, a) = gen(kData + 1, j, a);
  }
  for (int r = 1; r <= dims::n_resp; ++r) {
    for (int q = 1; q <= 16; ++q) d.survey_demog(r, q) = 0.5 + gen(kData + 2, r, q);
    d.survey_demog(r, 12) = 1.0;
    for (int m = 1; m <= 4; ++m) d.media_answer(r, m) = 1 + r % 5;
  }
  // Respondent 5 lies far beyond every cut point: zero denominators.
  d.survey_demog(5, 1) = 1000.0;
  const double cuts[4] = {0.8, 0.2, -0.3, -0.9};
  for (int m = 1; m <= 4; ++m)
    for (int c = 1; c <= 4; ++c) d.cutoffs(c, m) = cuts[c - 1] - 0.05 * m;
}

void write_lines(const fs::path& p, const std::vector<std::string>& lines) {
  std::ofstream out(p, std::ios::trunc);
  for (const auto& s : lines) out << s << '\n';
}

}  // namespace

class InstrumentBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fresh_dir("instr_test");
    write_demand_cost_upsilon(dir_);
    write_survey_ad(dir_);
    d_ = std::make_unique<Loaded>();
    fill_loaded(*d_);
    in_ = std::make_unique<Instruments>();
    in_->weight_matrix.fill(std::nan(""));  // whatever stood there before
    ev_ = std::make_unique<EvalState>();
    InDir cd(dir_);
    build_instruments(*d_, *in_, *ev_);
  }
  static void TearDownTestSuite() {
    in_.reset();
    d_.reset();
    ev_.reset();
    fs::remove_all(dir_);
  }
  static fs::path dir_;
  static std::unique_ptr<Loaded> d_;
  static std::unique_ptr<Instruments> in_;
  static std::unique_ptr<EvalState> ev_;
};
fs::path InstrumentBuild::dir_;
std::unique_ptr<Loaded> InstrumentBuild::d_;
std::unique_ptr<Instruments> InstrumentBuild::in_;
std::unique_ptr<EvalState> InstrumentBuild::ev_;

// Product row -> (group, record within the group's files), at the market
// boundaries of the counts above.
struct RowCase {
  int j, group, rec;
};
const RowCase kRowCases[] = {
    {1, 1, 1},       // market 1
    {710, 1, 710},   // last of market 4
    {711, 2, 1},     // market 5 opens group 2
    {1420, 2, 710},  // last of market 8
    {1421, 3, 1},    // market 9 opens group 3
    {1593, 3, 173},  // market 10 follows market 9 in the same files
    {1780, 3, 360},  // last of market 10
    {1781, 4, 1},    // market 11 opens group 4
    {2112, 4, 332},  // last of market 12
};

TEST_F(InstrumentBuild, DemandAndCostRowsComeFromTheirGroupsFiles) {
  for (const auto& c : kRowCases) {
    SCOPED_TRACE("product " + std::to_string(c.j));
    for (int v = 1; v <= 30; ++v) {
      ASSERT_EQ(in_->z_xi(c.j, v), gen(kXi + c.group - 1, c.rec, v)) << "value " << v;
      ASSERT_EQ(in_->z_w(c.j, v), gen(kW + c.group - 1, c.rec, v)) << "value " << v;
    }
  }
}

TEST_F(InstrumentBuild, AdvertisingRecordsLandByMediumWithDemandColumnsInserted) {
  const int col29[4] = {12, 18, 19, 20}, col30[4] = {22, 28, 29, 30};
  for (const auto& c : kRowCases) {
    SCOPED_TRACE("product " + std::to_string(c.j));
    for (int m = 1; m <= 4; ++m) {
      const int64_t rec = 4 * (c.rec - 1) + m;  // the third record is television
      for (int v = 1; v <= 28; ++v) ASSERT_EQ(in_->zad_instr(c.j, m, v), gen(kAd + c.group - 1, rec, v));
      for (int v = 29; v <= 34; ++v)
        ASSERT_EQ(in_->zad_instr(c.j, m, v + 2), gen(kAd + c.group - 1, rec, v)) << "value " << v;
      EXPECT_EQ(in_->zad_instr(c.j, m, 29), in_->z_xi(c.j, col29[m - 1])) << "medium " << m;
      EXPECT_EQ(in_->zad_instr(c.j, m, 30), in_->z_xi(c.j, col30[m - 1])) << "medium " << m;
    }
  }
}

TEST_F(InstrumentBuild, SurveyInstrumentLinesRunRespondentSlotInstrument) {
  struct Case {
    int64_t line;
    int r, s, q;
  };
  const Case cases[] = {{1, 1, 1, 1},       {28, 1, 1, 28},   {29, 1, 2, 1},
                        {113, 1, 5, 1},     {421, 2, 1, 1},   {2521 + 84, 7, 4, 1},
                        {5628000, 13400, 15, 28}};
  for (const auto& c : cases)
    EXPECT_EQ(in_->micro_instr(c.r, c.s, c.q), gen(kMicro, c.line, 1)) << "line " << c.line;
  for (int r : {1, 2, 6700, 6701, 13400})
    for (int s = 1; s <= 15; ++s) {
      EXPECT_EQ(in_->micro_instr(r, s, 29), d_->survey_demog(r, 15));
      EXPECT_EQ(in_->micro_instr(r, s, 30), d_->survey_demog(r, 16));
    }
}

TEST_F(InstrumentBuild, WeightMatrixHoldsTheFiveBlocksAndZeroElsewhere) {
  struct Block {
    int first, n;
    const double* inv;
  };
  const Block blocks[] = {{1, 30, in_->inv_xi.data()},     {31, 30, in_->inv_w.data()},
                          {61, 36, in_->inv_ad.data()},    {97, 30, in_->inv_micro.data()},
                          {127, 48, in_->inv_probit.data()}};
  int in_block = 0;
  for (int i = 1; i <= 174; ++i)
    for (int k = 1; k <= 174; ++k) {
      const Block* b = nullptr;
      for (const auto& blk : blocks)
        if (i >= blk.first && i < blk.first + blk.n && k >= blk.first && k < blk.first + blk.n) b = &blk;
      if (b) {
        ++in_block;
        ASSERT_EQ(in_->weight_matrix(i, k), b->inv[(k - b->first) * b->n + (i - b->first)])
            << "(" << i << "," << k << ")";
      } else {
        ASSERT_EQ(in_->weight_matrix(i, k), 0.0) << "(" << i << "," << k << ")";
      }
    }
  EXPECT_EQ(in_block, 30 * 30 * 3 + 36 * 36 + 48 * 48);
  EXPECT_EQ(in_->weight_matrix(127, 127), in_->inv_probit(1, 1));
  EXPECT_EQ(in_->weight_matrix(138, 139), in_->inv_probit(12, 13));
  EXPECT_EQ(in_->weight_matrix(126, 127), 0.0);
}

TEST_F(InstrumentBuild, EachBlockInvertsThePlainCrossProductOfItsInstruments) {
  const Instruments& in = *in_;
  const int n_rs = dims::n_resp * 15;
  struct Case {
    const char* name;
    double err;
  };
  const Case cases[] = {
      {"demand", identity_error(30, dims::n_prod, [&](int p, std::size_t i) { return in.z_xi(int(i) + 1, p); },
                                in.inv_xi.data())},
      {"cost", identity_error(30, dims::n_prod, [&](int p, std::size_t i) { return in.z_w(int(i) + 1, p); },
                              in.inv_w.data())},
      {"advertising",
       identity_error(36, dims::n_prod * 4,
                      [&](int p, std::size_t i) { return in.zad_instr(int(i) % dims::n_prod + 1, int(i) / dims::n_prod + 1, p); },
                      in.inv_ad.data())},
      // All 15 slots, slot 4 included.
      {"survey choice",
       identity_error(30, n_rs,
                      [&](int p, std::size_t i) { return in.micro_instr(int(i) % dims::n_resp + 1, int(i) / dims::n_resp + 1, p); },
                      in.inv_micro.data())},
      // Column q + 12(m-1), summed over respondents and the five categories.
      {"media answers",
       identity_error(48, dims::n_resp * 5,
                      [&](int p, std::size_t i) {
                        return in.probit_resid(int(i) % dims::n_resp + 1, int(i) / dims::n_resp + 1, (p - 1) % 12 + 1,
                                               (p - 1) / 12 + 1);
                      },
                      in.inv_probit.data())},
  };
  for (const auto& c : cases) EXPECT_LT(c.err, 1e-9) << c.name;
}

TEST_F(InstrumentBuild, PreparedMatricesGiveTwoStageLeastSquares) {
  // delta = x b exactly in the instruments' span: the demand coefficients
  // come back as b; log mc = w c likewise for the cost side.
  double b[13], c[5];
  for (int a = 0; a < 13; ++a) b[a] = 0.5 - 0.1 * a;
  for (int a = 0; a < 5; ++a) c[a] = 1.0 + 0.3 * a;
  auto solve = [&](auto& lhs, auto& z, auto& keep, auto& inv, auto& inv_c, const double* coef, int k) {
    std::vector<double> g(30, 0.0), h(k, 0.0), out(k, 0.0);
    for (int p = 1; p <= 30; ++p)
      for (int j = 1; j <= dims::n_prod; ++j) {
        double y = 0.0;
        for (int a = 1; a <= k; ++a) y += lhs(j, a) * coef[a - 1];
        g[p - 1] += z(j, p) * y;
      }
    for (int a = 1; a <= k; ++a)
      for (int p = 1; p <= 30; ++p)
        for (int q = 1; q <= 30; ++q) h[a - 1] += keep(a, p) * inv(p, q) * g[q - 1];
    for (int a = 1; a <= k; ++a)
      for (int e = 1; e <= k; ++e) out[a - 1] += inv_c(a, e) * h[e - 1];
    return out;
  };
  const auto bd = solve(d_->x, in_->z_xi, in_->x_zxi_keep, in_->inv_xi, in_->inv_c_demand, b, 13);
  const auto bc = solve(d_->w, in_->z_w, in_->w_zw_keep, in_->inv_w, in_->inv_c_cost, c, 5);
  for (int a = 0; a < 13; ++a) EXPECT_NEAR(bd[a], b[a], 1e-9) << "demand " << a + 1;
  for (int a = 0; a < 5; ++a) EXPECT_NEAR(bc[a], c[a], 1e-9) << "cost " << a + 1;
  // The prepared cross products are plain sums over all products.
  double s = 0.0;
  for (int j = 1; j <= dims::n_prod; ++j) s += d_->x(j, 1) * in_->z_xi(j, 7);
  EXPECT_NEAR(in_->x_zxi_keep(1, 7), s, 1e-12 * dims::n_prod);
}

TEST_F(InstrumentBuild, ExposureIndexTakesUpsilonRowsTwoOneThreeFour) {
  const int row_of_medium[4] = {2, 1, 3, 4};
  for (int r : {1, 2, 777, 13400})
    for (int m = 1; m <= 4; ++m) {
      double s = 0.0;
      for (int q = 1; q <= 11; ++q) s += d_->survey_demog(r, q) * ups_value(row_of_medium[m - 1], q);
      s -= d_->survey_demog(r, 12);  // the constant enters with -1, not the file's value 12
      EXPECT_NEAR(ev_->media_exposure_resp(r, m), s, 1e-13) << "respondent " << r << " medium " << m;
    }
}

TEST_F(InstrumentBuild, MediaInstrumentsAreResidualTimesDemographic) {
  for (int r : {1, 5, 6701, 13400})
    for (int m = 1; m <= 4; ++m) {
      const double cut[4] = {d_->cutoffs(1, m), d_->cutoffs(2, m), d_->cutoffs(3, m), d_->cutoffs(4, m)};
      double e[5];
      generalised_residuals(cut, ev_->media_exposure_resp(r, m), e);
      for (int c = 1; c <= 5; ++c) {
        EXPECT_EQ(in_->probit_resid(r, c, 12, m), e[c - 1]);  // demographic 12 is the constant
        for (int q = 1; q <= 12; ++q)
          ASSERT_EQ(in_->probit_resid(r, c, q, m), e[c - 1] * d_->survey_demog(r, q));
      }
    }
  // Respondent 5 sits far outside the cut points: its categories divide by
  // zero, and the instruments stay finite.
  for (int m = 1; m <= 4; ++m) EXPECT_GT(std::abs(ev_->media_exposure_resp(5, m)), 50.0);
  const double* p = in_->probit_resid.data();
  for (std::size_t i = 0; i < in_->probit_resid.size; ++i) ASSERT_TRUE(std::isfinite(p[i])) << i;
}

TEST(DensityFactor, IsOneOverRootOfSinglePrecisionTwoPi) {
  EXPECT_EQ(density_factor(), 0.3989422748506426);
}

TEST(GeneralisedResiduals, HandComputedPoints) {
  struct Case {
    const char* what;
    double cut[4];
    double index;
    double e[5];
  };
  const Case cases[] = {
      {"interior", {1.0, 0.25, -0.5, -1.5}, 0.1,
       {-1.4456430782887718, 0.50090896573645927, -0.21465427951362776, -1.0129865089164113,
        -2.0241289567073648}},
      // z2 = 0: D2 = d0 exactly, and the symmetric cuts mirror e2 and e3.
      {"index on cut point 2", {1.0, 0.25, -0.5, -1.5}, 0.25,
       {-1.3287779467328997, 0.35777115134293517, -0.35777115134293517, -1.1516438251864265,
        -2.1537477166424797}},
      // Equal cut points 2 and 3: 0/0 for category 3.
      {"equal cut points", {1.0, 0.5, 0.5, -1.0}, 0.5,
       {-1.1410777544913739, 0.24483626018893507, 0.0, -0.62195096912043803, -1.9386771396482402}},
      // Phi(9) is 1 in double: category 1 has D1 > 0 over P1 - 1 = 0.
      {"P1 = 1", {9.0, 0.5, -0.5, -1.0}, 0.0,
       {0.0, 1.1410777544913739, 0.0, -0.73454044862107348, -1.5251352549406039}},
      {"far below every cut point", {0.8, 0.2, -0.3, -0.9}, -60.0, {0.0, 0.0, 0.0, 0.0, 0.0}},
      {"far above every cut point", {0.8, 0.2, -0.3, -0.9}, 60.0, {0.0, 0.0, 0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    double e[5];
    generalised_residuals(c.cut, c.index, e);
    for (int k = 0; k < 5; ++k) {
      ASSERT_FALSE(std::isnan(e[k])) << c.what << " category " << k + 1;
      EXPECT_NEAR(e[k], c.e[k], 1e-13 * (1.0 + std::abs(c.e[k]))) << c.what << " category " << k + 1;
    }
  }
}

// Input errors of the first and last stages, on files of their own.
class InstrumentInputErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("instr_err");
    write_demand_cost_upsilon(dir_);
    d_ = std::make_unique<Loaded>();
    fill_loaded(*d_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::unique_ptr<Loaded> d_;
};

TEST_F(InstrumentInputErrors, NameTheFileAndLine) {
  struct Case {
    const char* file;
    int line;        // line changed (0: the file is removed)
    bool truncate;   // drop this line and all after it, or spoil a field on it
    int stage;       // 1: demand and cost, 3: media answers
    int want_line;
  };
  const Case cases[] = {
      {"xiinstr3.txt", 1080, true, 1, 1080},  // group 3's last record loses its third line
      {"winstr2.txt", 7, false, 1, 7},        // a malformed field in product 3 of group 2
      {"winstr4.txt", 0, false, 1, 0},        // missing file
      {"upsilon.txt", 4, true, 3, 4},         // three lines only
      {"upsilon.txt", 2, false, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " line " + std::to_string(c.line));
    write_demand_cost_upsilon(dir_);
    const fs::path p = dir_ / c.file;
    if (c.line == 0) {
      fs::remove(p);
    } else {
      auto lines = read_lines(p);
      if (c.truncate)
        lines.resize(c.line - 1);
      else
        lines[c.line - 1].replace(5, 6, "1.2x3 ");
      write_lines(p, lines);
    }
    InDir cd(dir_);
    auto in = std::make_unique<Instruments>();
    auto exposure = std::make_unique<FArray<double, dims::n_resp, 4>>();
    try {
      if (c.stage == 1)
        demand_cost_instruments(*d_, *in);
      else
        media_answer_instruments(*d_, *in, *exposure);
      ADD_FAILURE() << "no error";
    } catch (const textio::InputError& e) {
      EXPECT_EQ(e.file(), c.file);
      EXPECT_EQ(e.line(), c.want_line) << e.what();
    }
  }
}

TEST_F(InstrumentInputErrors, ShortLineAndBlankFieldReadAsZero) {
  // Product 1 of group 1: its third line holds value 29 only, value 3 is blank.
  const fs::path p = dir_ / "xiinstr1.txt";
  auto lines = read_lines(p);
  lines[2].resize(21);
  lines[0].replace(42, 21, std::string(21, ' '));
  write_lines(p, lines);
  InDir cd(dir_);
  auto in = std::make_unique<Instruments>();
  demand_cost_instruments(*d_, *in);
  EXPECT_EQ(in->z_xi(1, 29), gen(kXi, 1, 29));
  EXPECT_EQ(in->z_xi(1, 30), 0.0);
  EXPECT_EQ(in->z_xi(1, 3), 0.0);
  EXPECT_EQ(in->z_xi(1, 4), gen(kXi, 1, 4));
  EXPECT_EQ(in->z_xi(2, 1), gen(kXi, 2, 1));  // the next record starts on its own line
}

namespace {
std::vector<std::string> g_posted;
void capture(std::string_view line) { g_posted.emplace_back(line); }
}  // namespace

// A matrix that the set-up inverts once and that is singular, or singular
// to working precision, or not finite stops the build, naming the matrix and
// its files, and leaves no note of the numerical library. Dependent columns
// are written as the files hold numbers (seven digits), so that rounding
// leaves no exactly zero pivot.
TEST_F(InstrumentInputErrors, SingularOrNonFiniteSetUpMatrixStopsTheBuild) {
  struct Case {
    const char* what;
    RecordEdit xi_edit;             // of every demand record
    void (*data_edit)(Loaded& d);   // of the characteristics
    const char* message;            // the start of the error
  };
  constexpr const char* demand_block =
      "the demand block of the weighting matrix (the cross product of the instruments of xiinstr1-4.txt) is "
      "singular; its instrument columns are linearly dependent";
  constexpr const char* demand_coefficients =
      "the prepared matrix of the demand coefficients ((x' z) inv(z' z) (z' x), of the product characteristics "
      "of salesmain.txt and the instruments of xiinstr1-4.txt) ";
  const std::string singular_coefficients =
      std::string(demand_coefficients) + "is singular; the instruments do not tell the 13 characteristics apart";
  const std::string overflowing_coefficients =
      std::string(demand_coefficients) + "holds a value that is not a finite number";
  const Case cases[] = {
      {"zero demand instrument", [](int, double* v) { v[7] = 0.0; }, nullptr, demand_block},
      {"dummy trap: a constant and two dummies that add up to it",
       [](int k, double* v) {
         v[1] = 1.0;
         v[2] = k % 2;
         v[3] = 1.0 - k % 2;
       },
       nullptr, demand_block},
      {"a column that is the sum of two others", [](int, double* v) { v[30] = v[28] + v[29]; }, nullptr,
       demand_block},
      {"a column that is ten times another", [](int, double* v) { v[30] = 10.0 * v[2]; }, nullptr, demand_block},
      {"repeated characteristic", nullptr,
       [](Loaded& d) {
         for (int j = 1; j <= dims::n_prod; ++j) d.x(j, 3) = d.x(j, 2);
       },
       singular_coefficients.c_str()},
      {"characteristic too large", nullptr, [](Loaded& d) { d.x(1, 5) = 1e300; }, overflowing_coefficients.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_demand_cost_upsilon(dir_, c.xi_edit);
    fill_loaded(*d_);
    if (c.data_edit) c.data_edit(*d_);
    InDir cd(dir_);
    auto in = std::make_unique<Instruments>();
    g_posted.clear();
    auto previous = numlib::set_message_sink(&capture);
    std::string error;
    try {
      demand_cost_instruments(*d_, *in);
    } catch (const SetUpFailed& e) {
      error = e.what();
    }
    numlib::set_message_sink(previous);
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    EXPECT_EQ(g_posted, std::vector<std::string>{});
  }
}

TEST(InstrumentMarkets, CountsThatDoNotAddUpStopBeforeReading) {
  auto d = std::make_unique<Loaded>();
  for (int t = 1; t <= 12; ++t) d->kept_per_market(t) = kCounts[t - 1];
  d->kept_per_market(12) += 1;
  auto in = std::make_unique<Instruments>();
  EXPECT_THROW(demand_cost_instruments(*d, *in), std::invalid_argument);
}
