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

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "model/model.h"
#include "numlib/random.h"

namespace {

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

// Advertising variables and index of the current call (markets 1-8; every
// other product keeps 0).
FArray<double, n_prod, 4> cur_z;
FArray<double, n_prod> cur_a;

// Per-call tables of the group products, indexed from 0 by product j - 1.
struct Tables {
  double u[n_groups][2][n_sets][max_group];  // [group][pass][set][k]: pass 2 holds 1 - u
  double tx[4][n_survey_prod];               // taste loadings theta(5+k) xnl(j,k)
  int8_t slot[n_survey_prod];                // firm slot 1..15, 0 for none
  bool z_zero[n_survey_prod];                // all four current variables are 0
  bool f_zero[n_survey_prod];                // all four frozen variables are 0
};
Tables tab;

// Scratch of one respondent: nothing here is shared between respondents.
struct Scratch {
  double v[max_group];    // current consideration index V(j)
  double v0[max_group];   // proposal index V0(j)
  double ubase[max_group];  // utility base U(j)
  double pfix[max_group]; // p(j) where it does not depend on the draws
  double qfix[max_group]; // q(j) likewise
  double fp[max_group];   // factor of X: p or 1 - p
  double fq[max_group];   // factor of X0: q or 1 - q
  double num[max_group];  // numerators of the considered products
  int set[max_group];     // positions of the considered products
  double psi[max_group];  // summed weighted choice probabilities
};
Scratch scratch;

struct Params {
  const double* th;  // theta 1..30 at th[k - 1]
  const double* ts;  // start vector at ts[k - 1]
  bool proposal;
};

// The six simulations of respondent r (group g, draw row rr) and its residuals.
void respondent(const ModelData& md, const EvalState& ev, const Params& pr, int g, int r,
                int rr, Scratch& sc, MicroRes& out) {
  const Loaded& d = md.data;
  const Draws& dr = md.draws;
  const double* th = pr.th;
  const Group& gr = groups[g];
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

  const double* z1 = &cur_z(j0, 1);
  const double* z2 = &cur_z(j0, 2);
  const double* z3 = &cur_z(j0, 3);
  const double* z4 = &cur_z(j0, 4);
  const double* f1 = &ev.frozen_ads(j0, 1);
  const double* f2 = &ev.frozen_ads(j0, 2);
  const double* f3 = &ev.frozen_ads(j0, 3);
  const double* f4 = &ev.frozen_ads(j0, 4);
  const double* a = &cur_a(j0);
  const double* price = &d.price(j0);
  const double* xnl2 = &d.xnl(j0, 2);
  const double* xnl3 = &d.xnl(j0, 3);
  const double* xnl4 = &d.xnl(j0, 4);
  const double* tx1 = &tab.tx[0][j0 - 1];
  const double* tx2 = &tab.tx[1][j0 - 1];
  const double* tx3 = &tab.tx[2][j0 - 1];
  const double* tx4 = &tab.tx[3][j0 - 1];
  const double* expd = &ev.expdelta_obj(j0);
  const bool* zz = &tab.z_zero[j0 - 1];
  const bool* fz = &tab.f_zero[j0 - 1];

  // Respondent values of every product: indices, utility base, and the
  // consideration probabilities that do not depend on the draws (a product
  // with no advertising variable: R_m times 0 adds exactly nothing).
  const double th2a2 = th[1] * a2, th3a4 = th[2] * a4, th45 = th[3] * a1 + th[4] * a5;
  const double ts12 = pr.ts[11], ts13 = pr.ts[12], ts14 = pr.ts[13], ts15 = pr.ts[14];
  const double* a0 = &ev.frozen_index(j0);
  double last_v = NAN, last_p = NAN, last_v0 = NAN, last_q = NAN;
  for (int k = 0; k < n; ++k) {
    const double v = a[k] + th[11] + th[12] * h5 + th[13] * h6 + th[14] * h13 +
                     th[29] * (e1 * z1[k] + e2 * z2[k] + e3 * z3[k] + e4 * z4[k]);
    double v0;
    if (pr.proposal)
      v0 = ts12 + ts13 * h5 + ts14 * h6 + ts15 * h13 + a0[k] +
           th[29] * (e1 * f1[k] + e2 * f2[k] + e3 * f3[k] + e4 * f4[k]);
    else
      v0 = v;
    sc.v[k] = v;
    sc.v0[k] = v0;
    sc.psi[k] = 0.0;
    const double inc = y - price[k];
    sc.ubase[k] = inc > 0.0 ? th[0] * std::log(inc) + th2a2 * xnl2[k] + th3a4 * xnl3[k] + th45 * xnl4[k]
                        : -700.0;
    if (draws_finite && zz[k]) {
      if (!(v == last_v)) last_v = v, last_p = consider(v);
      sc.pfix[k] = last_p;
    }
    if (draws_finite && (pr.proposal ? fz[k] : zz[k])) {
      if (!(v0 == last_v0)) last_v0 = v0, last_q = consider(v0);
      sc.qfix[k] = last_q;
    }
  }
  const bool* qz = pr.proposal ? fz : zz;
  const double* g1 = pr.proposal ? f1 : z1;
  const double* g2 = pr.proposal ? f2 : z2;
  const double* g3 = pr.proposal ? f3 : z3;
  const double* g4 = pr.proposal ? f4 : z4;

  const double ypow = std::pow(y, th[0]);
  for (int sim = 0; sim < n_sims; ++sim) {
    const int pass = sim / n_sets, b = sim % n_sets;
    const double* u = tab.u[g][pass][b];
    const double r1 = rd[sim][0], r2 = rd[sim][1], r3 = rd[sim][2], r4 = rd[sim][3];
    const double k1 = kd[sim][0], k2 = kd[sim][1], k3 = kd[sim][2], k4 = kd[sim][3];

    // Consideration set and the probabilities of the set under the current
    // parameters (X) and under the proposal (X0).
    double x = 1.0, x0 = 1.0;
    int ns = 0;
    for (int k = 0; k < n; ++k) {
      const double p = (draws_finite && zz[k])
                           ? sc.pfix[k]
                           : consider(sc.v[k] + r1 * z1[k] + r2 * z2[k] + r3 * z3[k] + r4 * z4[k]);
      const double q = (draws_finite && qz[k])
                           ? sc.qfix[k]
                           : consider(sc.v0[k] + r1 * g1[k] + r2 * g2[k] + r3 * g3[k] + r4 * g4[k]);
      double fp, fq;
      if (u[k] <= q) {
        fp = p;
        fq = q;
        sc.set[ns++] = k;
      } else {
        fp = 1.0 - p;
        fq = 1.0 - q;
      }
      sc.fp[k] = fp;
      sc.fq[k] = fq;
      x *= fp;
      x0 *= fq;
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
    double den = ypow;
    for (int i = 0; i < ns; ++i) {
      const int k = sc.set[i];
      double v = sc.ubase[k] + tx1[k] * k1 + tx2[k] * k2 + tx3[k] * k3 + tx4[k] * k4;
      if (v > 700.0) v = 700.0;
      if (v < -700.0) v = -700.0;
      const double num = std::exp(v) * expd[k];
      sc.num[i] = num;
      den += num;
    }
    for (int i = 0; i < ns; ++i) sc.psi[sc.set[i]] += (sc.num[i] / den) * w;
  }

  // Slot probabilities and residuals.
  double prc[n_slot + 1] = {};
  const int8_t* slot = &tab.slot[j0 - 1];
  for (int k = 0; k < n; ++k)
    if (slot[k] != 0) prc[slot[k]] += sc.psi[k] / double(n_sims);
  for (int s = 1; s <= n_slot; ++s) out(r, s) = -prc[s];
  const int32_t bc = d.brand_code(r);
  if (bc >= 1 && bc <= n_slot) out(r, bc) = 1.0 - prc[bc];
}

}  // namespace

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

