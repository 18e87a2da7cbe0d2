#pragma once
// The demand, supply and moment model: the steps of one objective evaluation.
// Every routine reads the loaded data, the draws and the instruments, and
// reads and writes the evaluation state; results go to the arrays passed.
// Parameter vectors are passed as plain pointers: element k of a vector is
// p[k - 1] (th30: elements 1..30 of theta; g48: elements 31..78).

#include <string>

#include "state/draws.h"
#include "state/eval_state.h"
#include "state/loaded.h"

struct Instruments;

struct ModelData {
  const Draws& draws;
  const Loaded& data;
  const Instruments& inst;
};

using MediaRes = FArray<double, dims::n_resp, 4, dims::n_cat>;
using MicroRes = FArray<double, dims::n_resp, dims::n_slot>;
using ProductVec = FArray<double, dims::n_prod>;
using AdRes = FArray<double, dims::n_prod, 4>;

// Media-exposure indices of consumers and respondents for the 48 exposure
// coefficients g, and the ordered-probit answer residuals.
void media_residuals(const ModelData& md, EvalState& ev, const double* g48, MediaRes& mediares);

// Simulated shares of market t (1..12) at exp(delta) = expdelta, with the
// same-firm price and advertising derivative matrices.
void market_shares(const ModelData& md, EvalState& ev, const double* th30, int t,
                   const ProductVec& expdelta, ProductVec& predicted_shares);

// Mean utilities at which simulated and observed shares agree, market by
// market, from the kept warm start. Returns false when some market met a
// zero or non-finite share or ran out of contraction steps (its warm start is
// restored; the evaluation fails). The first market of a run that runs out of
// steps is reported on standard error.
bool invert_shares(const ModelData& md, EvalState& ev, const double* th30, ProductVec& delta);

// Limits of the markup step's counts of terms that are not positive, over
// all markets of one call; a count at its limit fails the evaluation.
inline constexpr int max_low_markups = 40;
inline constexpr int max_low_costs = 40;     // marginal costs after the markup repair
inline constexpr int max_low_ad_terms = 800;  // advertising terms of advertised pairs

// Markups, marginal costs and advertising first-order residuals; raises
// ev.error_flag when a count reaches its limit, with the counts in ev.failure.
void markups_ad_residuals(const ModelData& md, EvalState& ev, const double* theta84,
                          ProductVec& marginal_cost, AdRes& adres);

// Survey respondents' simulated firm-slot choices and choice residuals.
void survey_residuals(const ModelData& md, EvalState& ev, const double* th30, MicroRes& microres);

// The GMM objective at theta (84 elements): the quadratic form of the 174
// moments, or the penalty 1e15 when the evaluation fails (ev.error_flag
// raised, the cause in ev.failure).
double objective(const ModelData& md, EvalState& ev, const double* theta84);

// Why an evaluation failed, in words, for messages.
std::string failure_cause(const EvalFailure& f);
