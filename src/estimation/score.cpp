// Score and outer product of the gradient by forward differences.

#include "estimation/score.h"

#include <algorithm>
#include <cmath>

#include "instruments/update_weight.h"
#include "textio/textio.h"

namespace {

using dims::n_theta;

ParamVec score_step;
ObsRows resid0, resid1;
ScoreJacobian resid_jac;  // about 54 MB
OpgMatrix opg_work;

void message(textio::OutFile& log, const char* text, int index = 0) {
  textio::FreeLine line;
  line << text;
  if (index > 0) line << " " << index;
  textio::print_line(line);
  log.line(line.str());
  log.flush();
}

// Column k of the Jacobian over rows first..last, from resid1 and resid0.
void difference_column(int k, int first, int last) {
  const double h = score_step(k);
  // Each column's rows are contiguous, so row i of column k is col[i - 1]; rows outside
  // first..last keep the 0 from resid_jac.fill.
  double* col = &resid_jac(1, k);
  for (int i = first; i <= last; ++i) col[i - 1] = (resid1(i) - resid0(i)) / h;
}

}  // namespace

const ParamVec& score_steps() { return score_step; }
const ScoreJacobian& score_jacobian() { return resid_jac; }

void score_opg(const ModelData& md, EvalState& ev, double fval, ParamVec& params,
               ParamVec& grad, OpgMatrix& opg, textio::OutFile& log, ObjectiveFn fn,
               ContributionsFn contributions) {
  // Example: params(j) = 0.05 gives max(1e-4, 5e-4) = 5e-4, while params(j) = 0.005 gives 5e-5, so
  // the floor 1e-4 is used.
  for (int j = 1; j <= n_theta; ++j) score_step(j) = std::max(1e-4, std::abs(params(j)) / 100.0);

  // Gradient of the objective against fval.
  grad.fill(0.0);
  for (int j = 1; j <= n_theta; ++j) {
    message(log, "calculating score for parameter", j);
    params(j) += score_step(j);
    double f = 0.0;
    f = fn(md, ev, params.data());
    // Clearing the flag after each stepped evaluation keeps one failure from carrying into the
    // next; the failed value still enters grad(j).
    if (ev.error_flag == 1) ev.error_flag = 0;
    grad(j) = (f - fval) / score_step(j);
    params(j) -= score_step(j);
  }

  // Base vector; its media rows stay 0.
  resid0.fill(0.0);
  // The base uses demand_side mode, so the with_media columns (k = 31..78) difference the media
  // rows against 0.
  contributions(md, ev, 0, 0, params.data(), resid0);

  resid_jac.fill(0.0);
  struct Range {
    int first_param, last_param;
    int32_t ad_only, with_media;
    int first_row, last_row;
  };
  // The three ranges cover parameters 1 to n_theta in order, each with the mode and the rows that
  // its step can move.
  static constexpr Range ranges[3] = {
      {1, 30, 0, 0, obs_block::demand, obs_block::survey - 1},
      {31, 78, 0, 1, obs_block::demand, n_obs_rows},
      {79, n_theta, 1, 1, obs_block::ad, obs_block::survey - 1},
  };
  for (const Range& r : ranges)
    for (int k = r.first_param; k <= r.last_param; ++k) {
      if (k <= 30) message(log, "gradient for parameter", k);
      params(k) += score_step(k);
      resid1.fill(0.0);
      contributions(md, ev, r.ad_only, r.with_media, params.data(), resid1);
      if (ev.error_flag == 1) ev.error_flag = 0;
      difference_column(k, r.first_row, r.last_row);
      params(k) -= score_step(k);
    }
  message(log, "finished computing outer product of gradient");

  // J'J of the 79672 by 84 Jacobian goes into opg_work before being copied to the caller's opg.
  obs_cross_product(resid_jac.data(), n_obs_rows, n_obs_rows, n_theta, opg_work.data());
  opg = opg_work;
}
