#pragma once
// A direct form of the market simulation and the share inversion for the
// demand tests: every call recomputes the advertising variable, the
// utilities and the consideration probabilities of all consumers and
// products into full consumer-by-product arrays, forms every consumer's
// derivative entries in cleared per-consumer matrices and adds them up.
//
// The exponential of the consideration probabilities and of the utilities
// is Work::exp: the C library's by default (the literal form), with which
// the fast model code draws the same sets and agrees to a few units in the
// last place; given the model's vector exponential, the fast code gives the
// same numbers bit for bit.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "model/model.h"
#include "model/shares.h"
#include "numlib/random.h"

namespace ref {

inline constexpr int32_t seeds[12] = {123457,  933720135, 76204876, 30276185,
                                      29875930, 8410092,  5938700,  7433549,
                                      7209500,  4528776,  3872057,  1102398};

// The model's exponential at one point.
inline double model_exp(double x) {
  double y;
  demand::vector_exp(&x, &y, 1);
  return y;
}

// How closely the fast code agrees with the direct form: the consideration
// sets always agree exactly; shares and set probabilities to within `ulps`
// units in the last place, the matrices to within `ulps` units in the last
// place of their largest entry (entries are sums of terms of both signs),
// the logs of the set probabilities to within `logprob` absolute.
struct Agreement {
  int64_t ulps;
  double logprob;
};
// With the model's exponential: bit for bit.
inline constexpr Agreement same_exp{0, 0.0};
// With the C library's, whose exp differs from the model's in the last bit
// for about one argument in ten: a factor 1 - p of a set's probability, p
// near 1, carries p's last bit relative to 1 - p. Measured on the tests'
// fixtures and the synthetic data set: 31 ulps, 3 ulps of the largest entry,
// 3.1e-15.
inline constexpr Agreement c_library_exp{64, 1e-14};

struct Work {
  FArray<double, 750, 223> util_plus, util_minus, consid_p1, consid_p2;
  FArray<double, 223> unif_mkt;
  FArray<double, 223, 223> dp_draw, dp_sum;
  FArray<double, 223, 223, 4> da_draw, da_sum;
  FArray<double, 750, 4> kappa;  // the media coefficients of the current half
  FArray<int32_t, 223> cs;
  FArray<double, 223> num, share, pw;
  double (*exp)(double) = [](double x) { return std::exp(x); };

