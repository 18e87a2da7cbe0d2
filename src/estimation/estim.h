#pragma once
// The estimation driver: start vector, logit warm start, the first
// evaluation with the draw and write flags raised, the stored consideration
// sets written out, the point of "parms.txt" evaluated and printed, the
// simplex search and then the quasi-Newton search from the start vector,
// and the result files.
//
// Files: "upsilon.txt" is read from the data directory (the current working
// directory); everything else lies in its subdirectory "results", a folder
// with a "parms.txt" of at least 84 lines, which read_results_parms reads at
// the run's start-up. A run that cannot start or go on throws
// textio::InputError naming the file.

#include <cstdint>
#include <stdexcept>

#include "model/model.h"
#include "numlib/minimize.h"
#include "state/dims.h"
#include "state/eval_state.h"
#include "state/farray.h"
#include "state/loaded.h"

namespace textio {
class OutFile;
}

using ParamVec = FArray<double, dims::n_theta>;

// Good digits of the objective, which set the finite-difference steps of the
// quasi-Newton search: relative noise eta = 10^-6, forward steps
// 1e-3 max(|x_j|, 1), central steps 1e-2 max(|x_j|, 1).
//
// Measured on the synthetic data set (bench_estimation noise and gradient).
// The share inversion stops at an absolute tolerance on exp(delta) and starts
// from the previous evaluation's values, so the value depends on the history:
// - Moré and Wild's noise estimate (9 points along a random direction, steps
//   1e-8 to 1e-3 max(|x_j|, 1), warm start carried): relative noise 1e-8 to
//   2e-8 at the start vector, 1e-10 to 1.6e-8 at a point 5 % away (two
//   versions of the data set). From a fresh logit warm start the values
//   drift and show no level.
// - Repeats at the start vector after a fresh warm start move the value by
//   about 4.5e-5, 2e-6, 5e-7, 1.2e-7 (relative), a quarter each time; coming
//   back from a detour of 1e-2 in every coordinate moves it by 2.5e-6 to
//   7.7e-6 from its settled value. Every accepted line-search step is such a
//   detour for the gradient that follows.
// - Forward-difference gradients against a central reference (two versions
//   of the data set): with a settled warm start the relative error is 0.008
//   to 0.025 at machine precision (15.65 digits), 0.002 at 8 or 7 digits,
//   0.003 at 6, 0.007 at 5; arriving from a step of 1e-2 it is 600 to 2000 at
//   15.65 digits, 0.9 to 3 at 10, 0.09 to 0.3 at 8, 0.03 to 0.1 at 7, 0.01 to
//   0.03 at 6, 0.009 to 0.01 at 5.
// Six digits keep the gradient within a few percent after a step and within
// 0.3 % at a settled point; the steady noise alone would allow eight.
inline constexpr double objective_fdigit = 6.0;

// What the estimation owns: the point of "parms.txt", the parameter vector
// (the start vector, then the point of "parms.txt", then the simplex result,
// then the quasi-Newton result) and the value of the driver's two direct
// evaluations. EvalState::theta_start keeps the start vector.
struct EstimState {
  ParamVec parms;  // read at start-up (read_results_parms)
  ParamVec theta;
  double fval = 0.0;
  EvalFailure first_failure;  // the cause of the run's first failed evaluation
};

// The run stops because it has no estimates: the search ended at the penalty.
// The estimation program prints "error: " and the message and exits with status 2.
class EstimationFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keeps the cause of the evaluation just made in first when it failed and is
// the first failure noted there.
void note_failure(const EvalState& ev, EvalFailure& first);

// Counts and wall-clock seconds of one run, for measurements.
struct EstimStats {
  double first_seconds = 0;   // the first evaluation (draw call)
  double files_seconds = 0;   // writing the consideration sets and probabilities
  double parms_seconds = 0;   // the evaluation at the "parms.txt" point
  double simplex_seconds = 0;
  double quasi_newton_seconds = 0;
  long simplex_evaluations = 0;
  long quasi_newton_evaluations = 0;
  double simplex_value = 0;       // the value each search ends at
  double quasi_newton_value = 0;
  numlib::MinInfo simplex;
  numlib::MinInfo quasi_newton;
};

