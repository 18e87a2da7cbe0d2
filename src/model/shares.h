#pragma once
// Demand side of one evaluation, market by market: the advertising variable,
// utilities and consideration probabilities of a market, its consideration
// sets and importance weights, and the simulated shares with their derivative
// matrices.
//
// Everything in a market's simulation that does not depend on the mean
// utilities is computed once per evaluation into a MarketWork (prepare_market).
// A share pass then costs one sweep over the simulated consumers and the
// products each considers (share_pass); the derivative matrices are formed
// once, at the iterate of the market's last simulation, touching only pairs
// of products of the same firm (derivative_pass). The arithmetic is that of
// the per-consumer algorithm term for term, and every sum is added up in the
// same order, so shares, matrices and contraction steps are bit for bit
// those of a direct, per-call simulation.
//
// A market's work needs nothing but the MarketWork it is given and its own
// rows and slices of the evaluation state: with one MarketWork per thread,
// markets can run side by side with the results of one thread.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "model/model.h"

namespace demand {

inline constexpr int n_half = 2;
inline constexpr int n_sim = dims::n_cons * n_half;  // 1500 simulated consumers
inline constexpr double n_sim_d = 1500.0;

// Seed of each market's uniforms (one uniform per local product).
inline constexpr int32_t market_seed[dims::n_mkt] = {
    123457,  933720135, 76204876, 30276185, 29875930, 8410092,
    5938700, 7433549,   7209500,  4528776,  3872057,  1102398};

// Year factor of the price derivatives: 99.627, 101.018 and 102.528 held in
// single precision, for markets 1-4, 5-8 and 9-12.
inline double year_factor(int t) {
  constexpr float f[3] = {99.627f, 101.018f, 102.528f};
  return double(f[(t - 1) / 4]);
}

// Utilities are clamped to [-util_bound, util_bound]; a consumer whose income
// does not exceed the price gets -util_bound.
inline constexpr double util_bound = 700.0;

// Consideration probability of index v: logistic below 10, 0.99999 from 10 on.
inline double consider_prob(double v) {
  if (v >= 10.0) return 0.99999;
  const double e = std::exp(v);
  return e / (1.0 + e);
}

// The first n uniforms after market t's seed (the same at every call).
const double* market_uniforms(int t);

// Puts the shared stream where drawing market t's n uniforms leaves it.
void leave_stream_after_market(int t, int n);

struct MarketWork {
  int t = 0, n = 0, o = 0;
  double th[31] = {};  // th[k] = theta k, 1..30

  // Per consumer i (0-based): y^theta1, income, media coefficient sums
  // R_m + E_m of each half (advertising derivatives).
  double ypow[dims::n_cons];
  double income[dims::n_cons];
  double rpe[n_half][dims::n_cons][4];

  // Per simulated consumer c = 0..749 of each half: its considered products
  // are entries beg[h][c] .. beg[h][c+1]-1 of the half's pool, in ascending
  // local index. The weight is (P S)/Q unless logw, then w S.
  int32_t beg[n_half][dims::n_cons + 1];
  double setp[n_half][dims::n_cons];  // P, the set's probability now
  double setq[n_half][dims::n_cons];  // Q, its stored probability
  double w[n_half][dims::n_cons];     // P/Q, or exp(ln P - ln Q) when logw
  uint8_t logw[n_half][dims::n_cons];
  uint8_t kk[n_half][dims::n_cons * dims::max_prod_mkt];   // local index, 0-based
  double eu[n_half][dims::n_cons * dims::max_prod_mkt];    // exp(utility)
  double omp[n_half][dims::n_cons * dims::max_prod_mkt];   // 1 - consideration prob

