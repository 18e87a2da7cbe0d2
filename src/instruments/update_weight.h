#pragma once
// Per-observation vectors of instruments times residual, their cross
// products and quadratic forms, and the weighting update that rebuilds the
// five diagonal blocks of the weighting matrix from the residual files of an
// earlier evaluation.
//
// An observation's vector g is what it adds to its block's moments:
//   demand, cost     product j:             z_xi(j, .) xi(j), z_w(j, .) omega(j)   (30)
//   advertising      product j, medium m:   zad_instr(j, m, .) adres(j, m)          (36)
//   survey choice    respondent r:          sum over a slot set of
//                                           micro_instr(r, s, .) microres(r, s)     (30)
//   media answers    respondent r, medium m: the 48-vector that is zero outside
//                    positions 12(m-1)+q, q = 1..12, which hold the sum over the
//                    answer categories c of probit_resid(r, c, q, m) mediares(r, m, c).
// Summed over the observations (with the survey slots 1-3 and 5-15) the
// vectors give the 174 moments. The vectors are stored one row per
// observation; the media rows keep only the 12 positions of their medium.

#include <cstdint>

#include "state/dims.h"
#include "state/farray.h"
#include "state/instruments.h"

// Row j: product j.
using ProductObsVectors = FArray<double, dims::n_prod, 30>;
// Row j + 2112(m-1): product j, medium m.
using AdObsVectors = FArray<double, dims::n_prod * 4, 36>;
// Row r: respondent r.
using SurveyObsVectors = FArray<double, dims::n_resp, 30>;
// Row r + 13400(m-1): respondent r, medium m; column q is position 12(m-1)+q.
using MediaObsVectors = FArray<double, dims::n_resp * 4, dims::n_demog>;

// A set of firm slots: bit s (1..15) set when slot s enters.
using SlotSet = uint32_t;
inline constexpr SlotSet all_slots = 0xFFFEu;  // bits 1..15
inline constexpr SlotSet slot_bit(int s) { return SlotSet(1) << s; }
// The slots of the survey-choice moments: all but slot 4.
inline constexpr SlotSet moment_slots = all_slots & ~slot_bit(4);

// g of every product for instruments z and residuals e.
void product_obs_vectors(const FArray<double, dims::n_prod, 30>& z,
                         const FArray<double, dims::n_prod>& e, ProductObsVectors& g);

void ad_obs_vectors(const Instruments& in, const FArray<double, dims::n_prod, 4>& adres,
                    AdObsVectors& g);

// Respondents 1 to 6700 sum the slots of first_group, 6701 to 13400 those of
// second_group.
void survey_obs_vectors(const Instruments& in,
                        const FArray<double, dims::n_resp, dims::n_slot>& microres,
                        SlotSet first_group, SlotSet second_group, SurveyObsVectors& g);

void media_obs_vectors(const Instruments& in,
                       const FArray<double, dims::n_resp, 4, dims::n_cat>& mediares,
                       MediaObsVectors& g);

// s = G'G, k by k with leading dimension k, both triangles, where G is the
// n by k matrix with leading dimension ldg at g (BLAS dsyrk).
void obs_cross_product(const double* g, int ldg, int n, int k, double* s);

// out[i] = g_i' W g_i for the n rows g_i of the n by k matrix G (leading
// dimension ldg) and the k by k matrix W (leading dimension ldw).
void obs_quadratic_forms(const double* g, int ldg, int n, int k, const double* w, int ldw,
                         double* out);

// Rebuilds the weighting blocks from the residual files in results/
// ("omega.txt", "xi.txt", "adres.txt", "microres.txt" and the four media
// files, as the objective writes them): each block is the inverse of the sum
// over its observations of g g' (survey: slots 1-3 and 5-15 for every
// respondent; a moment whose g is zero for every observation gets 1 on the
// diagonal of that sum, so that it stays invertible). The inverses go to
// inv_xi, inv_w, inv_ad, inv_micro, inv_probit and onto the diagonal of
// weight_matrix, which is zero elsewhere. Writes the new weight_matrix to
// "results/updatedinva.txt" and recomputes inv_c_demand and inv_c_cost. The
// summed moment vectors of the five blocks, in the moment order, go to
// block_moments when given. A missing or short file throws
// textio::InputError.
void update_weight_matrix(Instruments& in, FArray<double, dims::n_mom>* block_moments = nullptr);

// The matrix row by row, one element a line under (1X,E15.7): line
// 174(i-1)+k holds element (i, k).
void write_weight_matrix(const char* path, const FArray<double, dims::n_mom, dims::n_mom>& w);
