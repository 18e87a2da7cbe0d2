// Per-observation contributions on random instruments and residuals: each
// row is the quadratic form of its observation's vector in its block, the
// second respondent group leaves out slots 4, 8 and 15, and the media vectors
// add up to the objective's 48 media moments. The mode arguments. The score
// and outer product over stand-in evaluations: steps, the gradient against
// the given value, the evaluation modes and row ranges, the flag, the
// messages and the cross product.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "estimation/contributions.h"
#include "estimation/score.h"
#include "instruments/update_weight.h"
#include "model/objective.h"
#include "support.h"
#include "textio/textio.h"

namespace fs = std::filesystem;

namespace {

using dims::n_prod;
using dims::n_resp;

using support::fill_random;
using support::Rng;

// Random instruments, weighting blocks (not symmetric: a row is g'Wg for
// whatever W holds), prepared matrices and residuals.
class Rows : public ::testing::Test, protected support::SharedDataSet<Rows> {
 protected:
  static std::unique_ptr<AdRes> adres;
  static std::unique_ptr<MicroRes> micro;
  static std::unique_ptr<MediaRes> media;
  static ProductVec delta, log_mc;

  // A single generator seeded with 5 fills every array in this fixed order, so each array's values
  // depend on how many values were drawn before it; adding or reordering a fill changes all the
  // arrays that follow.
  static void SetUpTestSuite() {
    allocate_data_set();
    adres = std::make_unique<AdRes>();
    micro = std::make_unique<MicroRes>();
    media = std::make_unique<MediaRes>();
    Rng g{5};
    fill_random(data->x, g);
    fill_random(data->w, g);
    fill_random(inst->z_xi, g);
    fill_random(inst->z_w, g);
    fill_random(inst->zad_instr, g);
    fill_random(inst->micro_instr, g);
    fill_random(inst->probit_resid, g);
    fill_random(inst->inv_xi, g);
    fill_random(inst->inv_w, g);
    fill_random(inst->inv_ad, g);
    fill_random(inst->inv_micro, g);
    fill_random(inst->inv_probit, g);
    fill_random(inst->x_zxi_keep, g);
    fill_random(inst->w_zw_keep, g);
    fill_random(inst->inv_c_demand, g);
    fill_random(inst->inv_c_cost, g);
    fill_random(delta, g);
    fill_random(log_mc, g);
    fill_random(*adres, g);
    fill_random(*micro, g);
    fill_random(*media, g);
  }
  static void TearDownTestSuite() {
    free_data_set();
    adres.reset();
    micro.reset();
    media.reset();
  }
  // Builds a fresh row vector from the current residuals. demand_side_rows leaves the rows from
  // obs_block::media onward at zero (checked in EachBlockFillsOnlyItsOwnRows), and media_rows then
  // fills those rows in the same object.
  static std::unique_ptr<ObsRows> all_rows() {
    auto rows = std::make_unique<ObsRows>();
    demand_side_rows(md(), delta, log_mc, *adres, *micro, *rows);
    media_rows(md(), *media, *rows);
    return rows;
  }
};
std::unique_ptr<AdRes> Rows::adres;
std::unique_ptr<MicroRes> Rows::micro;
std::unique_ptr<MediaRes> Rows::media;
ProductVec Rows::delta, Rows::log_mc;

// Sums g_k g_l W(first+k, first+l) over every ordered pair, so both triangles of a non-symmetric W
// count. The offset first is 1-based: medium 2 passes 13 and reads the 12×12 block at rows and
// columns 13..24.
template <int N>
double quad(const std::vector<double>& g, const FArray<double, N, N>& w, int first = 1) {
  double s = 0.0;
  for (std::size_t k = 0; k < g.size(); ++k)
    for (std::size_t l = 0; l < g.size(); ++l) s += g[k] * g[l] * w(first + int(k), first + int(l));
  return s;
}

TEST_F(Rows, EachRowIsTheQuadraticFormOfItsObservationsVector) {
  const auto rows = all_rows();
  // The shocks as the objective forms them.
  LinearCoef beta;
  ProductVec xi, omega;
  auto moments = std::make_unique<MomentVec>();
  // gmm_value supplies the demand and cost shocks xi and omega that the demand and cost vectors
  // below scale their instruments by.
  gmm_value(*inst, *data, delta, log_mc, *adres, *micro, *media, beta, xi, omega, *moments);

  struct Case {
    const char* what;
    int row;
    std::vector<double> g;
    double want;
  };
  std::vector<Case> cases;
  // The first, a middle and the last product.
  for (int j : {1, 777, 2112}) {
    std::vector<double> gd(30), gc(30);
    for (int p = 1; p <= 30; ++p) {
      gd[p - 1] = inst->z_xi(j, p) * xi(j);
      gc[p - 1] = inst->z_w(j, p) * omega(j);
    }
    // Cost rows follow the 2112 demand rows: product 777 is row 2889.
    cases.push_back({"demand", j, gd, quad(gd, inst->inv_xi)});
    cases.push_back({"cost", 2112 + j, gc, quad(gc, inst->inv_w)});
    for (int m : {1, 4}) {
      std::vector<double> ga(36);
      for (int q = 1; q <= 36; ++q) ga[q - 1] = inst->zad_instr(j, m, q) * (*adres)(j, m);
      // Advertising rows start after row 4224, one block of 2112 per medium: medium 4, product
      // 2112 gives 4224 + 2112 + 6336 = 12672, the last advertising row.
      cases.push_back({"advertising", 4224 + j + 2112 * (m - 1), ga, quad(ga, inst->inv_ad)});
    }
  }
  // Respondents 1..6700 sum over every slot but 4; respondents 6701..13400 also skip 8 and 15.
  const std::vector<int> first_slots = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::vector<int> second_slots = {1, 2, 3, 5, 6, 7, 9, 10, 11, 12, 13, 14};
  // Both ends of each respondent group.
  for (int r : {1, 6700, 6701, 13400}) {
    std::vector<double> gs(30, 0.0);
    for (int q = 1; q <= 30; ++q)
      for (int s : r <= 6700 ? first_slots : second_slots) gs[q - 1] += inst->micro_instr(r, s, q) * (*micro)(r, s);
    // Survey rows follow the advertising rows: respondent 13400 is row 26072.
    cases.push_back({"survey", 12672 + r, gs, quad(gs, inst->inv_micro)});
    for (int m = 1; m <= 4; ++m) {
      std::vector<double> gm(12, 0.0);
      for (int q = 1; q <= 12; ++q)
        for (int c = 1; c <= 5; ++c) gm[q - 1] += inst->probit_resid(r, c, q, m) * (*media)(r, m, c);
      // Media rows form four blocks of 13400. Respondent 13400 on medium 4 is row 26072 + 13400 +
      // 40200 = 79672, and the weighting block starts at position 37 of inv_probit.
      cases.push_back({"media", 26072 + r + 13400 * (m - 1), gm, quad(gm, inst->inv_probit, 12 * (m - 1) + 1)});
    }
  }
  for (const Case& c : cases)
    EXPECT_NEAR((*rows)(c.row), c.want, 1e-12 * (1.0 + std::abs(c.want))) << c.what << " row " << c.row;
}

TEST_F(Rows, SecondGroupLeavesOutSlotsFourEightAndFifteen) {
  const auto base = all_rows();
  struct Case {
    int r, slot;
    bool matters;
  };
  const Case cases[] = {{1, 4, false},     {1, 8, true},      {1, 15, true},     {6700, 15, true},
                        {6701, 4, false},  {6701, 8, false},  {6701, 15, false}, {6701, 9, true},
                        {13400, 8, false}, {13400, 14, true}, {9000, 1, true}};
  for (const Case& c : cases) {
    // Each case raises a single residual by 1 and restores it before the next case, so every
    // recomputed row differs from base in at most that slot, and later tests see the original
    // values.
    const double saved = (*micro)(c.r, c.slot);
    (*micro)(c.r, c.slot) += 1.0;
    const auto rows = all_rows();
    (*micro)(c.r, c.slot) = saved;
    // The comparison is exact: any change at all means the slot enters that respondent's row.
    EXPECT_EQ((*rows)(12672 + c.r) != (*base)(12672 + c.r), c.matters)
        << "respondent " << c.r << " slot " << c.slot;
  }
}

TEST_F(Rows, MediaVectorsAddUpToTheMediaMoments) {
  auto g = std::make_unique<MediaObsVectors>();
  media_obs_vectors(*inst, *media, *g);
  LinearCoef beta;
  ProductVec xi, omega;
  MomentVec moments;
  gmm_value(*inst, *data, delta, log_mc, *adres, *micro, *media, beta, xi, omega, moments);
  // Row r + 13400(m-1) holds positions 12(m-1)+1..12 of the vector of (r, m).
  for (int m = 1; m <= 4; ++m)
    for (int q = 1; q <= 12; ++q) {
      double s = 0.0;
      // Row r + n_resp(m-1) holds respondent r's vector for medium m, so summing over r gives the
      // medium's column total.
      for (int r = 1; r <= n_resp; ++r) s += (*g)(r + n_resp * (m - 1), q);
      // Media moments sit at 127..174: medium 4, demographic 12 is moment 126 + 36 + 12 = 174.
      const double want = moments(126 + 12 * (m - 1) + q);
      EXPECT_NEAR(s, want, 1e-11 * (1.0 + std::abs(want))) << "medium " << m << " demographic " << q;
    }
}

TEST_F(Rows, EachBlockFillsOnlyItsOwnRows) {
  auto rows = std::make_unique<ObsRows>();
  demand_side_rows(md(), delta, log_mc, *adres, *micro, *rows);
  int zero_inside = 0, nonzero_after = 0;
  // Any exact zero before the media block counts as an unfilled row, and any nonzero value from
  // that block onward counts as a stray write.
  for (int i = 1; i < obs_block::media; ++i) zero_inside += (*rows)(i) == 0.0;
  for (int i = obs_block::media; i <= n_obs_rows; ++i) nonzero_after += (*rows)(i) != 0.0;
  EXPECT_EQ(zero_inside, 0);
  EXPECT_EQ(nonzero_after, 0);

  // Cleared so that values left by demand_side_rows are not counted as writes of ad_rows.
  rows->fill(0.0);
  ad_rows(md(), *adres, *rows);
  int outside = 0;
  for (int i = 1; i <= n_obs_rows; ++i)
    if (i < obs_block::ad || i >= obs_block::survey) outside += (*rows)(i) != 0.0;
  EXPECT_EQ(outside, 0);
}

TEST(ContributionMode, TheTwoArguments) {
  struct Case {
    int32_t ad_only, with_media;
    ContributionMode want;
  };
  // Any nonzero ad_only gives ad_only whatever with_media holds. Otherwise only with_media == 1
  // selects media, and 2 or -1 fall back to demand_side.
  const Case cases[] = {{0, 0, ContributionMode::demand_side}, {0, 1, ContributionMode::with_media},
                        {0, 2, ContributionMode::demand_side}, {0, -1, ContributionMode::demand_side},
                        {1, 0, ContributionMode::ad_only},     {1, 1, ContributionMode::ad_only},
                        {-1, 1, ContributionMode::ad_only},    {7, 0, ContributionMode::ad_only}};
  for (const Case& c : cases)
    EXPECT_EQ(contribution_mode(c.ad_only, c.with_media), c.want) << c.ad_only << "," << c.with_media;
}

// --- Score and outer product over stand-in evaluations ----------------------

// The stand-in objective is a smooth function of the parameters; it fails
// (error flag, penalty) when parameter fail_param carries its step. The
// stand-in contributions fill every row of their mode with a linear function
// of the parameters, a(i, k) params(k) summed over k, and fail when parameter
// fail_column carries its step.
struct Calls {
  std::vector<std::vector<double>> objective_at, contributions_at;
  std::vector<std::pair<int32_t, int32_t>> modes;
  std::vector<int32_t> flag_on_entry;
  // The parameters at entry to score_opg; stepped compares each evaluation point against these.
  ParamVec base;
  // Zero means no failure, because stepped rejects k = 0.
  int fail_param = 0, fail_column = 0;
};
Calls calls;

double stand_in_f(const double* x) {
  double f = 0.0;
  for (int k = 0; k < dims::n_theta; ++k) f += (k + 1) * x[k] * x[k] + 0.5 * x[k];
  return f;
}

// Fixed coefficients: (31i + 17k) mod 97, divided by 97, minus 0.25, which lies in [-0.25, 0.74].
// For example, a(1, 1) = 48/97 - 0.25 ≈ 0.245.
double a(int i, int k) { return double((i * 31 + k * 17) % 97) / 97.0 - 0.25; }

// k is 1-based: true when element k differs from its base value, that is, when this evaluation is
// the one that steps parameter k.
bool stepped(const double* x, int k) { return k > 0 && x[k - 1] != calls.base(k); }

double stand_in_objective(const ModelData&, EvalState& ev, const double* x) {
  calls.objective_at.emplace_back(x, x + dims::n_theta);
  calls.flag_on_entry.push_back(ev.error_flag);
  if (stepped(x, calls.fail_param)) {
    ev.error_flag = 1;
    return 1e15;
  }
  return stand_in_f(x);
}

void stand_in_contributions(const ModelData&, EvalState& ev, int32_t ad_only, int32_t with_media,
                            const double* x, ObsRows& rows) {
  calls.contributions_at.emplace_back(x, x + dims::n_theta);
  calls.modes.emplace_back(ad_only, with_media);
  calls.flag_on_entry.push_back(ev.error_flag);
  // Zeroed first, so rows outside the mode's range stay exactly 0.
  rows.fill(0.0);
  if (stepped(x, calls.fail_column)) {
    ev.error_flag = 1;
    // A failure puts the penalty in every row, including rows outside the mode's range.
    rows.fill(1e15);
    return;
  }
  // Default rows 1..26072 with no media. ad_only takes the advertising rows 4225..12672, and
  // with_media == 1 extends to n_obs_rows.
  int first = 1, last = 26072;
  if (ad_only != 0) first = 4225, last = 12672;
  else if (with_media == 1) last = n_obs_rows;
  for (int i = first; i <= last; ++i) {
    double s = 0.0;
    for (int k = 1; k <= dims::n_theta; ++k) s += a(i, k) * x[k - 1];
    rows(i) = s;
  }
}

class ScoreOpg : public ::testing::Test {
 protected:
  std::unique_ptr<Draws> draws = std::make_unique<Draws>();
  std::unique_ptr<Loaded> data = std::make_unique<Loaded>();
  std::unique_ptr<Instruments> inst = std::make_unique<Instruments>();
  std::unique_ptr<EvalState> ev = std::make_unique<EvalState>();
  ParamVec params, grad;
  OpgMatrix opg;
  fs::path dir;
  std::string out;

