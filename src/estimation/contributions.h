#pragma once
// Per-observation contributions: the model evaluated at a parameter vector,
// and for every observation the quadratic form g' W g of its vector of
// instruments times residual (instruments/update_weight.h) in its block W of
// the weighting matrix, unscaled. 79672 rows, in the block order of the
// moments:
//
//   rows            observation                          W
//   1-2112          product j: row j                     inv_xi
//   2113-4224       product j: row 2112 + j              inv_w
//   4225-12672      product j, medium m:
//                   row 4224 + j + 2112(m-1)             inv_ad
//   12673-26072     respondent r: row 12672 + r          inv_micro
//   26073-79672     respondent r, medium m:
//                   row 26072 + r + 13400(m-1)           inv_probit
//
// The survey-choice row of respondent r sums the slots 1-3 and 5-15 when r is
// 1 to 6700, and 1-3, 5-7 and 9-14 (slots 4, 8 and 15 left out) when r is
// 6701 to 13400. The media row of (r, m) is nonzero only at the 12 positions
// of medium m; the vectors of all media rows add up to the 48 media moments.

#include <cstdint>

#include "model/model.h"
#include "state/dims.h"
#include "state/farray.h"

inline constexpr int n_obs_rows = 79672;
using ObsRows = FArray<double, n_obs_rows>;

// First row of each block of the contributions.
namespace obs_block {
inline constexpr int demand = 1;
inline constexpr int cost = 2113;
inline constexpr int ad = 4225;
inline constexpr int survey = 12673;
inline constexpr int media = 26073;
}  // namespace obs_block

// What a call evaluates and fills:
//   demand_side (0,0): shares, markups and advertising, survey step;     rows 1-26072
//   with_media  (0,1): media residuals first, then as (0,0);             rows 1-79672
//   ad_only     (1):   shares, markups and advertising;                  rows 4225-12672
enum class ContributionMode { demand_side, with_media, ad_only };

// Any non-zero ad_only selects ad_only (with_media is then not looked at);
// otherwise with_media = 1 selects with_media, any other value demand_side.
ContributionMode contribution_mode(int32_t ad_only, int32_t with_media);

// Sets every row to 0 and fills the rows of the mode at params (84 values).
// The steps use this routine's own result arrays: the objective's results
// (beta_linear, xi, omega, adres, microres, mediares, moments) stay as they
// were. The call moves the state the steps move: the share inversion's warm
// start, expdelta_obj (not in ad_only mode), error_flag, the markup lists,
// and the media-exposure indices (with_media mode only).
//
// A failed evaluation (a market whose share inversion fails, the markup
// step's error flag, or a row that is not a finite number) sets all 79672
// rows to 1e15 and leaves error_flag raised.
void observation_contributions(const ModelData& md, EvalState& ev, int32_t ad_only,
                               int32_t with_media, const double* params, ObsRows& rows);

// The row blocks from given residuals, as observation_contributions forms
// them: demand, cost, advertising and survey-choice rows from the mean
// utilities, log marginal costs and residuals (the linear coefficients solved
// as the objective solves them), and the media rows from media residuals.
void demand_side_rows(const ModelData& md, const ProductVec& delta, const ProductVec& log_mc,
                      const AdRes& adres, const MicroRes& microres, ObsRows& rows);
void ad_rows(const ModelData& md, const AdRes& adres, ObsRows& rows);
void media_rows(const ModelData& md, const MediaRes& mediares, ObsRows& rows);
