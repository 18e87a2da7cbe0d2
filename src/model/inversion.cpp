// Inversion of the observed shares into mean utilities: market by market,
// the contraction exp(delta) <- exp(delta) * observed / simulated from the
// kept warm start, until the sum over the market's products of the squared
// changes of exp(delta) is at most 1e-10 (absolute).
//
// A market's simulation is prepared once (its consideration sets, weights
// and exp(utility) do not depend on the mean utilities); each step is then a
// share pass, and the derivative matrices are formed once, after the last
// step, at the iterate that the last simulation used.
//
// A market whose update meets a simulated share of 0 or a change that is not
// a number, or that has not met its tolerance after max_contraction_steps
// simulations (data it cannot fit make the iterates drift for ever), stops:
// its warm start goes back to the values before this inversion, the other
// markets go on, and the inversion reports failure.

#include <cmath>
#include <cstdio>

#include "model/shares.h"

namespace demand {

InversionReport& last_inversion() {
  static InversionReport report;
  return report;
}

// One market's contraction; false when the market failed.
bool invert_market(const ModelData& md, EvalState& ev, const double* th30, int t,
                   MarketWork& mw, int* steps) {
  prepare_market(md, ev, th30, t, mw);
  const Loaded& d = md.data;
  const int n = mw.n, o = mw.o;
  double start[dims::max_prod_mkt], used[dims::max_prod_mkt], sh[dims::max_prod_mkt];
  for (int k = 0; k < n; ++k) start[k] = ev.expdelta_keep(o + k + 1);

  bool failed = false;
  int count = 0;
  for (;;) {
    for (int k = 0; k < n; ++k) used[k] = ev.expdelta(o + k + 1);
    share_pass(mw, used, sh);
    ++count;
    double dsum = 0.0;
    for (int k = 0; k < n; ++k) {
      const int j = o + k + 1;
      const double old = ev.expdelta_keep(j);
      const double upd = (d.observed_shares(j) * old) / sh[k];
      const double change = upd - old;
      if (sh[k] == 0.0 || std::isnan(change)) {
        failed = true;
        break;
      }
      ev.expdelta(j) = upd;
      ev.expdelta_keep(j) = upd;
      dsum = dsum + change * change;
    }
    if (!failed && !(dsum > 1e-10)) break;
    if (failed || count == max_contraction_steps) {
      failed = true;
      for (int k = 0; k < n; ++k) {
        ev.expdelta(o + k + 1) = start[k];
        ev.expdelta_keep(o + k + 1) = start[k];
      }
      break;
    }
  }
  *steps = count;

  // The market's shares and matrices of its last simulation.
  derivative_pass(md, ev, mw);
  for (int k = 0; k < n; ++k) ev.predicted_shares(o + k + 1) = sh[k];
  return !failed;
}

}  // namespace demand

bool invert_shares(const ModelData& md, EvalState& ev, const double* th30, ProductVec& delta) {
  demand::InversionReport& rep = demand::last_inversion();
  ev.expdelta = ev.expdelta_keep;
  bool ok = true;
  demand::MarketWork& mw = demand::serial_work();
  for (int t = 1; t <= dims::n_mkt; ++t) {
    const bool mkt_ok = demand::invert_market(md, ev, th30, t, mw, &rep.steps[t - 1]);
    rep.failed[t - 1] = !mkt_ok;
    ok = ok && mkt_ok;
  }
  demand::leave_stream_after_market(dims::n_mkt, md.data.kept_per_market(dims::n_mkt));

  // The first market of the run that ran out of steps, once.
  for (int t = 1; t <= dims::n_mkt && !ev.contraction_limit_reported; ++t)
    if (rep.failed[t - 1] && rep.steps[t - 1] == demand::max_contraction_steps) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "warning: the share inversion of market %d did not converge in %d contraction "
                   "steps; evaluations where a market does not converge fail (reported once)\n",
                   t, rep.steps[t - 1]);
      std::fflush(stderr);
      ev.contraction_limit_reported = true;
    }
  ev.error_flag = 0;
  for (int j = 1; j <= dims::n_prod; ++j) delta(j) = std::log(ev.expdelta(j));
  return ok;
}
