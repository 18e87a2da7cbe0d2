// Demand side on small hand-set markets: the advertising variable, the
// utilities and consideration probabilities, the consideration sets and their
// weights, the simulated shares with their derivative matrices, the share
// inversion, and the media-exposure residuals. The fast market code is
// compared bit for bit with the direct form in demand_reference.h.

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "demand_reference.h"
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

using Theta = std::array<double, 30>;

const Instruments& no_instruments() {
  static const auto inst = std::make_unique<Instruments>();
  return *inst;
}

struct Model {
  std::unique_ptr<Loaded> data = std::make_unique<Loaded>();
  std::unique_ptr<Draws> draws = std::make_unique<Draws>();
  std::unique_ptr<EvalState> ev = std::make_unique<EvalState>();
  ModelData md() const { return ModelData{*draws, *data, no_instruments()}; }
};

// Flush-to-zero for the scope of a test; the previous mode comes back after.
struct FlushToZero {
  unsigned saved = _mm_getcsr();
  explicit FlushToZero(bool on) {
    if (on) numlib::set_flush_to_zero();
  }
  ~FlushToZero() { _mm_setcsr(saved); }
};

// The passes' vector width for the scope of a test.
struct VectorWidth {
  explicit VectorWidth(bool wide) { demand::use_wide_vectors(wide); }
  ~VectorWidth() { demand::use_wide_vectors(true); }
};

using ref::model_exp;

// The model's consideration probability at one point.
double model_prob(double v) {
  double p;
  demand::consider_probs(&v, &p, 1);
  return p;
}

Theta base_theta() {
  return {0.6,  0.2,   -0.1, 0.15, 0.1,  0.5,  0.3,  0.4,  0.2,   0.3,
          -0.05, 0.2,  0.3,  -0.2, 0.1,  0.4,  0.3,  -0.05, -0.02, 0.1,
          -0.1, 0.2,   0.05, 0.15, -0.2, 0.1,  0.3,  0.2,  -0.05, 0.25};
}

// A second parameter vector for reuse calls: every consumer's weight differs from 1.
Theta other_theta() {
  Theta th = base_theta();
  for (int k = 0; k < 30; ++k) th[k] *= 1.0 + 0.1 * std::sin(k + 1.0);
  return th;
}

constexpr int small_counts[12] = {4, 6, 3, 7, 5, 1, 6, 4, 8, 3, 5, 2};

// Twelve small markets with random data, firms sharing products, firm-quarter
// rows matched by some products, consumers with incomes below some prices, and
// the logit warm start.
void fill_small(Model& f, uint64_t seed) {
  std::mt19937_64 g(seed);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(g); };
  auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(g)); };
  Loaded& d = *f.data;
  const int32_t codes[5] = {1, 2, 4, 5, 15};
  for (int t = 1; t <= 12; ++t) d.kept_per_market(t) = small_counts[t - 1];
  for (int t = 1; t <= 12; ++t) {
    for (int fq = 1; fq <= 15; ++fq) {
      const int l = 15 * (t - 1) + fq;
      d.corp_ids(l, 1) = fq;
      d.corp_ids(l, 2) = t;
      d.corp_ids(l, 3) = 1 + fq % 3;
      for (int m = 1; m <= 4; ++m) {
        d.corp_media(l, m) = uni(0.0, 5.0);
        d.corp_amounts(l, m) = uni(0.5, 3.0);
      }
    }
  }
  int j = 0;
  for (int t = 1; t <= 12; ++t) {
    double sum = 0.0;
    const int o = j;
    for (int k = 1; k <= small_counts[t - 1]; ++k) {
      ++j;
      const int32_t code = codes[pick(5)];
      d.firm_id(j) = code;
      d.price(j) = uni(2.0, 40.0);
      for (int c = 1; c <= 4; ++c) d.xnl(j, c) = uni(0.0, 1.5);
      d.product_age(j) = pick(12);
      d.observed_shares(j) = uni(0.01, 0.04);
      sum += d.observed_shares(j);
      d.ad_key_a(j) = t;
      d.ad_key_b(j) = code == 4 ? 40 : code;  // firm 4 matches no firm-quarter row
      for (int m = 1; m <= 4; ++m) {
        const bool ads = uni(0.0, 1.0) < 0.7;
        d.product_ads(j, m) = ads ? uni(0.0, 2.0) : 0.0;
        d.product_ads2(j, m) = ads ? uni(0.0, 1.0) : 0.0;
      }
      d.ad_firm_index(j) = double(advertiser_of(code));
      d.ad_firm_total(j) = uni(0.0, 3.0);
    }
    for (int k = 1; k <= small_counts[t - 1]; ++k)
      f.ev->expdelta_keep(o + k) = d.observed_shares(o + k) / (1.0 - sum);
  }
  for (int r = 1; r <= 9000; ++r) {
    d.cps_income(r) = uni(3.0, 90.0);
    for (int q = 1; q <= 14; ++q) d.cps_demog(r, q) = uni(-1.0, 1.0);
    d.cps_demog(r, 12) = 1.0;
    for (int q = 1; q <= 6; ++q) d.cps_demog_centered(r, q) = uni(-1.0, 1.0);
  }
  for (int i = 1; i <= 750; ++i) {
    for (int c = 1; c <= 4; ++c) {
      f.draws->nu_draws(i, c) = uni(-2.0, 2.0);
      f.draws->kappa_draws(i, c) = std::exp(uni(-1.0, 1.0));
    }
  }
  for (int t = 1; t <= 12; ++t)
    for (int i = 1; i <= 750; ++i)
      for (int m = 1; m <= 4; ++m) f.ev->media_exposure_sim(i, t, m) = uni(-1.0, 1.0);
}

