#pragma once
// Floating-point mode of the SSE unit (x86-64): flush-to-zero and
// denormals-are-zero. MXCSR is per thread; switch it first thing in main,
// before any other thread exists.

namespace numlib {

// Sets FZ (bit 15) and DAZ (bit 6) of MXCSR, leaving every other bit as it was.
void set_flush_to_zero();

// The current MXCSR value.
unsigned read_mxcsr();

// Sets MXCSR to a value that read_mxcsr gave. The worker threads of a
// parallel region keep the mode they were created with: each takes the mode
// of the thread that starts the region, so that every thread rounds and
// flushes alike.
void write_mxcsr(unsigned csr);

}  // namespace numlib
