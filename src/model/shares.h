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
// once, from the market's last share pass, touching only pairs of products
// of the same firm (derivative_pass). The arithmetic is that of the
// per-consumer algorithm term for term, and every sum is added up in the
// same order, so shares, matrices and contraction steps are those of a
// direct, per-call simulation (bit for bit, but for the exponential: see
// vector_exp).
//
// Markets go one after another, and all threads work on each: the consumers
// of a market in the preparation and the share passes, the products in the
// sums over consumers, rows of the firms' derivative blocks in the
// derivative pass (12 markets would leave 8 threads unevenly loaded). Every
// sum over consumers is formed by one thread in consumer order, so the
// results do not depend on the number of threads.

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

// The exponential of the market's hot loops, y[k] = exp(x[k]) for k < n (y
// may be x): SLEEF's deterministic vector exponential (no fused multiply-add),
// four lanes with AVX and two with SSE2, which give the same bits. It differs
// from the C library's exp in the last bit for about one argument in ten.
void vector_exp(const double* x, double* y, int n);

// Consideration probabilities p[k] = L(v[k]) for k < n: the logistic
// e^v / (1 + e^v) below 10 and 0.99999 from 10 on, branch-free, with
// vector_exp's exponential.
void consider_probs(const double* v, double* p, int n);

// The first n uniforms after market t's seed (the same at every call).
const double* market_uniforms(int t);

// Puts the shared stream where drawing market t's n uniforms leaves it.
void leave_stream_after_market(int t, int n);

struct MarketWork {
  static constexpr int ld = dims::max_prod_mkt;  // leading dimension of the matrices
  static constexpr int padded = (dims::max_prod_mkt + 3) / 4 * 4;  // products, rounded up to 4

  int t = 0, n = 0, o = 0;
  double th[31] = {};  // th[k] = theta k, 1..30

  // Per-product terms of the consumer loops (local index k), zero beyond n.
  alignas(32) double adx[padded];    // advertising index
  alignas(32) double zc[4][padded];  // advertising variable by medium
  alignas(32) double price[padded];
  alignas(32) double xnl[4][padded];

  // Per consumer i (0-based): y^theta1, income, media coefficient sums
  // R_m + E_m of each half (advertising derivatives).
  double ypow[dims::n_cons];
  double income[dims::n_cons];
  double rpe[n_half][dims::n_cons][4];

  // Per simulated consumer c = 0..749 of each half: the set's probability
  // now and as stored, and the weight. The weighted share is (P S)/Q unless
  // logw, then w S.
  double setp[n_half][dims::n_cons];  // P, the set's probability now
  double setq[n_half][dims::n_cons];  // Q, its stored probability
  double w[n_half][dims::n_cons];     // P/Q, or exp(ln P - ln Q) when logw
  uint8_t logw[n_half][dims::n_cons];

  // exp(utility), the set indicator (1 or 0) and the consideration
  // probability of simulated consumer cc = 750 h + c and the product at
  // position q in group order (row cc, entry q; entries n to padded - 1 of a
  // row hold 0; a firm's products lie side by side), and the set indicators
  // once more by product in local order (row k, entry cc), the order in which
  // the stored sets lie.
  alignas(32) double eu_c[n_sim * padded + 4];
  uint8_t in_c[n_sim * padded + 4];
  alignas(32) double p_c[n_sim * padded + 4];
  uint8_t in_p[dims::max_prod_mkt * n_sim];

  // Products of the same firm. The members of firm group g take positions
  // gpos0[g] .. gpos0[g] + gsize[g] - 1 of the group-ordered arrays, in
  // ascending local index; gq[k] is product k's position, gmem[q] the
  // product at position q, grpq[q] the group at position q. gpad[g] is
  // gsize[g] rounded up to a multiple of 4.
  int ngrp = 0;
  int16_t grp[dims::max_prod_mkt];
  int16_t gq[dims::max_prod_mkt];
  int16_t grpq[dims::max_prod_mkt];
  int16_t gsize[dims::max_prod_mkt], gpad[dims::max_prod_mkt], gpos0[dims::max_prod_mkt];
  uint8_t gmem[dims::max_prod_mkt];

  // The derivative pass's sums, scaled, firm by firm: row p (position
  // within firm g) of medium m (m = 4: price) over the firm's products at
  // block_sums[block_at(g, p) + m gsize[g] + position].
  double block_sums[5 * dims::max_prod_mkt * dims::max_prod_mkt];
  int32_t gblock[dims::max_prod_mkt];  // 5 times the sum of gsize^2 over the groups before g
  std::size_t block_at(int g, int p) const {
    return std::size_t(gblock[g]) + std::size_t(5 * p) * std::size_t(gsize[g]);
  }

  // The last share pass: exp(delta) (group order, 0 beyond n), each
  // simulated consumer's logit denominator D, and the products' sums over
  // consumers (group order).
  alignas(32) double ed[padded + 4];
  alignas(32) double dsum[n_sim];
  alignas(32) double acc[padded];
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

// Slice t of ev.price_jacobian and ev.ad_jacobian at the exp(delta) of the
// market's last share pass.
void derivative_pass(const ModelData& md, EvalState& ev, MarketWork& mw);

// The workspace of the evaluation's market loop (one market at a time).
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
