// Survey choice: each respondent's simulated purchase probabilities over the
// products of its group, with consideration sets drawn by importance sampling
// from a proposal frozen at the first evaluation, summed by firm slot into the
// choice residuals.
//
// Two groups of 6700 respondents face products 1-1030 and 1031-2029. Each
// respondent makes six simulations: two passes of three draw sets. The
// uniforms of a draw set depend only on the group (its seed, three blocks
// continuing the stream), so they are drawn once per call; the second pass
// uses 1 - u, the negated taste draws and the reciprocal media draws.
//
// Respondents are independent: they run side by side on all cores, each
// thread with its own work area, each respondent writing its own row, so the
// results do not depend on the thread count. Within a respondent the loops
// over products compute W products at once (4 with AVX, else 2), each lane
// the scalar operation; the sequential quantities (the set probabilities X
// and X0, the logit denominator, the sums of logs) are then formed one
// product at a time in product order, three draw sets side by side.

#include <omp.h>
#include <sleef.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "model/model.h"
#include "numlib/random.h"
#include "parallel/parallel.h"

// The 4-lane kernels return 32-byte vectors from inline functions that are
// only ever inlined into the AVX entry point, and call SLEEF's AVX routines
// from them: GCC's warning that such a function would be called differently
// without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// sleef.h declares its AVX routines only where the whole file is compiled for
// AVX; this file chooses the width at run time.
extern "C" __m256d Sleef_cinz_expd4_u10avx(__m256d);
extern "C" __m256d Sleef_cinz_logd4_u10avx(__m256d);

