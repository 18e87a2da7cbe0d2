#pragma once
// Score and outer product of the gradient by forward differences: the
// gradient of the objective, and the cross product of the Jacobian of the
// 79672 per-observation contributions with respect to the 84 parameters.
//
// Works on the model state the driver sets up (estim_prepare and
// first_evaluation: start vector, warm start, stored consideration sets) and
// on a value fval of the objective, the base of every gradient difference.

#include <cstdint>

#include "estimation/contributions.h"
#include "estimation/estim.h"

namespace textio {
class OutFile;
}

using OpgMatrix = FArray<double, dims::n_theta, dims::n_theta>;
using ScoreJacobian = FArray<double, n_obs_rows, dims::n_theta>;

// The contributions the routine differences (observation_contributions in a run).
using ContributionsFn = void (*)(const ModelData& md, EvalState& ev, int32_t ad_only,
                                 int32_t with_media, const double* params, ObsRows& rows);

// With h(j) = max(1e-4, |params(j)|/100):
//   grad(j) = (F(params + h(j) e_j) - fval) / h(j), j = 1..84 (F never
//   evaluated at params itself);
//   the contributions at params in the demand_side mode are the base; column k
//   of the Jacobian is (rows at params + h(k) e_k - base) / h(k) over
//     k = 1..30:  demand_side mode, rows 1-12672,
//     k = 31..78: with_media mode, all rows,
//     k = 79..84: ad_only mode, rows 4225-12672,
//   and zero elsewhere; opg = J'J, both triangles.
// Each element of params is stepped in place and restored by subtracting its
// step. error_flag is cleared after every stepped evaluation (a failed one
// enters the difference with its penalty values), not after the base.
// Messages go to standard output and then to log: "calculating score for
// parameter j" (j = 1..84), "gradient for parameter k" (k = 1..30) and
// "finished computing outer product of gradient".
void score_opg(const ModelData& md, EvalState& ev, double fval, ParamVec& params,
               ParamVec& grad, OpgMatrix& opg, textio::OutFile& log,
               ObjectiveFn fn = &objective,
               ContributionsFn contributions = &observation_contributions);

// The steps and the Jacobian of the last call.
const ParamVec& score_steps();
const ScoreJacobian& score_jacobian();
