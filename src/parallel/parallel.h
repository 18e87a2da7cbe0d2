#pragma once
// Every parallel region of the project opens through region().
//
// - The team works in the caller's floating-point environment. A worker
//   keeps the mode it was created with, and flush-to-zero (with
//   denormals-are-zero) decides results and how a tiny value is written.
// - The team has at most max_threads threads, so that per-thread work areas
//   are fixed arrays of max_threads entries (area[omp_get_thread_num()]),
//   made before any region runs: the regions of an evaluation allocate
//   nothing, and large buffers stay off the workers' stacks, which
//   OMP_STACKSIZE may make as small as 16 KB. The text layer's blocks, run
//   once per file, are the one exception: the text a block formats, and the
//   message of an input error, grow on the heap inside the region.
// - An exception cannot leave a region (the program would end in
//   std::terminate): nothing that can throw runs inside one, except units of
//   work run through FirstFailure, which carries the failure of the earliest
//   failed unit out of the region.
//
// Worksharing directives (#pragma omp for, barrier) go inside the body: they
// bind to the region that calls it.

#include <omp.h>

#include <algorithm>
#include <cfenv>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

namespace parallel {

inline constexpr int max_threads = 64;

// The number of threads region() opens its team with.
inline int team_size() { return std::min(omp_get_max_threads(), max_threads); }

// Runs body() on every thread of a team, or on the calling thread alone when
// side_by_side is false, each thread in the caller's floating-point
// environment.
template <class Body>
void region(Body&& body, bool side_by_side = true) {
  std::fenv_t caller;
  std::fegetenv(&caller);
#pragma omp parallel num_threads(team_size()) if (side_by_side)
  {
    std::fesetenv(&caller);
    body();
  }
}

// The failure of the earliest unit of work that failed in a region, in unit
// order whatever the thread that ran it: a region over consecutive blocks
// of a loop then fails as the plain loop would first fail. Every unit runs
// to its end; rethrow() after the region.
class FirstFailure {
 public:
  template <class Fn>
  void run(int64_t unit, Fn&& fn) noexcept {
    try {
      fn();
    } catch (...) {
      keep(unit, std::current_exception());
    }
  }

  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void keep(int64_t unit, std::exception_ptr e) noexcept {
#pragma omp critical(parallel_first_failure)
    if (unit < unit_) {
      unit_ = unit;
      error_ = std::move(e);
    }
  }

  int64_t unit_ = std::numeric_limits<int64_t>::max();
  std::exception_ptr error_;
};

}  // namespace parallel