  // Per-call product tables.
  for (int j = 1; j <= n_survey_prod; ++j) {
    for (int k = 1; k <= 4; ++k) tab.tx[k - 1][j - 1] = th[4 + k] * d.xnl(j, k);
    const int32_t s = firm_slot(d.firm_id(j));
    tab.slot[j - 1] = int8_t(s >= 1 && s <= n_slot ? s : 0);
    tab.z_zero[j - 1] = cur_z(j, 1) == 0.0 && cur_z(j, 2) == 0.0 && cur_z(j, 3) == 0.0 && cur_z(j, 4) == 0.0;
    tab.f_zero[j - 1] = ev.frozen_ads(j, 1) == 0.0 && ev.frozen_ads(j, 2) == 0.0 &&
                        ev.frozen_ads(j, 3) == 0.0 && ev.frozen_ads(j, 4) == 0.0;
  }

  // The uniforms of each group's three draw sets, the same for every
  // respondent; the stream ends where group 2's third block ends.
  for (int g = 0; g < n_groups; ++g) {
    int32_t seed = groups[g].seed;
    for (int b = 0; b < n_sets; ++b) {
      numlib::RNSET(seed);
      numlib::DRNUN(groups[g].count, tab.u[g][0][b]);
      numlib::RNGET(seed);
      for (int k = 0; k < groups[g].count; ++k) tab.u[g][1][b][k] = 1.0 - tab.u[g][0][b][k];
    }
  }

  const Params pr{th, ev.theta_start.data(), ev.use_proposal == 1};
  for (int g = 0; g < n_groups; ++g)
    for (int rr = 1; rr <= n_grp; ++rr) respondent(md, ev, pr, g, g * n_grp + rr, rr, scratch, microres);
}
