#pragma once
// Instrument arrays, the block-diagonal weighting matrix and the prepared
// matrices of the linear coefficients. Filled once by build_instruments and
// read-only afterwards (about 77 MB: keep it in static storage or on the heap,
// never on the stack).

#include "state/dims.h"
#include "state/farray.h"

// First row and column of each block of the weighting matrix, in the order of
// the stacked moments: demand (30), cost (30), advertising (36), survey
// choice (30), media answers (48; position 12(m-1)+q is medium m, demographic q).
namespace moment_block {
inline constexpr int demand = 1;
inline constexpr int cost = 31;
inline constexpr int ad = 61;
inline constexpr int micro = 97;
inline constexpr int media = 127;
}  // namespace moment_block

struct Instruments {
  // Demand- and cost-side instruments: row j is product j of the product table.
  FArray<double, dims::n_prod, 30> z_xi;
  FArray<double, dims::n_prod, 30> z_w;

  // Advertising instruments of product j for medium m (j, m, k): columns 1-28
  // and 31-36 from the advertising files, 29 and 30 from z_xi by medium.
  FArray<double, dims::n_prod, 4, 36> zad_instr;

  // Survey-choice instruments of respondent r for firm slot s (r, s, k):
  // 1-28 from the survey instrument file, 29 and 30 survey_demog columns 15
  // and 16 (the same for every slot).
  FArray<double, dims::n_resp, dims::n_slot, 30> micro_instr;

  // Media-answer instruments (r, c, q, m): generalised residual of answer
  // category c of medium m at the file's exposure coefficients, times
  // demographic q of respondent r.
  FArray<double, dims::n_resp, dims::n_cat, dims::n_demog, 4> probit_resid;

  // The five weighting blocks and the whole matrix (zero outside the blocks).
  FArray<double, 30, 30> inv_xi;
  FArray<double, 30, 30> inv_w;
  FArray<double, 36, 36> inv_ad;
  FArray<double, 30, 30> inv_micro;
  FArray<double, 48, 48> inv_probit;
  FArray<double, dims::n_mom, dims::n_mom> weight_matrix;

  // Prepared matrices of the two-stage least squares coefficients:
  // x' z_xi, w' z_w and the inverses of (x' z_xi) inv_xi (z_xi' x) and
  // (w' z_w) inv_w (z_w' w).
  FArray<double, dims::n_lin_d, 30> x_zxi_keep;
  FArray<double, dims::n_lin_c, 30> w_zw_keep;
  FArray<double, dims::n_lin_d, dims::n_lin_d> inv_c_demand;
  FArray<double, dims::n_lin_c, dims::n_lin_c> inv_c_cost;
};
