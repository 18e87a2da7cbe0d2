#pragma once
// Floating-point mode of the SSE unit (x86-64): flush-to-zero and
// denormals-are-zero. MXCSR is per thread; switch it first thing in main,
// before any other thread exists (a parallel region hands the caller's mode
// to its workers: parallel/parallel.h).

namespace numlib {

// Sets FZ (bit 15) and DAZ (bit 6) of MXCSR, leaving every other bit as it was.
void set_flush_to_zero();

// The current MXCSR value.
unsigned read_mxcsr();

}  // namespace numlib