// One market's outputs of the last simulation, state versus state: what the
// exponential does not touch bit for bit, the rest as `agree` says.
void expect_same_market(const Loaded& d, const EvalState& a, const EvalState& b,
                        const ProductVec& sa, const ProductVec& sb, int t, ref::Agreement agree) {
  const int n = d.kept_per_market(t), o = d.market_offset(t);
  SCOPED_TRACE("market " + std::to_string(t));
  EXPECT_TRUE(within_ulps(&sa(o + 1), &sb(o + 1), n, agree.ulps)) << "shares";
  EXPECT_TRUE(within_ulps_of_largest(&a.price_jacobian(1, 1, t), &b.price_jacobian(1, 1, t),
                                     223 * 223, agree.ulps))
      << "price_jacobian";
  for (int m = 1; m <= 4; ++m)
    EXPECT_TRUE(within_ulps_of_largest(&a.ad_jacobian(1, 1, m, t), &b.ad_jacobian(1, 1, m, t),
                                       223 * 223, agree.ulps))
        << "ad_jacobian, medium " << m;
  for (int m = 1; m <= 4; ++m) {
    EXPECT_TRUE(same_bits(&a.zad4(o + 1, m), &b.zad4(o + 1, m), n)) << "zad4";
    EXPECT_TRUE(same_bits(&a.zc(o + 1, m), &b.zc(o + 1, m), n)) << "zc";
    EXPECT_TRUE(same_bits(&a.dz(o + 1, m), &b.dz(o + 1, m), n)) << "dz";
  }
  EXPECT_TRUE(same_bits(&a.ad_index(o + 1), &b.ad_index(o + 1), n)) << "ad_index";
  for (int h = 1; h <= 2; ++h) {
    EXPECT_TRUE(
        within_ulps(&a.consider_set_prob(1, t, h), &b.consider_set_prob(1, t, h), 750, agree.ulps))
        << "consider_set_prob";
    for (int i = 1; i <= 750; ++i)
      ASSERT_NEAR(a.consider_set_logprob(i, t, h), b.consider_set_logprob(i, t, h), agree.logprob)
          << "consider_set_logprob " << i;
    if (agree.logprob == 0.0) {
      EXPECT_TRUE(
          same_bits(&a.consider_set_logprob(1, t, h), &b.consider_set_logprob(1, t, h), 750))
          << "consider_set_logprob";
    }
    EXPECT_EQ(0, std::memcmp(&a.consider_sets(1, 1, t, h), &b.consider_sets(1, 1, t, h),
                             sizeof(int32_t) * 750 * 223))
        << "consider_sets";
  }
}

// ---------------------------------------------------------------------------
// The fast market simulation equals the direct form, on draw and reuse calls,
// with and without flush-to-zero, at both vector widths; bit for bit with
// the model's exponential, closely with the C library's.