  // Products of the same firm. The members of firm group g take positions
  // gpos0[g] .. gpos0[g] + gsize[g] - 1 of the group-ordered arrays, in
  // ascending local index; gq[k] is product k's position, gmem[q] the
  // product at position q. gpad[g] is gsize[g] rounded up to a multiple of 4.
  int ngrp = 0;
  int16_t grp[dims::max_prod_mkt];
  int16_t gq[dims::max_prod_mkt];
  int16_t gsize[dims::max_prod_mkt], gpad[dims::max_prod_mkt], gpos0[dims::max_prod_mkt];
  uint8_t gmem[dims::max_prod_mkt];

  // The stored sets of a reuse call, one bit per product.
  uint64_t setbits[n_half][dims::n_cons][(dims::max_prod_mkt + 63) / 64];

  // Scratch of the passes.
  alignas(32) double num[dims::max_prod_mkt + 3];
  alignas(32) double num2[dims::max_prod_mkt + 3];
  alignas(32) double pw[dims::max_prod_mkt + 3];
  double acc[dims::max_prod_mkt];

  // Derivative pass. Per simulated consumer cc = 750 h + c, in group order
  // (row cc, position q): S, PW and 1 - p of the considered products, and a
  // mask with all bits set where the product is considered, 0 elsewhere
  // (entries of products not considered hold whatever was there).
  static constexpr std::size_t all_size = std::size_t(n_sim) * dims::max_prod_mkt + 4;
  double s_all[all_size];
  double pw_all[all_size];
  double omp_all[all_size];
  uint64_t mask_all[all_size];
  // One firm's derivative sums: row k of medium m (m = 4: price) holds the
  // sums for the firm's products l at (5 qk + m) gpad + ql, qk and ql the
  // positions within the firm (ql from gsize to gpad - 1: slack).
  static constexpr int n_rows = 5;
  alignas(32) double dacc[n_rows * dims::max_prod_mkt * (dims::max_prod_mkt + 3)];
  double p1[dims::max_prod_mkt], p2[dims::max_prod_mkt];
};

// The passes work on vectors of 4 doubles where the CPU has AVX2, else of 2
// (SSE2); both give the same numbers. use_wide_vectors(false) keeps them to
// 2 (tests of the narrow path on a wide machine).
bool cpu_has_avx2();
void use_wide_vectors(bool on);

// Advertising variable, advertising index, its derivatives and the copy zc
// for the products of market t (rows of ev.zad4, zc, ad_index, dz).
void market_ad_terms(const ModelData& md, EvalState& ev, const double* th30, int t);

// Everything of market t's simulation that does not depend on the mean
// utilities. On a draw call (ev.draw_flag) the consideration sets are drawn
// and stored with their probabilities; otherwise the stored sets are read.
void prepare_market(const ModelData& md, EvalState& ev, const double* th30, int t,
                    MarketWork& mw);

// Simulated shares of the market's products at exp(delta) = ed[0..n-1]
// (local index): shares[k] for k = 0..n-1.
void share_pass(MarketWork& mw, const double* ed, double* shares);

// Shares as share_pass, plus slice t of ev.price_jacobian and ev.ad_jacobian.
void derivative_pass(const ModelData& md, EvalState& ev, MarketWork& mw, const double* ed,
                     double* shares);

// The workspace of the evaluation's (single-threaded) market loop.
MarketWork& serial_work();

// A market's contraction fails when it has not met its tolerance after this
// many simulations; converging markets take at most about 60.
inline constexpr int max_contraction_steps = 1000;

// One market's contraction from the kept warm start, its shares and matrices
// at the last simulation; false when the market failed (a simulated share of
// 0, a change that is not a number, or max_contraction_steps simulations
// without meeting the tolerance; its warm start is restored). *steps
// receives the number of simulations.
bool invert_market(const ModelData& md, EvalState& ev, const double* th30, int t,
                   MarketWork& mw, int* steps);

// Contraction steps (simulations) of each market in the last inversion, and
// which markets failed.
struct InversionReport {
  int steps[dims::n_mkt] = {};
  bool failed[dims::n_mkt] = {};
};
InversionReport& last_inversion();

}  // namespace demand
