#include "numlib/random.h"

#include <algorithm>
#include <cmath>

#include "numlib/errors.h"

namespace numlib {
namespace {

int32_t g_state = 1;  // no caller draws before seeding

inline double next_uniform() {
  g_state = rn_next(g_state);
  // One correctly rounded division; x * (1/M) would differ in the last bit
  // for some states.
  return double(g_state) / 2147483647.0;
}

// Kinderman-Ramage constants.
constexpr double xi = 2.216035867166471;  // half-width of the central triangle
constexpr double c1 = 0.398942280401433;  // 1/sqrt(2 pi)
constexpr double c2 = 0.180025191068563;  // triangle height factor
constexpr double p0 = 0.884070402298758;  // probability of the triangle
constexpr double k0 = 1.131131635444180;  // 1/p0
constexpr double t_lo = 0.973310954173898;   // tail part starts
constexpr double t_mid = 0.986655477086949;  // sign split of the tail part
constexpr double r3_lo = 0.958720824790463;
constexpr double r2_lo = 0.911312780288703;
constexpr double half_xi2 = xi * xi / 2.0;

// Normal density less the triangle, for 0 <= t < xi.
inline double residual_density(double t) {
  return c1 * std::exp(-t * t / 2.0) - c2 * (xi - std::fabs(t));
}

struct Region {
  double a, b;  // candidate T = a + b min(V, W)
  double q;     // quick accept if max(V, W) <= q
  double c;     // accept if c |V - W| <= f(T)
};
constexpr Region region3{xi, -0.630834801921960, 0.755591531667601, 0.034240503750111};
constexpr Region region2{0.479727404222441, 1.105473661022070, 0.872834976671790,
                         0.049264496373128};
constexpr Region region1{0.479727404222441, -0.595507138015940, 0.805577924423817,
                         0.053377549506886};

template <bool reject_negative>
double from_region(const Region& r) {
  for (;;) {
    const double v = next_uniform();
    const double w = next_uniform();
    const double t = r.a + r.b * std::min(v, w);
    if (reject_negative && t < 0.0) continue;
    if (std::max(v, w) <= r.q || r.c * std::fabs(v - w) <= residual_density(t))
      return v < w ? t : -t;
  }
}

}  // namespace

void RNSET(int32_t seed) {
  if (seed < 1 || seed > rn_modulus - 1) {
    report(Severity::fatal, 1, "RNSET", "The seed must lie in 1 to 2147483646; ISEED = %(I1).",
           {seed});
    return;
  }
  g_state = seed;
}

int32_t RNGET() { return g_state; }

void DRNUN(int n, double* u) {
  for (int k = 0; k < n; ++k) u[k] = next_uniform();
}

int32_t rn_jump(int32_t x, uint64_t n) {
  const uint64_t m = uint64_t(rn_modulus);
  uint64_t result = uint64_t(x) % m, base = 16807;
  for (; n > 0; n >>= 1) {
    if (n & 1) result = result * base % m;
    base = base * base % m;
  }
  return int32_t(result);
}

template <KrRule rule>
double kr_normal_rule(KrPart* part) {
  const double u = next_uniform();
  if (u < p0) {
    if (part) *part = KrPart::triangle;
    const double v = next_uniform();
    return xi * ((k0 * u + v) - 1.0);
  }
  if (u >= t_lo) {
    if (part) *part = KrPart::tail;
    for (;;) {
      const double v = next_uniform();
      const double w = next_uniform();
      const double t = half_xi2 - std::log(w);
      if (v * v * t <= half_xi2) return u < t_mid ? std::sqrt(2.0 * t) : -std::sqrt(2.0 * t);
    }
  }
  if (u >= r3_lo) {
    if (part) *part = KrPart::region3;
    return from_region<false>(region3);
  }
  if (u >= r2_lo) {
    if (part) *part = KrPart::region2;
    return from_region<false>(region2);
  }
  if (part) *part = KrPart::region1;
  return from_region<rule == KrRule::corrected>(region1);
}

template double kr_normal_rule<KrRule::corrected>(KrPart*);
template double kr_normal_rule<KrRule::as_published>(KrPart*);

double kr_normal(KrPart* part) { return kr_normal_rule<kr_rule>(part); }

void DRNMVN(int nr, int k, const double* rsig, int ldrsig, double* r, int ldr) {
  if (nr <= 0 || k <= 0) return;
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < nr; ++i) r[std::size_t(j) * ldr + i] = kr_normal();
  // Row times the upper-triangular factor, right to left so that each new
  // entry uses only entries not yet replaced.
  for (int i = 0; i < nr; ++i) {
    for (int j = k - 1; j >= 0; --j) {
      double s = r[i] * rsig[std::size_t(j) * ldrsig];
      for (int l = 1; l <= j; ++l)
        s += r[std::size_t(l) * ldr + i] * rsig[std::size_t(j) * ldrsig + l];
      r[std::size_t(j) * ldr + i] = s;
    }
  }
}

}  // namespace numlib