TEST(MarketShares, EqualsDirectFormOnDrawAndReuseCalls) {
  struct Case {
    bool ftz, wide, c_library;
  };
  for (const Case& c : {Case{false, true, false}, Case{true, true, false}, Case{true, false, false},
                        Case{true, true, true}}) {
    SCOPED_TRACE(c.ftz ? "flush-to-zero" : "gradual underflow");
    SCOPED_TRACE(c.wide ? "wide vectors" : "narrow vectors");
    SCOPED_TRACE(c.c_library ? "C library exp" : "model exp");
    FlushToZero mode(c.ftz);
    VectorWidth width(c.wide);
    Model f;
    fill_small(f, 7);
    auto ref_ev = std::make_unique<EvalState>(*f.ev);
    auto work = std::make_unique<ref::Work>();
    if (!c.c_library) work->exp = model_exp;
    const ref::Agreement agree = c.c_library ? ref::c_library_exp : ref::same_exp;
    const ModelData md = f.md();
    auto fast_sh = std::make_unique<ProductVec>();
    auto ref_sh = std::make_unique<ProductVec>();
    const Theta tha = base_theta(), thb = other_theta();
    const std::pair<int, const Theta*> calls[] = {{1, &tha}, {0, &thb}};
    for (const auto& [draw, th] : calls) {
      SCOPED_TRACE(draw ? "draw call" : "reuse call");
      f.ev->draw_flag = ref_ev->draw_flag = draw;
      for (int t = 1; t <= 12; ++t) {
        f.ev->error_flag = 1;
        market_shares(md, *f.ev, th->data(), t, f.ev->expdelta_keep, *fast_sh);
        EXPECT_EQ(f.ev->error_flag, 0);
        EXPECT_EQ(numlib::RNGET(), numlib::rn_jump(ref::seeds[t - 1], small_counts[t - 1]));
        ref::market_shares(md, *ref_ev, th->data(), t, ref_ev->expdelta_keep, *ref_sh, *work);
        expect_same_market(*f.data, *f.ev, *ref_ev, *fast_sh, *ref_sh, t, agree);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The advertising variable takes the first matching firm-quarter row; the
// index and its derivatives by medium follow.

TEST(AdVariable, FirstMatchingRowIndexAndDerivatives) {
  Model f;
  Loaded& d = *f.data;
  d.kept_per_market(1) = 3;
  d.kept_per_market(2) = 1;
  // Product 1: firm 5 (advertiser 3), quarter 1; rows 3 and 7 both match.
  d.firm_id(1) = 5;
  d.ad_key_a(1) = 1;
  d.ad_key_b(1) = 5;
  d.ad_firm_index(1) = 3.0;
  d.ad_firm_total(1) = 4.0;
  d.product_age(1) = 2;
  const double ads1[4] = {1.0, 2.0, 0.0, 0.5}, ads1b[4] = {0.5, 0.0, 0.0, 1.0};
  const double media3[4] = {4.0, 6.0, 0.0, 2.0}, amounts3[4] = {2.0, 4.0, 1.0, 8.0};
  d.corp_ids(3, 1) = 5, d.corp_ids(3, 2) = 1, d.corp_ids(3, 3) = 2;
  d.corp_ids(7, 1) = 5, d.corp_ids(7, 2) = 1, d.corp_ids(7, 3) = 4;
  for (int m = 1; m <= 4; ++m) {
    d.product_ads(1, m) = ads1[m - 1];
    d.product_ads2(1, m) = ads1b[m - 1];
    d.corp_media(3, m) = media3[m - 1];
    d.corp_amounts(3, m) = amounts3[m - 1];
    d.corp_media(7, m) = 100.0;
    d.corp_amounts(7, m) = 1.0;
  }
  // Product 2: firm 4, no advertiser; a row of firm 4 exists only in quarter 2.
  d.firm_id(2) = 4;
  d.ad_key_a(2) = 1;
  d.ad_key_b(2) = 4;
  d.ad_firm_total(2) = 7.0;
  d.product_age(2) = 3;
  d.product_ads(2, 1) = 1.0;
  d.product_ads2(2, 1) = 2.0;
  d.corp_ids(20, 1) = 4, d.corp_ids(20, 2) = 2, d.corp_ids(20, 3) = 1;
  d.corp_amounts(20, 1) = 1000.0;
  // Product 3: firm 1 (advertiser 1), no advertising at all.
  d.firm_id(3) = 1;
  d.ad_key_a(3) = 1;
  d.ad_key_b(3) = 1;
  d.ad_firm_index(3) = 1.0;
  d.ad_firm_total(3) = 3.0;
  d.product_age(3) = 1;
  // A product of market 2 keeps what an earlier call left.
  f.ev->zad4(4, 1) = 99.0;
  f.ev->ad_index(4) = 98.0;

  Theta th{};
  th[9] = 0.5;     // theta 10
  th[10] = 0.25;   // theta 11
  th[15] = 0.5;    // theta 16
  th[16] = 0.25;   // theta 17
  th[17] = 0.125;  // theta 18
  th[18] = 0.0625; // theta 19
  th[19] = 2.0;    // theta 20, advertiser 1
  th[21] = 1.5;    // theta 22, advertiser 3
  th[28] = -0.5;   // theta 29
  demand::market_ad_terms(f.md(), *f.ev, th.data(), 1);

  struct Expect {
    int j;
    double zad4[4], ad_index, dz[4];
  };
  // Exact in binary: (y + y2/2 + y2^2/4 + f/2 + f^2/4) / amount, f = media / 2.
  const Expect cases[] = {
      {1, {1.65625, 1.4375, 0.0, 0.25}, 7.1480712890625, {2.4140625, 2.359375, 1.75, 1.5}},
      {2, {3.0, 0.0, 0.0, 0.0}, 1.125, {1.25, 0.5, 0.25, 0.0}},
      {3, {0.0, 0.0, 0.0, 0.0}, 5.5, {2.5, 2.5, 2.25, 2.0}},
  };
  for (const Expect& e : cases) {
    SCOPED_TRACE("product " + std::to_string(e.j));
    for (int m = 1; m <= 4; ++m) {
      EXPECT_EQ(f.ev->zad4(e.j, m), e.zad4[m - 1]) << "medium " << m;
      EXPECT_EQ(f.ev->zc(e.j, m), e.zad4[m - 1]) << "medium " << m;
      EXPECT_EQ(f.ev->dz(e.j, m), e.dz[m - 1]) << "medium " << m;
    }
    EXPECT_EQ(f.ev->ad_index(e.j), e.ad_index);
  }
  EXPECT_EQ(f.ev->zad4(4, 1), 99.0);
  EXPECT_EQ(f.ev->ad_index(4), 98.0);
}

// ---------------------------------------------------------------------------
// Utilities: clamped to [-700, 700] in each half, -700 in both halves where
// income does not exceed the price.

TEST(Utilities, ClampsAndIncomeNotAbovePrice) {
  Model f;
  Loaded& d = *f.data;
  const double y = 1000.0;
  struct Case {
    double gap;  // income less price
    double up, um;
    bool exact;
  };
  // theta 1 = 100 and a taste term of +-100: utility 100 ln(gap) +- 100.
  const Case cases[] = {
      {std::exp(6.5), 700.0, 550.0, false},    // 750 clamped in half 1 only
      {std::exp(-7.5), -650.0, -700.0, false},  // -850 clamped in half 2 only
      {1.0, 100.0, -100.0, true},
      {0.0, -700.0, -700.0, true},   // income equal to the price
      {-3.0, -700.0, -700.0, true},  // income below the price
  };
  const int n = int(std::size(cases));
  d.kept_per_market(1) = n;
  for (int k = 1; k <= n; ++k) {
    d.price(k) = y - cases[k - 1].gap;
    d.xnl(k, 1) = 100.0;
    d.firm_id(k) = k;
    d.ad_key_b(k) = 99;  // no firm-quarter row
  }
  for (int i = 1; i <= 750; ++i) {
    d.cps_income(i) = y;
    f.draws->nu_draws(i, 1) = 1.0;
    for (int m = 1; m <= 4; ++m) f.draws->kappa_draws(i, m) = 1.0;
  }
  Theta th{};
  th[0] = 100.0;  // theta 1
  th[5] = 1.0;    // theta 6
  th[11] = 20.0;  // theta 12: every product considered with probability 0.99999
  const double* u = demand::market_uniforms(1);
  for (int k = 0; k < n; ++k) ASSERT_TRUE(u[k] <= 0.99999 && 1.0 - u[k] <= 0.99999);
  f.ev->draw_flag = 1;
  auto mw = std::make_unique<demand::MarketWork>();
  demand::prepare_market(f.md(), *f.ev, th.data(), 1, *mw);
  for (int h = 0; h < 2; ++h) {
    // Consumer 1 of the half: row 750 h of the per-consumer arrays.
    const double* eu = mw->eu_c + std::size_t(750 * h) * demand::MarketWork::padded;
    const uint8_t* in = mw->in_c + std::size_t(750 * h) * demand::MarketWork::padded;
    for (int k = 0; k < n; ++k) {
      SCOPED_TRACE("case " + std::to_string(k) + " half " + std::to_string(h + 1));
      ASSERT_EQ(in[k], 1);
      const double u = h == 0 ? cases[k].up : cases[k].um;
      if (cases[k].exact || std::fabs(u) == 700.0) {
        EXPECT_EQ(eu[k], model_exp(u));
      } else {
        const double a = 100.0 * std::log(y - d.price(k + 1));
        EXPECT_NEAR(a + (h == 0 ? 100.0 : -100.0), u, 1e-6);  // the case is what it says
        EXPECT_NEAR(eu[k] / std::exp(a + (h == 0 ? 100.0 : -100.0)), 1.0, 1e-12);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The consideration function jumps to 0.99999 at an index of 10. The cases
// go through the vector form at both widths, as one array (full vectors and
// a last partial one) and one by one.

TEST(ConsiderationProbability, LogisticBelowTenAndCappedFromTen) {
  const double below = std::nextafter(10.0, 0.0);
  const struct {
    double v, p;
  } cases[] = {
      {10.0, 0.99999},
      {11.0, 0.99999},
      {800.0, 0.99999},
      {below, std::exp(below) / (1.0 + std::exp(below))},
      {0.0, 0.5},
      {-800.0, 0.0},
      {-2.0, std::exp(-2.0) / (1.0 + std::exp(-2.0))},
  };
  constexpr int n = int(std::size(cases));
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide vectors" : "narrow vectors");
    VectorWidth width(wide);
    double v[n], p[n];
    for (int k = 0; k < n; ++k) v[k] = cases[k].v;
    demand::consider_probs(v, p, n);
    for (int k = 0; k < n; ++k) {
      SCOPED_TRACE("v = " + std::to_string(cases[k].v));
      // The logistic takes the vector exponential: within an ulp of the C library's.
      EXPECT_LE(support::ulp_distance(p[k], cases[k].p), 1);
      if (cases[k].v >= 10.0 || cases[k].v == 0.0 || cases[k].v == -800.0) {
        EXPECT_EQ(p[k], cases[k].p);
      }
      EXPECT_EQ(p[k], model_prob(cases[k].v));
    }
    EXPECT_GT(p[3], 0.99995);
    EXPECT_LT(p[3], 0.99999);
  }
}

// The vector exponential: the same bits at both widths, whatever a value's
// lane; within an ulp of the C library's exp; exact where exp is.
TEST(VectorExp, SameBitsAtBothWidthsAndWithinAnUlpOfTheCLibrary) {
  constexpr int n = 4099;  // a last partial vector at both widths
  std::vector<double> x(n), wide_y(n), narrow_y(n);
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> uni(-745.0, 709.0);
  for (double& v : x) v = uni(g);
  for (const bool wide : {true, false}) {
    VectorWidth width(wide);
    demand::vector_exp(x.data(), (wide ? wide_y : narrow_y).data(), n);
  }
  int differ = 0;
  for (int k = 0; k < n; ++k) {
    ASSERT_EQ(std::bit_cast<uint64_t>(wide_y[k]), std::bit_cast<uint64_t>(narrow_y[k])) << x[k];
    ASSERT_LE(support::ulp_distance(wide_y[k], std::exp(x[k])), 1) << x[k];
    differ += wide_y[k] != std::exp(x[k]);
    ASSERT_EQ(wide_y[k], model_exp(x[k])) << "lane independence at " << x[k];
  }
  RecordProperty("differs_from_c_library", differ);
  const struct {
    double x, y;
  } exact[] = {{0.0, 1.0}, {-800.0, 0.0}, {710.0, HUGE_VAL}};
  for (const auto& c : exact) EXPECT_EQ(model_exp(c.x), c.y) << c.x;
  EXPECT_TRUE(std::isnan(model_exp(std::nan(""))));
}

// ---------------------------------------------------------------------------
// On a draw call the sets compare each probability with the product's uniform
// (u in half 1, 1 - u in half 2), the probability of each set is stored, and
// every weight is 1. The market's uniforms are the stream's first n after its
// seed, and the stream is left n deviates after the seed.

TEST(ConsiderationSets, DrawnAgainstUniformsWithUnitWeight) {
  const int t = 9, n = 8;
  Model f;
  Loaded& d = *f.data;
  for (int s = 1; s <= 12; ++s) d.kept_per_market(s) = 2;
  d.kept_per_market(t) = n;
  const int o = d.market_offset(t);
  for (int k = 1; k <= n; ++k) {
    d.product_age(o + k) = k;  // index k - 4.5: probabilities from 0.03 to 0.97
    d.firm_id(o + k) = 1;
    d.ad_key_b(o + k) = 99;  // no firm-quarter row
    d.price(o + k) = 1.0;
  }
  for (int i = 1; i <= 750; ++i) {
    d.cps_income(750 * (t - 1) + i) = 10.0;
    for (int m = 1; m <= 4; ++m) f.draws->kappa_draws(i, m) = 1.0;
  }
  Theta th{};
  th[11] = -4.5;  // theta 12
  th[28] = 1.0;   // theta 29
  f.ev->draw_flag = 1;
  f.ev->consider_sets(1, n + 1, t, 1) = 7;  // beyond the market's products: kept

  auto sh = std::make_unique<ProductVec>();
  market_shares(f.md(), *f.ev, th.data(), t, f.ev->expdelta_keep, *sh);
  EXPECT_EQ(numlib::RNGET(), numlib::rn_jump(ref::seeds[t - 1], n));

  double u[n];
  numlib::RNSET(7209500);  // market 9's seed
  numlib::DRNUN(n, u);
  const double* table = demand::market_uniforms(t);
  for (int k = 0; k < n; ++k) EXPECT_EQ(table[k], u[k]);

  bool halves_differ = false;
  double P[2] = {1.0, 1.0};
  for (int h = 1; h <= 2; ++h) {
    for (int k = 1; k <= n; ++k) {
      const double p = model_prob(k - 4.5);
      const bool in = p >= (h == 1 ? u[k - 1] : 1.0 - u[k - 1]);
      P[h - 1] = P[h - 1] * (in ? p : 1.0 - p);
      for (int i = 1; i <= 750; ++i) ASSERT_EQ(f.ev->consider_sets(i, k, t, h), in ? 1 : 0);
      if (h == 2 && in != (f.ev->consider_sets(1, k, t, 1) == 1)) halves_differ = true;
    }
    for (int i = 1; i <= 750; ++i) {
      ASSERT_EQ(f.ev->consider_set_prob(i, t, h), P[h - 1]);
      ASSERT_NEAR(f.ev->consider_set_logprob(i, t, h), std::log(P[h - 1]), 1e-12);
      ASSERT_EQ(demand::serial_work().w[h - 1][i - 1], 1.0);
    }
  }
  EXPECT_TRUE(halves_differ) << "the fixture should tell u from 1 - u";
  EXPECT_EQ(f.ev->consider_sets(1, n + 1, t, 1), 7);
}

// ---------------------------------------------------------------------------
// Shares and both derivative matrices by hand, for identical consumers: half
// of them consider products as their draws say, the other half consider
// nothing and add nothing. Signs, the year factor, same-firm entries only, the
// media exposure with coefficient 1 and the reciprocal media coefficients of
// the second half.

TEST(MarketShares, IdenticalConsumersByHand) {
  const int t = 6, n = 4;
  Model f;
  Loaded& d = *f.data;
  for (int s = 1; s <= 12; ++s) d.kept_per_market(s) = 1;
  d.kept_per_market(t) = n;
  const int o = d.market_offset(t);
  const int32_t firm[n] = {3, 3, 8, 3};
  const double price[n] = {5.0, 12.0, 30.0, 20.0};  // product 3: income equals the price
  const double ads[n][3] = {{0.5, 0.2, 0.0}, {0.0, 1.0, 0.3}, {0.4, 0.4, 0.4}, {1.5, 0.0, 0.2}};
  for (int k = 1; k <= n; ++k) {
    d.firm_id(o + k) = firm[k - 1];
    d.ad_key_b(o + k) = 99;  // no firm-quarter row
    d.price(o + k) = price[k - 1];
    d.xnl(o + k, 1) = 0.5 * k;
    for (int m = 1; m <= 3; ++m) d.product_ads(o + k, m) = ads[k - 1][m - 1];
    f.ev->expdelta_keep(o + k) = 0.05 * k;
  }
  const double y = 30.0, kappa = 2.0, E = 0.5;
  for (int i = 1; i <= 750; ++i) {
    const int r = 750 * (t - 1) + i;
    d.cps_income(r) = y;
    d.cps_demog(r, 5) = i <= 375 ? 0.0 : -100.0;  // the second group considers nothing
    f.draws->nu_draws(i, 1) = 1.0;
    for (int m = 1; m <= 4; ++m) {
      f.draws->kappa_draws(i, m) = kappa;
      f.ev->media_exposure_sim(i, t, m) = E;
    }
  }
  Theta th{};
  th[0] = 0.5;    // theta 1
  th[5] = 0.4;    // theta 6
  th[11] = 0.5;   // theta 12
  th[12] = 1.0;   // theta 13
  th[15] = 0.3;   // theta 16
  th[16] = -0.2;  // theta 17
  th[29] = 0.25;  // theta 30
  f.ev->draw_flag = 1;
  auto sh = std::make_unique<ProductVec>();
  market_shares(f.md(), *f.ev, th.data(), t, f.ev->expdelta_keep, *sh);

  const double* u = demand::market_uniforms(t);
  const double yf = double(101.018f);
  double S[2][n] = {}, p[2][n], B[2][n][4];
  bool cs[2][n];
  for (int h = 0; h < 2; ++h) {
    const double R = h == 0 ? kappa : 1.0 / kappa;
    double D = std::pow(y, 0.5);
    for (int k = 0; k < n; ++k) {
      const int j = o + k + 1;
      double v = th[11];
      for (int m = 1; m <= 4; ++m) v += (R + 0.25 * E) * f.ev->zc(j, m);
      p[h][k] = model_prob(f.ev->ad_index(j) + v);
      cs[h][k] = p[h][k] >= (h == 0 ? u[k] : 1.0 - u[k]);
      for (int m = 1; m <= 4; ++m) B[h][k][m - 1] = R + E + f.ev->dz(j, m);
    }
    for (int k = 0; k < n; ++k) {
      const double U = y > price[k]
                           ? 0.5 * std::log(y - price[k]) + (h == 0 ? 1.0 : -1.0) * 0.4 * 0.5 * (k + 1)
                           : -700.0;
      S[h][k] = cs[h][k] ? std::exp(U) * 0.05 * (k + 1) : 0.0;
      D += S[h][k];
    }
    for (int k = 0; k < n; ++k) S[h][k] /= D;
  }
  int considered = 0;
  for (int k = 0; k < n; ++k) considered += cs[0][k] + cs[1][k];
  ASSERT_GE(considered, 4) << "the fixture should consider products";

  auto near = [](double got, double want) {
    return std::fabs(got - want) <= 1e-12 * std::max(1.0, std::fabs(want));
  };
  for (int k = 0; k < n; ++k) {
    // 375 consumers of each half with a set, over 1500.
    EXPECT_PRED2(near, (*sh)(o + k + 1), (S[0][k] + S[1][k]) / 4.0) << "share " << k + 1;
    for (int l = 0; l < n; ++l) {
      double dp = 0.0, da[4] = {};
      if (firm[k] == firm[l]) {
        for (int h = 0; h < 2; ++h) {
          if (!cs[h][k]) continue;
          const double g = yf * 0.5 / (y - price[k]);
          if (y > price[k]) dp += l == k ? -S[h][k] * (1.0 - S[h][k]) * g : S[h][l] * S[h][k] * g;
          for (int m = 0; m < 4; ++m)
            if (cs[h][l]) da[m] += (1.0 - p[h][k]) * S[h][l] * B[h][k][m];
        }
      }
      SCOPED_TRACE("entry " + std::to_string(k + 1) + "," + std::to_string(l + 1));
      EXPECT_PRED2(near, f.ev->price_jacobian(k + 1, l + 1, t), -dp / 4.0);
      for (int m = 0; m < 4; ++m)
        EXPECT_PRED2(near, f.ev->ad_jacobian(k + 1, l + 1, m + 1, t), da[m] / 4.0);
      if (firm[k] != firm[l]) {
        EXPECT_EQ(f.ev->price_jacobian(k + 1, l + 1, t), 0.0);
        for (int m = 1; m <= 4; ++m) EXPECT_EQ(f.ev->ad_jacobian(k + 1, l + 1, m, t), 0.0);
      }
    }
  }
  // Own price derivative of a considered product is positive after negation,
  // except where the income does not exceed the price: no price terms, but
  // advertising terms all the same.
  for (int k = 0; k < n; ++k) {
    if (!cs[0][k] && !cs[1][k]) continue;
    if (y > price[k]) {
      EXPECT_GT(f.ev->price_jacobian(k + 1, k + 1, t), 0.0);
    } else {
      for (int l = 1; l <= n; ++l) EXPECT_EQ(f.ev->price_jacobian(k + 1, l, t), 0.0);
      EXPECT_GT(f.ev->ad_jacobian(k + 1, k + 1, 1, t), 0.0);
    }
  }
  ASSERT_TRUE(cs[0][2] || cs[1][2]) << "product 3 should be considered";
  // Nothing beyond the market's products.
  for (int l = 1; l <= 223; ++l)
    for (int k = n + 1; k <= 223; ++k) {
      ASSERT_EQ(f.ev->price_jacobian(k, l, t), 0.0);
      ASSERT_EQ(f.ev->price_jacobian(l, k, t), 0.0);
      ASSERT_EQ(f.ev->ad_jacobian(k, l, 2, t), 0.0);
    }
}

// ---------------------------------------------------------------------------
// price_jacobian is the year factor times the negated derivative of the
// shares with respect to the price of the row product: central differences.

TEST(MarketShares, PriceJacobianMatchesFiniteDifferences) {
  Model f;
  fill_small(f, 11);
  const ModelData md = f.md();
  const Theta th = base_theta();
  auto sh = std::make_unique<ProductVec>();
  auto shp = std::make_unique<ProductVec>();
  auto shm = std::make_unique<ProductVec>();
  f.ev->draw_flag = 1;
  for (int t = 1; t <= 12; ++t) market_shares(md, *f.ev, th.data(), t, f.ev->expdelta_keep, *sh);
  f.ev->draw_flag = 0;  // the sets stay; consideration does not depend on prices
  int same_firm = 0, other_firm = 0;
  for (const int t : {4, 9}) {
    const int n = f.data->kept_per_market(t), o = f.data->market_offset(t);
    const double yf = demand::year_factor(t);
    market_shares(md, *f.ev, th.data(), t, f.ev->expdelta_keep, *sh);
    auto pj = std::make_unique<EvalState>(*f.ev);  // the matrices at the base prices
    for (int k = 1; k <= n; ++k) {
      const double p0 = f.data->price(o + k), step = 1e-6 * p0;
      f.data->price(o + k) = p0 + step;
      market_shares(md, *f.ev, th.data(), t, f.ev->expdelta_keep, *shp);
      f.data->price(o + k) = p0 - step;
      market_shares(md, *f.ev, th.data(), t, f.ev->expdelta_keep, *shm);
      f.data->price(o + k) = p0;
      for (int l = 1; l <= n; ++l) {
        const double fd = ((*shp)(o + l) - (*shm)(o + l)) / (2.0 * step);
        const double got = pj->price_jacobian(k, l, t);
        if (f.data->firm_id(o + k) == f.data->firm_id(o + l)) {
          EXPECT_NEAR(got, -yf * fd, 1e-5 * std::fabs(yf * fd) + 1e-10)
              << "market " << t << " entry " << k << "," << l;
          ++same_firm;
        } else {
          EXPECT_EQ(got, 0.0);
          if (fd != 0.0) ++other_firm;
        }
      }
    }
  }
  EXPECT_GT(same_firm, 8);
  EXPECT_GT(other_firm, 4) << "cross-firm responses exist but are not in the matrix";
}

// ---------------------------------------------------------------------------
// Set probabilities that underflow: with P = Q = 0 the weight comes from the
// sums of the logs of the factors and stays finite.

TEST(ConsiderationSets, UnderflowedProbabilitiesGiveLogDomainWeights) {
  for (const bool ftz : {false, true}) {
    SCOPED_TRACE(ftz ? "flush-to-zero" : "gradual underflow");
    FlushToZero mode(ftz);
    const int t = 9, n = small_counts[t - 1];
    Model f;
    fill_small(f, 5);
    Theta th = base_theta();
    th[11] = -200.0;  // theta 12: every consideration probability near e^-200
    // Stored sets: every product considered, the stored probability 0 with
    // its log -1590.
    for (int h = 1; h <= 2; ++h)
      for (int i = 1; i <= 750; ++i) {
        for (int k = 1; k <= n; ++k) f.ev->consider_sets(i, k, t, h) = 1;
        f.ev->consider_set_prob(i, t, h) = 0.0;
        f.ev->consider_set_logprob(i, t, h) = -1590.0;
      }
    f.ev->draw_flag = 0;
    auto ref_ev = std::make_unique<EvalState>(*f.ev);
    auto work = std::make_unique<ref::Work>();
    work->exp = model_exp;
    auto sh = std::make_unique<ProductVec>();
    auto ref_sh = std::make_unique<ProductVec>();
    const ModelData md = f.md();
    market_shares(md, *f.ev, th.data(), t, f.ev->expdelta_keep, *sh);
    ref::market_shares(md, *ref_ev, th.data(), t, ref_ev->expdelta_keep, *ref_sh, *work);
    expect_same_market(*f.data, *f.ev, *ref_ev, *sh, *ref_sh, t, ref::same_exp);

    const demand::MarketWork& mw = demand::serial_work();
    for (int h = 0; h < 2; ++h) {
      for (int i = 1; i <= 750; ++i) {
        double lnP = 0.0;
        for (int k = 1; k <= n; ++k)
          lnP += std::log(h == 0 ? work->consid_p1(i, k) : work->consid_p2(i, k));
        ASSERT_EQ(mw.setp[h][i - 1], 0.0) << "the plain product underflows";
        ASSERT_TRUE(mw.logw[h][i - 1]);
        ASSERT_EQ(mw.w[h][i - 1], std::exp(lnP + 1590.0));
        ASSERT_GT(mw.w[h][i - 1], 0.0);
      }
    }
    const int o = f.data->market_offset(t);
    for (int k = 1; k <= n; ++k) {
      EXPECT_TRUE(std::isfinite((*sh)(o + k)));
      EXPECT_GT((*sh)(o + k), 0.0);
    }
  }
}

// ---------------------------------------------------------------------------
// The inversion equals the direct contraction: same number of simulations per
// market, same iterates, shares and matrices of the last simulation, on the
// drawing inversion and on a later one at other parameters (bit for bit with
// the model's exponential, closely with the C library's).

void equals_direct_contraction(bool c_library) {
  Model f;
  fill_small(f, 3);
  auto ref_ev = std::make_unique<EvalState>(*f.ev);
  auto work = std::make_unique<ref::Work>();
  if (!c_library) work->exp = model_exp;
  const ref::Agreement agree = c_library ? ref::c_library_exp : ref::same_exp;
  auto delta = std::make_unique<ProductVec>();
  auto ref_delta = std::make_unique<ProductVec>();
  const ModelData md = f.md();
  const Theta tha = base_theta(), thb = other_theta();
  const std::pair<int, const Theta*> calls[] = {{1, &tha}, {0, &thb}};
  for (const auto& [draw, th] : calls) {
    SCOPED_TRACE(draw ? "drawing inversion" : "later inversion");
    f.ev->draw_flag = ref_ev->draw_flag = draw;
    f.ev->error_flag = 1;
    ASSERT_TRUE(invert_shares(md, *f.ev, th->data(), *delta));
    EXPECT_EQ(f.ev->error_flag, 0);
    EXPECT_EQ(numlib::RNGET(), numlib::rn_jump(ref::seeds[11], small_counts[11]));
    int steps[12];
    ref::invert_shares(md, *ref_ev, th->data(), *ref_delta, steps, *work);
    const demand::InversionReport& rep = demand::last_inversion();
    for (int t = 1; t <= 12; ++t) {
      EXPECT_EQ(rep.steps[t - 1], steps[t - 1]) << "market " << t;
      EXPECT_FALSE(rep.failed[t - 1]);
      EXPECT_GT(steps[t - 1], 2) << "market " << t;
      expect_same_market(*f.data, *f.ev, *ref_ev, f.ev->predicted_shares,
                         ref_ev->predicted_shares, t, agree);
    }
    EXPECT_TRUE(
        within_ulps(f.ev->expdelta_keep.data(), ref_ev->expdelta_keep.data(), 2112, agree.ulps));
    EXPECT_TRUE(within_ulps(f.ev->expdelta.data(), ref_ev->expdelta.data(), 2112, agree.ulps));
    EXPECT_TRUE(within_ulps(delta->data(), ref_delta->data(), 2112, agree.ulps));
    // The shares of the last simulation are close to the observed ones.
    for (int j = 1; j <= 54; ++j)
      EXPECT_NEAR(f.ev->predicted_shares(j) / f.data->observed_shares(j), 1.0, 1e-3) << j;
  }
}

TEST(InvertShares, EqualsDirectContraction) {
  for (const auto& [wide, c_library] : {std::pair{true, false}, {false, false}, {true, true}}) {
    SCOPED_TRACE(wide ? "wide vectors" : "narrow vectors");
    SCOPED_TRACE(c_library ? "C library exp" : "model exp");
    VectorWidth width(wide);
    equals_direct_contraction(c_library);
  }
}

// A warm start that meets the tolerance costs one simulation per market, and
// its update is still applied.
TEST(InvertShares, ConvergedWarmStartTakesOneSimulation) {
  Model f;
  fill_small(f, 3);
  auto delta = std::make_unique<ProductVec>();
  const ModelData md = f.md();
  const Theta th = base_theta();
  f.ev->draw_flag = 1;
  ASSERT_TRUE(invert_shares(md, *f.ev, th.data(), *delta));
  f.ev->draw_flag = 0;
  // Once more, so the warm start is at least one step past convergence.
  ASSERT_TRUE(invert_shares(md, *f.ev, th.data(), *delta));
  auto before = std::make_unique<ProductVec>(f.ev->expdelta_keep);
  ASSERT_TRUE(invert_shares(md, *f.ev, th.data(), *delta));
  for (int t = 1; t <= 12; ++t) EXPECT_EQ(demand::last_inversion().steps[t - 1], 1);
  int moved = 0;
  for (int j = 1; j <= 54; ++j) {
    const double want = (f.data->observed_shares(j) * (*before)(j)) / f.ev->predicted_shares(j);
    EXPECT_EQ(f.ev->expdelta_keep(j), want);
    EXPECT_EQ((*delta)(j), std::log(want));
    moved += want != (*before)(j);
  }
  EXPECT_GT(moved, 0);
}

// A product that no consumer considers has a simulated share of 0: its market
// stops, gets its warm start back and fails the inversion; the other markets
// converge as they would alone.
TEST(InvertShares, ZeroShareRestoresTheMarketsWarmStart) {
  Model f;
  fill_small(f, 3);
  const int bad = 5, o = f.data->market_offset(bad);
  f.data->product_age(o + 2) = 2000;  // theta 29 = -0.05: index near -100
  auto alone = std::make_unique<Model>();
  fill_small(*alone, 3);
  auto start = std::make_unique<ProductVec>(f.ev->expdelta_keep);
  auto delta = std::make_unique<ProductVec>();
  const Theta th = base_theta();
  f.ev->draw_flag = alone->ev->draw_flag = 1;
  EXPECT_FALSE(invert_shares(f.md(), *f.ev, th.data(), *delta));
  EXPECT_EQ(f.ev->error_flag, 0);
  const demand::InversionReport rep = demand::last_inversion();
  auto delta_alone = std::make_unique<ProductVec>();
  ASSERT_TRUE(invert_shares(alone->md(), *alone->ev, th.data(), *delta_alone));
  EXPECT_EQ(f.ev->predicted_shares(o + 2), 0.0);
  for (int t = 1; t <= 12; ++t) {
    EXPECT_EQ(rep.failed[t - 1], t == bad) << "market " << t;
    const int n = f.data->kept_per_market(t), ot = f.data->market_offset(t);
    for (int j = ot + 1; j <= ot + n; ++j) {
      ASSERT_TRUE(std::isfinite((*delta)(j)));
      if (t == bad) {
        EXPECT_EQ(f.ev->expdelta_keep(j), (*start)(j));
        EXPECT_EQ(f.ev->expdelta(j), (*start)(j));
        EXPECT_EQ((*delta)(j), std::log((*start)(j)));
      } else {
        EXPECT_EQ(f.ev->expdelta_keep(j), alone->ev->expdelta_keep(j));
        EXPECT_EQ((*delta)(j), (*delta_alone)(j));
      }
    }
  }
}

// A market whose observed share lies above anything the simulation can give
// drifts for ever: its one product, priced below every income, is bought by
// at most the consumers who consider it, and its observed share is set 5 %
// above their fraction. After max_contraction_steps simulations the market
// fails like a zero share; the first such market of a run is reported once
// on standard error.
TEST(InvertShares, MarketThatCannotConvergeStopsAtTheStepLimit) {
  Model f;
  fill_small(f, 3);
  const int bad = 6, o = f.data->market_offset(bad);
  ASSERT_EQ(f.data->kept_per_market(bad), 1);
  f.data->price(o + 1) = 1.0;
  f.data->product_age(o + 1) = 100;  // about half the consumers consider it
  auto delta = std::make_unique<ProductVec>();
  const Theta th = base_theta();
  f.ev->draw_flag = 1;  // every call draws the same sets
  ASSERT_TRUE(invert_shares(f.md(), *f.ev, th.data(), *delta));
  int considering = 0;
  for (int h = 1; h <= 2; ++h)
    for (int i = 1; i <= dims::n_cons; ++i) considering += f.ev->consider_sets(i, 1, bad, h);
  const double ceiling = considering / 1500.0;
  ASSERT_GT(ceiling, 0.2);
  ASSERT_LT(ceiling, 0.8);
  const double s = 1.05 * ceiling;
  f.data->observed_shares(o + 1) = s;
  f.ev->expdelta_keep(o + 1) = s / (1.0 - s);
  auto before = std::make_unique<ProductVec>(f.ev->expdelta_keep);

  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first failure" : "second failure");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(invert_shares(f.md(), *f.ev, th.data(), *delta));
    const std::string err = testing::internal::GetCapturedStderr();
    const demand::InversionReport& rep = demand::last_inversion();
    for (int t = 1; t <= 12; ++t) EXPECT_EQ(rep.failed[t - 1], t == bad) << "market " << t;
    EXPECT_EQ(rep.steps[bad - 1], demand::max_contraction_steps);
    EXPECT_EQ(f.ev->expdelta_keep(o + 1), (*before)(o + 1));
    EXPECT_EQ(f.ev->expdelta(o + 1), (*before)(o + 1));
    EXPECT_EQ((*delta)(o + 1), std::log((*before)(o + 1)));
    // The last simulation has reached the ceiling, short of the observed share.
    EXPECT_LE(f.ev->predicted_shares(o + 1), ceiling);
    EXPECT_GT(f.ev->predicted_shares(o + 1), 0.99 * ceiling);
    if (first)
      EXPECT_EQ(err,
                "warning: the share inversion of market 6 did not converge in 1000 contraction "
                "steps; evaluations where a market does not converge fail (reported once)\n");
    else
      EXPECT_EQ(err, "");
  }
}

// ---------------------------------------------------------------------------
// Media exposure and the ordered-probit answer residuals.

TEST(MediaResiduals, ExposureAndResiduals) {
  Model f;
  Loaded& d = *f.data;
  std::mt19937_64 g(17);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(g); };
  for (int r = 1; r <= 9000; ++r) {
    for (int q = 1; q <= 11; ++q) d.cps_demog(r, q) = uni(-1.0, 1.0);
    d.cps_demog(r, 12) = 1.0;
  }
  for (int r = 1; r <= 13400; ++r) {
    for (int q = 1; q <= 11; ++q) d.survey_demog(r, q) = uni(-1.0, 1.0);
    d.survey_demog(r, 12) = 1.0;
    for (int m = 1; m <= 4; ++m) d.media_answer(r, m) = 1 + (r + m) % 5;
  }
  for (int m = 1; m <= 4; ++m)
    for (int c = 1; c <= 4; ++c) d.cutoffs(c, m) = 1.5 - c + 0.1 * m;
  std::array<double, 48> g48;
  for (int e = 0; e < 48; ++e) g48[e] = uni(-0.5, 0.5);
  auto res = std::make_unique<MediaRes>();
  res->fill(42.0);
  f.ev->media_exposure_resp.fill(42.0);
  media_residuals(f.md(), *f.ev, g48.data(), *res);

  // Exposure: coefficient 12(m-1)+q on demographic q.
  for (const auto& [i, t] : {std::pair{1, 1}, {750, 3}, {321, 12}}) {
    const int r = i + 750 * (t - 1);
    for (int m = 1; m <= 4; ++m) {
      double e = 0.0;
      for (int q = 1; q <= 12; ++q) e += g48[12 * (m - 1) + q - 1] * d.cps_demog(r, q);
      EXPECT_EQ(f.ev->media_exposure_sim(i, t, m), e);
    }
  }
  for (const int r : {1, 6700, 13400}) {
    for (int m = 1; m <= 4; ++m) {
      double e = 0.0;
      for (int q = 1; q <= 12; ++q) e += g48[12 * (m - 1) + q - 1] * d.survey_demog(r, q);
      EXPECT_EQ(f.ev->media_exposure_resp(r, m), e);
    }
  }
  // Residuals sum to 0; an answer of 5 gives (P1-1, P2-P1, P3-P2, P4-P3, 1-P4),
  // category 1 lying above the first cut point.
  for (int r = 1; r <= 13400; ++r) {
    for (int m = 1; m <= 4; ++m) {
      double sum = 0.0;
      for (int c = 1; c <= 5; ++c) sum += (*res)(r, m, c);
      ASSERT_NEAR(sum, 0.0, 1e-14);
    }
  }
  const int r5 = 5;  // (5 + m) % 5 + 1 = 5 for m = 4
  ASSERT_EQ(d.media_answer(r5, 4), 5);
  double P[4];
  for (int c = 1; c <= 4; ++c)
    P[c - 1] = numlib::DNORDF(d.cutoffs(c, 4) - f.ev->media_exposure_resp(r5, 4));
  const double want[5] = {P[0] - 1.0, P[1] - P[0], P[2] - P[1], P[3] - P[2], -P[3] + 1.0};
  for (int c = 1; c <= 5; ++c) EXPECT_EQ((*res)(r5, 4, c), want[c - 1]) << c;

  // With zero coefficients every index is 0 and P_c = Phi(cut point c); only
  // column m of the cut points serves medium m.
  std::array<double, 48> zero{};
  d.cutoffs(2, 3) += 0.5;
  media_residuals(f.md(), *f.ev, zero.data(), *res);
  for (int r : {2, 9999}) {
    for (int m = 1; m <= 4; ++m) {
      EXPECT_EQ(f.ev->media_exposure_resp(r, m), 0.0);
      const int a = d.media_answer(r, m);
      for (int c = 1; c <= 5; ++c) {
        const double hi = c == 1 ? 1.0 : numlib::DNORDF(d.cutoffs(c - 1, m));
        const double lo = c == 5 ? 0.0 : numlib::DNORDF(d.cutoffs(c, m));
        EXPECT_NEAR((*res)(r, m, c), (c == a ? 1.0 : 0.0) - (hi - lo), 1e-15);
      }
    }
  }
}

}  // namespace
