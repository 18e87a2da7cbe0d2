// The inference routines on the synthetic data set after the driver's set-up
// (start vector, warm start, first evaluation): the contributions in their
// three modes fill their own rows and leave the objective's results alone, a
// failed evaluation fills every row with the penalty, and the weighting
// update rebuilds the blocks from the first evaluation's residual files.
// (A whole score_opg costs 84 objective and 85 contribution evaluations:
// bench_inference estimates it.)

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include "estimation/contributions.h"
#include "estimation/estim.h"
#include "instruments/update_weight.h"
#include "model/objective.h"
#include "numlib/fpmode.h"
#include "state/instruments.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

using support::InDir;

class InferenceOnData : public ::testing::Test, protected support::SharedDataSet<InferenceOnData> {
 protected:
  static std::unique_ptr<EstimState> est;
  static std::unique_ptr<ObsRows> rows;
  static MomentVec first_moments;
  static fs::path dir;

  static void SetUpTestSuite() {
    numlib::set_flush_to_zero();
    est = std::make_unique<EstimState>();
    rows = std::make_unique<ObsRows>();
    load_data_set(TESTDATA_DIR);
    dir = support::fresh_dir("inference_int", true);
    fs::copy_file(fs::path(TESTDATA_DIR) / "upsilon.txt", dir / "upsilon.txt");
    InDir cd(dir);
    estim_prepare(*data, *ev, *est);
    first_evaluation(md(), *ev, *est);
    first_moments = ev->moments;
  }
  static void TearDownTestSuite() {
    fs::remove_all(dir);
    free_data_set();
    est.reset();
    rows.reset();
  }

  // Rows outside [first, last] that are not 0, rows inside that are not
  // finite and non-negative, and rows inside that are 0.
  struct Count {
    int outside = 0, bad = 0, zero = 0;
  };
  static Count count(int first, int last) {
    Count c;
    for (int i = 1; i <= n_obs_rows; ++i) {
      const double v = (*rows)(i);
      if (i < first || i > last) {
        c.outside += v != 0.0;
      } else {
        c.bad += !(std::isfinite(v) && v >= 0.0);
        c.zero += v == 0.0;
      }
    }
    return c;
  }
};
std::unique_ptr<EstimState> InferenceOnData::est;
std::unique_ptr<ObsRows> InferenceOnData::rows;
MomentVec InferenceOnData::first_moments;
fs::path InferenceOnData::dir;

TEST_F(InferenceOnData, ModesFillTheirRowsAndLeaveTheObjectivesResults) {
  ASSERT_EQ(ev->error_flag, 0);
  ASSERT_TRUE(std::isfinite(est->fval));
  InDir cd(dir);
  const auto before = std::make_unique<EvalState>(*ev);
  const double* theta = est->theta.data();

  // ad_only = -1 acts as 1 whatever with_media holds; expdelta_obj stays.
  rows->fill(7.0);
  observation_contributions(md(), *ev, -1, 1, theta, *rows);
  EXPECT_EQ(ev->error_flag, 0);
  Count c = count(obs_block::ad, obs_block::survey - 1);
  EXPECT_EQ(c.outside, 0);
  EXPECT_EQ(c.bad, 0);
  EXPECT_LT(c.zero, 100);
  int moved = 0;
  for (int j = 1; j <= dims::n_prod; ++j) moved += ev->expdelta_obj(j) != before->expdelta_obj(j);
  EXPECT_EQ(moved, 0);

  // with_media = 2 acts as 0: no media rows; expdelta_obj is this call's.
  observation_contributions(md(), *ev, 0, 2, theta, *rows);
  EXPECT_EQ(ev->error_flag, 0);
  c = count(1, obs_block::media - 1);
  EXPECT_EQ(c.outside, 0);
  EXPECT_EQ(c.bad, 0);
  EXPECT_LT(c.zero, 100);
  for (int j = 1; j <= dims::n_prod; j += 37)
    EXPECT_NEAR(ev->expdelta_obj(j), ev->expdelta(j), 1e-14 * ev->expdelta(j));

  // (0,1): every row.
  observation_contributions(md(), *ev, 0, 1, theta, *rows);
  EXPECT_EQ(ev->error_flag, 0);
  c = count(1, n_obs_rows);
  EXPECT_EQ(c.bad, 0);
  EXPECT_LT(c.zero, 100);

  // The objective's results are as the first evaluation left them.
  auto same = [](const auto& a, const auto& b) {
    for (std::size_t i = 0; i < std::remove_reference_t<decltype(a)>::size; ++i)
      if (a.data()[i] != b.data()[i]) return false;
    return true;
  };
  EXPECT_TRUE(same(ev->beta_linear, before->beta_linear));
  EXPECT_TRUE(same(ev->xi, before->xi));
  EXPECT_TRUE(same(ev->omega, before->omega));
  EXPECT_TRUE(same(ev->adres, before->adres));
  EXPECT_TRUE(same(ev->microres, before->microres));
  EXPECT_TRUE(same(ev->mediares, before->mediares));
  EXPECT_TRUE(same(ev->moments, before->moments));
}

