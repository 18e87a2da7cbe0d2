// Survey choice residuals on a full-size random fixture (13400 respondents,
// products 1-2029). Selected respondents are checked against a direct,
// unoptimised simulation written from the model's definition (uniforms
// redrawn at every pass, products of probabilities in long double); the
// rest are properties: shared draw rows, purchase codes, the frozen
// proposal, the stream left behind, and weights under underflow.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/model.h"
#include "numlib/fpmode.h"
#include "numlib/random.h"
#include "state/instruments.h"
#include "support.h"

namespace {

using dims::n_prod;

// The programs run with flush-to-zero and denormals-are-zero: so do these tests.
class FlushToZero : public ::testing::Environment {
 public:
  void SetUp() override { numlib::set_flush_to_zero(); }
};
const auto* const ftz_env = ::testing::AddGlobalTestEnvironment(new FlushToZero);

using support::Rng;  // deterministic uniforms for the fixture (splitmix64)

struct Fixture {
  std::unique_ptr<Draws> draws = std::make_unique<Draws>();
  std::unique_ptr<Loaded> data = std::make_unique<Loaded>();
  std::unique_ptr<Instruments> inst = std::make_unique<Instruments>();
  std::unique_ptr<EvalState> ev = std::make_unique<EvalState>();
  std::unique_ptr<MicroRes> res = std::make_unique<MicroRes>();
  double theta_a[84] = {};  // start vector
  double theta_b[84] = {};  // a later point

  explicit Fixture(uint64_t seed) {
    Rng g{seed};
    Loaded& d = *data;
    for (int t = 1; t <= dims::n_mkt; ++t) d.kept_per_market(t) = 176;
    const int codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
    for (int j = 1; j <= n_prod; ++j) {
      d.price(j) = g.range(1.0, 30.0);
      d.firm_id(j) = codes[int(g.unit() * 16)];
      d.product_age(j) = int(g.unit() * 10);
      d.ad_firm_index(j) = double(int(g.unit() * 10));
      d.ad_firm_total(j) = g.range(0.0, 2.0);
      for (int k = 1; k <= 4; ++k) d.xnl(j, k) = g.range(0.0, 1.0);
      // About half the products advertise, in some media.
      const bool ads = g.unit() < 0.5;
      for (int m = 1; m <= 4; ++m) ev->zad4(j, m) = (ads && g.unit() < 0.7) ? g.range(0.0, 2.0) : 0.0;
      ev->expdelta_obj(j) = std::exp(g.range(-6.0, -2.0));
    }
    d.firm_id(5) = 16;  // a code without a slot: enters no slot sum
    for (int r = 1; r <= dims::n_resp; ++r) {
      d.survey_demog(r, 5) = g.range(0.0, 1.0);
      d.survey_demog(r, 6) = g.range(0.0, 1.0);
      d.survey_demog(r, 13) = g.range(0.0, 1.0);
      d.survey_demog(r, 14) = g.range(10.0, 60.0);  // income, sometimes below a price
      for (int c = 1; c <= 6; ++c) d.survey_demog_centered(r, c) = g.range(-1.0, 1.0);
      d.brand_code(r) = int(g.unit() * 17);  // 0 to 16
      for (int m = 1; m <= 4; ++m) ev->media_exposure_resp(r, m) = g.range(-0.5, 0.5);
    }
    for (int rr = 1; rr <= dims::n_grp; ++rr)
      for (int b = 1; b <= 3; ++b)
        for (int k = 1; k <= 4; ++k) {
          draws->consnu_draws(rr, k, b) = g.normal();
          draws->conskappa_draws(rr, k, b) = std::exp(0.5 * g.normal());
        }
    for (int k = 0; k < 30; ++k) theta_a[k] = 1.0;
    theta_a[0] = 0.8;
    theta_a[11] = -0.5;
    for (int k = 15; k < 29; ++k) theta_a[k] = 0.1;
    theta_a[28] = -0.05;
    for (int k = 0; k < 30; ++k) theta_b[k] = theta_a[k] * (1.0 + 0.05 * g.normal());
    for (int k = 0; k < 84; ++k) ev->theta_start(k + 1) = theta_a[k];
    ev->use_proposal = 1;
  }

