// Formatted write and read of a few million E15.7 values through a file,
// in rows as wide as the widest files of the project.

#include "textio/textio.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kValues = 2112 * 1500;  // about 3.2 million

const textio::Format& row_format() {
  static const textio::Format fmt("(2112(1X,E15.7))");
  return fmt;
}

std::string bench_path() {
  static const std::string p =
      (std::filesystem::temp_directory_path() / ("bench_textio_" + std::to_string(::getpid()) + ".txt")).string();
  return p;
}

// Values over many magnitudes and both signs, as model output has them.
const std::vector<double>& values() {
  static const std::vector<double> v = [] {
    std::vector<double> out(kValues);
    uint64_t s = 88172645463325252ull;
    for (auto& x : out) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      double u = static_cast<double>(s >> 11) * 0x1.0p-53;
      x = (u - 0.5) * std::pow(10.0, static_cast<int>(s % 41) - 20);
    }
    return out;
  }();
  return v;
}

void write_file() {
  textio::OutFile out(bench_path());
  auto w = out.record(row_format());
  for (double x : values()) w << x;
}

void BM_WriteE15(benchmark::State& state) {
  const auto& v = values();
  for (auto _ : state) write_file();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(v.size()));
}

void BM_ReadE15Double(benchmark::State& state) {
  write_file();
  double sum = 0;
  for (auto _ : state) {
    textio::InFile in(bench_path());
    auto r = in.record(row_format());
    for (int k = 0; k < kValues; ++k) sum += r.d();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}

void BM_ReadE15Float(benchmark::State& state) {
  write_file();
  float sum = 0;
  for (auto _ : state) {
    textio::InFile in(bench_path());
    auto r = in.record(row_format());
    for (int k = 0; k < kValues; ++k) sum += r.f();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
  std::filesystem::remove(bench_path());
}

}  // namespace

BENCHMARK(BM_WriteE15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadE15Double)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadE15Float)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
