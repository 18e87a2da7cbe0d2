#pragma once
// The shared uniform stream and the normal deviates drawn from it.
//
// One process-wide stream: Park and Miller's minimal standard generator,
// x <- 16807 x mod (2^31 - 1), no shuffling, deviate u = x / (2^31 - 1), so
// every u lies in [1/M, (M-1)/M], strictly inside (0, 1). Normal deviates
// come from the same stream by the Kinderman-Ramage method, which takes a
// varying number of uniforms (2 in the central triangle, 1 + 2k otherwise).

#include <cstdint>

#include "state/farray.h"

namespace numlib {

inline constexpr int32_t rn_modulus = 2147483647;  // M = 2^31 - 1

// RNSET: restarts the stream at seed, 1 <= seed <= M - 1 (nothing is drawn).
// Any other value posts RNSET error 1 and leaves the stream as it was.
void RNSET(int32_t seed);

// RNGET: the last state produced (the seed if nothing was drawn since RNSET);
// RNSET(RNGET()) continues the stream exactly.
int32_t RNGET();
inline void RNGET(int32_t& seed) { seed = RNGET(); }

// DRNUN: u[0..n-1] = the next n deviates, in order. Nothing for n <= 0.
void DRNUN(int n, double* u);

// One step of the recurrence, outside the stream.
constexpr int32_t rn_next(int32_t x) {
  return int32_t(uint64_t(x) * 16807u % uint64_t(rn_modulus));
}

// The state n steps after x: x * 16807^n mod M.
int32_t rn_jump(int32_t x, uint64_t n);

// Kinderman-Ramage. The rule in region 1 (0 <= |X| < 0.4797...): the method as
// published lets a negative candidate T through to the density test, which
// puts too much mass near zero; the corrected method (Tirler, Dalgaard,
// Hoermann and Leydold, 2004) rejects T < 0 and draws a new pair. The streams
// differ from deviate 420 of seed 123457 on, and so do the uniform counts.
enum class KrRule { corrected, as_published };
#ifdef NUMLIB_KR_AS_PUBLISHED
inline constexpr KrRule kr_rule = KrRule::as_published;
#else
inline constexpr KrRule kr_rule = KrRule::corrected;
#endif

// The piece of the density a deviate came from.
enum class KrPart { triangle, tail, region1, region2, region3 };

// One standard normal deviate from the shared stream under the given rule.
template <KrRule rule>
double kr_normal_rule(KrPart* part = nullptr);

// One standard normal deviate from the shared stream under the build's rule.
double kr_normal(KrPart* part = nullptr);

// DRNMVN: fills the nr by k array r (leading dimension ldr) with deviates,
// column by column (all nr values of column 1 first), then replaces each row
// z by z * rsig, rsig upper triangular (only its upper triangle is read).
// With rsig = I the output equals the raw deviates bit for bit.
void DRNMVN(int nr, int k, const double* rsig, int ldrsig, double* r, int ldr);
template <int NR, int K, int KS>
void DRNMVN(const FArray<double, KS, KS>& rsig, FArray<double, NR, K>& r) {
  static_assert(KS >= K, "factor smaller than the number of columns");
  DRNMVN(NR, K, rsig.data(), KS, r.data(), NR);
}

}  // namespace numlib
