// The demand side on the full-size synthetic data set, at the start vector
// from the logit warm start, with flush-to-zero on as in a run: the fast
// market simulation and the inversion equal the direct per-call form (shares,
// both matrices, stored sets and probabilities, contraction steps), bit for
// bit when the direct form takes the model's exponential; with the C
// library's exponential the stored sets are the same and the rest agrees to a
// few units in the last place. The inversion reproduces the observed shares
// to its tolerance.
// Runs in a private directory whose input files link to the data set, so the
// loaders' derived files are this test's own.

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "demand_reference.h"
#include "estimation/estim.h"
#include "loading/loading.h"
#include "model/model.h"
#include "model/shares.h"
#include "numlib/numlib.h"
#include "state/instruments.h"
#include "compare.h"
#include "support.h"

namespace {

using compare::same_bits;
using compare::within_ulps;
using compare::within_ulps_of_largest;

class DemandOnSyntheticData : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    saved_mxcsr_ = _mm_getcsr();
    numlib::set_flush_to_zero();
    dir_ = new support::ScratchDir("demand_int_");
    support::link_inputs(TESTDATA_DIR, dir_->path());
    draws_ = new Draws;
    data_ = new Loaded;
    inst_ = new Instruments;
    start_ = new EvalState;
    testing::internal::CaptureStdout();
    error_ = support::error_of([] {
      support::load_data(*draws_, *data_);
      read_start_vector("upsilon.txt", theta_);
    });
    testing::internal::GetCapturedStdout();
    if (!error_.empty()) return;
    logit_warm_start(*data_, *start_);
    auto mediares = std::make_unique<MediaRes>();
    media_residuals(md(), *start_, &theta_(31), *mediares);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete start_;
    delete inst_;
    delete data_;
    delete draws_;
    _mm_setcsr(saved_mxcsr_);
  }
  void SetUp() override { ASSERT_EQ(error_, "") << "the data set did not load"; }

  static ModelData md() { return ModelData{*draws_, *data_, *inst_}; }

  // Parameters of a later evaluation: the start vector moved a little.
  static ParamVec moved() {
    ParamVec th = theta_;
    for (int k = 1; k <= 30; ++k) th(k) *= 1.0 + 0.002 * ((k % 5) - 2);
    return th;
  }

  static void expect_same_market(const EvalState& a, const EvalState& b, const ProductVec& sa,
                                 const ProductVec& sb, int t, ref::Agreement agree) {
    const int n = data_->kept_per_market(t), o = data_->market_offset(t);
    SCOPED_TRACE("market " + std::to_string(t));
    EXPECT_TRUE(within_ulps(&sa(o + 1), &sb(o + 1), n, agree.ulps)) << "shares";
    EXPECT_TRUE(within_ulps_of_largest(&a.price_jacobian(1, 1, t), &b.price_jacobian(1, 1, t),
                                     223 * 223, agree.ulps))
        << "price_jacobian";
    for (int m = 1; m <= 4; ++m)
    EXPECT_TRUE(within_ulps_of_largest(&a.ad_jacobian(1, 1, m, t), &b.ad_jacobian(1, 1, m, t),
                                       223 * 223, agree.ulps))
        << "ad_jacobian, medium " << m;
    for (int m = 1; m <= 4; ++m) EXPECT_TRUE(same_bits(&a.zc(o + 1, m), &b.zc(o + 1, m), n));
    EXPECT_TRUE(same_bits(&a.ad_index(o + 1), &b.ad_index(o + 1), n));
    for (int h = 1; h <= 2; ++h) {
      EXPECT_TRUE(within_ulps(&a.consider_set_prob(1, t, h), &b.consider_set_prob(1, t, h), 750,
                              agree.ulps));
      EXPECT_EQ(0, std::memcmp(&a.consider_sets(1, 1, t, h), &b.consider_sets(1, 1, t, h),
                               sizeof(int32_t) * 750 * 223));
    }
  }

  static unsigned saved_mxcsr_;
  static support::ScratchDir* dir_;
  static std::string error_;
  static Draws* draws_;
  static Loaded* data_;
  static Instruments* inst_;
  static EvalState* start_;  // logit warm start, media exposure at the start vector
  static ParamVec theta_;
};
unsigned DemandOnSyntheticData::saved_mxcsr_ = 0;
support::ScratchDir* DemandOnSyntheticData::dir_ = nullptr;
std::string DemandOnSyntheticData::error_;
Draws* DemandOnSyntheticData::draws_ = nullptr;
Loaded* DemandOnSyntheticData::data_ = nullptr;
Instruments* DemandOnSyntheticData::inst_ = nullptr;
EvalState* DemandOnSyntheticData::start_ = nullptr;
ParamVec DemandOnSyntheticData::theta_{};

