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

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstring>

#include "numlib/random.h"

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
    int row = 0;
    for (int l = 1; l <= dims::n_fq; ++l) {
      if (d.corp_ids(l, 2) == d.ad_key_a(j) && d.corp_ids(l, 1) == d.ad_key_b(j)) {
        row = l;
        break;
      }
    }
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
  int pos = 0;
  for (int g = 0; g < mw.ngrp; ++g) {
    mw.gpad[g] = int16_t((mw.gsize[g] + 3) / 4 * 4);
    mw.gpos0[g] = int16_t(pos);
    pos += mw.gsize[g];
  }
  int16_t fill[dims::max_prod_mkt];
  for (int g = 0; g < mw.ngrp; ++g) fill[g] = mw.gpos0[g];
  for (int k = 0; k < n; ++k) {
    mw.gq[k] = fill[mw.grp[k]]++;
    mw.gmem[mw.gq[k]] = uint8_t(k);
  }
}

inline double clamp_util(double u) {
  if (u > util_bound) return util_bound;
  if (u < -util_bound) return -util_bound;
  return u;
}

}  // namespace

void prepare_market(const ModelData& md, EvalState& ev, const double* th30, int t,
                    MarketWork& mw) {
  const Loaded& d = md.data;
  const Draws& dr = md.draws;
  const int n = d.kept_per_market(t);
  const int o = d.market_offset(t);
  assert(n >= 1 && n <= dims::max_prod_mkt);
  mw.t = t;
  mw.n = n;
  mw.o = o;
  mw.th[0] = 0.0;
  for (int k = 1; k <= 30; ++k) mw.th[k] = th30[k - 1];
  const double* th = mw.th;

  market_ad_terms(md, ev, th30, t);
  build_firm_groups(d, mw);

  const double* u = market_uniforms(t);  // half 1 compares with u, half 2 with 1 - u
  const bool draw = ev.draw_flag == 1;
  const double c = th[30];  // media-exposure scale of the consideration index

  // Per-product terms of the consumer loop.
  double adx[dims::max_prod_mkt], zc[4][dims::max_prod_mkt], pr[dims::max_prod_mkt];
  double x1[dims::max_prod_mkt], x2[dims::max_prod_mkt], x3[dims::max_prod_mkt],
      x4[dims::max_prod_mkt];
  for (int k = 0; k < n; ++k) {
    const int j = o + k + 1;
    adx[k] = ev.ad_index(j);
    for (int m = 0; m < 4; ++m) zc[m][k] = ev.zc(j, m + 1);
    pr[k] = d.price(j);
    x1[k] = d.xnl(j, 1);
    x2[k] = d.xnl(j, 2);
    x3[k] = d.xnl(j, 3);
    x4[k] = d.xnl(j, 4);
  }

  int32_t pos[n_half] = {0, 0};
  mw.beg[0][0] = mw.beg[1][0] = 0;
  // On reuse calls the stored sets are read once, in storage order, into
  // one bit per product: setbits[h][i - 1][k / 64] bit k % 64.
  if (!draw) {
    std::memset(mw.setbits, 0, sizeof mw.setbits);
    for (int h = 0; h < n_half; ++h)
      for (int k = 0; k < n; ++k) {
        const int32_t* col = &ev.consider_sets(1, k + 1, t, h + 1);
        const uint64_t bit = uint64_t(1) << (k % 64);
        for (int i = 0; i < dims::n_cons; ++i)
          if (col[i] != 0) mw.setbits[h][i][k / 64] |= bit;
      }
  }
  for (int i = 1; i <= dims::n_cons; ++i) {
    const int r = dims::n_cons * (t - 1) + i;
    const int ci = i - 1;
    const double y = d.cps_income(r);
    mw.income[ci] = y;
    mw.ypow[ci] = std::pow(y, th[1]);

    // Consideration probabilities of both halves.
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
    for (int k = 0; k < n; ++k) {
      const double v1 = adx[k] + b + a1[0] * zc[0][k] + a1[1] * zc[1][k] + a1[2] * zc[2][k] +
                        a1[3] * zc[3][k];
      const double v2 = adx[k] + b + a2[0] * zc[0][k] + a2[1] * zc[1][k] + a2[2] * zc[2][k] +
                        a2[3] * zc[3][k];
      mw.p1[k] = consider_prob(v1);
      mw.p2[k] = consider_prob(v2);
    }

    // Consideration sets and their probabilities; the two halves' products
    // run side by side.
    bool cs[n_half][dims::max_prod_mkt];
    double P[n_half] = {1.0, 1.0};
    if (draw) {
      for (int k = 0; k < n; ++k) {
        const bool in1 = mw.p1[k] >= u[k], in2 = mw.p2[k] >= 1.0 - u[k];
        cs[0][k] = in1;
        cs[1][k] = in2;
        P[0] = P[0] * (in1 ? mw.p1[k] : 1.0 - mw.p1[k]);
        P[1] = P[1] * (in2 ? mw.p2[k] : 1.0 - mw.p2[k]);
      }
    } else {
      const uint64_t* b1 = mw.setbits[0][i - 1];
      const uint64_t* b2 = mw.setbits[1][i - 1];
      for (int k = 0; k < n; ++k) {
        const bool in1 = (b1[k / 64] >> (k % 64)) & 1, in2 = (b2[k / 64] >> (k % 64)) & 1;
        cs[0][k] = in1;
        cs[1][k] = in2;
        P[0] = P[0] * (in1 ? mw.p1[k] : 1.0 - mw.p1[k]);
        P[1] = P[1] * (in2 ? mw.p2[k] : 1.0 - mw.p2[k]);
      }
    }
    for (int h = 0; h < n_half; ++h) {
      const double* p = h == 0 ? mw.p1 : mw.p2;
      double lnP = 0.0;
      const bool need_log = draw || P[h] == 0.0 || ev.consider_set_prob(i, t, h + 1) == 0.0;
      if (need_log) {
        for (int k = 0; k < n; ++k) lnP += std::log(cs[h][k] ? p[k] : 1.0 - p[k]);
      }
      if (draw) {
        // Stored set of consumer i in this half: element k at sets[n_cons * k].
        int32_t* sets = &ev.consider_sets(i, 1, t, h + 1);
        for (int k = 0; k < n; ++k) sets[dims::n_cons * k] = cs[h][k] ? 1 : 0;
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

    // Utilities of the considered products.
    const double cd1 = d.cps_demog_centered(r, 1), cd2 = d.cps_demog_centered(r, 2);
    const double cd4 = d.cps_demog_centered(r, 4), cd5 = d.cps_demog_centered(r, 5);
    const double nu1 = dr.nu_draws(i, 1), nu2 = dr.nu_draws(i, 2);
    const double nu3 = dr.nu_draws(i, 3), nu4 = dr.nu_draws(i, 4);
    const double s4 = th[4] * cd1 + th[5] * cd5;
    for (int k = 0; k < n; ++k) {
      if (!cs[0][k] && !cs[1][k]) continue;
      double up, um;
      if (!(y - pr[k] > 0.0)) {
        up = um = -util_bound;
      } else {
        const double a = th[1] * std::log(y - pr[k]);
        const double mu = th[6] * x1[k] * nu1 + th[7] * x2[k] * nu2 + th[8] * x3[k] * nu3 +
                          th[9] * x4[k] * nu4;
        const double s = th[2] * cd2 * x2[k] + th[3] * cd4 * x3[k] + s4 * x4[k];
        up = clamp_util(a + mu + s);
        um = clamp_util(a - mu + s);
      }
      if (cs[0][k]) {
        mw.kk[0][pos[0]] = uint8_t(k);
        mw.eu[0][pos[0]] = std::exp(up);
        mw.omp[0][pos[0]] = 1.0 - mw.p1[k];
        ++pos[0];
      }
      if (cs[1][k]) {
        mw.kk[1][pos[1]] = uint8_t(k);
        mw.eu[1][pos[1]] = std::exp(um);
        mw.omp[1][pos[1]] = 1.0 - mw.p2[k];
        ++pos[1];
      }
    }
    mw.beg[0][i] = pos[0];
    mw.beg[1][i] = pos[1];
  }
}

namespace {

// The weighted shares PW of one consumer's considered products from their
// numerators N and the sum D, W at a time (each lane the scalar operation):
// (P (N/D))/Q, or w (N/D) for a weight from the log domain.
template <int W>
[[gnu::always_inline]] inline void weighted_shares(const MarketWork& mw, int h, int c,
                                                   double* num, int len, double D, double* pw) {
  typedef double vd __attribute__((vector_size(8 * W)));
  const int nv = (len + W - 1) / W;
  for (int a = len; a < nv * W; ++a) num[a] = 0.0;
  const vd* vn = reinterpret_cast<const vd*>(num);
  vd* vp = reinterpret_cast<vd*>(pw);
  const vd vD = vd{} + D;
  if (mw.logw[h][c]) {
    const vd vW = vd{} + mw.w[h][c];
    for (int v = 0; v < nv; ++v) vp[v] = vW * (vn[v] / vD);
  } else {
    const vd vP = vd{} + mw.setp[h][c], vQ = vd{} + mw.setq[h][c];
    for (int v = 0; v < nv; ++v) vp[v] = (vP * (vn[v] / vD)) / vQ;
  }
}

// One contraction step's shares. Consumers go in pairs so that the two
// sequential sums D run side by side; the weighted shares are formed W at a
// time (the same operations lane by lane as one at a time), and each
// product's share adds them up consumer by consumer in order.
static_assert(dims::n_cons % 2 == 0, "consumers go in pairs");

template <int W>
[[gnu::always_inline]] inline void share_pass_t(MarketWork& mw, const double* ed, double* shares) {
  const int n = mw.n;
  double* acc = mw.acc;
  double* num = mw.num;
  double* num2 = mw.num2;
  double* pw = mw.pw;
  for (int k = 0; k < n; ++k) acc[k] = 0.0;
  for (int h = 0; h < n_half; ++h) {
    const uint8_t* kk = mw.kk[h];
    const double* eu = mw.eu[h];
    for (int c = 0; c < dims::n_cons; c += 2) {
      const int a0 = mw.beg[h][c], a1 = mw.beg[h][c + 1], a2 = mw.beg[h][c + 2];
      const int len1 = a1 - a0, len2 = a2 - a1, common = std::min(len1, len2);
      double D1 = mw.ypow[c], D2 = mw.ypow[c + 1];
      for (int i = 0; i < common; ++i) {
        const double N1 = eu[a0 + i] * ed[kk[a0 + i]];
        const double N2 = eu[a1 + i] * ed[kk[a1 + i]];
        num[i] = N1;
        num2[i] = N2;
        D1 = D1 + N1;
        D2 = D2 + N2;
      }
      for (int i = common; i < len1; ++i) {
        const double N1 = eu[a0 + i] * ed[kk[a0 + i]];
        num[i] = N1;
        D1 = D1 + N1;
      }
      for (int i = common; i < len2; ++i) {
        const double N2 = eu[a1 + i] * ed[kk[a1 + i]];
        num2[i] = N2;
        D2 = D2 + N2;
      }
      if (len1 > 0) {  // an empty set adds nothing
        weighted_shares<W>(mw, h, c, num, len1, D1, pw);
        for (int i = 0; i < len1; ++i) acc[kk[a0 + i]] += pw[i];
      }
      if (len2 > 0) {
        weighted_shares<W>(mw, h, c + 1, num2, len2, D2, pw);
        for (int i = 0; i < len2; ++i) acc[kk[a1 + i]] += pw[i];
      }
    }
  }
  for (int k = 0; k < n; ++k) shares[k] = acc[k] / n_sim_d;
}

void share_pass_2(MarketWork& mw, const double* ed, double* shares) {
  share_pass_t<2>(mw, ed, shares);
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void share_pass_4(MarketWork& mw, const double* ed,
                                                  double* shares) {
  share_pass_t<4>(mw, ed, shares);
}
#endif

}  // namespace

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
}  // namespace

void use_wide_vectors(bool on) { g_wide.store(on, std::memory_order_relaxed); }

void share_pass(MarketWork& mw, const double* ed, double* shares) {
#if defined(__GNUC__) && defined(__x86_64__)
  if (wide()) return share_pass_4(mw, ed, shares);
#endif
  share_pass_2(mw, ed, shares);
}

namespace {

// Per-market inputs of the derivative terms.
struct DerivInputs {
  double gscale;  // year factor times theta 1
  double pr[dims::max_prod_mkt];
  double dzk[4][dims::max_prod_mkt];
};

// The derivative terms of one consumer for one firm, whose S, PW, 1 - p and
// mask over the firm's products stand at s, pw, omp, mask (positions 0 to
// gsize - 1; the vectors read up to gpad - 1, and what lies there lands in
// the slack of the rows): each considered product k of the firm adds, for
// every medium, ((1 - p_k) W S_l) B_m to its row over the firm's considered
// products l, and, when the income exceeds its price, PW_l S_k g_k (l other
// than k) and -PW_k (1 - S_k) g_k to its price row. Vectors of W doubles,
// each lane the scalar operation; lanes of products not considered add +0,
// which leaves the sums as they are.
template <int W>
[[gnu::always_inline]] inline void firm_terms(MarketWork& mw, const DerivInputs& in, int g,
                                              const double* sp, const double* pwp,
                                              const double* omp, const uint64_t* mask, double y,
                                              const double* rpe, double Wc) {
  typedef double vd __attribute__((vector_size(8 * W)));
  typedef int64_t vi __attribute__((vector_size(8 * W)));
  typedef double vdu __attribute__((vector_size(8 * W), aligned(8)));
  typedef int64_t viu __attribute__((vector_size(8 * W), aligned(8)));
  constexpr int nr = MarketWork::n_rows;
  const int size = mw.gsize[g], len = mw.gpad[g], nv = len / W;
  const uint8_t* members = mw.gmem + mw.gpos0[g];
  const vdu* s = reinterpret_cast<const vdu*>(sp);
  const vdu* pw = reinterpret_cast<const vdu*>(pwp);
  const viu* mv = reinterpret_cast<const viu*>(mask);
  const int64_t iota[4] = {0, 1, 2, 3};
  vi lane;
  std::memcpy(&lane, iota, sizeof lane);
  for (int qk = 0; qk < size; ++qk) {
    if (!mask[qk]) continue;
    const int k = members[qk];
    double* rows = mw.dacc + std::size_t(nr * qk) * len;
    vd* r0 = reinterpret_cast<vd*>(rows);
    vd* r1 = reinterpret_cast<vd*>(rows + len);
    vd* r2 = reinterpret_cast<vd*>(rows + 2 * len);
    vd* r3 = reinterpret_cast<vd*>(rows + 3 * len);
    const vd vf = vd{} + omp[qk] * Wc;
    const vd b0 = vd{} + (rpe[0] + in.dzk[0][k]), b1 = vd{} + (rpe[1] + in.dzk[1][k]);
    const vd b2 = vd{} + (rpe[2] + in.dzk[2][k]), b3 = vd{} + (rpe[3] + in.dzk[3][k]);
    if (y > in.pr[k]) {
      const double gk = in.gscale / (y - in.pr[k]);
      const vd vs = vd{} + sp[qk], vg = vd{} + gk;
      vd* r4 = reinterpret_cast<vd*>(rows + 4 * len);
      for (int v = 0; v < nv; ++v) {
        const vd u = vf * vd(s[v]);  // (1 - p_k) W S_l
        const vi mk = vi(mv[v]);
        r0[v] += reinterpret_cast<vd>(reinterpret_cast<vi>(u * b0) & mk);
        r1[v] += reinterpret_cast<vd>(reinterpret_cast<vi>(u * b1) & mk);
        r2[v] += reinterpret_cast<vd>(reinterpret_cast<vi>(u * b2) & mk);
        r3[v] += reinterpret_cast<vd>(reinterpret_cast<vi>(u * b3) & mk);
        const vi other = (lane + v * W) != qk;
        r4[v] += reinterpret_cast<vd>(reinterpret_cast<vi>((vd(pw[v]) * vs) * vg) & mk & other);
      }
      rows[4 * len + qk] += -pwp[qk] * (1.0 - sp[qk]) * gk;
    } else {
      for (int v = 0; v < nv; ++v) {
        const vd u = vf * vd(s[v]);
        const vi mk = vi(mv[v]);
        r0[v] += reinterpret_cast<vd>(reinterpret_cast<vi>(u * b0) & mk);
        r1[v] += reinterpret_cast<vd>(reinterpret_cast<vi>(u * b1) & mk);
        r2[v] += reinterpret_cast<vd>(reinterpret_cast<vi>(u * b2) & mk);
        r3[v] += reinterpret_cast<vd>(reinterpret_cast<vi>(u * b3) & mk);
      }
    }
  }
}

// The derivative sums of firm g over all consumers in order, into mw.dacc.
template <int W>
[[gnu::always_inline]] inline void firm_sums(MarketWork& mw, const DerivInputs& in, int g) {
  const int size = mw.gsize[g], len = mw.gpad[g], q0 = mw.gpos0[g];
  constexpr int ld = dims::max_prod_mkt;
  std::memset(mw.dacc, 0, sizeof(double) * std::size_t(MarketWork::n_rows * size * len));
  for (int h = 0; h < n_half; ++h) {
    for (int c = 0; c < dims::n_cons; ++c) {
      const std::size_t row = std::size_t(h * dims::n_cons + c) * ld + q0;
      firm_terms<W>(mw, in, g, mw.s_all + row, mw.pw_all + row, mw.omp_all + row,
                    mw.mask_all + row, mw.income[c], mw.rpe[h][c], mw.w[h][c]);
    }
  }
}

void firm_sums_2(MarketWork& mw, const DerivInputs& in, int g) { firm_sums<2>(mw, in, g); }

#if defined(__GNUC__) && defined(__x86_64__)
// The same operations four lanes at a time (no fused multiply-add).
__attribute__((target("avx2"))) void firm_sums_4(MarketWork& mw, const DerivInputs& in, int g) {
  firm_sums<4>(mw, in, g);
}
#endif

}  // namespace

void derivative_pass(const ModelData& md, EvalState& ev, MarketWork& mw, const double* ed,
                     double* shares) {
  const Loaded& d = md.data;
  const int n = mw.n, o = mw.o, t = mw.t;
  constexpr int ld = dims::max_prod_mkt;
  constexpr int nr = MarketWork::n_rows;

  // Shares, as a share pass does, keeping every consumer's S, PW and 1 - p
  // in group order.
  double* acc = mw.acc;
  double* num = mw.num;
  for (int k = 0; k < n; ++k) acc[k] = 0.0;
  for (int h = 0; h < n_half; ++h) {
    const uint8_t* kk = mw.kk[h];
    const double* eu = mw.eu[h];
    const double* omp = mw.omp[h];
    for (int c = 0; c < dims::n_cons; ++c) {
      const std::size_t row = std::size_t(h * dims::n_cons + c) * ld;
      std::memset(mw.mask_all + row, 0, sizeof(uint64_t) * std::size_t(n));
      const int a0 = mw.beg[h][c], a1 = mw.beg[h][c + 1];
      if (a0 == a1) continue;
      double D = mw.ypow[c];
      for (int a = a0; a < a1; ++a) {
        const double N = eu[a] * ed[kk[a]];
        num[a - a0] = N;
        D = D + N;
      }
      const bool logw = mw.logw[h][c];
      const double W = mw.w[h][c], P = mw.setp[h][c], Q = mw.setq[h][c];
      for (int a = a0; a < a1; ++a) {
        const int k = kk[a];
        const std::size_t e = row + mw.gq[k];
        const double S = num[a - a0] / D;
        const double PW = logw ? W * S : (P * S) / Q;
        mw.s_all[e] = S;
        mw.pw_all[e] = PW;
        mw.omp_all[e] = omp[a];
        mw.mask_all[e] = ~uint64_t(0);
        acc[k] += PW;
      }
    }
  }
  for (int k = 0; k < n; ++k) shares[k] = acc[k] / n_sim_d;

  // The derivative sums firm by firm (each firm's sums stay in the fastest
  // cache while all consumers pass), scaled into the market's slices. Pairs
  // of different firms hold 0 in ad_jacobian and -0 in price_jacobian, as
  // -(0/1500).
  DerivInputs in;
  in.gscale = year_factor(t) * mw.th[1];
  for (int k = 0; k < n; ++k) {
    in.pr[k] = d.price(o + k + 1);
    for (int m = 0; m < 4; ++m) in.dzk[m][k] = ev.dz(o + k + 1, m + 1);
  }
  double* pj = &ev.price_jacobian(1, 1, t);
  double* aj = &ev.ad_jacobian(1, 1, 1, t);
  constexpr std::size_t slice = std::size_t(ld) * ld;
  std::fill(pj, pj + slice, -0.0);
  std::memset(aj, 0, 4 * slice * sizeof(double));
  for (int g = 0; g < mw.ngrp; ++g) {
#if defined(__GNUC__) && defined(__x86_64__)
    if (wide())
      firm_sums_4(mw, in, g);
    else
#endif
      firm_sums_2(mw, in, g);
    const int q0 = mw.gpos0[g], len = mw.gpad[g], size = mw.gsize[g];
    for (int qk = 0; qk < size; ++qk) {
      const double* rows = mw.dacc + std::size_t(nr * qk) * len;
      const std::size_t k = mw.gmem[q0 + qk];
      for (int ql = 0; ql < size; ++ql) {
        const std::size_t e = k + std::size_t(mw.gmem[q0 + ql]) * ld;
        for (int m = 0; m < 4; ++m) aj[m * slice + e] = rows[m * len + ql] / n_sim_d;
        pj[e] = -(rows[4 * len + ql] / n_sim_d);
      }
    }
  }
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
  demand::derivative_pass(md, ev, mw, ed, sh);
  for (int k = 0; k < n; ++k) predicted_shares(o + k + 1) = sh[k];
  ev.error_flag = 0;
  demand::leave_stream_after_market(t, n);
}
