// Per-observation contributions: the model steps with this routine's own
// result arrays, the linear coefficients and shocks, and one quadratic form
// per observation in its block of the weighting matrix.

#include "estimation/contributions.h"

#include <cmath>

#include "instruments/update_weight.h"
#include "model/objective.h"
#include "state/instruments.h"

namespace {

using dims::n_prod;
using dims::n_resp;

// Survey-choice slots of the respondents 6701 to 13400: slots 4, 8 and 15
// left out (the first group leaves out slot 4 alone, as the moments do).
constexpr SlotSet second_group_slots = moment_slots & ~slot_bit(8) & ~slot_bit(15);

// Parameters, results of the steps, coefficients and shocks of a call.
double obs_pnl[30];
// Holds entries 30 to 77 of the parameter vector, the 48 that the media step uses; they are filled
// only in with_media mode.
double obs_pmed[48];
ProductVec obs_delta, obs_mc, obs_lmc, obs_xi, obs_omega;
AdRes obs_adres;
MicroRes obs_micro;
MediaRes obs_mediares;
LinearCoef obs_beta;

// Vectors of the observations.
ProductObsVectors g_demand, g_cost;
AdObsVectors g_ad;
SurveyObsVectors g_survey;
MediaObsVectors g_media;

// Marks the evaluation failed and replaces every row, including rows already filled, with
// objective_penalty.
void fail(EvalState& ev, ObsRows& rows) {
  ev.error_flag = 1;
  rows.fill(objective_penalty);
}

bool all_finite(const ObsRows& rows) {
  const double* v = rows.data();
  for (int i = 0; i < n_obs_rows; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace

// A nonzero ad_only takes precedence. with_media counts only when it is exactly 1, so (0, 2) gives
// demand_side.
ContributionMode contribution_mode(int32_t ad_only, int32_t with_media) {
  if (ad_only != 0) return ContributionMode::ad_only;
  return with_media == 1 ? ContributionMode::with_media : ContributionMode::demand_side;
}

void ad_rows(const ModelData& md, const AdRes& adres, ObsRows& rows) {
  // There are n_prod*4 observations, each a 36-long vector weighted by inv_ad, written from the
  // first row of the ad block.
  ad_obs_vectors(md.inst, adres, g_ad);
  obs_quadratic_forms(g_ad.data(), n_prod * 4, n_prod * 4, 36, md.inst.inv_ad.data(), 36,
                      &rows(obs_block::ad));
}

void demand_side_rows(const ModelData& md, const ProductVec& delta, const ProductVec& log_mc,
                      const AdRes& adres, const MicroRes& microres, ObsRows& rows) {
  const Instruments& in = md.inst;
  // The coefficients come first because they yield the xi and omega shocks that the demand and
  // cost blocks need.
  linear_coefficients(in, md.data, delta, log_mc, obs_beta, obs_xi, obs_omega);

  product_obs_vectors(in.z_xi, obs_xi, g_demand);
  obs_quadratic_forms(g_demand.data(), n_prod, n_prod, 30, in.inv_xi.data(), 30,
                      &rows(obs_block::demand));
  product_obs_vectors(in.z_w, obs_omega, g_cost);
  obs_quadratic_forms(g_cost.data(), n_prod, n_prod, 30, in.inv_w.data(), 30,
                      &rows(obs_block::cost));
  ad_rows(md, adres, rows);
  survey_obs_vectors(in, microres, moment_slots, second_group_slots, g_survey);
  obs_quadratic_forms(g_survey.data(), n_resp, n_resp, 30, in.inv_micro.data(), 30,
                      &rows(obs_block::survey));
}

void media_rows(const ModelData& md, const MediaRes& mediares, ObsRows& rows) {
  media_obs_vectors(md.inst, mediares, g_media);
  // Medium m's rows use the 12 by 12 block of inv_probit at its positions.
  for (int m = 1; m <= 4; ++m) {
    // With n_demog of 12, medium 3 gives first = 25: it reads g_media from row 2*n_resp+1 and
    // writes its n_resp rows after those of media 1 and 2.
    const int first = dims::n_demog * (m - 1) + 1;
    obs_quadratic_forms(&g_media(1 + n_resp * (m - 1), 1), n_resp * 4, n_resp, dims::n_demog,
                        &md.inst.inv_probit(first, first), 48,
                        &rows(obs_block::media + n_resp * (m - 1)));
  }
}

void observation_contributions(const ModelData& md, EvalState& ev, int32_t ad_only,
                               int32_t with_media, const double* params, ObsRows& rows) {
  const ContributionMode mode = contribution_mode(ad_only, with_media);
  for (int k = 0; k < 30; ++k) obs_pnl[k] = params[k];
  // Zeroing first leaves at zero the blocks a mode does not fill, such as every block but the ad
  // block in ad_only mode.
  rows.fill(0.0);

  if (mode == ContributionMode::with_media) {
    for (int k = 0; k < 48; ++k) obs_pmed[k] = params[30 + k];
    media_residuals(md, ev, obs_pmed, obs_mediares);
  }

  // A failed inversion ends the call with penalty rows before any later step runs.
  if (!invert_shares(md, ev, obs_pnl, obs_delta)) {
    fail(ev, rows);
    return;
  }
  // Only the modes with a demand side store exp(delta) in ev.expdelta_obj; ad_only leaves it as
  // earlier calls set it.
  if (mode != ContributionMode::ad_only)
    for (int j = 1; j <= n_prod; ++j) ev.expdelta_obj(j) = std::exp(obs_delta(j));

  // The markup step takes the whole parameter vector, not only obs_pnl, and reports failure
  // through ev.error_flag.
  markups_ad_residuals(md, ev, params, obs_mc, obs_adres);
  if (ev.error_flag == 1) {
    fail(ev, rows);
    return;
  }

  if (mode == ContributionMode::ad_only) {
    ad_rows(md, obs_adres, rows);
  } else {
    // A zero marginal cost gives -inf here, and a negative one gives NaN.
    for (int j = 1; j <= n_prod; ++j) obs_lmc(j) = std::log(obs_mc(j));
    survey_residuals(md, ev, obs_pnl, obs_micro);
    demand_side_rows(md, obs_delta, obs_lmc, obs_adres, obs_micro, rows);
    if (mode == ContributionMode::with_media) media_rows(md, obs_mediares, rows);
  }

  // Any NaN or infinite value in the rows, from any step, turns the whole result into penalty
  // rows.
  if (!all_finite(rows)) fail(ev, rows);
}