namespace {

using dims::n_grp;
using dims::n_prod;
using dims::n_slot;

constexpr int n_groups = 2;
constexpr int max_group = 1030;      // products of the larger group
constexpr int n_pad = 1032;          // max_group in whole vectors of 4
constexpr int n_survey_prod = 2029;  // products 2030.. enter no choice
constexpr int n_sets = dims::n_draw_sets;
constexpr int n_sims = 2 * n_sets;
constexpr int n_ad_markets = 8;  // the survey's advertising index covers markets 1-8

struct Group {
  int first;     // first product (row of the product table)
  int count;     // number of products
  int32_t seed;  // seed of the group's uniforms
};
constexpr Group groups[n_groups] = {{1, 1030, 223457}, {1031, 999, 5676294}};

// Vectors of W doubles with SLEEF's exponential and logarithm of the "cinz"
// kind: without fused multiply-adds, so that they give the same bits at
// either width on every x86-64 machine.
template <int W>
struct Lanes;
template <>
struct Lanes<2> {
  typedef double V __attribute__((vector_size(16)));
  typedef int64_t M __attribute__((vector_size(16)));  // lanes of a comparison
  [[gnu::always_inline]] static V exp(const V& x) { return Sleef_cinz_expd2_u10sse2(x); }
  [[gnu::always_inline]] static V log(const V& x) { return Sleef_cinz_logd2_u10sse2(x); }
};
template <>
struct Lanes<4> {
  typedef double V __attribute__((vector_size(32)));
  typedef int64_t M __attribute__((vector_size(32)));
  [[gnu::always_inline]] static V exp(const V& x) { return Sleef_cinz_expd4_u10avx(x); }
  [[gnu::always_inline]] static V log(const V& x) { return Sleef_cinz_logd4_u10avx(x); }
};

template <class V, class T>
[[gnu::always_inline]] inline V load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V, class T>
[[gnu::always_inline]] inline void store(T* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline V splat(double x) {
  return V{} + x;
}
// Whether every lane of a comparison holds.
template <class M>
[[gnu::always_inline]] inline bool all_lanes(const M& m) {
  auto a = m[0];
  for (unsigned l = 1; l < sizeof(M) / sizeof(a); ++l) a &= m[l];
  return a != 0;
}

// Advertising variables and index of the current call (markets 1-8; every
// other product keeps 0).
FArray<double, n_prod, 4> cur_z;
FArray<double, n_prod> cur_a;

// Per-call tables of one group. The vector loops take the products in an
// order of their own: first those with a non-zero current or frozen
// advertising variable, whose consideration probabilities move with the
// media draws, then the others (for which R_m times 0 adds exactly nothing to
// the index), each part by descending advertising index. Row i of a table
// belongs to the product at position order[i] of the group; the sums in
// product order go through row[]. The slack beyond the group's products
// holds zeros.
struct GroupTables {
  int n_drawn;                          // rows that move with the draws, in whole vectors of 4
  int order[max_group];                 // position k = j - first of row i
  int row[max_group];                   // row of position k
  alignas(32) double u[n_sims][n_pad];  // [sim][i]: the second pass holds 1 - u
  alignas(32) double a[n_pad];          // current advertising index A
  alignas(32) double a0[n_pad];         // frozen advertising index A0
  alignas(32) double z[4][n_pad];       // current advertising variables Z
  alignas(32) double f[4][n_pad];       // frozen advertising variables F
  // Whether every variable is at least 0 (all bits set) or not (0).
  alignas(32) int64_t z_nonneg[n_pad], f_nonneg[n_pad];
  alignas(32) double price[n_pad];
  alignas(32) double xnl[3][n_pad];     // columns 2 to 4 of xnl
  alignas(32) double tx[4][n_pad];      // taste loadings theta(5+c) xnl(j,c)
  alignas(32) double expd[n_pad];       // exp(delta)
  // Rows of the products of each firm slot, in product order: slot s holds
  // by_slot[slot_end[s - 1] .. slot_end[s]).
  int by_slot[max_group];
  int slot_end[n_slot + 1];
};
GroupTables tabs[n_groups];

// Work area of one thread, rebuilt for every respondent; rows as in the tables.
struct Scratch {
  alignas(32) double v[n_pad];      // current consideration index V(j)
  alignas(32) double v0[n_pad];     // proposal index V0(j)
  alignas(32) double ubase[n_pad];  // utility base U(j)
  alignas(32) double p[n_pad];      // current consideration probability
  alignas(32) double q[n_pad];      // proposal consideration probability
  alignas(32) double psi[n_pad];    // summed weighted choice probabilities
  alignas(32) double lp[n_pad], lq[n_pad];  // y - price and its log; logs of the factors
  // One pass, [set][i]: the factors of X and X0 (p or 1 - p, q or 1 - q),
  // the logit numerator where the product is considered and -0 elsewhere (so
  // that adding it changes nothing), and whether it is considered.
  alignas(32) double fp[n_sets][n_pad];
  alignas(32) double fq[n_sets][n_pad];
  alignas(32) double num[n_sets][n_pad];
  alignas(32) int64_t in_set[n_sets][n_pad];
};
Scratch scratch[parallel::max_threads];

std::atomic<bool> wide{true};

struct Params {
  const double* th;  // theta 1..30 at th[k - 1]
  const double* ts;  // start vector at ts[k - 1]
  bool proposal;
};

// x = exp(x) for x[0, n), and y = log(x), each in a loop of its own: the
// call clobbers every vector register.
template <int W>
[[gnu::always_inline]] inline void exp_in_place(double* x, int n) {
  using V = typename Lanes<W>::V;
  for (int i = 0; i < n; i += W) store(x + i, Lanes<W>::exp(load<V>(x + i)));
}
template <int W>
[[gnu::always_inline]] inline void log_of(const double* x, double* y, int n) {
  using V = typename Lanes<W>::V;
  for (int i = 0; i < n; i += W) store(y + i, Lanes<W>::log(load<V>(x + i)));
}

// The consideration function L: 0.99999 from 10 on, else the logistic.
constexpr double capped_probability = 0.99999;

// prob = L(index) for rows [from, to) (prob may be index). Where every lane
// is capped the exponential would go unused and is skipped.
template <int W>
[[gnu::always_inline]] inline void consider(const double* index, double* prob, int from, int to) {
  using V = typename Lanes<W>::V;
  const V cap = splat<V>(capped_probability);
  for (int i = from; i < to; i += W) {
    const V v = load<V>(index + i);
    const auto capped = v >= 10.0;
    if (all_lanes(capped)) {
      store(prob + i, cap);
    } else {
      const V e = Lanes<W>::exp(v);
      store(prob + i, capped ? cap : e / (1.0 + e));
    }
  }
}

// prob[i] = L(index[i] + r1 z1[i] + r2 z2[i] + r3 z3[i] + r4 z4[i]) for rows [from, to).
template <int W>
[[gnu::always_inline]] inline void probabilities(const double* index, const double (*z)[n_pad],
                                                 const double r[4], int from, int to, double* prob) {
  using V = typename Lanes<W>::V;
  const V r1 = splat<V>(r[0]), r2 = splat<V>(r[1]), r3 = splat<V>(r[2]), r4 = splat<V>(r[3]);
  for (int i = from; i < to; i += W)
    store(prob + i, load<V>(index + i) + r1 * load<V>(z[0] + i) + r2 * load<V>(z[1] + i) +
                        r3 * load<V>(z[2] + i) + r4 * load<V>(z[3] + i));
  consider<W>(prob, prob, from, to);
}

// The first row, in whole vectors, from which a probability must be formed
// anew for each draw set: before it the index is 10 or more and every
// variable at least 0, so that positive draws keep the probability capped
// (adding r z >= 0 cannot lower a rounded sum).
template <int W>
[[gnu::always_inline]] inline int first_moving(const double* index, const int64_t* nonneg, int n_drawn,
                                               bool positive_draws) {
  using V = typename Lanes<W>::V;
  using M = typename Lanes<W>::M;
  int i = 0;
  if (positive_draws)
    while (i < n_drawn && all_lanes((load<V>(index + i) >= 10.0) & load<M>(nonneg + i))) i += W;
  return i;
}

// The six simulations of respondent r (group g, draw row rr) and its residuals.
template <int W>
[[gnu::always_inline]] inline void respondent(const ModelData& md, const EvalState& ev, const Params& pr,
                                              int g, int r, int rr, Scratch& sc, MicroRes& out) {
  using V = typename Lanes<W>::V;
  const Loaded& d = md.data;
  const Draws& dr = md.draws;
  const double* th = pr.th;
  const GroupTables& tb = tabs[g];
  const int n = groups[g].count;

  const double h5 = d.survey_demog(r, 5), h6 = d.survey_demog(r, 6);
  const double h13 = d.survey_demog(r, 13), y = d.survey_demog(r, 14);
  const double a1 = d.survey_demog_centered(r, 1), a2 = d.survey_demog_centered(r, 2);
  const double a4 = d.survey_demog_centered(r, 4), a5 = d.survey_demog_centered(r, 5);
  const double e1 = ev.media_exposure_resp(r, 1), e2 = ev.media_exposure_resp(r, 2);
  const double e3 = ev.media_exposure_resp(r, 3), e4 = ev.media_exposure_resp(r, 4);

  // Draws of the six simulations: pass 2 takes -K and 1/R.
  double kd[n_sims][4], rd[n_sims][4];
  bool draws_finite = true;
  for (int b = 0; b < n_sets; ++b)
    for (int m = 0; m < 4; ++m) {
      const double k = dr.consnu_draws(rr, m + 1, b + 1);
      const double rk = dr.conskappa_draws(rr, m + 1, b + 1);
      kd[b][m] = k;
      rd[b][m] = rk;
      kd[n_sets + b][m] = -k;
      rd[n_sets + b][m] = 1.0 / rk;
      draws_finite = draws_finite && std::isfinite(rk) && std::isfinite(rd[n_sets + b][m]);
    }
  // A draw that is not finite reaches every product (it times 0 is not 0).
  const int n_drawn = draws_finite ? tb.n_drawn : n;
  bool positive_draws = draws_finite;
  for (int sim = 0; sim < n_sims; ++sim)
    for (int m = 0; m < 4; ++m) positive_draws = positive_draws && rd[sim][m] > 0.0;
  // Without the proposal (use_proposal 0, which the driver never sets) the
  // sets are drawn from the current probabilities: V0 = V and F = Z, so
  // every weight is 1.
  const double(*const fz)[n_pad] = pr.proposal ? tb.f : tb.z;
  const int64_t* const fz_nonneg = pr.proposal ? tb.f_nonneg : tb.z_nonneg;

  // Respondent values of every product: the two consideration indices and
  // the utility base.
  {
    const V c11 = splat<V>(th[11]), c12 = splat<V>(th[12] * h5), c13 = splat<V>(th[13] * h6),
            c14 = splat<V>(th[14] * h13), c29 = splat<V>(th[29]);
    const V ve1 = splat<V>(e1), ve2 = splat<V>(e2), ve3 = splat<V>(e3), ve4 = splat<V>(e4);
    const V vy = splat<V>(y), th0 = splat<V>(th[0]), th2a2 = splat<V>(th[1] * a2),
            th3a4 = splat<V>(th[2] * a4), th45 = splat<V>(th[3] * a1 + th[4] * a5);
    const V base0 = splat<V>(pr.ts[11] + pr.ts[12] * h5 + pr.ts[13] * h6 + pr.ts[14] * h13);
    for (int i = 0; i < n; i += W) store(sc.lp + i, vy - load<V>(tb.price + i));
    log_of<W>(sc.lp, sc.lq, n);
    for (int i = 0; i < n; i += W) {
      const V v = load<V>(tb.a + i) + c11 + c12 + c13 + c14 +
                  c29 * (ve1 * load<V>(tb.z[0] + i) + ve2 * load<V>(tb.z[1] + i) +
                         ve3 * load<V>(tb.z[2] + i) + ve4 * load<V>(tb.z[3] + i));
      store(sc.v + i, v);
      const V v0 = base0 + load<V>(tb.a0 + i) +
                   c29 * (ve1 * load<V>(tb.f[0] + i) + ve2 * load<V>(tb.f[1] + i) +
                          ve3 * load<V>(tb.f[2] + i) + ve4 * load<V>(tb.f[3] + i));
      store(sc.v0 + i, pr.proposal ? v0 : v);
      const V u = th0 * load<V>(sc.lq + i) + th2a2 * load<V>(tb.xnl[0] + i) +
                  th3a4 * load<V>(tb.xnl[1] + i) + th45 * load<V>(tb.xnl[2] + i);
      store(sc.ubase + i, load<V>(sc.lp + i) > 0.0 ? u : splat<V>(-700.0));
      store(sc.psi + i, V{});
    }
  }
  // Probabilities that are the same in every draw set: the capped ones of
  // the products that move with positive draws, and those of the others.
  const int from_p = first_moving<W>(sc.v, tb.z_nonneg, n_drawn, positive_draws);
  const int from_q = first_moving<W>(sc.v0, fz_nonneg, n_drawn, positive_draws);
  std::fill(sc.p, sc.p + from_p, capped_probability);
  std::fill(sc.q, sc.q + from_q, capped_probability);
  consider<W>(sc.v, sc.p, n_drawn, n);
  consider<W>(sc.v0, sc.q, n_drawn, n);

  const double ypow = std::pow(y, th[0]);
  for (int pass = 0; pass < 2; ++pass) {
    // The three draw sets of the pass: the consideration set and, product by
    // product, its factors and the logit numerators.
    for (int b = 0; b < n_sets; ++b) {
      const int sim = pass * n_sets + b;
      probabilities<W>(sc.v, tb.z, rd[sim], from_p, n_drawn, sc.p);
      probabilities<W>(sc.v0, fz, rd[sim], from_q, n_drawn, sc.q);
      const double* u = tb.u[sim];
      const V k1 = splat<V>(kd[sim][0]), k2 = splat<V>(kd[sim][1]), k3 = splat<V>(kd[sim][2]),
              k4 = splat<V>(kd[sim][3]);
      const V one = splat<V>(1.0), lim = splat<V>(700.0), nlim = splat<V>(-700.0),
              none = splat<V>(-0.0);
      double* num = sc.num[b];
      for (int i = 0; i < n; i += W) {
        V t = load<V>(sc.ubase + i) + load<V>(tb.tx[0] + i) * k1 + load<V>(tb.tx[1] + i) * k2 +
              load<V>(tb.tx[2] + i) * k3 + load<V>(tb.tx[3] + i) * k4;
        t = t > 700.0 ? lim : t;
        t = t < -700.0 ? nlim : t;
        store(num + i, t);
      }
      exp_in_place<W>(num, n);
      for (int i = 0; i < n; i += W) {
        const V p = load<V>(sc.p + i), q = load<V>(sc.q + i);
        const auto c = load<V>(u + i) <= q;
        store(sc.fp[b] + i, c ? p : one - p);
        store(sc.fq[b] + i, c ? q : one - q);
        store(num + i, c ? load<V>(num + i) * load<V>(tb.expd + i) : none);
        store(sc.in_set[b] + i, c);
      }
    }

    // Probabilities of the sets under the current parameters (X) and under
    // the proposal (X0), and the logit denominators, in product order.
    double x[n_sets], x0[n_sets], den[n_sets];
    for (int b = 0; b < n_sets; ++b) x[b] = 1.0, x0[b] = 1.0, den[b] = ypow;
    for (int k = 0; k < n; ++k) {
      const int i = tb.row[k];
#pragma GCC unroll 3
      for (int b = 0; b < n_sets; ++b) {
        x[b] *= sc.fp[b][i];
        x0[b] *= sc.fq[b][i];
        den[b] += sc.num[b][i];
      }
    }

    for (int b = 0; b < n_sets; ++b) {
      // Importance weight; where a product of probabilities leaves the
      // normal range, the ratio of the sums of the logs of the factors.
      double w;
      if (x[b] >= DBL_MIN && x0[b] >= DBL_MIN) {
        w = x[b] / x0[b];
      } else {
        log_of<W>(sc.fp[b], sc.lp, n);
        log_of<W>(sc.fq[b], sc.lq, n);
        double lx = 0.0, lx0 = 0.0;
        for (int k = 0; k < n; ++k) {
          lx += sc.lp[tb.row[k]];
          lx0 += sc.lq[tb.row[k]];
        }
        w = std::exp(lx - lx0);
      }

      // Logit choice among the considered products and the outside good.
      const V vden = splat<V>(den[b]), vw = splat<V>(w), none = splat<V>(-0.0);
      for (int i = 0; i < n; i += W) {
        const auto c = load<typename Lanes<W>::M>(sc.in_set[b] + i);
        store(sc.psi + i, load<V>(sc.psi + i) + (c ? (load<V>(sc.num[b] + i) / vden) * vw : none));
      }
    }
  }

  // Slot probabilities and residuals.
  const V sims = splat<V>(double(n_sims));
  for (int i = 0; i < n; i += W) store(sc.psi + i, load<V>(sc.psi + i) / sims);
  double prc[n_slot + 1];
  for (int s = 1; s <= n_slot; ++s) {
    double sum = 0.0;
    for (int l = tb.slot_end[s - 1]; l < tb.slot_end[s]; ++l) sum += sc.psi[tb.by_slot[l]];
    prc[s] = sum;
  }
  for (int s = 1; s <= n_slot; ++s) out(r, s) = -prc[s];
  const int32_t bc = d.brand_code(r);
  if (bc >= 1 && bc <= n_slot) out(r, bc) = 1.0 - prc[bc];
}

void respondent_2(const ModelData& md, const EvalState& ev, const Params& pr, int g, int r, int rr,
                  Scratch& sc, MicroRes& out) {
  respondent<2>(md, ev, pr, g, r, rr, sc, out);
}

__attribute__((target("avx"))) void respondent_4(const ModelData& md, const EvalState& ev, const Params& pr,
                                                 int g, int r, int rr, Scratch& sc, MicroRes& out) {
  respondent<4>(md, ev, pr, g, r, rr, sc, out);
}

bool cpu_has_avx() {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}

// The tables of group g for the current call.
void group_tables(const Loaded& d, const EvalState& ev, const double* th, int g, GroupTables& tb) {
  const int first = groups[g].first, count = groups[g].count;
  auto moves = [&](int j) {
    for (int m = 1; m <= 4; ++m)
      if (cur_z(j, m) != 0.0 || ev.frozen_ads(j, m) != 0.0) return true;
    return false;
  };
  int n = 0;
  for (int k = 0; k < count; ++k)
    if (moves(first + k)) tb.order[n++] = k;
  const int n_moving = n;
  tb.n_drawn = std::min((n + 3) / 4 * 4, n_pad);
  for (int k = 0; k < count; ++k)
    if (!moves(first + k)) tb.order[n++] = k;
  // Within each part, by descending advertising index (ties in product
  // order): the products whose consideration probability is capped then sit
  // together, so that whole vectors skip the exponential and the test for it
  // is well predicted.
  auto key = [&](int k) {
    const double x = cur_a(first + k);
    return x == x ? x : -HUGE_VAL;
  };
  auto before = [&](int k, int l) { return key(k) > key(l) || (key(k) == key(l) && k < l); };
  std::sort(tb.order, tb.order + n_moving, before);
  std::sort(tb.order + n_moving, tb.order + count, before);

  for (int i = 0; i < count; ++i) {
    const int k = tb.order[i], j = first + k;
    tb.row[k] = i;
    tb.a[i] = cur_a(j);
    tb.a0[i] = ev.frozen_index(j);
    bool z_nonneg = true, f_nonneg = true;
    for (int m = 0; m < 4; ++m) {
      tb.z[m][i] = cur_z(j, m + 1);
      tb.f[m][i] = ev.frozen_ads(j, m + 1);
      z_nonneg = z_nonneg && tb.z[m][i] >= 0.0;
      f_nonneg = f_nonneg && tb.f[m][i] >= 0.0;
    }
    tb.z_nonneg[i] = z_nonneg ? -1 : 0;
    tb.f_nonneg[i] = f_nonneg ? -1 : 0;
    tb.price[i] = d.price(j);
    for (int c = 0; c < 3; ++c) tb.xnl[c][i] = d.xnl(j, c + 2);
    for (int c = 1; c <= 4; ++c) tb.tx[c - 1][i] = th[4 + c] * d.xnl(j, c);
    tb.expd[i] = ev.expdelta_obj(j);
  }

  // A product whose firm code maps to no slot enters no slot sum.
  int l = 0;
  tb.slot_end[0] = 0;
  for (int s = 1; s <= n_slot; ++s) {
    for (int k = 0; k < count; ++k)
      if (firm_slot(d.firm_id(first + k)) == s) tb.by_slot[l++] = tb.row[k];
    tb.slot_end[s] = l;
  }

  // The uniforms of the three draw sets, continuing the stream.
  int32_t seed = groups[g].seed;
  double u[max_group];
  for (int b = 0; b < n_sets; ++b) {
    numlib::RNSET(seed);
    numlib::DRNUN(count, u);
    numlib::RNGET(seed);
    for (int i = 0; i < count; ++i) {
      tb.u[b][i] = u[tb.order[i]];
      tb.u[n_sets + b][i] = 1.0 - u[tb.order[i]];
    }
  }
}

}  // namespace

void survey_wide_vectors(bool on) { wide.store(on, std::memory_order_relaxed); }

void survey_residuals(const ModelData& md, EvalState& ev, const double* th30, MicroRes& microres) {
  const Loaded& d = md.data;
  const double* th = th30;

  // Advertising index of the products of markets 1-8.
  cur_z.fill(0.0);
  cur_a.fill(0.0);
  {
    int n_ad = 0;
    for (int t = 1; t <= n_ad_markets; ++t) n_ad += d.kept_per_market(t);
    if (n_ad > n_prod) n_ad = n_prod;
    for (int j = 1; j <= n_ad; ++j) {
      const double z1 = ev.zad4(j, 1), z2 = ev.zad4(j, 2), z3 = ev.zad4(j, 3), z4 = ev.zad4(j, 4);
      cur_z(j, 1) = z1;
      cur_z(j, 2) = z2;
      cur_z(j, 3) = z3;
      cur_z(j, 4) = z4;
      const int gi = int(d.ad_firm_index(j));
      const double ge = gi >= 1 ? th[18 + gi] : 0.0;
      cur_a(j) = th[15] * (z1 + z2) + th[17] * (z1 * z1 + z2 * z2) + th[16] * z3 + th[18] * (z3 * z3) +
                 th[28] * double(d.product_age(j)) + ge * d.ad_firm_total(j);
    }
  }

  // The proposal is frozen at the draw call.
  if (ev.draw_flag == 1) {
    for (int j = 1; j <= n_survey_prod; ++j) ev.frozen_index(j) = cur_a(j);
    ev.frozen_ads = cur_z;
  }

  // Per-call tables of each group, and the uniforms of its three draw sets,
  // the same for every respondent; the stream ends where group 2's third
  // block ends.
  for (int g = 0; g < n_groups; ++g) group_tables(d, ev, th, g, tabs[g]);

  const Params pr{th, ev.theta_start.data(), ev.use_proposal == 1};
  auto* const run = wide.load(std::memory_order_relaxed) && cpu_has_avx() ? respondent_4 : respondent_2;
  parallel::region([&] {
#pragma omp for schedule(static, 64)
    for (int r = 1; r <= dims::n_resp; ++r) {
      const int g = (r - 1) / n_grp;
      run(md, ev, pr, g, r, r - g * n_grp, scratch[omp_get_thread_num()], microres);
    }
  });
}
