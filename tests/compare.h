#pragma once
// Element-wise comparisons of arrays of doubles for the suites that check a
// fast form against a direct one: the same bits, or within a number of units
// in the last place. Each failure names the worst element.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "support.h"

namespace compare {

inline ::testing::AssertionResult same_bits(const double* a, const double* b, std::size_t n) {
  for (std::size_t e = 0; e < n; ++e) {
    if (std::bit_cast<uint64_t>(a[e]) != std::bit_cast<uint64_t>(b[e]))
      return ::testing::AssertionFailure()
             << "element " << e << ": " << a[e] << " vs " << b[e] << " (diff " << a[e] - b[e]
             << ")";
  }
  return ::testing::AssertionSuccess();
}

// Every element within max_ulps units in the last place (0: the same bits).
inline ::testing::AssertionResult within_ulps(const double* a, const double* b, std::size_t n,
                                              int64_t max_ulps) {
  if (max_ulps == 0) return same_bits(a, b, n);
  int64_t worst = 0;
  std::size_t at = 0;
  for (std::size_t e = 0; e < n; ++e) {
    const int64_t u = support::ulp_distance(a[e], b[e]);
    if (u > worst) worst = u, at = e;
  }
  if (worst <= max_ulps) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "element " << at << ": " << a[at] << " vs " << b[at]
                                       << ", " << worst << " ulps apart";
}

// Every element within max_ulps units in the last place of the largest
// element of b (sums whose terms cancel lose their last bits relative to the
// size of their terms, not to their own; 0: the same bits).
inline ::testing::AssertionResult within_ulps_of_largest(const double* a, const double* b,
                                                         std::size_t n, int64_t max_ulps) {
  if (max_ulps == 0) return same_bits(a, b, n);
  double largest = 0.0;
  for (std::size_t e = 0; e < n; ++e) largest = std::max(largest, std::fabs(b[e]));
  const double tol = double(max_ulps) * (std::nextafter(largest, HUGE_VAL) - largest);
  double worst = 0.0;
  std::size_t at = 0;
  for (std::size_t e = 0; e < n; ++e) {
    const double d = std::fabs(a[e] - b[e]);
    if (!(d <= worst)) worst = d, at = e;
  }
  if (worst <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "element " << at << ": " << a[at] << " vs " << b[at]
                                       << ", apart by " << worst / (tol / double(max_ulps))
                                       << " ulps of the largest element " << largest;
}

}  // namespace compare
