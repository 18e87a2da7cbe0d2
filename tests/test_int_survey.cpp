// The survey step on the synthetic data set against its scalar form
// (survey_reference.h), with the proposal frozen by the driver's first
// evaluation: at the start vector and at a later point, the residuals agree
// within 1e-12 relative (the exponentials and logarithms differ from the C
// library's in the last bit), the stream is left in the same state and the
// objective's quadratic form moves by less than 1e-12 relative; the residuals
// are the same bits with 1 and 3 threads and with 2 and 4 lanes.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>

#include "model/objective.h"
#include "numlib/fpmode.h"
#include "numlib/random.h"
#include "support.h"
#include "survey_reference.h"

namespace {

class SurveyOnData : public ::testing::Test, protected support::SharedDataSet<SurveyOnData> {
 protected:
  static inline ParamVec start, later;
  static inline support::fs::path dir;  // the evaluations write their lists to results/ below it

  static void SetUpTestSuite() {
    numlib::set_flush_to_zero();
    load_data_set(TESTDATA_DIR);
    read_start_vector((support::fs::path(TESTDATA_DIR) / "upsilon.txt").c_str(), start);
    // A later point: every parameter moved by up to 1 percent.
    for (int k = 1; k <= dims::n_theta; ++k) later(k) = start(k) * (1.0 + 0.005 * ((k % 5) - 2));

    // The driver's first evaluation freezes the proposal.
    dir = support::fresh_dir("survey_int", true);
    support::InDir cd(dir);
    ev->theta_start = start;
    ev->use_proposal = 1;
    ev->write_flag = 0;
    logit_warm_start(*data, *ev);
    ev->draw_flag = 1;
    objective(md(), *ev, start.data());
    ev->draw_flag = 0;
  }
  static void TearDownTestSuite() {
    support::fs::remove_all(dir);
    free_data_set();
  }

  // The state an evaluation at th leaves (exposures, advertising variables,
  // exp(delta)) for the survey step.
  static void evaluate(const ParamVec& th) {
    support::InDir cd(dir);
    objective(md(), *ev, th.data());
    ASSERT_EQ(ev->error_flag, 0);
  }
};

struct Point {
  const char* what;
  const ParamVec& theta;
};

// Largest difference of two residual arrays relative to the larger of the
// magnitude of the entry and 1e-3 (the entries are probabilities, 1 minus a
// probability, or sums of them).
double largest_difference(const MicroRes& a, const MicroRes& b) {
  double worst = 0.0;
  for (std::size_t e = 0; e < MicroRes::size; ++e) {
    const double x = a.data()[e], y = b.data()[e];
    worst = std::max(worst, std::abs(x - y) / std::max(std::abs(y), 1e-3));
    if (std::isnan(x) != std::isnan(y)) return INFINITY;
  }
  return worst;
}

bool same_bits(const MicroRes& a, const MicroRes& b) {
  for (std::size_t e = 0; e < MicroRes::size; ++e)
    if (std::bit_cast<uint64_t>(a.data()[e]) != std::bit_cast<uint64_t>(b.data()[e])) return false;
  return true;
}

TEST_F(SurveyOnData, MatchesTheScalarFormAtTheStartAndALaterPoint) {
  auto fast = std::make_unique<MicroRes>();
  auto scalar = std::make_unique<MicroRes>();
  auto work = std::make_unique<survey_ref::Work>();
  for (const Point& p : {Point{"start vector", start}, Point{"later point", later}}) {
    SCOPED_TRACE(p.what);
    evaluate(p.theta);
    survey_residuals(md(), *ev, p.theta.data(), *fast);
    const int32_t stream = numlib::RNGET();
    survey_ref::survey_residuals(md(), *ev, p.theta.data(), *scalar, *work);
    EXPECT_EQ(numlib::RNGET(), stream);
    EXPECT_LE(largest_difference(*fast, *scalar), 1e-12);

    // The objective's quadratic form, all else equal.
    LinearCoef beta;
    auto xi = std::make_unique<ProductVec>(), omega = std::make_unique<ProductVec>();
    MomentVec moments;
    const double f = gmm_value(*inst, *data, ev->delta, ev->log_mc, ev->adres, *fast, ev->mediares, beta,
                               *xi, *omega, moments);
    const double f_scalar = gmm_value(*inst, *data, ev->delta, ev->log_mc, ev->adres, *scalar,
                                      ev->mediares, beta, *xi, *omega, moments);
    EXPECT_NEAR(f, f_scalar, 1e-12 * std::abs(f_scalar));
  }
}

TEST_F(SurveyOnData, SameBitsForAnyThreadCountAndVectorWidth) {
  evaluate(later);
  const int threads = omp_get_max_threads();
  auto one = std::make_unique<MicroRes>();
  auto three = std::make_unique<MicroRes>();
  auto narrow = std::make_unique<MicroRes>();
  omp_set_num_threads(1);
  survey_residuals(md(), *ev, later.data(), *one);
  const int32_t stream = numlib::RNGET();
  omp_set_num_threads(3);
  survey_residuals(md(), *ev, later.data(), *three);
  EXPECT_EQ(numlib::RNGET(), stream);
  survey_wide_vectors(false);
  survey_residuals(md(), *ev, later.data(), *narrow);
  survey_wide_vectors(true);
  omp_set_num_threads(threads);
  EXPECT_TRUE(same_bits(*one, *three));
  EXPECT_TRUE(same_bits(*one, *narrow));
}

}  // namespace
