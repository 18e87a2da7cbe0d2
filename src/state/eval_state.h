#pragma once
// What one objective evaluation carries to the next, the flags the estimation
// driver steers it with, and the shared results of an evaluation.

#include <cstdint>

#include "state/dims.h"
#include "state/farray.h"

// Why an evaluation returned the penalty; read while error_flag is 1.
struct EvalFailure {
  enum class Kind : int32_t {
    none,
    inversion,   // a market's share inversion failed
    markups,     // too many terms of the markup step were not positive
    not_finite,  // the objective value is not a finite number
  };
  Kind kind = Kind::none;
  int32_t market = 0;  // inversion: the first market that failed
  int32_t steps = 0;   // and its contraction steps
  int32_t low_markups = 0;   // markup step: markups,
  int32_t low_costs = 0;     // marginal costs
  int32_t low_ad_terms = 0;  // and advertising terms that were not positive
};

struct EvalState {
  // Set by the estimation driver.
  FArray<double, dims::n_theta> theta_start;
  int32_t error_flag = 0;
  EvalFailure failure;  // the cause, when error_flag is 1
  int32_t draw_flag = 0;
  int32_t write_flag = 0;
  int32_t use_proposal = 0;

  // Share inversion: exp of the mean utilities, kept between inversions.
  FArray<double, dims::n_prod> expdelta_keep;
  FArray<double, dims::n_prod> expdelta;
  FArray<double, dims::n_prod> expdelta_obj;  // exp(delta) of the current evaluation
  FArray<double, dims::n_prod> delta;

  // Consideration sets and their probabilities, drawn on the draw call.
  // consider_set_logprob is the sum of the logs of the factors of each stored
  // probability, for weights whose probability products underflow.
  FArray<int32_t, dims::n_cons, dims::max_prod_mkt, dims::n_mkt, 2> consider_sets;
  FArray<double, dims::n_cons, dims::n_mkt, 2> consider_set_prob;
  FArray<double, dims::n_cons, dims::n_mkt, 2> consider_set_logprob;

  // Media exposure indices of the current coefficients. The instrument
  // builder's media stage fills media_exposure_resp (at the coefficients of
  // "upsilon.txt") before the first evaluation; the model replaces it at
  // every evaluation.
  FArray<double, dims::n_cons, dims::n_mkt, 4> media_exposure_sim;
  FArray<double, dims::n_resp, 4> media_exposure_resp;

  // Advertising variable and index of the current parameters, all products.
  FArray<double, dims::n_prod, 4> zad4;
  FArray<double, dims::n_prod, 4> zc;
  FArray<double, dims::n_prod> ad_index;
  FArray<double, dims::n_prod, 4> dz;

  // The last share simulation of each market.
  FArray<double, dims::n_prod> predicted_shares;
  FArray<double, dims::max_prod_mkt, dims::max_prod_mkt, dims::n_mkt> price_jacobian;
  FArray<double, dims::max_prod_mkt, dims::max_prod_mkt, 4, dims::n_mkt> ad_jacobian;

  // Survey proposal frozen at the draw call: advertising index A0 of
  // products 1..2029 and the advertising variables F of all products.
  FArray<double, 2029> frozen_index;
  FArray<double, dims::n_prod, 4> frozen_ads;

  // Results of the evaluation steps.
  FArray<double, dims::n_resp, 4, dims::n_cat> mediares;
  FArray<double, dims::n_prod> marginal_cost;
  FArray<double, dims::n_prod, 4> adres;
  FArray<double, dims::n_prod> markup;
  FArray<double, dims::n_prod> log_mc;
  FArray<double, dims::n_resp, dims::n_slot> microres;
  FArray<double, dims::n_lin> beta_linear;
  FArray<double, dims::n_prod> xi;
  FArray<double, dims::n_prod> omega;
  FArray<double, dims::n_mom> moments;

  // A market that runs out of contraction steps is reported once.
  bool contraction_limit_reported = false;
};
