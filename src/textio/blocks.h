#pragma once
// Blocks of records side by side: how the text layer cuts [0, n) among the
// threads and runs the blocks, for reading (in_blocks) and writing
// (OutFile::in_blocks). Internal to textio.

#include <algorithm>
#include <cfenv>
#include <cstdint>
#include <exception>
#include <vector>

#include <omp.h>

namespace textio {

// Blocks that run_blocks cuts [0, n) into: one per thread, none empty.
inline int block_count(int64_t n) { return int(std::max<int64_t>(0, std::min<int64_t>(n, omp_get_max_threads()))); }

// Runs fn(b, first, last) on blocks b = 0 .. blocks-1, consecutive and
// covering [0, n), side by side, each in the caller's floating-point
// environment (flush-to-zero decides how a tiny value is written). An
// exception cannot leave a parallel region: each block keeps its own, and
// the first block's in order is rethrown once all have ended.
template <class Fn>
void run_blocks(int64_t n, int blocks, Fn&& fn) {
  std::vector<std::exception_ptr> failed(static_cast<std::size_t>(blocks));
  std::fenv_t caller;
  std::fegetenv(&caller);
#pragma omp parallel for schedule(static, 1) if (blocks > 1)
  for (int b = 0; b < blocks; ++b) {
    std::fenv_t own;
    std::fegetenv(&own);
    std::fesetenv(&caller);
    try {
      fn(b, n * b / blocks, n * (b + 1) / blocks);
    } catch (...) {
      failed[std::size_t(b)] = std::current_exception();
    }
    std::fesetenv(&own);
  }
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace textio
