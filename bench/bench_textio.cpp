// Formatted write and read of a few million E15.7 values through a file,
// in rows as wide as the widest files of the project, and of a file of one
// value a line as large as the largest input, in blocks side by side.

#include "textio/textio.h"

#include <benchmark/benchmark.h>
#include <omp.h>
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
}

// A file shaped as "microinstr.txt": 5.6 million lines of one (1X,E20.7)
// value, opened and read in blocks side by side at the thread count of the
// argument (0: every thread), and written the same way.
constexpr int64_t kLines = int64_t(13400) * 15 * 28;

const textio::Format& line_format() {
  static const textio::Format fmt("(1X,E20.7)");
  return fmt;
}

std::string lines_path() { return bench_path() + ".lines"; }

void write_lines() {
  const auto& v = values();
  textio::OutFile out(lines_path());
  out.in_blocks(kLines, [&](int64_t first, int64_t last, textio::TextBuffer& text) {
    for (int64_t k = first; k < last; ++k) {
      auto w = text.record(line_format());
      w << v[std::size_t(k) % v.size()];
    }
  });
}

int threads_of(const benchmark::State& state) {
  return state.range(0) > 0 ? int(state.range(0)) : omp_get_num_procs();
}

void BM_WriteLinesInBlocks(benchmark::State& state) {
  omp_set_num_threads(threads_of(state));
  for (auto _ : state) write_lines();
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
}

void BM_OpenLines(benchmark::State& state) {
  omp_set_num_threads(threads_of(state));
  if (!std::filesystem::exists(lines_path())) write_lines();
  for (auto _ : state) {
    const textio::InFile in(lines_path());
    benchmark::DoNotOptimize(in.at_record(line_format(), 1, kLines - 1));
  }
}

void BM_ReadLinesInBlocks(benchmark::State& state) {
  omp_set_num_threads(threads_of(state));
  if (!std::filesystem::exists(lines_path())) write_lines();
  std::vector<double> got(static_cast<std::size_t>(kLines));
  for (auto _ : state) {
    const textio::InFile in(lines_path());
    textio::in_blocks(kLines, [&](int64_t first, int64_t last) {
      auto at = in.at_record(line_format(), 1, first);
      for (int64_t k = first; k < last; ++k) got[std::size_t(k)] = in.record(line_format(), at).d();
    });
  }
  benchmark::DoNotOptimize(got.data());
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
}

}  // namespace

BENCHMARK(BM_WriteE15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadE15Double)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadE15Float)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLinesInBlocks)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenLines)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadLinesInBlocks)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(bench_path());
  std::filesystem::remove(lines_path());
  return 0;
}
