// Time of the instrument builder and of its three stages, at one thread and
// at every thread (the argument, 0 for every core), on full-size files:
// the data set in the current directory when there is one (run it from the
// synthetic data directory; the loaders fill the data the builder reads),
// otherwise random files written to a temporary directory first.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "instruments/build_instruments.h"
#include "support.h"
#include "textio/textio.h"

namespace fs = std::filesystem;

namespace {

std::unique_ptr<Loaded> loaded;
std::unique_ptr<Instruments> inst;
std::unique_ptr<EvalState> ev;
fs::path data_dir;

double value(uint64_t key) {
  const uint64_t h = support::splitmix64(key);
  return (double(h % 9000000 + 1000000) / 1e7) * ((h >> 63) ? -1.0 : 1.0);
}

void write_random_files(const fs::path& dir) {
  const int groups[4] = {710, 710, 360, 332};
  const char* ad[4] = {"adinstr4.txt", "adinstr8.txt", "adinstr10.txt", "adinstr12.txt"};
  const textio::Format f14("(14(1X,E20.7))"), f20("(20(1X,E20.7))"), f1("(1X,E20.7)"),
      fu("(E15.7,12(1X,E15.7))");
  uint64_t key = 1;
  for (int g = 1; g <= 4; ++g) {
    textio::OutFile xi(dir / ("xiinstr" + std::to_string(g) + ".txt"));
    textio::OutFile w(dir / ("winstr" + std::to_string(g) + ".txt"));
    textio::OutFile a(dir / ad[g - 1]);
    for (int k = 0; k < groups[g - 1]; ++k) {
      {
        auto r = xi.record(f14);
        for (int v = 0; v < 30; ++v) r << value(key++);
      }
      {
        auto r = w.record(f14);
        for (int v = 0; v < 30; ++v) r << value(key++);
      }
      for (int m = 0; m < 4; ++m) {
        auto r = a.record(f20);
        for (int v = 0; v < 34; ++v) r << value(key++);
      }
    }
  }
  textio::OutFile mi(dir / "microinstr.txt");
  for (int64_t n = 0; n < int64_t(dims::n_resp) * 15 * 28; ++n) {
    auto r = mi.record(f1);
    r << value(key++);
  }
  textio::OutFile up(dir / "upsilon.txt");
  for (int i = 0; i < 4; ++i) {
    auto r = up.record(fu);
    for (int v = 0; v < 13; ++v) r << 0.3 * value(key++);
  }
}

void fill_loaded(Loaded& d) {
  const int counts[12] = {170, 180, 175, 185, 176, 178, 174, 182, 172, 188, 150, 182};
  for (int t = 1; t <= 12; ++t) d.kept_per_market(t) = counts[t - 1];
  uint64_t key = 1u << 30;
  for (int j = 1; j <= dims::n_prod; ++j) {
    for (int a = 1; a <= 13; ++a) d.x(j, a) = value(key++);
    for (int a = 1; a <= 5; ++a) d.w(j, a) = value(key++);
  }
  for (int r = 1; r <= dims::n_resp; ++r) {
    for (int q = 1; q <= 16; ++q) d.survey_demog(r, q) = 0.5 + value(key++);
    d.survey_demog(r, 12) = 1.0;
  }
  const double cuts[4] = {0.8, 0.2, -0.3, -0.9};
  for (int m = 1; m <= 4; ++m)
    for (int c = 1; c <= 4; ++c) d.cutoffs(c, m) = cuts[c - 1];
}

void set_up() {
  if (inst) return;
  loaded = std::make_unique<Loaded>();
  inst = std::make_unique<Instruments>();
  ev = std::make_unique<EvalState>();
  if (fs::exists("microinstr.txt")) {
    // A data set: the loaders fill what the builder reads (and rewrite the
    // derived files beside the inputs, as the estimation program does).
    data_dir = fs::current_path();
    load_data(*loaded);
  } else {
    fill_loaded(*loaded);
    data_dir = support::fresh_dir("bench_instr");
    write_random_files(data_dir);
  }
}

using support::InDir;

// The argument is the thread count, 0 for every core.
void use_threads(const benchmark::State& state) {
  omp_set_num_threads(state.range(0) > 0 ? int(state.range(0)) : omp_get_num_procs());
}

template <void (*Stage)(const Loaded&, Instruments&)>
void BM_stage(benchmark::State& state) {
  set_up();
  use_threads(state);
  InDir cd(data_dir);
  demand_cost_instruments(*loaded, *inst);  // z_xi, needed by the advertising stage
  for (auto _ : state) {
    Stage(*loaded, *inst);
    benchmark::DoNotOptimize(inst->weight_matrix.data());
  }
}

// The media stage writes the respondents' exposure index into the
// evaluation state.
void media_answer_stage(const Loaded& d, Instruments& in) {
  media_answer_instruments(d, in, ev->media_exposure_resp);
}

void BM_build_instruments(benchmark::State& state) {
  set_up();
  use_threads(state);
  InDir cd(data_dir);
  for (auto _ : state) {
    build_instruments(*loaded, *inst, *ev);
    benchmark::DoNotOptimize(inst->weight_matrix.data());
  }
}

}  // namespace

BENCHMARK(BM_build_instruments)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_stage<demand_cost_instruments>)
    ->Name("demand_cost")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_stage<survey_ad_instruments>)
    ->Name("survey_ad")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_stage<media_answer_stage>)
    ->Name("media_answer")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!data_dir.empty() && data_dir != fs::current_path() &&
      data_dir.filename().string().rfind("bench_instr_", 0) == 0)
    fs::remove_all(data_dir);
  return 0;
}
