// The parallel regions' helper: every thread works in the caller's
// floating-point mode, the team stays within the work areas, and the failure
// of the earliest unit comes out of a region whatever the timing.

#include <gtest/gtest.h>
#include <omp.h>
#include <xmmintrin.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/parallel.h"

namespace {

// Sets the thread count for the object's lifetime.
struct Threads {
  int saved = omp_get_max_threads();
  explicit Threads(int n) { omp_set_num_threads(n); }
  ~Threads() { omp_set_num_threads(saved); }
};

// The workers exist before the mode changes (a new thread would inherit it),
// and it changes both ways: each thread's mode and what it makes of a
// subnormal are the caller's.
TEST(ParallelRegion, EveryThreadTakesTheCallersFloatingPointMode) {
  const Threads threads(4);
  const unsigned saved = _mm_getcsr();
  const unsigned ftz_daz = 0x8040u;
  const double subnormal = 4.9406564584124654e-324;
  for (const bool flush : {false, true, false}) {
    SCOPED_TRACE(flush ? "flush-to-zero" : "subnormals kept");
    _mm_setcsr(flush ? saved | ftz_daz : saved & ~ftz_daz);
    std::vector<unsigned> csr(parallel::max_threads, 0);
    std::vector<double> product(parallel::max_threads, -1.0);
    volatile double tiny = subnormal, one = 1.0;
    parallel::region([&] {
      const int t = omp_get_thread_num();
      csr[std::size_t(t)] = _mm_getcsr() & ftz_daz;
      product[std::size_t(t)] = tiny * one;
    });
    _mm_setcsr(saved);
    for (int t = 0; t < 4; ++t) {
      EXPECT_EQ(csr[std::size_t(t)], flush ? ftz_daz : 0u) << "thread " << t;
      EXPECT_EQ(product[std::size_t(t)], flush ? 0.0 : subnormal) << "thread " << t;
    }
  }
}

// More threads asked for than there are work areas: the team keeps to the
// areas; a region that is not run side by side runs on the caller alone.
TEST(ParallelRegion, TeamKeepsToTheWorkAreas) {
  const Threads threads(parallel::max_threads + 3);
  std::atomic<int> most{0}, alone{0};
  parallel::region([&] { most = omp_get_num_threads(); });
  parallel::region([&] { alone = omp_get_num_threads(); }, false);
  EXPECT_EQ(most, parallel::max_threads);
  EXPECT_EQ(alone, 1);
}

// Units that fail, the earliest of them last in time: its failure is the
// one that comes out, at any thread count, and every unit runs.
TEST(ParallelRegion, EarliestFailedUnitComesOut) {
  struct Case {
    const char* name;
    std::vector<int> failing;  // the first one waits before it fails
    const char* want;          // "" when none fails
  };
  const Case cases[] = {
      {"none fails", {}, ""},
      {"one unit", {11}, "unit 11"},
      {"first unit, slowest", {0, 5, 13}, "unit 0"},
      {"middle unit, slowest", {6, 7, 15}, "unit 6"},
  };
  constexpr int n_units = 16;
  for (const auto& c : cases) {
    for (const int n : {1, 3, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(n));
      const Threads threads(n);
      std::atomic<int> ran{0};
      parallel::FirstFailure failure;
      parallel::region([&] {
#pragma omp for schedule(static, 1)
        for (int u = 0; u < n_units; ++u)
          failure.run(u, [&] {
            ++ran;
            for (std::size_t k = 0; k < c.failing.size(); ++k) {
              if (c.failing[k] != u) continue;
              if (k == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
              throw std::runtime_error("unit " + std::to_string(u));
            }
          });
      });
      std::string got;
      try {
        failure.rethrow();
      } catch (const std::runtime_error& e) {
        got = e.what();
      }
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(ran, n_units);
    }
  }
}

}  // namespace
