#pragma once
// The instrument builder: reads the instrument files and "upsilon.txt" by
// bare name from the current directory and fills every array of Instruments,
// the block-diagonal weighting matrix and the prepared matrices of the linear
// coefficients. Bad input throws textio::InputError naming file and line.

#include <stdexcept>

#include "state/eval_state.h"
#include "state/instruments.h"
#include "state/loaded.h"

// The run stops before its first evaluation: a matrix that the set-up
// inverts once (a weighting block, a prepared matrix of the linear
// coefficients), and that every evaluation would use, is singular to working
// precision (scaled to a unit diagonal, its reciprocal condition number is
// below numlib::singular_tolerance) or not finite. The message names the
// matrix, the files it is built from and the figure; the estimation program
// prints "error: " and the message and exits with status 2.
class SetUpFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Normal density factor 1/sqrt(2 pi) with 2 pi held in single precision:
// 0.3989422748506426 (not 0.3989422804014327).
double density_factor();

// The whole build, three stages in order. Needs x, w, kept_per_market,
// survey_demog and cutoffs of d. The media stage starts the evaluation
// state's media-exposure index of the respondents; nothing else of ev is
// touched. Each stage throws SetUpFailed at the first of its matrices that is
// singular to working precision or not finite (one that is only
// ill-conditioned gets the library's warning and is used).
void build_instruments(const Loaded& d, Instruments& in, EvalState& ev);

// Stage 1: z_xi and z_w from "xiinstr1-4.txt" and "winstr1-4.txt", inv_xi and
// inv_w, the prepared matrices; clears weight_matrix and stores its first two
// blocks.
void demand_cost_instruments(const Loaded& d, Instruments& in);

// inv_c_demand and inv_c_cost, the inverses of (x' z_xi) inv_xi (z_xi' x) and
// (w' z_w) inv_w (z_w' w), from x_zxi_keep, w_zw_keep and the current inv_xi
// and inv_w, for the weighting update: a singular matrix is the numerical
// library's concern, as its own blocks are.
void prepared_inverses(Instruments& in);

// Stage 2: micro_instr from "microinstr.txt" and survey_demog, inv_micro;
// zad_instr from "adinstr4/8/10/12.txt" and z_xi, inv_ad; their blocks.
// Needs stage 1's z_xi.
void survey_ad_instruments(const Loaded& d, Instruments& in);

// Stage 3: the respondents' exposure index at the coefficients of
// "upsilon.txt" into media_exposure_resp (the evaluation state's, which the
// model then replaces at every evaluation), probit_resid, inv_probit and its
// block.
void media_answer_instruments(const Loaded& d, Instruments& in,
                              FArray<double, dims::n_resp, 4>& media_exposure_resp);

// Generalised residuals e[0..4] of the five answer categories of the ordered
// probit at exposure index `index`, cut points cut[0..3] (decreasing):
//   e1 = D1/(P1 - 1), e_c = (D_{c-1} - D_c)/(P_c - P_{c-1}) for c = 2..4,
//   e5 = D4/(-P4),
// with P_c = Phi(cut_c - index) and D_c = d0 exp(-z^2/2). A category whose
// denominator is exactly 0 gets the residual 0.
void generalised_residuals(const double cut[4], double index, double e[5]);