  ModelData md() const { return ModelData{*draws, *data, *inst}; }
  void call(const double* th, int draw_flag) {
    ev->draw_flag = draw_flag;
    survey_residuals(md(), *ev, th, *res);
    ev->draw_flag = 0;
  }

  // Advertising index of the survey step at parameters th: markets 1-8 only.
  double index(const double* th, int j) const {
    if (j > 8 * 176) return 0.0;
    const double z1 = ev->zad4(j, 1), z2 = ev->zad4(j, 2), z3 = ev->zad4(j, 3);
    const int g = int(data->ad_firm_index(j));
    return th[15] * (z1 + z2) + th[17] * (z1 * z1 + z2 * z2) + th[16] * z3 + th[18] * (z3 * z3) +
           th[28] * data->product_age(j) + (g >= 1 ? th[18 + g] : 0.0) * data->ad_firm_total(j);
  }
  double ads(int j, int m) const { return j > 8 * 176 ? 0.0 : ev->zad4(j, m); }

  // Direct simulation of respondent r at th, with the proposal frozen by
  // remember_frozen. force_unit_weight replaces every importance weight by 1.
  std::vector<double> reference(int r, const double* th, bool force_unit_weight = false) const {
    const Loaded& d = *data;
    const int grp = r <= 6700 ? 0 : 1;
    const int rr = r - 6700 * grp, j0 = grp == 0 ? 1 : 1031, n = grp == 0 ? 1030 : 999;
    const int32_t seed0 = grp == 0 ? 223457 : 5676294;
    const double h5 = d.survey_demog(r, 5), h6 = d.survey_demog(r, 6), h13 = d.survey_demog(r, 13);
    const double y = d.survey_demog(r, 14);
    double e[5];
    for (int m = 1; m <= 4; ++m) e[m] = ev->media_exposure_resp(r, m);
    const double* ts = ev->theta_start.data();
    std::vector<double> psi(n, 0.0), u(n);
    for (int pass = 0; pass < 2; ++pass) {
      int32_t seed = seed0;
      for (int b = 1; b <= 3; ++b) {
        numlib::RNSET(seed);
        numlib::DRNUN(n, u.data());
        numlib::RNGET(seed);
        double R[5], K[5];
        for (int m = 1; m <= 4; ++m) {
          R[m] = draws->conskappa_draws(rr, m, b);
          K[m] = draws->consnu_draws(rr, m, b);
          if (pass == 1) R[m] = 1.0 / R[m], K[m] = -K[m];
        }
        std::vector<int> c(n);
        std::vector<double> num(n);
        long double x = 1, x0 = 1;
        double den = std::pow(y, th[0]);
        for (int k = 0; k < n; ++k) {
          const int j = j0 + k;
          const double uk = pass == 1 ? 1.0 - u[k] : u[k];
          double v = index(th, j) + th[11] + th[12] * h5 + th[13] * h6 + th[14] * h13;
          double v0 = ts[11] + ts[12] * h5 + ts[13] * h6 + ts[14] * h13 + frozen_a[j - 1];
          double ez = 0, ef = 0;
          for (int m = 1; m <= 4; ++m) ez += e[m] * ads(j, m), ef += e[m] * fads(j, m);
          v += th[29] * ez;
          v0 += th[29] * ef;
          for (int m = 1; m <= 4; ++m) v += R[m] * ads(j, m), v0 += R[m] * fads(j, m);
          const double p = v >= 10 ? 0.99999 : std::exp(v) / (1 + std::exp(v));
          const double q = v0 >= 10 ? 0.99999 : std::exp(v0) / (1 + std::exp(v0));
          c[k] = uk <= q;
          x *= c[k] ? p : 1 - p;
          x0 *= c[k] ? q : 1 - q;
          const double inc = y - d.price(j);
          double w = inc > 0 ? th[0] * std::log(inc) + th[1] * d.survey_demog_centered(r, 2) * d.xnl(j, 2) +
                                   th[2] * d.survey_demog_centered(r, 4) * d.xnl(j, 3) +
                                   (th[3] * d.survey_demog_centered(r, 1) + th[4] * d.survey_demog_centered(r, 5)) *
                                       d.xnl(j, 4)
                             : -700.0;
          for (int k2 = 1; k2 <= 4; ++k2) w += th[4 + k2] * d.xnl(j, k2) * K[k2];
          w = std::min(700.0, std::max(-700.0, w));
          num[k] = std::exp(w) * ev->expdelta_obj(j);
          if (c[k]) den += num[k];
        }
        const double wt = force_unit_weight ? 1.0 : double(x / x0);
        for (int k = 0; k < n; ++k)
          if (c[k]) psi[k] += num[k] / den * wt;
      }
    }
    std::vector<double> prc(16, 0.0), out(15);
    for (int k = 0; k < n; ++k) {
      const int s = firm_slot(d.firm_id(j0 + k));
      if (s >= 1 && s <= 15) prc[s] += psi[k] / 6;
    }
    for (int s = 1; s <= 15; ++s) out[s - 1] = -prc[s];
    const int bc = d.brand_code(r);
    if (bc >= 1 && bc <= 15) out[bc - 1] += 1.0;
    return out;
  }
  // The proposal as the reference sees it: index and advertising variables
  // of the draw call at th.
  std::vector<double> frozen_z = std::vector<double>(n_prod * 4, 0.0);
  std::vector<double> frozen_a = std::vector<double>(n_prod, 0.0);
  double fads(int j, int m) const { return frozen_z[(j - 1) + n_prod * (m - 1)]; }
  void remember_frozen(const double* th) {
    for (int j = 1; j <= n_prod; ++j) {
      frozen_a[j - 1] = index(th, j);
      for (int m = 1; m <= 4; ++m) frozen_z[(j - 1) + n_prod * (m - 1)] = ads(j, m);
    }
  }
};

const int some_respondents[] = {1, 2, 777, 3001, 6700, 6701, 6702, 9000, 13400};

void expect_rows(const MicroRes& res, int r, const std::vector<double>& want, double tol) {
  for (int s = 1; s <= 15; ++s) EXPECT_NEAR(res(r, s), want[s - 1], tol) << "respondent " << r << " slot " << s;
}

TEST(Survey, FirstEvaluationMatchesDirectSimulationWithUnitWeights) {
  Fixture f(11);
  f.call(f.theta_a, 1);
  f.remember_frozen(f.theta_a);
  for (int r : some_respondents) {
    expect_rows(*f.res, r, f.reference(r, f.theta_a), 1e-13);
    expect_rows(*f.res, r, f.reference(r, f.theta_a, true), 1e-12);
  }
  // The stream is left after group 2's three blocks of 999 uniforms.
  EXPECT_EQ(numlib::RNGET(), 1811606931);
}

TEST(Survey, LaterEvaluationWeightsByFrozenProposal) {
  Fixture f(12);
  f.call(f.theta_a, 1);
  f.remember_frozen(f.theta_a);
  const FArray<double, 2029> a0 = f.ev->frozen_index;
  const FArray<double, n_prod, 4> fz = f.ev->frozen_ads;

  // Advertising changes after the draw call; the proposal stays frozen.
  for (int j = 1; j <= n_prod; ++j) f.ev->zad4(j, 3) *= 1.5;
  f.call(f.theta_b, 0);
  for (int r : some_respondents) expect_rows(*f.res, r, f.reference(r, f.theta_b), 1e-13);
  for (int j = 1; j <= 2029; ++j) ASSERT_EQ(f.ev->frozen_index(j), a0(j));
  for (int j = 1; j <= n_prod; ++j)
    for (int m = 1; m <= 4; ++m) ASSERT_EQ(f.ev->frozen_ads(j, m), fz(j, m));
  // Products beyond market 8 have no advertising in the survey step.
  EXPECT_EQ(a0(8 * 176 + 1), 0.0);
  EXPECT_EQ(fz(8 * 176 + 1, 1) + fz(2000, 3), 0.0);
  EXPECT_NE(f.ev->zad4(2000, 3) + f.ev->zad4(8 * 176 + 1, 1), 0.0);
  EXPECT_NE(a0(8 * 176), 0.0);
}

TEST(Survey, NegativeMediaDrawsAndAdvertisingVariables) {
  // Indices about 10, where the probabilities are often capped: a negative
  // media draw or advertising variable can take a capped index below 10.
  Fixture f(15);
  f.theta_a[11] = f.theta_b[11] = 9.9;
  f.ev->theta_start(12) = 9.9;
  for (int j = 1; j <= n_prod; j += 7) f.ev->zad4(j, 2) = -0.5;
  f.draws->conskappa_draws(2, 1, 2) = -3.0;
  f.draws->conskappa_draws(3, 3, 3) = -2.0;
  f.call(f.theta_a, 1);
  f.remember_frozen(f.theta_a);
  for (int j = 1; j <= n_prod; ++j) f.ev->zad4(j, 3) *= 1.5;
  f.call(f.theta_b, 0);
  for (int r : {1, 2, 3, 6701, 6702, 6703}) expect_rows(*f.res, r, f.reference(r, f.theta_b), 1e-13);
}

TEST(Survey, GroupsShareDrawRowsAndPurchaseCodesMoveOneSlot) {
  Fixture f(13);
  f.data->brand_code(10) = 3;
  f.data->brand_code(11) = 3;
  f.data->brand_code(12) = 3;
  f.call(f.theta_a, 1);
  const MicroRes before = *f.res;

  // Draw row 10 changes: respondents 10 and 6710 move, their neighbours do not.
  for (int b = 1; b <= 3; ++b) f.draws->consnu_draws(10, 2, b) += 0.5;
  f.data->brand_code(11) = 0;
  f.data->brand_code(12) = 16;
  f.call(f.theta_a, 0);
  for (int r : {10, 6710}) {
    double change = 0;
    for (int s = 1; s <= 15; ++s) change += std::abs((*f.res)(r, s) - before(r, s));
    EXPECT_GT(change, 1e-6) << r;
  }
  for (int r : {9, 6709, 6711, 13400})
    for (int s = 1; s <= 15; ++s) ASSERT_EQ((*f.res)(r, s), before(r, s)) << r;

  // Codes 0 and 16 give no slot the indicator: slot 3 loses exactly 1.
  for (int r : {11, 12})
    for (int s = 1; s <= 15; ++s) EXPECT_NEAR((*f.res)(r, s), before(r, s) - (s == 3 ? 1.0 : 0.0), 1e-15);
  // With a purchase in a slot, the residuals sum to 1 less the total probability.
  double total = 0.0;
  for (int s = 1; s <= 15; ++s) total += before(10, s);
  EXPECT_GT(total, 0.0);
  EXPECT_LT(total, 1.0);
}

TEST(Survey, WeightsSurviveUnderflowOfTheSetProbabilities) {
  // No advertising and a zero index: q = 1/2 for every product, so X0 is
  // about 2^-1030 and X underflows alike; the weights stay finite.
  Fixture f(14);
  for (int j = 1; j <= n_prod; ++j)
    for (int m = 1; m <= 4; ++m) f.ev->zad4(j, m) = 0.0;
  for (int k = 11; k < 30; ++k) f.theta_a[k] = 0.0;
  for (int k = 0; k < 84; ++k) f.ev->theta_start(k + 1) = f.theta_a[k];
  f.call(f.theta_a, 1);
  f.remember_frozen(f.theta_a);
  for (int r : {1, 6700})
    expect_rows(*f.res, r, f.reference(r, f.theta_a, true), 1e-13);

  // The current index moves to 0.05: p differs from q, the weights from 1.
  double th[84];
  for (int k = 0; k < 84; ++k) th[k] = f.theta_a[k];
  th[11] = 0.05;
  f.call(th, 0);
  for (int r : {1, 2, 6701}) expect_rows(*f.res, r, f.reference(r, th), 1e-11);
}

}  // namespace