  void SetUp() override {
    calls = Calls{};
    dir = support::fresh_dir("score_opg");
    Rng g{9};
    for (int k = 1; k <= dims::n_theta; ++k) params(k) = 4.0 * g.centered();
  }
  void TearDown() override { fs::remove_all(dir); }

  void run(double fval) {
    // Set before the call, so stepped and the checks compare against the parameters as they stood
    // at entry.
    calls.base = params;
    textio::OutFile log((dir / "log.txt").string());
    testing::internal::CaptureStdout();
    score_opg(ModelData{*draws, *data, *inst}, *ev, fval, params, grad, opg, log,
              &stand_in_objective, &stand_in_contributions);
    out = testing::internal::GetCapturedStdout();
  }
  std::vector<std::string> log_lines() const { return support::read_lines(dir / "log.txt"); }
};

// The cases are consistent with a step of max(|x|/100, 1e-4): x = 0.01 sits on the floor at 1e-4,
// x = 0.02 gives 2e-4 and x = -3000 gives 30.
TEST_F(ScoreOpg, StepsAreAHundredthOfTheMagnitudeAtLeastOneTenThousandth) {
  struct Case {
    int k;
    double x, h;
  };
  const Case cases[] = {{1, 0.0, 1e-4},  {2, 0.01, 1e-4}, {3, -0.01, 1e-4}, {4, 0.02, 2e-4},
                        {5, -0.5, 5e-3}, {6, 250.0, 2.5}, {84, -3e3, 30.0}};
  for (const Case& c : cases) params(c.k) = c.x;
  run(0.0);
  for (const Case& c : cases) {
    EXPECT_EQ(score_steps()(c.k), c.h) << "parameter " << c.k;
    // The objective's evaluation for parameter k moves it by its step alone.
    const auto& at = calls.objective_at[c.k - 1];
    for (int j = 1; j <= dims::n_theta; ++j)
      EXPECT_EQ(at[j - 1], j == c.k ? c.x + c.h : calls.base(j)) << c.k << " " << j;
  }
}

TEST_F(ScoreOpg, GradientIsTakenAgainstTheGivenValue) {
  // Differing from f(params) shows that the forward difference uses this value as its base.
  const double fval = 123.0;  // not the value at params
  run(fval);
  ASSERT_EQ(calls.objective_at.size(), 84u);
  for (int j = 1; j <= dims::n_theta; ++j) {
    ParamVec x = calls.base;
    x(j) += score_steps()(j);
    EXPECT_EQ(grad(j), (stand_in_f(x.data()) - fval) / score_steps()(j)) << j;
  }
  // The objective is never evaluated at params itself.
  for (const auto& at : calls.objective_at) {
    int moved = 0;
    for (int j = 1; j <= dims::n_theta; ++j) moved += at[j - 1] != calls.base(j);
    EXPECT_EQ(moved, 1);
  }
  // Each element restored by subtracting its step.
  for (int j = 1; j <= dims::n_theta; ++j)
    EXPECT_EQ(params(j), (calls.base(j) + score_steps()(j)) - score_steps()(j));
}

TEST_F(ScoreOpg, ModesRowRangesAndTheCrossProduct) {
  run(0.0);
  // The base in mode (0,0) at params, then one evaluation per parameter.
  ASSERT_EQ(calls.modes.size(), 85u);
  EXPECT_EQ(calls.modes[0], std::make_pair(0, 0));
  for (int j = 1; j <= dims::n_theta; ++j) EXPECT_EQ(calls.contributions_at[0][j - 1], calls.base(j));
  for (int k = 1; k <= dims::n_theta; ++k) {
    // The mode depends on which parameter is stepped: 1..30 use (0,0), 31..78 use (0,1) and 79..84
    // use (1,1).
    const auto want = k <= 30 ? std::make_pair(0, 0) : k <= 78 ? std::make_pair(0, 1) : std::make_pair(1, 1);
    EXPECT_EQ(calls.modes[k], want) << "parameter " << k;
  }

  // Column k: the coefficients a(i, k) on its rows, exactly 0 elsewhere.
  const ScoreJacobian& jac = score_jacobian();
  struct Range {
    int first_param, last_param, first_row, last_row;
  };
  // Columns 1..30 keep only rows up to 12672, even though their mode fills rows to 26072.
  const Range ranges[] = {{1, 30, 1, 12672}, {31, 78, 1, n_obs_rows}, {79, 84, 4225, 12672}};
  for (const Range& r : ranges)
    for (int k = r.first_param; k <= r.last_param; ++k) {
      int wrong_zero = 0, not_zero = 0;
      double worst = 0.0;
      for (int i = 1; i <= n_obs_rows; ++i) {
        if (i < r.first_row || i > r.last_row) {
          not_zero += jac(i, k) != 0.0;
        } else if (i < 26073) {
          worst = std::max(worst, std::abs(jac(i, k) - a(i, k)));
        } else {
          // The base's media rows are 0: the perturbed rows over the step.
          ParamVec x = calls.base;
          x(k) += score_steps()(k);
          double s = 0.0;
          for (int l = 1; l <= dims::n_theta; ++l) s += a(i, l) * x(l);
          wrong_zero += jac(i, k) != s / score_steps()(k);
        }
      }
      EXPECT_EQ(not_zero, 0) << "column " << k;
      EXPECT_EQ(wrong_zero, 0) << "column " << k;
      EXPECT_LT(worst, 1e-8) << "column " << k;
    }

  // The whole cross product, both triangles, exactly symmetric.
  for (int b = 1; b <= dims::n_theta; ++b)
    for (int a2 = 1; a2 <= dims::n_theta; ++a2) ASSERT_EQ(opg(a2, b), opg(b, a2));
  // Pairs on the diagonal, across parameter ranges and in both orders.
  for (auto [p, q] : {std::pair{1, 1}, std::pair{2, 40}, std::pair{31, 78}, std::pair{80, 5}, std::pair{84, 84}}) {
    double s = 0.0;
    for (int i = 1; i <= n_obs_rows; ++i) s += jac(i, p) * jac(i, q);
    EXPECT_NEAR(opg(p, q), s, 1e-10 * (1.0 + std::abs(s))) << p << "," << q;
  }
}

TEST_F(ScoreOpg, FailedEvaluationsEnterWithThePenaltyAndTheFlagIsCleared) {
  // The objective fails when parameter 7 is stepped, and the contributions fail when column 40 is
  // stepped.
  calls.fail_param = 7;
  calls.fail_column = 40;
  const double fval = 10.0;
  run(fval);
  // The penalty enters the difference like any value.
  EXPECT_EQ(grad(7), (1e15 - fval) / score_steps()(7));
  EXPECT_EQ(ev->error_flag, 0);
  // Every evaluation after a failed one starts with the flag down.
  for (int32_t f : calls.flag_on_entry) EXPECT_EQ(f, 0);
  const ScoreJacobian& jac = score_jacobian();
  const double h = score_steps()(40);
  // Rows 1, 5000 and 26072 have a nonzero base; 26073 and 79672 are media rows, where the base is
  // 0.
  for (int i : {1, 5000, 26072, 26073, 79672}) {
    double base = 0.0;
    if (i <= 26072)
      for (int l = 1; l <= dims::n_theta; ++l) base += a(i, l) * calls.base(l);
    EXPECT_EQ(jac(i, 40), (1e15 - base) / h) << "row " << i;
  }
}

TEST_F(ScoreOpg, MessagesGoToStandardOutputAndTheLog) {
  run(0.0);
  std::vector<std::string> want;
  // One score line for each of the 84 parameters, but gradient lines only for the first 30; stdout
  // must match the log exactly.
  for (int j = 1; j <= 84; ++j) want.push_back(" calculating score for parameter " + std::to_string(j));
  for (int k = 1; k <= 30; ++k) want.push_back(" gradient for parameter " + std::to_string(k));
  want.push_back(" finished computing outer product of gradient");
  EXPECT_EQ(log_lines(), want);
  std::string joined;
  for (const std::string& s : want) joined += s + "\n";
  EXPECT_EQ(out, joined);
}

}  // namespace