// Two markets (the smallest firm blocks and the largest), on the draw call at
// the start vector and on a reuse call at moved parameters, against the
// direct form with the model's exponential and with the C library's.
TEST_F(DemandOnSyntheticData, MarketSimulationEqualsDirectForm) {
  for (const bool c_library : {false, true}) {
    SCOPED_TRACE(c_library ? "C library exp" : "model exp");
    auto ev = std::make_unique<EvalState>(*start_);
    auto ref_ev = std::make_unique<EvalState>(*start_);
    auto work = std::make_unique<ref::Work>();
    if (!c_library) work->exp = ref::model_exp;
    const ref::Agreement agree = c_library ? ref::c_library_exp : ref::same_exp;
    auto sh = std::make_unique<ProductVec>();
    auto ref_sh = std::make_unique<ProductVec>();
    const ParamVec later = moved();
    for (const int draw : {1, 0}) {
      SCOPED_TRACE(draw ? "draw call" : "reuse call");
      const double* th = draw ? &theta_(1) : &later(1);
      ev->draw_flag = ref_ev->draw_flag = draw;
      for (const int t : {1, 8}) {
        market_shares(md(), *ev, th, t, ev->expdelta_keep, *sh);
        ref::market_shares(md(), *ref_ev, th, t, ref_ev->expdelta_keep, *ref_sh, *work);
        expect_same_market(*ev, *ref_ev, *sh, *ref_sh, t, agree);
        if (!draw) {
          // Weights differ from 1 on the reuse call.
          EXPECT_NE(demand::serial_work().w[0][0], 1.0);
        }
      }
    }
  }
}

// The drawing inversion from the logit warm start: every market converges,
// with the contraction steps, iterates, shares and matrices of the direct
// contraction (compared on market 1), and a further step from the result
// changes exp(delta) by no more than the tolerance.
TEST_F(DemandOnSyntheticData, DrawingInversionEqualsDirectContraction) {
  auto ev = std::make_unique<EvalState>(*start_);
  auto delta = std::make_unique<ProductVec>();
  ev->draw_flag = 1;
  ASSERT_TRUE(invert_shares(md(), *ev, &theta_(1), *delta));
  const demand::InversionReport rep = demand::last_inversion();
  EXPECT_EQ(numlib::RNGET(), numlib::rn_jump(1102398, uint64_t(data_->kept_per_market(12))));
  std::string steps;
  for (int t = 1; t <= 12; ++t) steps += " " + std::to_string(rep.steps[t - 1]);
  RecordProperty("contraction_steps", steps);
  std::printf("contraction steps per market:%s\n", steps.c_str());

  for (const bool c_library : {false, true}) {
    SCOPED_TRACE(c_library ? "C library exp" : "model exp");
    auto ref_ev = std::make_unique<EvalState>(*start_);
    auto work = std::make_unique<ref::Work>();
    if (!c_library) work->exp = ref::model_exp;
    const ref::Agreement agree = c_library ? ref::c_library_exp : ref::same_exp;
    ref_ev->draw_flag = 1;
    ref_ev->expdelta = ref_ev->expdelta_keep;
    for (const int t : {1}) {
      const int ref_steps = ref::invert_market(md(), *ref_ev, &theta_(1), t, *work);
      EXPECT_EQ(rep.steps[t - 1], ref_steps) << "market " << t;
      expect_same_market(*ev, *ref_ev, ev->predicted_shares, ref_ev->predicted_shares, t, agree);
      const int n = data_->kept_per_market(t), o = data_->market_offset(t);
      EXPECT_TRUE(
          within_ulps(&ev->expdelta_keep(o + 1), &ref_ev->expdelta_keep(o + 1), n, agree.ulps));
    }
  }

  // One more simulation at the result: the next update would be within the
  // tolerance, so the simulated shares reproduce the observed ones.
  ev->draw_flag = 0;
  auto sh = std::make_unique<ProductVec>();
  for (int t = 1; t <= 12; ++t) {
    market_shares(md(), *ev, &theta_(1), t, ev->expdelta, *sh);
    const int n = data_->kept_per_market(t), o = data_->market_offset(t);
    double d = 0.0;
    for (int j = o + 1; j <= o + n; ++j) {
      const double ed = ev->expdelta(j);
      const double change = data_->observed_shares(j) * ed / (*sh)(j) - ed;
      d += change * change;
    }
    EXPECT_LE(d, 1e-10) << "market " << t;
    for (int j = o + 1; j <= o + n; ++j) ASSERT_EQ((*delta)(j), std::log(ev->expdelta(j)));
  }
}

}  // namespace
