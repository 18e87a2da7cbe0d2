/*
 * Sets flush-to-zero and denormals-are-zero in MXCSR, and reads MXCSR back.
 */
#include "numlib/fpmode.h"

#include <xmmintrin.h>

namespace numlib {

void set_flush_to_zero() { _mm_setcsr(_mm_getcsr() | 0x8040u); }

unsigned read_mxcsr() { return _mm_getcsr(); }

}  // namespace numlib