TEST_F(InferenceOnData, FailedEvaluationFillsEveryRowWithThePenalty) {
  InDir cd(dir);
  // Every advertising term non-positive: the markup step fails.
  ParamVec bad = est->theta;
  bad(81) = -1.0e9;
  rows->fill(0.0);
  observation_contributions(md(), *ev, 1, 0, bad.data(), *rows);
  EXPECT_EQ(ev->error_flag, 1);
  int other = 0;
  for (int i = 1; i <= n_obs_rows; ++i) other += (*rows)(i) != 1e15;
  EXPECT_EQ(other, 0);
  ev->error_flag = 0;
}

TEST_F(InferenceOnData, WeightUpdateFromTheFirstEvaluationsFiles) {
  auto in = std::make_unique<Instruments>(*inst);
  MomentVec v;
  {
    InDir cd(dir);
    update_weight_matrix(*in, &v);
  }
  // The block moments of the files are the first evaluation's moments, up to
  // the seven digits the files keep: bounded by the sums of |z e|.
  MomentVec scale;
  for (int p = 1; p <= 30; ++p)
    for (int j = 1; j <= dims::n_prod; ++j) {
      scale(p) += std::abs(inst->z_xi(j, p) * ev->xi(j));
      scale(30 + p) += std::abs(inst->z_w(j, p) * ev->omega(j));
    }
  for (int q = 1; q <= 36; ++q)
    for (int m = 1; m <= 4; ++m)
      for (int j = 1; j <= dims::n_prod; ++j) scale(60 + q) += std::abs(inst->zad_instr(j, m, q) * ev->adres(j, m));
  for (int q = 1; q <= 30; ++q)
    for (int s = 1; s <= 15; ++s)
      for (int r = 1; r <= dims::n_resp; ++r) scale(96 + q) += std::abs(inst->micro_instr(r, s, q) * ev->microres(r, s));
  for (int m = 1; m <= 4; ++m)
    for (int q = 1; q <= 12; ++q)
      for (int c = 1; c <= 5; ++c)
        for (int r = 1; r <= dims::n_resp; ++r)
          scale(126 + 12 * (m - 1) + q) += std::abs(inst->probit_resid(r, c, q, m) * ev->mediares(r, m, c));
  for (int i = 1; i <= dims::n_mom; ++i)
    EXPECT_NEAR(v(i), first_moments(i), 1e-7 * scale(i) + 1e-300) << "moment " << i;

  // Each block's quadratic form in its moments is at most its number of
  // observations (the squared length of the projection of a vector of ones).
  struct B {
    int first, n, count;
  };
  const B bs[] = {{1, 30, 2112}, {31, 30, 2112}, {61, 36, 8448}, {97, 30, 13400}, {127, 48, 53600}};
  for (const B& b : bs) {
    double q = 0.0;
    for (int i = 0; i < b.n; ++i)
      for (int k = 0; k < b.n; ++k) q += v(b.first + i) * in->weight_matrix(b.first + i, b.first + k) * v(b.first + k);
    EXPECT_GE(q, 0.0) << "block at " << b.first;
    EXPECT_LE(q, b.count * (1.0 + 1e-6)) << "block at " << b.first;
  }

  const int lines = int(support::read_lines(dir / "results" / "updatedinva.txt").size());
  EXPECT_EQ(lines, 30276);

  // The objective runs on the rebuilt matrix.
  InDir cd(dir);
  const ModelData updated{*draws, *data, *in};
  const double value = objective(updated, *ev, est->theta.data());
  EXPECT_EQ(ev->error_flag, 0);
  EXPECT_TRUE(std::isfinite(value));
  EXPECT_GT(value, 0.0);
}

}  // namespace
