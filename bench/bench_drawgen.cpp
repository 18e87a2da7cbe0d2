// Throughput of the draw generator's pieces: uniform rows of the table,
// normal blocks, and the whole uniform table with its file.

#include <benchmark/benchmark.h>

#include <vector>

#include "drawgen/drawgen.h"
#include "numlib/numlib.h"
#include "support.h"

static void uniform_row(benchmark::State& state) {
  std::vector<double> row(2112);
  numlib::RNSET(223457);
  for (auto _ : state) {
    numlib::DRNUN(2112, row.data());
    benchmark::DoNotOptimize(row.data());
  }
  state.SetItemsProcessed(state.iterations() * 2112);
}
BENCHMARK(uniform_row);

static void normal_block(benchmark::State& state) {
  static FArray<double, 6700, 4> r;
  FArray<double, 4, 4> rsig;
  for (int i = 1; i <= 4; ++i) rsig(i, i) = 1.0;
  numlib::RNSET(323457);
  for (auto _ : state) {
    numlib::DRNMVN(rsig, r);
    benchmark::DoNotOptimize(r.data());
  }
  state.SetItemsProcessed(state.iterations() * 6700 * 4);
}
BENCHMARK(normal_block);

// The uniform table: 19,008,000 draws and a 304 MB file, in a scratch directory.
static void uniform_table(benchmark::State& state) {
  const support::ScratchDir dir("bench-drawgen-");
  for (auto _ : state) drawgen::make_cps_uniform_draws();
}
BENCHMARK(uniform_table)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
