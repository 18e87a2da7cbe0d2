#pragma once
// Model dimensions, fixed at build time and never read from input.

namespace dims {
inline constexpr int n_obs = 2869;        // product-quarter observations on input
inline constexpr int n_prod = 2112;       // products kept
inline constexpr int n_mkt = 12;          // markets (quarters)
inline constexpr int max_prod_mkt = 223;  // products of one market at most
inline constexpr int n_slot = 15;         // firm slots
inline constexpr int n_fq = 180;          // firm-quarter rows, 15 per quarter
inline constexpr int n_media = 4;         // newspaper, magazine, television, radio and other
inline constexpr int n_cons = 750;        // simulated consumers per market (one antithetic half)
inline constexpr int n_cps = 9000;        // simulated-consumer records
inline constexpr int n_survey_rec = 20100;
inline constexpr int n_resp = 13400;      // survey respondents
inline constexpr int n_grp = 6700;        // respondents per group
inline constexpr int n_cat = 5;           // answer categories per medium
inline constexpr int n_demog = 12;        // demographics in the media-exposure index
inline constexpr int n_defl = 29;         // deflator rows
inline constexpr int n_theta = 84;        // parameters
inline constexpr int n_lin = 18;          // linear coefficients
inline constexpr int n_lin_d = 13;        // of which demand
inline constexpr int n_lin_c = 5;         // of which cost
inline constexpr int n_mom = 174;         // moments
inline constexpr int n_draw_sets = 3;     // survey draw sets per respondent
}  // namespace dims
