// Supply side of one evaluation: markups from each market's block of the
// negated same-firm price derivatives, marginal costs with their two repairs,
// and the residuals of the advertising first-order conditions.
//
// Markets run side by side; what a market finds (the products it lists, its
// count of non-positive advertising terms, the outcome of its inverse) is
// kept per market and reported afterwards in market order, so the lists,
// the counts and the numerical layer's messages are those of one thread.

#include <omp.h>

#include <cmath>
#include <string>

#include "model/model.h"
#include "numlib/linalg.h"
#include "parallel/parallel.h"
#include "textio/textio.h"

namespace {

using dims::max_prod_mkt;
using dims::n_mkt;
using dims::n_prod;

// Normal density factor: 1/sqrt(2 pi) with 2 pi held in single precision.
const double d0 = 1.0 / std::sqrt(double(6.2831854820251465f));

constexpr double repaired_cost = 1.0e-6;

// A market's block and its inverse, compact (leading dimension n), and the
// inverse's work area: one per thread.
struct BlockWork {
  double block[max_prod_mkt * max_prod_mkt];
  double inv[max_prod_mkt * max_prod_mkt];
  numlib::InverseWork work;
};
BlockWork block_work[parallel::max_threads];

// What each product and market of the current call found.
constexpr uint8_t low_markup = 1, high_cost = 2;
uint8_t listed[n_prod];
numlib::InverseOutcome outcome[n_mkt];
int ad_low[n_mkt];

// Products listed by the current call, in the order they are found.
int low_list[n_prod];
int high_list[n_prod];

// A list file: rewritten with exactly this call's lines when it lists any
// product, otherwise left as it was (created empty when missing).
void write_list(const char* name, const int* list, int count) {
  textio::OutFile out(std::string("results/") + name,
                      count == 0 ? textio::Replace::append : textio::Replace::when_closed);
  for (int i = 0; i < count; ++i) {
    textio::FreeLine line;
    line << list[i];
    out.line(line.str());
  }
  out.close();
}

}  // namespace

namespace {

// Markups, marginal costs and advertising residuals of market t, whose
// products are rows off + 1 .. off + n.
void market_supply(const ModelData& md, EvalState& ev, const double* theta84, int t, int off,
                   BlockWork& bw, ProductVec& marginal_cost, AdRes& adres) {
  const Loaded& d = md.data;
  const double g1 = theta84[78], g2 = theta84[79], g3 = theta84[80];
  const double g4 = theta84[81], g5 = theta84[82], g6 = theta84[83];
  const int n = d.kept_per_market(t);
  const double msize = double(float(d.households(t + 4)));

  // Markups: the market's block times the markups equals its shares.
  for (int l = 1; l <= n; ++l)
    for (int k = 1; k <= n; ++k) bw.block[(k - 1) + (l - 1) * n] = ev.price_jacobian(k, l, t);
  outcome[t - 1] = numlib::inverse(n, bw.block, n, bw.inv, n, bw.work);
  for (int i = 1; i <= n; ++i) {
    double s = 0.0;
    for (int k = 1; k <= n; ++k) s += bw.inv[(i - 1) + (k - 1) * n] * ev.predicted_shares(off + k);
    ev.markup(off + i) = s;
  }

  // Marginal costs and their repairs.
  for (int j = off + 1; j <= off + n; ++j) {
    listed[j - 1] = 0;
    marginal_cost(j) = d.price(j) - ev.markup(j);
    if (ev.markup(j) <= 0.0) {
      marginal_cost(j) = d.price(j);
      listed[j - 1] |= low_markup;
    }
    if (marginal_cost(j) <= 0.0) {
      marginal_cost(j) = repaired_cost;
      listed[j - 1] |= high_cost;
    }
  }

  // Advertising first-order conditions.
  int n_ad_low = 0;
  for (int k = 1; k <= n; ++k) {
    const int j = off + k;
    const int32_t firm = d.firm_id(j);
    const double b = g3 + g4 * d.nonhome_price(j) + g5 * d.size_per_800(j) +
                     g6 * d.other_revenue_kept(j);
    for (int m = 1; m <= 4; ++m) {
      double s = 0.0;
      for (int h = 1; h <= n; ++h) {
        const int l = off + h;
        if (d.firm_id(l) != firm) continue;
        s += (d.price(l) - marginal_cost(l)) * ev.ad_jacobian(k, h, m, t);
      }
      const double v = msize * s + b;
      const double c = g2 * d.ad_price(t, m);
      const bool advertised = ev.zc(j, m) != 0.0;
      double y;
      if (v <= 0.0) {
        y = -20.0 - g1 - c;
        if (advertised) ++n_ad_low;
      } else {
        y = std::log(v) - g1 - c;
      }
      if (advertised) {
        adres(j, m) = y;
      } else {
        double p = numlib::DNORDF(y);
        if (p == 1.0) p = 0.99999;
        adres(j, m) = -(d0 * std::exp(-(0.5 * (y * y))) / (1.0 - p));
      }
    }
  }
  ad_low[t - 1] = n_ad_low;
}

}  // namespace

void markups_ad_residuals(const ModelData& md, EvalState& ev, const double* theta84,
                          ProductVec& marginal_cost, AdRes& adres) {
  const Loaded& d = md.data;
  ev.error_flag = 0;

  parallel::region([&] {
#pragma omp for schedule(static, 1)
    for (int t = 1; t <= n_mkt; ++t) {
      outcome[t - 1] = numlib::InverseOutcome::ok;
      ad_low[t - 1] = 0;
      if (d.kept_per_market(t) > 0)
        market_supply(md, ev, theta84, t, d.market_offset(t), block_work[omp_get_thread_num()],
                      marginal_cost, adres);
    }
  });

  // In market order, as one thread would have found them.
  int n_low = 0, n_high = 0, n_ad_low = 0;
  for (int t = 1; t <= n_mkt; ++t) {
    numlib::post_inverse(outcome[t - 1], d.kept_per_market(t));
    const int off = d.market_offset(t);
    for (int j = off + 1; j <= off + d.kept_per_market(t); ++j) {
      if (listed[j - 1] & low_markup) low_list[n_low++] = j;
      if (listed[j - 1] & high_cost) high_list[n_high++] = j;
    }
    n_ad_low += ad_low[t - 1];
  }

  write_list("markuplow.txt", low_list, n_low);
  write_list("markuphigh.txt", high_list, n_high);
  write_list("hnegative.txt", nullptr, 0);

  if (n_low >= max_low_markups || n_high >= max_low_costs || n_ad_low >= max_low_ad_terms) {
    ev.failure = EvalFailure{EvalFailure::Kind::markups, 0, 0, n_low, n_high, n_ad_low};
    ev.error_flag = 1;
  }
}
