#pragma once
// The survey step one respondent and one product at a time, as it was before
// the step computed several products at once and ran respondents on all
// cores: the scalar form against which the fast one is checked (the same
// operations in the same order, with the platform's exp and log). Its work
// areas live in a Work the caller allocates; it draws the uniforms from the
// shared stream and leaves the stream where the fast form leaves it.

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "model/model.h"
#include "numlib/random.h"

namespace survey_ref {

using dims::n_grp;
using dims::n_prod;
using dims::n_slot;

constexpr int n_groups = 2;
constexpr int max_group = 1030;      // products of the larger group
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

// Consideration function: 0.99999 from 10 on, else the logistic.
inline double consider(double v) {
  if (v >= 10.0) return 0.99999;
  const double e = std::exp(v);
  return e / (1.0 + e);
}

// Products of a group whose consideration index moves with the media draws,
// with their four advertising variables packed side by side.
struct DrawnList {
  int n;
  int pos[max_group];         // position k in the group
  double z[4][max_group];     // advertising variables of position pos[i]
};

// Per-call tables of one group, indexed by the position k = j - first.
struct GroupTables {
  double u[2][n_sets][max_group];  // [pass][set][k]: pass 2 holds 1 - u
  double tx[4][max_group];         // taste loadings theta(5+k) xnl(j,k)
  int8_t slot[max_group];          // firm slot 1..15, 0 for none
  // Products with a non-zero current (z) or frozen (f) advertising variable,
  // and every product (used when a media draw is not finite).
  DrawnList z_ads, f_ads, z_all, f_all;
};

// Scratch of one respondent: nothing here is shared between respondents.
struct Scratch {
  double v[max_group];      // current consideration index V(j)
  double v0[max_group];     // proposal index V0(j)
  double ubase[max_group];  // utility base U(j)
  double p[max_group];      // current consideration probability
  double q[max_group];      // proposal consideration probability
  double vd[max_group];     // packed indices of the products of a DrawnList
  double fp[max_group];     // factor of X: p or 1 - p
  double fq[max_group];     // factor of X0: q or 1 - q
  double num[max_group];    // numerators of the considered products
  int set[max_group];       // positions of the considered products
  double psi[max_group];    // summed weighted choice probabilities
};

// Every work area of the step.
struct Work {
  // Advertising variables and index of the current call (markets 1-8; every
  // other product keeps 0).
  FArray<double, n_prod, 4> cur_z;
  FArray<double, n_prod> cur_a;
  GroupTables tabs[n_groups];
  Scratch scratch;
};

struct Params {
  const double* th;  // theta 1..30 at th[k - 1]
  const double* ts;  // start vector at ts[k - 1]
  bool proposal;
};

// prob[pos] = L(index[pos] + r1 z1 + r2 z2 + r3 z3 + r4 z4) for the products of the list.
inline void drawn_probabilities(const DrawnList& dl, const double* index, const double r[4], double* vd,
                         double* prob) {
  const int n = dl.n;
  for (int i = 0; i < n; ++i) vd[i] = index[dl.pos[i]];
  const double r1 = r[0], r2 = r[1], r3 = r[2], r4 = r[3];
  const double *z1 = dl.z[0], *z2 = dl.z[1], *z3 = dl.z[2], *z4 = dl.z[3];
  for (int i = 0; i < n; ++i) vd[i] = vd[i] + r1 * z1[i] + r2 * z2[i] + r3 * z3[i] + r4 * z4[i];
  for (int i = 0; i < n; ++i) prob[dl.pos[i]] = consider(vd[i]);
}

// prob[k] = L(index[k]) for the products outside the list (a product without
// advertising: R_m times 0 adds exactly nothing to its index).
inline void fixed_probabilities(const DrawnList& dl, int n, const double* index, double* prob) {
  double last_v = NAN, last_p = NAN;
  int next = 0;
  for (int k = 0; k < n; ++k) {
    if (next < dl.n && dl.pos[next] == k) {
      ++next;
      continue;
    }
    if (!(index[k] == last_v)) last_v = index[k], last_p = consider(last_v);
    prob[k] = last_p;
  }
}

// The six simulations of respondent r (group g, draw row rr) and its residuals.
inline void respondent(const ModelData& md, const EvalState& ev, const Params& pr, const Work& wk, int g,
                       int r, int rr, Scratch& sc, MicroRes& out) {
  const Loaded& d = md.data;
  const Draws& dr = md.draws;
  const double* th = pr.th;
  const Group& gr = groups[g];
  const GroupTables& tb = wk.tabs[g];
  const int n = gr.count, j0 = gr.first;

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
  const DrawnList& zl = draws_finite ? tb.z_ads : tb.z_all;
  const DrawnList& fl = draws_finite ? (pr.proposal ? tb.f_ads : tb.z_ads)
                                     : (pr.proposal ? tb.f_all : tb.z_all);

  // Respondent values of every product: the two consideration indices and
  // the utility base.
  const double* z1 = &wk.cur_z(j0, 1);
  const double* z2 = &wk.cur_z(j0, 2);
  const double* z3 = &wk.cur_z(j0, 3);
  const double* z4 = &wk.cur_z(j0, 4);
  const double* f1 = &ev.frozen_ads(j0, 1);
  const double* f2 = &ev.frozen_ads(j0, 2);
  const double* f3 = &ev.frozen_ads(j0, 3);
  const double* f4 = &ev.frozen_ads(j0, 4);
  const double* a = &wk.cur_a(j0);
  const double* a0 = &ev.frozen_index(j0);
  const double* price = &d.price(j0);
  const double* xnl2 = &d.xnl(j0, 2);
  const double* xnl3 = &d.xnl(j0, 3);
  const double* xnl4 = &d.xnl(j0, 4);
  const double th2a2 = th[1] * a2, th3a4 = th[2] * a4, th45 = th[3] * a1 + th[4] * a5;
  const double ts12 = pr.ts[11], ts13 = pr.ts[12], ts14 = pr.ts[13], ts15 = pr.ts[14];
  for (int k = 0; k < n; ++k) {
    sc.v[k] = a[k] + th[11] + th[12] * h5 + th[13] * h6 + th[14] * h13 +
              th[29] * (e1 * z1[k] + e2 * z2[k] + e3 * z3[k] + e4 * z4[k]);
    sc.psi[k] = 0.0;
    const double inc = y - price[k];
    sc.ubase[k] = inc > 0.0 ? th[0] * std::log(inc) + th2a2 * xnl2[k] + th3a4 * xnl3[k] + th45 * xnl4[k]
                            : -700.0;
  }
  // Without the proposal (use_proposal 0, which the driver never sets) the
  // sets are drawn from the current probabilities: V0 = V and F = Z, so
  // every weight is 1.
  if (pr.proposal) {
    for (int k = 0; k < n; ++k)
      sc.v0[k] = ts12 + ts13 * h5 + ts14 * h6 + ts15 * h13 + a0[k] +
                 th[29] * (e1 * f1[k] + e2 * f2[k] + e3 * f3[k] + e4 * f4[k]);
  } else {
    for (int k = 0; k < n; ++k) sc.v0[k] = sc.v[k];
  }
  fixed_probabilities(zl, n, sc.v, sc.p);
  fixed_probabilities(fl, n, sc.v0, sc.q);

  const double ypow = std::pow(y, th[0]);
  const double *tx1 = tb.tx[0], *tx2 = tb.tx[1], *tx3 = tb.tx[2], *tx4 = tb.tx[3];
  const double* expd = &ev.expdelta_obj(j0);
  for (int sim = 0; sim < n_sims; ++sim) {
    const int pass = sim / n_sets, b = sim % n_sets;
    const double* u = tb.u[pass][b];
    drawn_probabilities(zl, sc.v, rd[sim], sc.vd, sc.p);
    drawn_probabilities(fl, sc.v0, rd[sim], sc.vd, sc.q);

    // Consideration set and the probabilities of the set under the current
    // parameters (X) and under the proposal (X0), in product order.
    double x = 1.0, x0 = 1.0;
    int ns = 0;
    for (int k = 0; k < n; ++k) {
      const double p = sc.p[k], q = sc.q[k];
      const bool c = u[k] <= q;
      const double fp = c ? p : 1.0 - p;
      const double fq = c ? q : 1.0 - q;
      sc.fp[k] = fp;
      sc.fq[k] = fq;
      x *= fp;
      x0 *= fq;
      sc.set[ns] = k;
      ns += c;
    }

    // Importance weight; where a product of probabilities leaves the normal
    // range, the ratio of the sums of the logs of the factors.
    double w;
    if (x >= DBL_MIN && x0 >= DBL_MIN) {
      w = x / x0;
    } else {
      double lx = 0.0, lx0 = 0.0;
      for (int k = 0; k < n; ++k) {
        lx += std::log(sc.fp[k]);
        lx0 += std::log(sc.fq[k]);
      }
      w = std::exp(lx - lx0);
    }

    // Logit choice among the considered products and the outside good.
    const double k1 = kd[sim][0], k2 = kd[sim][1], k3 = kd[sim][2], k4 = kd[sim][3];
    for (int i = 0; i < ns; ++i) {
      const int k = sc.set[i];
      sc.num[i] = sc.ubase[k] + tx1[k] * k1 + tx2[k] * k2 + tx3[k] * k3 + tx4[k] * k4;
    }
    double den = ypow;
    for (int i = 0; i < ns; ++i) {
      double v = sc.num[i];
      if (v > 700.0) v = 700.0;
      if (v < -700.0) v = -700.0;
      const double num = std::exp(v) * expd[sc.set[i]];
      sc.num[i] = num;
      den += num;
    }
    for (int i = 0; i < ns; ++i) sc.psi[sc.set[i]] += (sc.num[i] / den) * w;
  }

  // Slot probabilities and residuals.
  double prc[n_slot + 1] = {};
  for (int k = 0; k < n; ++k)
    if (tb.slot[k] != 0) prc[tb.slot[k]] += sc.psi[k] / double(n_sims);
  for (int s = 1; s <= n_slot; ++s) out(r, s) = -prc[s];
  const int32_t bc = d.brand_code(r);
  if (bc >= 1 && bc <= n_slot) out(r, bc) = 1.0 - prc[bc];
}

// The products of group g whose variables (column m of ads at row first + k)
// are not all zero, or every product when all is true.
inline void make_list(DrawnList& dl, const FArray<double, n_prod, 4>& ads, int first, int count, bool all) {
  dl.n = 0;
  for (int k = 0; k < count; ++k) {
    const int j = first + k;
    if (!all && ads(j, 1) == 0.0 && ads(j, 2) == 0.0 && ads(j, 3) == 0.0 && ads(j, 4) == 0.0) continue;
    dl.pos[dl.n] = k;
    for (int m = 0; m < 4; ++m) dl.z[m][dl.n] = ads(j, m + 1);
    ++dl.n;
  }
}

// The step at th30, as survey_residuals makes it.
inline void survey_residuals(const ModelData& md, EvalState& ev, const double* th30, MicroRes& microres,
                             Work& wk) {
  FArray<double, n_prod, 4>& cur_z = wk.cur_z;
  FArray<double, n_prod>& cur_a = wk.cur_a;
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
  for (int g = 0; g < n_groups; ++g) {
    GroupTables& tb = wk.tabs[g];
    const int first = groups[g].first, count = groups[g].count;
    for (int k = 0; k < count; ++k) {
      const int j = first + k;
      for (int c = 1; c <= 4; ++c) tb.tx[c - 1][k] = th[4 + c] * d.xnl(j, c);
      const int32_t s = firm_slot(d.firm_id(j));
      tb.slot[k] = int8_t(s >= 1 && s <= n_slot ? s : 0);
    }
    make_list(tb.z_ads, cur_z, first, count, false);
    make_list(tb.f_ads, ev.frozen_ads, first, count, false);
    make_list(tb.z_all, cur_z, first, count, true);
    make_list(tb.f_all, ev.frozen_ads, first, count, true);

    int32_t seed = groups[g].seed;
    for (int b = 0; b < n_sets; ++b) {
      numlib::RNSET(seed);
      numlib::DRNUN(count, tb.u[0][b]);
      numlib::RNGET(seed);
      for (int k = 0; k < count; ++k) tb.u[1][b][k] = 1.0 - tb.u[0][b][k];
    }
  }

  const Params pr{th, ev.theta_start.data(), ev.use_proposal == 1};
  for (int g = 0; g < n_groups; ++g)
    for (int rr = 1; rr <= n_grp; ++rr)
      respondent(md, ev, pr, wk, g, g * n_grp + rr, rr, wk.scratch, microres);
}

}  // namespace survey_ref
