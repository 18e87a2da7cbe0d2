// synthdata DIR [--seed N] [--force]
//
// Writes a complete synthetic data directory for the estimation program:
// every market, consumer, survey and instrument file at full size, and
// results/parms.txt with the start vector. The draw files come from
// make_draws, run in the same directory. The same seed writes the same bytes.
//
// A folder that already holds any of these files is left untouched unless
// --force is given: pointed at a real data directory by mistake, the
// generator would replace its data and its estimates.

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
  std::fprintf(stderr, "usage: synthdata DIR [--seed N] [--force]\n");
  return 2;
}

// The first file of the generator's that `dir` holds, or "" when it holds none.
std::string first_held(const std::string& dir) {
  for (const char* name : synth::kWrittenFiles) {
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found) return p.string();
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  uint64_t seed = kDefaultSeed;
  bool force = false;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--force") {
      force = true;
    } else if (arg == "--seed" && a + 1 < argc) {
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
  if (!force) {
    if (const std::string held = first_held(dir); !held.empty()) {
      std::fprintf(stderr,
                   "error: synthdata: %s exists; nothing is written into a folder that holds any of the "
                   "generator's files (--force replaces them)\n",
                   held.c_str());
      return 1;
    }
  }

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
