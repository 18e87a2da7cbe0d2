#pragma once
// The simulation draw generator: the normal and log-normal draws of the
// simulated consumers and of the survey respondents, and a table of uniforms,
// all from the shared uniform stream with fixed seeds, written to seven draw
// files in the current directory. Every run writes the same files.
//
// The four routines run in the order make_nu_draws, make_kappa_draws,
// make_cps_uniform_draws, make_cons_draws: the uniform table continues the
// stream after the kappa normals, so the order fixes every value.

#include "state/dims.h"
#include "state/farray.h"

namespace drawgen {

// The generator's arrays, in static storage (cpsunif_gen alone is 152 MB).
extern FArray<double, dims::n_cons, 4> nu_gen;        // (i, j): consumer i, characteristic j
extern FArray<double, dims::n_cons, 4> kap_normal;    // normals behind kappa_gen
extern FArray<double, dims::n_cons, 4> kappa_gen;     // exp(kap_normal)
extern FArray<double, dims::n_cons, 4> mkappa_gen;    // exp(-kap_normal)
extern FArray<double, dims::n_cps, dims::n_prod> cpsunif_gen;  // (record, product)
extern FArray<double, dims::n_grp, 4> cons_normal_a;  // block a of the draw set being made
extern FArray<double, dims::n_grp, 4> cons_normal_b;  // block b of the draw set being made
extern FArray<double, dims::n_grp, 4, dims::n_draw_sets> consnu_gen;     // (k, j, g)
extern FArray<double, dims::n_grp, 4, dims::n_draw_sets> conskappa_gen;  // exp(block b)
extern FArray<double, dims::n_grp, 4, dims::n_draw_sets> consmkappa_gen; // exp(-block b)

// Seed 123457: nu_gen, written to "nu.txt".
void make_nu_draws();
// Seed 223457: kap_normal, kappa_gen and mkappa_gen, written to "kappa.txt"
// (closed) and "mkappa.txt" (left open until make_cons_draws opens
// "conskappa.txt").
void make_kappa_draws();
// The stream as the kappa normals left it: 9000 requests of 2112 uniforms,
// one row of cpsunif_gen each, then "cpsunif.txt".
void make_cps_uniform_draws();
// Seed 323457: three draw sets of blocks a and b, then "consnu.txt",
// "conskappa.txt" and "consmkappa.txt".
void make_cons_draws();

// The program: flush-to-zero, the four routines in order. Returns the exit
// status: 0, or 2 after printing "error: ..." when a file cannot be written.
int make_draws_main();

}  // namespace drawgen
