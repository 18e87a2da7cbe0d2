#pragma once
// Conversions the loaders share: 32-bit integer arithmetic that wraps as the
// processor's does, and the passes of integers through single precision.

#include <cstdint>

namespace loading {

inline int32_t add32(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t mul32(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

// An integer rounded to the nearest single-precision number, widened exactly.
inline double via_single(int32_t v) { return double(float(v)); }

// An integer rounded to the nearest single-precision number and truncated
// back to a 32-bit integer. Values from 2147483584 up round to 2^31, which no
// 32-bit integer holds; the processor's conversion then gives -2^31, and so
// does this.
inline int32_t via_single_int(int32_t v) {
  const float f = float(v);
  if (f >= 2147483648.0f) return INT32_MIN;
  return int32_t(f);
}

}  // namespace loading
