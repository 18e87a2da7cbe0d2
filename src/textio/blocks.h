#pragma once
// Blocks of records side by side: how the text layer cuts [0, n) among the
// threads and runs the blocks, for reading (in_blocks) and writing
// (OutFile::in_blocks). Internal to textio.

#include <algorithm>
#include <cstdint>

#include "parallel/parallel.h"

namespace textio {

// Blocks that run_blocks cuts [0, n) into: one per thread of a team, none
// empty.
inline int block_count(int64_t n) { return int(std::max<int64_t>(0, std::min<int64_t>(n, parallel::team_size()))); }

// Runs fn(b, first, last) on blocks b = 0 .. blocks-1, consecutive and
// covering [0, n), side by side, each in the caller's floating-point
// environment (flush-to-zero decides how a tiny value is written). Every
// block runs to its end; the exception of the first block in order that
// threw is rethrown once all have ended.
template <class Fn>
void run_blocks(int64_t n, int blocks, Fn&& fn) {
  parallel::FirstFailure failure;
  parallel::region(
      [&] {
#pragma omp for schedule(static, 1) nowait
        for (int b = 0; b < blocks; ++b)
          failure.run(b, [&] { fn(b, n * b / blocks, n * (b + 1) / blocks); });
      },
      blocks > 1);
  failure.rethrow();
}

}  // namespace textio
