// Simulated market shares with consideration sets.
//
// Each of 750 simulated consumers of a market enters twice, once per
// antithetic half: the first half with the taste draws and media
// coefficients as drawn, the second with the taste draws negated and the
// media coefficients inverted. A consumer considers product k when its
// consideration probability reaches the product's uniform (u_k in half 1,
// 1 - u_k in half 2, one uniform per product shared by all consumers), and
// chooses by logit among the considered products and the outside good.
//
// The sets are drawn and stored on the draw call; later calls reuse them,
// weighting each consumer by W = P/Q, the probability of its set now over the
// stored one. When P or Q underflows to 0 the weight is formed from the sums
// of the logs of the factors instead, W = exp(ln P - ln Q), and the weighted
// share is W S_k; otherwise it is (P S_k)/Q.
//
// The second half's media coefficients come from reciprocals computed on the
// side: kappa_draws is never written.

#include "model/shares.h"

#include <immintrin.h>
#include <omp.h>
#include <sleef.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstring>

#include "numlib/random.h"
#include "parallel/parallel.h"

// sleef.h declares its AVX functions only to files compiled for AVX; the wide
// kernels here are compiled for AVX2 one by one (target attributes).
extern "C" __m256d Sleef_cinz_expd4_u10avx(__m256d);

namespace demand {

const double* market_uniforms(int t) {
  // Drawn once: the seeds are fixed, so every call would draw the same ones.
  static const auto table = [] {
    std::array<std::array<double, dims::max_prod_mkt>, dims::n_mkt> u{};
    for (int s = 0; s < dims::n_mkt; ++s) {
      numlib::RNSET(market_seed[s]);
      numlib::DRNUN(dims::max_prod_mkt, u[s].data());
    }
    return u;
  }();
  return table[t - 1].data();
}

void leave_stream_after_market(int t, int n) {
  numlib::RNSET(numlib::rn_jump(market_seed[t - 1], uint64_t(n)));
}

void market_ad_terms(const ModelData& md, EvalState& ev, const double* th30, int t) {
  const Loaded& d = md.data;
  const int n = d.kept_per_market(t);
  const int o = d.market_offset(t);
  const double th10 = th30[9], th11 = th30[10];
  const double th16 = th30[15], th17 = th30[16], th18 = th30[17], th19 = th30[18];
  const double th29 = th30[28];

  for (int k = 1; k <= n; ++k) {
    const int j = o + k;

    // Advertising variable: the product's own amounts, and those of the
    // first firm-quarter row of its quarter and firm, over that row's
    // deflated amount.
    const int row = corp_row(d, d.ad_key_a(j), d.ad_key_b(j));
    for (int m = 1; m <= 4; ++m) {
      const double y = d.product_ads(j, m), y2 = d.product_ads2(j, m);
      double z = y + th10 * y2 + th11 * (y2 * y2);
      if (row != 0) {
        const double f = d.corp_media(row, m) / double(d.corp_ids(row, 3));
        z = (z + th10 * f + th11 * (f * f)) / d.corp_amounts(row, m);
      }
      ev.zad4(j, m) = z;
    }

    // Advertising index and its derivatives by medium; the fourth medium
    // enters only through the advertiser's group effect.
    const int g = int(d.ad_firm_index(j));
    assert(g >= 0 && g <= 9);
    const double G = g >= 1 ? th30[19 + g - 1] : 0.0;
    const double z1 = ev.zad4(j, 1), z2 = ev.zad4(j, 2), z3 = ev.zad4(j, 3), z4 = ev.zad4(j, 4);
    ev.zc(j, 1) = z1;
    ev.zc(j, 2) = z2;
    ev.zc(j, 3) = z3;
    ev.zc(j, 4) = z4;
    ev.ad_index(j) = th16 * (z1 + z2) + th18 * (z1 * z1 + z2 * z2) + th17 * z3 +
                     th19 * (z3 * z3) + th29 * double(d.product_age(j)) + G * d.ad_firm_total(j);
    ev.dz(j, 1) = th16 + G + 2.0 * th18 * z1;
    ev.dz(j, 2) = th16 + G + 2.0 * th18 * z2;
    ev.dz(j, 3) = th17 + G + 2.0 * th19 * z3;
    ev.dz(j, 4) = G;
  }
}

// ---------------------------------------------------------------- lanes

bool cpu_has_avx2() {
#if defined(__GNUC__) && defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

namespace {

std::atomic<bool> g_wide{true};
inline bool wide() { return g_wide.load(std::memory_order_relaxed) && cpu_has_avx2(); }

// Vectors of W doubles and of W 64-bit lanes; each lane does the scalar
// operation, so both widths give the same numbers.
template <int W>
struct Lanes {
  typedef double d __attribute__((vector_size(8 * W)));
  typedef int64_t i __attribute__((vector_size(8 * W)));
  typedef uint64_t u __attribute__((vector_size(8 * W)));
  typedef double du __attribute__((vector_size(8 * W), aligned(8)));  // unaligned access
  typedef int64_t iu __attribute__((vector_size(8 * W), aligned(8)));
};
template <int W>
using vd = typename Lanes<W>::d;
template <int W>
using vi = typename Lanes<W>::i;
template <int W>
using vu = typename Lanes<W>::u;
template <int W>
using vdu = typename Lanes<W>::du;
template <int W>
using viu = typename Lanes<W>::iu;

// v = exp(v), lane by lane. The four-lane form is only ever inlined into
// the AVX2 kernels, where SLEEF's AVX function is called with its own ABI.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <int W>
[[gnu::always_inline]] inline void exp_lanes(vd<W>& v) {
  if constexpr (W == 4)
    v = vd<W>(Sleef_cinz_expd4_u10avx(__m256d(v)));
  else
    v = vd<W>(Sleef_cinz_expd2_u10sse2(__m128d(v)));
}
#pragma GCC diagnostic pop

// v = L(v): 0.99999 from 10 on, else e^v / (1 + e^v) (what lanes at or above
// 10 compute otherwise is dropped).
template <int W>
[[gnu::always_inline]] inline void logistic_lanes(vd<W>& v) {
  vd<W> e = v;
  exp_lanes<W>(e);
  const vd<W> l = e / (1.0 + e);
  v = v >= 10.0 ? vd<W>{} + 0.99999 : l;
}

// y[k] = exp(x[k]), or L(x[k]), for k < n, W lanes at a time; a last partial
// vector is worked in a padded copy, so nothing beyond n is read or written.
enum class LaneOp { exp, logistic };

template <int W, LaneOp op>
[[gnu::always_inline]] inline void apply_lanes(double* y, const double* x) {
  vd<W> v;
  std::memcpy(&v, x, sizeof v);
  if constexpr (op == LaneOp::exp)
    exp_lanes<W>(v);
  else
    logistic_lanes<W>(v);
  std::memcpy(y, &v, sizeof v);
}

template <int W, LaneOp op>
[[gnu::always_inline]] inline void map_lanes(const double* x, double* y, int n) {
  int k = 0;
  for (; k + W <= n; k += W) apply_lanes<W, op>(y + k, x + k);
  if (k < n) {
    double buf[W] = {};
    std::memcpy(buf, x + k, sizeof(double) * std::size_t(n - k));
    apply_lanes<W, op>(buf, buf);
    std::memcpy(y + k, buf, sizeof(double) * std::size_t(n - k));
  }
}

template <LaneOp op>
void map_2(const double* x, double* y, int n) {
  map_lanes<2, op>(x, y, n);
}
#if defined(__GNUC__) && defined(__x86_64__)
template <LaneOp op>
__attribute__((target("avx2"))) void map_4(const double* x, double* y, int n) {
  map_lanes<4, op>(x, y, n);
}
#endif

template <LaneOp op>
void map_dispatch(const double* x, double* y, int n) {
#if defined(__GNUC__) && defined(__x86_64__)
  if (wide()) return map_4<op>(x, y, n);
#endif
  map_2<op>(x, y, n);
}

}  // namespace

void use_wide_vectors(bool on) { g_wide.store(on, std::memory_order_relaxed); }

void vector_exp(const double* x, double* y, int n) { map_dispatch<LaneOp::exp>(x, y, n); }

void consider_probs(const double* v, double* p, int n) {
  map_dispatch<LaneOp::logistic>(v, p, n);
}

// ---------------------------------------------------------------- preparation

namespace {

// Same-firm groups of the market's products, members in ascending order.
void build_firm_groups(const Loaded& d, MarketWork& mw) {
  const int n = mw.n, o = mw.o;
  mw.ngrp = 0;
  for (int k = 0; k < n; ++k) {
    int g = -1;
    for (int l = 0; l < k; ++l) {
      if (d.firm_id(o + l + 1) == d.firm_id(o + k + 1)) {
        g = mw.grp[l];
        break;
      }
    }
    if (g < 0) {
      g = mw.ngrp++;
      mw.gsize[g] = 0;
    }
    mw.grp[k] = int16_t(g);
    ++mw.gsize[g];
  }
  int pos = 0, block = 0;
  for (int g = 0; g < mw.ngrp; ++g) {
    mw.gpad[g] = int16_t((mw.gsize[g] + 3) / 4 * 4);
    mw.gpos0[g] = int16_t(pos);
    mw.gblock[g] = block;
    pos += mw.gsize[g];
    block += 5 * mw.gsize[g] * mw.gsize[g];
  }
  int16_t fill[dims::max_prod_mkt];
  for (int g = 0; g < mw.ngrp; ++g) fill[g] = mw.gpos0[g];
  for (int k = 0; k < n; ++k) {
    mw.gq[k] = fill[mw.grp[k]]++;
    mw.gmem[mw.gq[k]] = uint8_t(k);
    mw.grpq[mw.gq[k]] = mw.grp[k];
  }
}

// The consumers of a market are prepared in blocks of 16, so that the
// product-major copies are written a cache line at a time.
constexpr int block_cons = 16;

// A thread's work area of the preparation: the sets of a block of consumers,
// and one consumer's consideration indices and probabilities of both halves,
// logarithms of income less price, and utilities of both halves.
struct alignas(64) PrepWork {
  uint8_t cs[block_cons][n_half][MarketWork::padded];
  alignas(32) double v1[MarketWork::padded], v2[MarketWork::padded];
  alignas(32) double p1[MarketWork::padded], p2[MarketWork::padded];
  alignas(32) double lg[MarketWork::padded], up[MarketWork::padded], um[MarketWork::padded];
};
PrepWork prep_work[parallel::max_threads];

// Consumer i of market t (1-based), ci = i - 1: consideration probabilities
// of both halves, the sets (drawn, or read from the product-major set
// indicators) and their weights, exp(utility), and the consumer's rows of
// the per-consumer arrays; cs receives the consumer's sets.
void prepare_consumer(const ModelData& md, EvalState& ev, MarketWork& mw, const double* u,
                      bool draw, int i, uint8_t (*cs)[MarketWork::padded], PrepWork& work) {
  const Loaded& d = md.data;
  const Draws& dr = md.draws;
  const int n = mw.n, t = mw.t;
  // The coefficients copied into an array of this call's own, which the
  // loops' stores to the work area cannot reach: the compiler keeps them in
  // registers instead of reading them again after every store.
  double th[31];
  std::memcpy(th, mw.th, sizeof th);
  const int r = dims::n_cons * (t - 1) + i;
  const int ci = i - 1;
  const double y = d.cps_income(r);
  mw.income[ci] = y;
  mw.ypow[ci] = std::pow(y, th[1]);

  // Consideration indices and probabilities of both halves.
  const double c = th[30];  // media-exposure scale of the consideration index
  const double b = th[12] + th[13] * d.cps_demog(r, 5) + th[14] * d.cps_demog(r, 6) +
                   th[15] * d.cps_demog(r, 14);
  double a1[4], a2[4];
  for (int m = 0; m < 4; ++m) {
    const double R = dr.kappa_draws(i, m + 1);
    const double Rinv = 1.0 / R;
    const double E = ev.media_exposure_sim(i, t, m + 1);
    a1[m] = R + c * E;
    a2[m] = Rinv + c * E;
    mw.rpe[0][ci][m] = R + E;
    mw.rpe[1][ci][m] = Rinv + E;
  }
  double* const v1 = work.v1;
  double* const v2 = work.v2;
  double* const p1 = work.p1;
  double* const p2 = work.p2;
#pragma omp simd
  for (int k = 0; k < n; ++k) {
    v1[k] = mw.adx[k] + b + a1[0] * mw.zc[0][k] + a1[1] * mw.zc[1][k] + a1[2] * mw.zc[2][k] +
            a1[3] * mw.zc[3][k];
    v2[k] = mw.adx[k] + b + a2[0] * mw.zc[0][k] + a2[1] * mw.zc[1][k] + a2[2] * mw.zc[2][k] +
            a2[3] * mw.zc[3][k];
  }
  consider_probs(v1, p1, n);
  consider_probs(v2, p2, n);

  // Consideration sets and their probabilities; the two halves' products
  // run side by side.
  for (int k = 0; k < n; ++k) {
    if (draw) {
      cs[0][k] = p1[k] >= u[k];
      cs[1][k] = p2[k] >= 1.0 - u[k];
    } else {
      cs[0][k] = mw.in_p[std::size_t(k) * n_sim + ci];
      cs[1][k] = mw.in_p[std::size_t(k) * n_sim + dims::n_cons + ci];
    }
  }
  double P[n_half] = {1.0, 1.0};
  for (int k = 0; k < n; ++k) {
    P[0] = P[0] * (cs[0][k] ? p1[k] : 1.0 - p1[k]);
    P[1] = P[1] * (cs[1][k] ? p2[k] : 1.0 - p2[k]);
  }
  for (int h = 0; h < n_half; ++h) {
    const double* p = h == 0 ? p1 : p2;
    double lnP = 0.0;
    const bool need_log = draw || P[h] == 0.0 || ev.consider_set_prob(i, t, h + 1) == 0.0;
    if (need_log) {
      for (int k = 0; k < n; ++k) lnP += std::log(cs[h][k] ? p[k] : 1.0 - p[k]);
    }
    if (draw) {
      ev.consider_set_prob(i, t, h + 1) = P[h];
      ev.consider_set_logprob(i, t, h + 1) = lnP;
    }
    const double Q = ev.consider_set_prob(i, t, h + 1);
    mw.setp[h][ci] = P[h];
    mw.setq[h][ci] = Q;
    if (P[h] != 0.0 && Q != 0.0) {
      mw.w[h][ci] = P[h] / Q;
      mw.logw[h][ci] = 0;
    } else {
      mw.w[h][ci] = std::exp(lnP - ev.consider_set_logprob(i, t, h + 1));
      mw.logw[h][ci] = 1;
    }

  }

  // Utilities of the products considered in either half (the logarithm of
  // income less price only there; what the others get is never used), then
  // exp(utility) of both halves.
  double* const lg = work.lg;
  double* const up = work.up;
  double* const um = work.um;
  for (int k = 0; k < n; ++k) {
    const bool any = cs[0][k] || cs[1][k];
    lg[k] = any && y - mw.price[k] > 0.0 ? std::log(y - mw.price[k]) : 0.0;
  }
  const double cd1 = d.cps_demog_centered(r, 1), cd2 = d.cps_demog_centered(r, 2);
  const double cd4 = d.cps_demog_centered(r, 4), cd5 = d.cps_demog_centered(r, 5);
  const double nu1 = dr.nu_draws(i, 1), nu2 = dr.nu_draws(i, 2);
  const double nu3 = dr.nu_draws(i, 3), nu4 = dr.nu_draws(i, 4);
  const double s4 = th[4] * cd1 + th[5] * cd5;
  const double* x1 = mw.xnl[0];
  const double* x2 = mw.xnl[1];
  const double* x3 = mw.xnl[2];
  const double* x4 = mw.xnl[3];
#pragma omp simd
  for (int k = 0; k < n; ++k) {
    const double a = th[1] * lg[k];
    const double mu =
        th[6] * x1[k] * nu1 + th[7] * x2[k] * nu2 + th[8] * x3[k] * nu3 + th[9] * x4[k] * nu4;
    const double s = th[2] * cd2 * x2[k] + th[3] * cd4 * x3[k] + s4 * x4[k];
    const double vp = a + mu + s, vm = a - mu + s;
    const double cp = vp > util_bound ? util_bound : (vp < -util_bound ? -util_bound : vp);
    const double cm = vm > util_bound ? util_bound : (vm < -util_bound ? -util_bound : vm);
    const bool above = y - mw.price[k] > 0.0;
    up[k] = above ? cp : -util_bound;
    um[k] = above ? cm : -util_bound;
  }
  vector_exp(up, up, n);
  vector_exp(um, um, n);

  // The consumer's rows of exp(utility), the set indicators and the
  // consideration probabilities, in group order.
  for (int h = 0; h < n_half; ++h) {
    const double* e = h == 0 ? up : um;
    const double* p = h == 0 ? p1 : p2;
    const std::size_t row = std::size_t(h * dims::n_cons + ci) * MarketWork::padded;
    for (int k = 0; k < n; ++k) {
      mw.eu_c[row + mw.gq[k]] = e[k];
      mw.in_c[row + mw.gq[k]] = cs[h][k];
      mw.p_c[row + mw.gq[k]] = p[k];
    }
    for (int q = n; q < MarketWork::padded; ++q) {
      mw.eu_c[row + q] = 0.0;
      mw.in_c[row + q] = 0;
      mw.p_c[row + q] = 0.0;
    }
  }
}

// Consumers i0 .. i1 - 1 (1-based, at most block_cons of them), and, on a
// draw call, their entries of the sets by product.
void prepare_block(const ModelData& md, EvalState& ev, MarketWork& mw, const double* u, bool draw,
                   int i0, int i1, PrepWork& work) {
  const int n = mw.n;
  for (int i = i0; i < i1; ++i) prepare_consumer(md, ev, mw, u, draw, i, work.cs[i - i0], work);
  if (!draw) return;
  for (int k = 0; k < n; ++k)
    for (int h = 0; h < n_half; ++h) {
      uint8_t* in = mw.in_p + std::size_t(k) * n_sim + std::size_t(h) * dims::n_cons;
      for (int i = i0; i < i1; ++i) in[i - 1] = work.cs[i - i0][h][k];
    }
}

}  // namespace

void prepare_market(const ModelData& md, EvalState& ev, const double* th30, int t,
                    MarketWork& mw) {
  const Loaded& d = md.data;
  const int n = d.kept_per_market(t);
  const int o = d.market_offset(t);
  assert(n >= 1 && n <= dims::max_prod_mkt);
  mw.t = t;
  mw.n = n;
  mw.o = o;
  mw.th[0] = 0.0;
  for (int k = 1; k <= 30; ++k) mw.th[k] = th30[k - 1];

  market_ad_terms(md, ev, th30, t);
  build_firm_groups(d, mw);

  // Per-product terms of the consumer loop.
  for (int k = 0; k < MarketWork::padded; ++k) {
    const bool in = k < n;
    const int j = o + k + 1;
    mw.adx[k] = in ? ev.ad_index(j) : 0.0;
    mw.price[k] = in ? d.price(j) : 0.0;
    for (int m = 0; m < 4; ++m) {
      mw.zc[m][k] = in ? ev.zc(j, m + 1) : 0.0;
      mw.xnl[m][k] = in ? d.xnl(j, m + 1) : 0.0;
    }
  }

  const double* u = market_uniforms(t);  // half 1 compares with u, half 2 with 1 - u
  const bool draw = ev.draw_flag == 1;
  constexpr int n_blocks = (dims::n_cons + block_cons - 1) / block_cons;
  // Stored set of consumer i, product k, half h: consider_sets(i, k, t, h),
  // consumers running fastest, as the product-major indicators hold them.
  parallel::region([&] {
    if (!draw) {
#pragma omp for schedule(static)
      for (int k = 0; k < n; ++k)
        for (int h = 0; h < n_half; ++h) {
          const int32_t* col = &ev.consider_sets(1, k + 1, t, h + 1);
          uint8_t* in = mw.in_p + std::size_t(k) * n_sim + std::size_t(h) * dims::n_cons;
          for (int i = 0; i < dims::n_cons; ++i) in[i] = col[i] != 0;
        }
    }
#pragma omp for schedule(static)
    for (int bl = 0; bl < n_blocks; ++bl) {
      const int i0 = 1 + bl * block_cons, i1 = std::min(i0 + block_cons, dims::n_cons + 1);
      prepare_block(md, ev, mw, u, draw, i0, i1, prep_work[omp_get_thread_num()]);
    }
    if (draw) {
#pragma omp for schedule(static)
      for (int k = 0; k < n; ++k)
        for (int h = 0; h < n_half; ++h) {
          int32_t* col = &ev.consider_sets(1, k + 1, t, h + 1);
          const uint8_t* in = mw.in_p + std::size_t(k) * n_sim + std::size_t(h) * dims::n_cons;
          for (int i = 0; i < dims::n_cons; ++i) col[i] = in[i];
        }
    }
  });
}

// ---------------------------------------------------------------- share pass

namespace {

// x where the set indicator (one byte per lane at p) is 1, else +0.
template <int W>
[[gnu::always_inline]] inline void keep_in_set(const uint8_t* p, vd<W>& x) {
  uint32_t bytes = 0;
  std::memcpy(&bytes, p, W);
  vu<W> shift;
  for (int l = 0; l < W; ++l) shift[l] = 8 * l;
  const vu<W> in = ((vu<W>{} + bytes) >> shift) & 0xFF;
  x = in != 0 ? x : vd<W>{};
}

// The logit denominators D = y^theta1 + the sum of N_k = exp(U_k) exp(delta_k)
// over the considered products in ascending local index k, of the simulated consumers
// cc .. cc + dsum_group - 1, their sequential sums side by side (a product
// not considered adds +0, which leaves D as it is).
constexpr int dsum_group = 6;
static_assert(n_sim % dsum_group == 0, "whole groups of consumers");

void denominators(MarketWork& mw, int cc) {
  double D[dsum_group];
  const double* eu[dsum_group];
  const uint8_t* in[dsum_group];
  for (int j = 0; j < dsum_group; ++j) {
    D[j] = mw.ypow[(cc + j) % dims::n_cons];
    eu[j] = mw.eu_c + std::size_t(cc + j) * MarketWork::padded;
    in[j] = mw.in_c + std::size_t(cc + j) * MarketWork::padded;
  }
  for (int k = 0; k < mw.n; ++k) {
    const int q = mw.gq[k];
    const double ed = mw.ed[q];
#pragma GCC unroll 8
    for (int j = 0; j < dsum_group; ++j) {
      const double N = eu[j][q] * ed;
      D[j] = D[j] + (in[j][q] ? N : 0.0);
    }
  }
  for (int j = 0; j < dsum_group; ++j) mw.dsum[cc + j] = D[j];
}

// Each product's sum over consumers in order of PW = (P (N/D))/Q, or w (N/D)
// for a weight from the log domain, for the products of vectors b0 .. b1 - 1
// in group order (lanes across products; a product a consumer does not
// consider adds +0).
template <int W>
[[gnu::always_inline]] inline void product_sums(MarketWork& mw, int b0, int b1) {
  vd<W>* acc = reinterpret_cast<vd<W>*>(mw.acc);
  const vd<W>* ed = reinterpret_cast<const vd<W>*>(mw.ed);
  for (int b = b0; b < b1; ++b) acc[b] = vd<W>{};
  for (int cc = 0; cc < n_sim; ++cc) {
    const int h = cc / dims::n_cons, c = cc % dims::n_cons;
    const vd<W>* eu = reinterpret_cast<const vd<W>*>(mw.eu_c + std::size_t(cc) * MarketWork::padded);
    const uint8_t* in = mw.in_c + std::size_t(cc) * MarketWork::padded;
    const vd<W> D = vd<W>{} + mw.dsum[cc];
    if (mw.logw[h][c]) {
      const vd<W> vW = vd<W>{} + mw.w[h][c];
      for (int b = b0; b < b1; ++b) {
        vd<W> PW = vW * ((eu[b] * ed[b]) / D);
        keep_in_set<W>(in + b * W, PW);
        acc[b] += PW;
      }
    } else {
      const vd<W> P = vd<W>{} + mw.setp[h][c], Q = vd<W>{} + mw.setq[h][c];
      for (int b = b0; b < b1; ++b) {
        vd<W> PW = (P * ((eu[b] * ed[b]) / D)) / Q;
        keep_in_set<W>(in + b * W, PW);
        acc[b] += PW;
      }
    }
  }
}

void product_sums_2(MarketWork& mw, int b0, int b1) { product_sums<2>(mw, b0, b1); }

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void product_sums_4(MarketWork& mw, int b0, int b1) {
  product_sums<4>(mw, b0, b1);
}
#endif

// This thread's part [*b0, *b1) of nb units split evenly among the team.
void thread_range(int nb, int* b0, int* b1) {
  const int tid = omp_get_thread_num(), nt = omp_get_num_threads();
  *b0 = int(int64_t(nb) * tid / nt);
  *b1 = int(int64_t(nb) * (tid + 1) / nt);
}

}  // namespace

void share_pass(MarketWork& mw, const double* ed, double* shares) {
  const int n = mw.n;
  for (int q = 0; q < MarketWork::padded + 4; ++q) mw.ed[q] = q < n ? ed[mw.gmem[q]] : 0.0;
  const bool wide_lanes = wide();
  const int W = wide_lanes ? 4 : 2, nb = (n + W - 1) / W;
  parallel::region([&] {
#pragma omp for schedule(static)
    for (int g = 0; g < n_sim / dsum_group; ++g) denominators(mw, g * dsum_group);
    int b0, b1;
    thread_range(nb, &b0, &b1);
#if defined(__GNUC__) && defined(__x86_64__)
    if (wide_lanes)
      product_sums_4(mw, b0, b1);
    else
#endif
      product_sums_2(mw, b0, b1);
  });
  for (int k = 0; k < n; ++k) shares[k] = mw.acc[mw.gq[k]] / n_sim_d;
}

// ---------------------------------------------------------------- derivatives

namespace {

// Per-market inputs of the derivative terms.
struct DerivInputs {
  double gscale;  // year factor times theta 1
  double pr[dims::max_prod_mkt];
  double dzk[4][dims::max_prod_mkt];
};

// Rows of a firm's derivative sums: row k of medium m (m = 4: price) of the
// firm's product at position qk (within the firm) holds the sums for the
// firm's products l at (5 (qk - qa) + m) gpad + ql, qa the first row of the
// chunk and ql the position of l within the firm (ql from gsize to gpad - 1:
// slack).
constexpr int n_rows = 5;
constexpr int chunk_rows = 32;
constexpr std::size_t chunk_size = std::size_t(n_rows) * chunk_rows * MarketWork::padded;

// A thread's work area of the derivative pass: one consumer's S, PW, 1 - p
// and mask over a firm's products, and the sums of a chunk of the firm's rows.
struct alignas(64) DerivWork {
  alignas(32) double s[MarketWork::padded + 4], pw[MarketWork::padded + 4];
  alignas(32) double omp[MarketWork::padded + 4];
  alignas(32) uint64_t mask[MarketWork::padded + 4];
  alignas(32) double dacc[chunk_size];
};
DerivWork deriv_work[parallel::max_threads];

// S, PW, 1 - p and the mask of consumer cc (half h, consumer c) for the
// gpad positions of firm g from the consumer's rows, at the last share
// pass's exp(delta): S = N/D, PW = (P S)/Q or w S, lane by lane; lanes of
// products not considered get S = PW = 0 and mask 0 (lanes beyond the firm
// hold whatever the rows hold there).
template <int W>
[[gnu::always_inline]] inline void consumer_terms(const MarketWork& mw, int g, int h, int c,
                                                  double* s, double* pw, double* omp,
                                                  uint64_t* mask) {
  const int cc = h * dims::n_cons + c, q0 = mw.gpos0[g], nv = mw.gpad[g] / W;
  const std::size_t row = std::size_t(cc) * MarketWork::padded + std::size_t(q0);
  const vdu<W>* eu = reinterpret_cast<const vdu<W>*>(mw.eu_c + row);
  const vdu<W>* p = reinterpret_cast<const vdu<W>*>(mw.p_c + row);
  const vdu<W>* ed = reinterpret_cast<const vdu<W>*>(mw.ed + q0);
  const uint8_t* in = mw.in_c + row;
  const vd<W> D = vd<W>{} + mw.dsum[cc];
  const bool logw = mw.logw[h][c];
  const vd<W> vW = vd<W>{} + mw.w[h][c], P = vd<W>{} + mw.setp[h][c], Q = vd<W>{} + mw.setq[h][c];
  for (int v = 0; v < nv; ++v) {
    vd<W> S = (vd<W>(eu[v]) * vd<W>(ed[v])) / D;
    vd<W> PW = logw ? vW * S : (P * S) / Q;
    vd<W> m = reinterpret_cast<vd<W>>(vi<W>{} - 1);
    keep_in_set<W>(in + v * W, S);
    keep_in_set<W>(in + v * W, PW);
    keep_in_set<W>(in + v * W, m);
    const vd<W> om = 1.0 - vd<W>(p[v]);
    std::memcpy(s + v * W, &S, sizeof S);
    std::memcpy(pw + v * W, &PW, sizeof PW);
    std::memcpy(omp + v * W, &om, sizeof om);
    std::memcpy(mask + v * W, &m, sizeof m);
  }
}

// The derivative terms of one consumer for rows qa .. qb - 1 of firm g,
// whose S, PW, 1 - p and mask over the firm's products stand at s, pw, omp,
// mask (positions 0 to gsize - 1; the vectors read up to gpad - 1, and what
// lies there lands in the slack of the rows): each considered product k of
// the firm adds, for every medium, ((1 - p_k) W S_l) B_m to its row over the
// firm's considered products l, and, when the income exceeds its price,
// PW_l S_k g_k (l other than k) and -PW_k (1 - S_k) g_k to its price row.
// Vectors of W doubles, each lane the scalar operation; lanes of products not
// considered add +0, which leaves the sums as they are.
template <int W>
[[gnu::always_inline]] inline void firm_terms(const MarketWork& mw, const DerivInputs& in, int g,
                                              int qa, int qb, const double* sp, const double* pwp,
                                              const double* omp, const uint64_t* mask, double y,
                                              const double* rpe, double Wc, double* dacc) {
  const int len = mw.gpad[g], nv = len / W;
  const uint8_t* members = mw.gmem + mw.gpos0[g];
  const vdu<W>* s = reinterpret_cast<const vdu<W>*>(sp);
  const vdu<W>* pw = reinterpret_cast<const vdu<W>*>(pwp);
  const viu<W>* mv = reinterpret_cast<const viu<W>*>(mask);
  const int64_t iota[4] = {0, 1, 2, 3};
  vi<W> lane;
  std::memcpy(&lane, iota, sizeof lane);
  for (int qk = qa; qk < qb; ++qk) {
    if (!mask[qk]) continue;
    const int k = members[qk];
    double* rows = dacc + std::size_t(n_rows * (qk - qa)) * len;
    vd<W>* r0 = reinterpret_cast<vd<W>*>(rows);
    vd<W>* r1 = reinterpret_cast<vd<W>*>(rows + len);
    vd<W>* r2 = reinterpret_cast<vd<W>*>(rows + 2 * len);
    vd<W>* r3 = reinterpret_cast<vd<W>*>(rows + 3 * len);
    const vd<W> vf = vd<W>{} + omp[qk] * Wc;
    const vd<W> b0 = vd<W>{} + (rpe[0] + in.dzk[0][k]), b1 = vd<W>{} + (rpe[1] + in.dzk[1][k]);
    const vd<W> b2 = vd<W>{} + (rpe[2] + in.dzk[2][k]), b3 = vd<W>{} + (rpe[3] + in.dzk[3][k]);
    if (y > in.pr[k]) {
      const double gk = in.gscale / (y - in.pr[k]);
      const vd<W> vs = vd<W>{} + sp[qk], vg = vd<W>{} + gk;
      vd<W>* r4 = reinterpret_cast<vd<W>*>(rows + 4 * len);
      for (int v = 0; v < nv; ++v) {
        const vd<W> u = vf * vd<W>(s[v]);  // (1 - p_k) W S_l
        const vi<W> mk = vi<W>(mv[v]);
        r0[v] += reinterpret_cast<vd<W>>(reinterpret_cast<vi<W>>(u * b0) & mk);
        r1[v] += reinterpret_cast<vd<W>>(reinterpret_cast<vi<W>>(u * b1) & mk);
        r2[v] += reinterpret_cast<vd<W>>(reinterpret_cast<vi<W>>(u * b2) & mk);
        r3[v] += reinterpret_cast<vd<W>>(reinterpret_cast<vi<W>>(u * b3) & mk);
        const vi<W> other = (lane + v * W) != qk;
        r4[v] += reinterpret_cast<vd<W>>(reinterpret_cast<vi<W>>((vd<W>(pw[v]) * vs) * vg) & mk &
                                         other);
      }
      rows[4 * len + qk] += -pwp[qk] * (1.0 - sp[qk]) * gk;
    } else {
      for (int v = 0; v < nv; ++v) {
        const vd<W> u = vf * vd<W>(s[v]);
        const vi<W> mk = vi<W>(mv[v]);
        r0[v] += reinterpret_cast<vd<W>>(reinterpret_cast<vi<W>>(u * b0) & mk);
        r1[v] += reinterpret_cast<vd<W>>(reinterpret_cast<vi<W>>(u * b1) & mk);
        r2[v] += reinterpret_cast<vd<W>>(reinterpret_cast<vi<W>>(u * b2) & mk);
        r3[v] += reinterpret_cast<vd<W>>(reinterpret_cast<vi<W>>(u * b3) & mk);
      }
    }
  }
}

// The derivative sums of rows qa .. qb - 1 of firm g over all consumers in
// order, into dw.dacc (nothing else reaches the thread's work area).
template <int W>
[[gnu::always_inline]] inline void firm_sums(const MarketWork& mw, const DerivInputs& in, int g,
                                             int qa, int qb, DerivWork& __restrict dw) {
  const int len = mw.gpad[g];
  std::memset(dw.dacc, 0, sizeof(double) * std::size_t(n_rows * (qb - qa) * len));
  for (int h = 0; h < n_half; ++h) {
    for (int c = 0; c < dims::n_cons; ++c) {
      consumer_terms<W>(mw, g, h, c, dw.s, dw.pw, dw.omp, dw.mask);
      firm_terms<W>(mw, in, g, qa, qb, dw.s, dw.pw, dw.omp, dw.mask, mw.income[c], mw.rpe[h][c],
                    mw.w[h][c], dw.dacc);
    }
  }
}

void firm_sums_2(const MarketWork& mw, const DerivInputs& in, int g, int qa, int qb,
                 DerivWork& dw) {
  firm_sums<2>(mw, in, g, qa, qb, dw);
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same operations four lanes at a time (no fused multiply-add).
__attribute__((target("avx2"))) void firm_sums_4(const MarketWork& mw, const DerivInputs& in,
                                                 int g, int qa, int qb, DerivWork& dw) {
  firm_sums<4>(mw, in, g, qa, qb, dw);
}
#endif

// A row's cost: the padded size of its firm, and about two vectors' worth
// of set-up per consumer.
inline int row_cost(const MarketWork& mw, int q) { return mw.gpad[mw.grpq[q]] + 8; }

// This thread's rows [*q0, *q1) (positions in group order), the rows split
// among the team by their cost.
void thread_rows(const MarketWork& mw, int* q0, int* q1) {
  const int tid = omp_get_thread_num(), nt = omp_get_num_threads();
  int64_t total = 0;
  for (int q = 0; q < mw.n; ++q) total += row_cost(mw, q);
  const int64_t from = total * tid / nt, to = total * (tid + 1) / nt;
  int64_t before = 0;
  *q0 = *q1 = mw.n;
  for (int q = 0; q < mw.n; ++q) {
    if (before >= from && *q0 == mw.n) *q0 = q;
    if (before >= to) {
      *q1 = q;
      break;
    }
    before += row_cost(mw, q);
  }
  if (*q1 < *q0) *q1 = *q0;
}

}  // namespace

void derivative_pass(const ModelData& md, EvalState& ev, MarketWork& mw) {
  const Loaded& d = md.data;
  const int n = mw.n, o = mw.o, t = mw.t;
  constexpr int ld = MarketWork::ld;

  DerivInputs in;
  in.gscale = year_factor(t) * mw.th[1];
  for (int k = 0; k < n; ++k) {
    in.pr[k] = d.price(o + k + 1);
    for (int m = 0; m < 4; ++m) in.dzk[m][k] = ev.dz(o + k + 1, m + 1);
  }
  double* pj = &ev.price_jacobian(1, 1, t);
  double* aj = &ev.ad_jacobian(1, 1, 1, t);
  constexpr std::size_t slice = std::size_t(ld) * ld;
  const bool wide_lanes = wide();
  parallel::region([&] {
    // The sums firm by firm, a chunk of a firm's rows at a time (its sums
    // stay in the fastest cache while all consumers pass), scaled into the
    // firm's block of the staging area.
    DerivWork& dw = deriv_work[omp_get_thread_num()];
    int q0, q1;
    thread_rows(mw, &q0, &q1);
    for (int q = q0; q < q1;) {
      const int g = mw.grpq[q], first = mw.gpos0[g];
      const int qa = q - first;
      const int qb = std::min({qa + chunk_rows, int(mw.gsize[g]), q1 - first});
#if defined(__GNUC__) && defined(__x86_64__)
      if (wide_lanes)
        firm_sums_4(mw, in, g, qa, qb, dw);
      else
#endif
        firm_sums_2(mw, in, g, qa, qb, dw);
      const int len = mw.gpad[g], size = mw.gsize[g];
      for (int qk = qa; qk < qb; ++qk) {
        const double* rows = dw.dacc + std::size_t(n_rows * (qk - qa)) * len;
        double* out = mw.block_sums + mw.block_at(g, qk);
        for (int ql = 0; ql < size; ++ql) {
          for (int m = 0; m < 4; ++m) out[m * size + ql] = rows[m * len + ql] / n_sim_d;
          out[4 * size + ql] = -(rows[4 * len + ql] / n_sim_d);
        }
      }
      q = first + qb;
    }
#pragma omp barrier
    // The market's slices column by column (whole columns to a thread):
    // the firms' blocks, and 0 in ad_jacobian and -0 in price_jacobian, as
    // -(0/1500), for pairs of different firms.
#pragma omp for schedule(static)
    for (int l = 0; l < ld; ++l) {
      double* pcol = pj + std::size_t(l) * ld;
      double* acol[4];
      for (int m = 0; m < 4; ++m) acol[m] = aj + m * slice + std::size_t(l) * ld;
      const int gl = l < n ? mw.grp[l] : -1;
      const int pl = l < n ? mw.gq[l] - mw.gpos0[gl] : 0;
      for (int k = 0; k < ld; ++k) {
        if (k < n && mw.grp[k] == gl) {
          const int size = mw.gsize[gl];
          const double* b = mw.block_sums + mw.block_at(gl, mw.gq[k] - mw.gpos0[gl]) + pl;
          for (int m = 0; m < 4; ++m) acol[m][k] = b[m * size];
          pcol[k] = b[4 * size];
        } else {
          for (int m = 0; m < 4; ++m) acol[m][k] = 0.0;
          pcol[k] = -0.0;
        }
      }
    }
  });
}

MarketWork& serial_work() {
  static MarketWork mw;
  return mw;
}

}  // namespace demand

void market_shares(const ModelData& md, EvalState& ev, const double* th30, int t,
                   const ProductVec& expdelta, ProductVec& predicted_shares) {
  demand::MarketWork& mw = demand::serial_work();
  demand::prepare_market(md, ev, th30, t, mw);
  const int n = mw.n, o = mw.o;
  double ed[dims::max_prod_mkt] = {}, sh[dims::max_prod_mkt];
  for (int k = 0; k < n; ++k) ed[k] = expdelta(o + k + 1);
  demand::share_pass(mw, ed, sh);
  demand::derivative_pass(md, ev, mw);
  for (int k = 0; k < n; ++k) predicted_shares(o + k + 1) = sh[k];
  ev.error_flag = 0;
  demand::leave_stream_after_market(t, n);
}