// The objective the driver minimises (the model's objective in a run).
using ObjectiveFn = double (*)(const ModelData& md, EvalState& ev, const double* theta84);

// The callback both minimisers evaluate through: ignores the parameter
// count and evaluates the objective at x; everything one evaluation carries
// to the next carries over exactly as between the driver's direct calls.
// The cause of a failed evaluation is noted in *first_failure when given.
class objective_fcn {
 public:
  objective_fcn(const ModelData& md, EvalState& ev, ObjectiveFn fn = &objective,
                EvalFailure* first_failure = nullptr)
      : md_(md), ev_(ev), fn_(fn), first_failure_(first_failure) {}
  void operator()(int /*n*/, const double* x, double& f) {
    f = fn_(md_, ev_, x);
    ++count_;
    if (first_failure_) note_failure(ev_, *first_failure_);
  }
  long count() const { return count_; }

 private:
  const ModelData& md_;
  EvalState& ev_;
  ObjectiveFn fn_;
  EvalFailure* first_failure_;
  long count_ = 0;
};

// The whole estimation. The loaders and the instrument builder must have run,
// and read_results_parms must have filled est.parms.
// A failed evaluation at the start vector is reported on standard error with
// its cause, and the run goes on; a search that ends at the penalty throws
// EstimationFailed, before "converged" and before any estimate is written.
void estim(const ModelData& md, EvalState& ev, EstimState& est, ObjectiveFn fn = &objective,
           EstimStats* stats = nullptr);

// --- Steps of the driver ----------------------------------------------------

// What the first evaluation needs: the start vector from "upsilon.txt" into
// est.theta and ev.theta_start, the flags (use_proposal 1, error_flag 0,
// write_flag 1, draw_flag 0), cleared consideration sets and probabilities,
// and the logit warm start. Whatever works on the model state the driver
// sets up (the inference routines, for one) starts with this and
// first_evaluation.
void estim_prepare(const Loaded& data, EvalState& ev, EstimState& est);

// The first evaluation, at est.theta with the draw flag raised, into
// est.fval: it stores the consideration sets and their probabilities,
// freezes the survey proposal and writes the residual files unless it fails.
void first_evaluation(const ModelData& md, EvalState& ev, EstimState& est,
                      ObjectiveFn fn = &objective);

// The start vector: 1 everywhere except elements 31 to 78, where medium m
// (newspaper, magazine, television, radio and other) takes row 2, 1, 3, 4 of
// "upsilon.txt" (read from path), columns 1 to 11, and -1 as its twelfth
// coefficient. Columns 12 and 13 of the file are read and not used.
void read_start_vector(const char* path, ParamVec& theta);

// exp of the plain logit inversion of the observed shares, each share over
// its market's outside share, into ev.expdelta_keep.
void logit_warm_start(const Loaded& data, EvalState& ev);

// "intchset.txt": for consumer i (outer), local product k, market t (inner),
// the two passes' set indicators, one value a line under (1X,I9).
void write_consider_sets(const EvalState& ev, textio::OutFile& out);

// "intphir.txt": rows 1 to 9000 of the stored set probabilities viewed as
// 9000 by 2 (row i + 750(t - 1)), one value a line under (1X,E15.7).
void write_set_probs(const EvalState& ev, textio::OutFile& out);

// The 84 values of "parms.txt" (one a line, under (1X,E15.7)).
void read_parms(const char* path, ParamVec& theta);
void write_values(const char* path, const double* v, int n);

// Start-up, with the other inputs and before anything is written: "results"
// must be a folder, and the 84 values of "results/parms.txt" go to
// est.parms, the point the driver evaluates after its first evaluation. A
// missing folder or a missing, short or bad file throws textio::InputError,
// so that such a run stops before it replaces any file.
void read_results_parms(EstimState& est);
