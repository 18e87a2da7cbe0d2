// synthdata DIR [--seed N]
//
// Writes a complete synthetic data directory for the estimation program:
// every market, consumer, survey and instrument file at full size, and
// results/parms.txt with the start vector. The draw files come from
// make_draws, run in the same directory. The same seed writes the same bytes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "synth.h"

namespace {

constexpr uint64_t kDefaultSeed = 19960101;

int usage() {
  std::fprintf(stderr, "usage: synthdata DIR [--seed N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  uint64_t seed = kDefaultSeed;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--seed" && a + 1 < argc) {
      char* end = nullptr;
      seed = std::strtoull(argv[++a], &end, 10);
      if (!end || *end != '\0') return usage();
    } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
      dir = arg;
    } else {
      return usage();
    }
  }
  if (dir.empty()) return usage();

  try {
    const auto start = std::chrono::steady_clock::now();
    std::filesystem::create_directories(dir);
    static synth::Dataset ds;
    ds.seed = seed;
    synth::build_calendar(ds);
    synth::build_market(ds);
    synth::build_people(ds);
    synth::write_data_files(ds, dir);
    synth::write_instrument_files(ds, dir);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(" synthdata: wrote %s (seed %llu) in %.1f s\n", dir.c_str(), static_cast<unsigned long long>(seed), secs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: synthdata: %s\n", e.what());
    return 1;
  }
  return 0;
}
