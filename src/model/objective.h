#pragma once
// The two closing steps of an objective evaluation, apart from the model
// steps that produce the residuals: the concentrated linear coefficients,
// the shocks, the 174 moments and their quadratic form; and the residual files.

#include "model/model.h"
#include "state/instruments.h"

using LinearCoef = FArray<double, dims::n_lin>;
using MomentVec = FArray<double, dims::n_mom>;

// The penalty value of a failed evaluation.
inline constexpr double objective_penalty = 1.0e15;

// The two-stage least squares coefficients beta (13 demand from delta on x
// with the instruments z_xi, 5 cost from log_mc on w with z_w), formed from
// the prepared matrices, and the demand and cost shocks xi and omega.
void linear_coefficients(const Instruments& inst, const Loaded& data, const ProductVec& delta,
                         const ProductVec& log_mc, LinearCoef& beta, ProductVec& xi,
                         ProductVec& omega);

// From the mean utilities delta, the log marginal costs and the advertising,
// survey-choice and media-answer residuals: the two-stage least squares
// coefficients beta (13 demand, 5 cost), the shocks xi and omega, the
// moments (the survey-choice block leaves out firm slot 4) and the value
// moments' W moments.
double gmm_value(const Instruments& inst, const Loaded& data, const ProductVec& delta,
                 const ProductVec& log_mc, const AdRes& adres, const MicroRes& microres,
                 const MediaRes& mediares, LinearCoef& beta, ProductVec& xi, ProductVec& omega,
                 MomentVec& moments);

// The eight residual files in results/: omega, xi, adres, microres and the
// four media-answer files, one record per line.
void write_residual_files(const ProductVec& omega, const ProductVec& xi, const AdRes& adres,
                          const MicroRes& microres, const MediaRes& mediares);
