#pragma once
// Simulation draws read from the draw files at start-up.

#include "state/dims.h"
#include "state/farray.h"

struct Draws {
  FArray<double, dims::n_cons, 4> nu_draws;        // (i, k): consumer i, nonlinear characteristic k
  FArray<double, dims::n_cons, 4> kappa_draws;     // (i, m): consumer i, medium m
  FArray<double, dims::n_grp, 4, 3> consnu_draws;  // (r, k, g): respondent r, characteristic k, draw set g
  FArray<double, dims::n_grp, 4, 3> conskappa_draws;  // (r, m, g): respondent r, medium m, draw set g
};