  double L(double v) const { return v >= 10.0 ? 0.99999 : exp(v) / (1.0 + exp(v)); }
};

inline void market_shares(const ModelData& md, EvalState& ev, const double* th30, int t,
                          const ProductVec& expdelta, ProductVec& pred, Work& w) {
  const Loaded& d = md.data;
  auto th = [&](int k) { return th30[k - 1]; };
  const int n = d.kept_per_market(t);
  int o = 0;
  for (int s = 1; s < t; ++s) o += d.kept_per_market(s);

  // Advertising variable.
  for (int k = 1; k <= n; ++k) {
    const int j = o + k;
    for (int m = 1; m <= 4; ++m) {
      const double y = d.product_ads(j, m), y2 = d.product_ads2(j, m);
      double z = y + th(10) * y2 + th(11) * (y2 * y2);
      for (int l = 1; l <= 180; ++l) {
        if (d.corp_ids(l, 2) == d.ad_key_a(j) && d.corp_ids(l, 1) == d.ad_key_b(j)) {
          const double f = d.corp_media(l, m) / double(d.corp_ids(l, 3));
          z = (z + th(10) * f + th(11) * (f * f)) / d.corp_amounts(l, m);
          break;
        }
      }
      ev.zad4(j, m) = z;
    }
  }

  // Utilities.
  w.util_plus.fill(0.0);
  w.util_minus.fill(0.0);
  for (int i = 1; i <= 750; ++i) {
    const int r = 750 * (t - 1) + i;
    for (int k = 1; k <= n; ++k) {
      const int j = o + k;
      const double y = d.cps_income(r), p = d.price(j);
      if (!(y - p > 0.0)) {
        w.util_plus(i, k) = w.util_minus(i, k) = -700.0;
        continue;
      }
      const double a = th(1) * std::log(y - p);
      const double mu = th(6) * d.xnl(j, 1) * md.draws.nu_draws(i, 1) +
                        th(7) * d.xnl(j, 2) * md.draws.nu_draws(i, 2) +
                        th(8) * d.xnl(j, 3) * md.draws.nu_draws(i, 3) +
                        th(9) * d.xnl(j, 4) * md.draws.nu_draws(i, 4);
      const double s = th(2) * d.cps_demog_centered(r, 2) * d.xnl(j, 2) +
                       th(3) * d.cps_demog_centered(r, 4) * d.xnl(j, 3) +
                       (th(4) * d.cps_demog_centered(r, 1) + th(5) * d.cps_demog_centered(r, 5)) *
                           d.xnl(j, 4);
      double up = a + mu + s, um = a - mu + s;
      up = up > 700.0 ? 700.0 : (up < -700.0 ? -700.0 : up);
      um = um > 700.0 ? 700.0 : (um < -700.0 ? -700.0 : um);
      w.util_plus(i, k) = up;
      w.util_minus(i, k) = um;
    }
  }

  // Advertising index.
  for (int k = 1; k <= n; ++k) ev.ad_index(o + k) = 0.0;
  for (int k = 1; k <= n; ++k) {
    const int j = o + k;
    const int g = int(d.ad_firm_index(j));
    const double G = g >= 1 ? th(19 + g) : 0.0;
    double Z[5];
    for (int m = 1; m <= 4; ++m) {
      Z[m] = ev.zad4(j, m);
      ev.zc(j, m) = Z[m];
    }
    ev.ad_index(j) = th(16) * (Z[1] + Z[2]) + th(18) * (Z[1] * Z[1] + Z[2] * Z[2]) +
                     th(17) * Z[3] + th(19) * (Z[3] * Z[3]) + th(29) * d.product_age(j) +
                     G * d.ad_firm_total(j);
    ev.dz(j, 1) = th(16) + G + 2.0 * th(18) * Z[1];
    ev.dz(j, 2) = th(16) + G + 2.0 * th(18) * Z[2];
    ev.dz(j, 3) = th(17) + G + 2.0 * th(19) * Z[3];
    ev.dz(j, 4) = G;
  }

  // Consideration probabilities.
  w.consid_p1.fill(0.0);
  w.consid_p2.fill(0.0);
  const double c = th(30);
  for (int i = 1; i <= 750; ++i) {
    const int r = 750 * (t - 1) + i;
    for (int k = 1; k <= n; ++k) {
      const int j = o + k;
      double R[5], E[5];
      for (int m = 1; m <= 4; ++m) {
        R[m] = md.draws.kappa_draws(i, m);
        E[m] = ev.media_exposure_sim(i, t, m);
      }
      const double b = th(12) + th(13) * d.cps_demog(r, 5) + th(14) * d.cps_demog(r, 6) +
                       th(15) * d.cps_demog(r, 14);
      const double v1 = ev.ad_index(j) + b + (R[1] + c * E[1]) * ev.zc(j, 1) +
                        (R[2] + c * E[2]) * ev.zc(j, 2) + (R[3] + c * E[3]) * ev.zc(j, 3) +
                        (R[4] + c * E[4]) * ev.zc(j, 4);
      const double v2 = ev.ad_index(j) + b + (1.0 / R[1] + c * E[1]) * ev.zc(j, 1) +
                        (1.0 / R[2] + c * E[2]) * ev.zc(j, 2) +
                        (1.0 / R[3] + c * E[3]) * ev.zc(j, 3) +
                        (1.0 / R[4] + c * E[4]) * ev.zc(j, 4);
      w.consid_p1(i, k) = w.L(v1);
      w.consid_p2(i, k) = w.L(v2);
    }
  }

  // Shares and derivatives.
  ev.error_flag = 0;
  for (int k = 1; k <= n; ++k) pred(o + k) = 0.0;
  w.dp_sum.fill(0.0);
  w.da_sum.fill(0.0);
  w.unif_mkt.fill(0.0);
  numlib::RNSET(seeds[t - 1]);
  numlib::DRNUN(n, w.unif_mkt.data());
  const bool draw = ev.draw_flag == 1;
  const double yd = double(t <= 4 ? 99.627f : (t <= 8 ? 101.018f : 102.528f));
  for (int h = 1; h <= 2; ++h) {
    for (int i = 1; i <= 750; ++i) {
      for (int m = 1; m <= 4; ++m)
        w.kappa(i, m) = h == 1 ? md.draws.kappa_draws(i, m) : 1.0 / md.draws.kappa_draws(i, m);
    }
    for (int i = 1; i <= 750; ++i) {
      const int r = 750 * (t - 1) + i;
      const double y = d.cps_income(r);
      auto pk = [&](int k) { return h == 1 ? w.consid_p1(i, k) : w.consid_p2(i, k); };
      auto uk = [&](int k) { return h == 1 ? w.unif_mkt(k) : 1.0 - w.unif_mkt(k); };
      auto Uk = [&](int k) { return h == 1 ? w.util_plus(i, k) : w.util_minus(i, k); };
      double P = 1.0;
      for (int k = 1; k <= n; ++k) {
        w.cs(k) = draw ? (pk(k) >= uk(k) ? 1 : 0) : ev.consider_sets(i, k, t, h);
        P = P * (w.cs(k) == 1 ? pk(k) : 1.0 - pk(k));
      }
      double lnP = 0.0;
      for (int k = 1; k <= n; ++k) lnP += std::log(w.cs(k) == 1 ? pk(k) : 1.0 - pk(k));
      if (draw) {
        for (int k = 1; k <= n; ++k) ev.consider_sets(i, k, t, h) = w.cs(k);
        ev.consider_set_prob(i, t, h) = P;
        ev.consider_set_logprob(i, t, h) = lnP;
      }
      const double Q = ev.consider_set_prob(i, t, h);
      const bool logw = P == 0.0 || Q == 0.0;
      const double W = logw ? std::exp(lnP - ev.consider_set_logprob(i, t, h)) : P / Q;
      double D = std::pow(y, th(1));
      for (int k = 1; k <= n; ++k) {
        w.num(k) = w.exp(Uk(k)) * expdelta(o + k);
        if (w.cs(k) == 1) D = D + w.num(k);
      }
      for (int k = 1; k <= n; ++k) {
        if (w.cs(k) == 1) {
          w.share(k) = w.num(k) / D;
          w.pw(k) = logw ? W * w.share(k) : (P * w.share(k)) / Q;
        } else {
          w.share(k) = w.pw(k) = 0.0;
        }
      }
      for (int l = 1; l <= n; ++l)
        for (int k = 1; k <= n; ++k) w.dp_draw(k, l) = 0.0;
      for (int m = 1; m <= 4; ++m)
        for (int l = 1; l <= n; ++l)
          for (int k = 1; k <= n; ++k) w.da_draw(k, l, m) = 0.0;
      for (int k = 1; k <= n; ++k) {
        if (w.cs(k) != 1) continue;
        for (int l = 1; l <= n; ++l) {
          if (d.firm_id(o + l) != d.firm_id(o + k)) continue;
          if (y > d.price(o + k)) {
            const double g = (yd * th(1)) / (y - d.price(o + k));
            if (l == k)
              w.dp_draw(k, k) = -w.pw(k) * (1.0 - w.share(k)) * g;
            else
              w.dp_draw(k, l) = w.pw(l) * w.share(k) * g;
          }
          for (int m = 1; m <= 4; ++m) {
            const double B = w.kappa(i, m) + ev.media_exposure_sim(i, t, m) + ev.dz(o + k, m);
            w.da_draw(k, l, m) = w.cs(l) == 1 ? (1.0 - pk(k)) * W * w.share(l) * B : 0.0;
          }
        }
      }
      for (int l = 1; l <= n; ++l)
        for (int k = 1; k <= n; ++k) w.dp_sum(k, l) += w.dp_draw(k, l);
      for (int m = 1; m <= 4; ++m)
        for (int l = 1; l <= n; ++l)
          for (int k = 1; k <= n; ++k) w.da_sum(k, l, m) += w.da_draw(k, l, m);
      for (int k = 1; k <= n; ++k) pred(o + k) += w.pw(k);
    }
  }
  for (int k = 1; k <= n; ++k) pred(o + k) = pred(o + k) / 1500.0;
  for (int l = 1; l <= 223; ++l) {
    for (int k = 1; k <= 223; ++k) {
      ev.price_jacobian(k, l, t) = -(w.dp_sum(k, l) / 1500.0);
      for (int m = 1; m <= 4; ++m) ev.ad_jacobian(k, l, m, t) = w.da_sum(k, l, m) / 1500.0;
    }
  }
}

// The contraction of market t from ev.expdelta_keep (ev.expdelta must hold
// the same values); returns the number of simulations.
inline int invert_market(const ModelData& md, EvalState& ev, const double* th30, int t, Work& w) {
  const Loaded& d = md.data;
  const int n = d.kept_per_market(t);
  int o = 0;
  for (int s = 1; s < t; ++s) o += d.kept_per_market(s);
  int steps = 0;
  double dsum;
  do {
    market_shares(md, ev, th30, t, ev.expdelta, ev.predicted_shares, w);
    ++steps;
    dsum = 0.0;
    for (int j = o + 1; j <= o + n; ++j) {
      const double old = ev.expdelta_keep(j);
      const double upd = (d.observed_shares(j) * old) / ev.predicted_shares(j);
      ev.expdelta(j) = upd;
      ev.expdelta_keep(j) = upd;
      dsum = dsum + (upd - old) * (upd - old);
    }
  } while (dsum > 1e-10);
  return steps;
}

// The contraction market by market; steps[t-1] receives the number of
// simulations of market t.
inline void invert_shares(const ModelData& md, EvalState& ev, const double* th30,
                          ProductVec& delta, int* steps, Work& w) {
  ev.expdelta = ev.expdelta_keep;
  for (int t = 1; t <= 12; ++t) steps[t - 1] = invert_market(md, ev, th30, t, w);
  for (int j = 1; j <= 2112; ++j) delta(j) = std::log(ev.expdelta(j));
}

}  // namespace ref
