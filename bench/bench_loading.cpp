// Time of the draw readers and the loaders on a full-size data set, at one
// thread and at every thread (the argument, 0 for every core). Run it
// from a data directory (the synthetic one made by the tests, for example):
// the loaders read there by bare name and write the derived files there.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <filesystem>
#include <memory>

#include "loading/loading.h"
#include "support.h"

namespace {

bool have_data(benchmark::State& state) {
  const bool found = support::holds_files({"salesmain.txt", "nu.txt"});
  return support::need_data(state, found, "salesmain.txt, nu.txt");
}

// The argument is the thread count, 0 for every core.
template <class Fn>
void run(benchmark::State& state, Fn&& fn) {
  if (!have_data(state)) return;
  omp_set_num_threads(state.range(0) > 0 ? int(state.range(0)) : omp_get_num_procs());
  auto dr = std::make_unique<Draws>();
  auto d = std::make_unique<Loaded>();
  load_deflator(*d);
  load_sales_data(*d);  // include_flag for the advertising rows
  load_firm_quarter_data(*d);
  for (auto _ : state) fn(*dr, *d);
}

void BM_read_draws(benchmark::State& state) {
  run(state, [](Draws& dr, Loaded&) { read_draws(dr); });
}
// The sales data and the files derived from it.
void BM_load_sales_data(benchmark::State& state) {
  run(state, [](Draws&, Loaded& d) {
    load_sales_data(d);
    write_sales_files(d);
  });
}
void BM_load_product_ads(benchmark::State& state) {
  run(state, [](Draws&, Loaded& d) { load_product_ads(d); });
}
void BM_load_cps(benchmark::State& state) {
  run(state, [](Draws&, Loaded& d) { load_cps(d); });
}
void BM_load_consumer_survey(benchmark::State& state) {
  run(state, [](Draws&, Loaded& d) { load_consumer_survey(d); });
}
// Everything the estimation program loads, in its order.
void BM_load_all(benchmark::State& state) {
  run(state, [](Draws& dr, Loaded& d) { support::load_data(dr, d); });
}

}  // namespace

BENCHMARK(BM_read_draws)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_load_sales_data)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_load_product_ads)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_load_cps)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_load_consumer_survey)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_load_all)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
