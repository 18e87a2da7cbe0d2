// Where the estimation program's start-up goes, on a data directory (the
// synthetic data set: build/testdata, made by the make_testdata fixture):
// the draw readers, the loaders, the instrument builder, and the driver up to
// the "starting objective function value" line (its first evaluation, the
// two set files, the evaluation at the point of "parms.txt"). The program's
// sequence runs once with one thread and once with every thread.
//
//   bench_startup DIR [REPEATS]
//
// The data are read from DIR (the loaders write their derived files there,
// as in a run); the driver writes to a scratch copy of DIR/results under the
// system's temporary directory, so DIR's results stay as they were.

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "estimation/estim.h"
#include "instruments/build_instruments.h"
#include "loading/loading.h"
#include "numlib/fpmode.h"
#include "numlib/random.h"
#include "state/instruments.h"

namespace fs = std::filesystem;

namespace {

Draws draws;
Loaded loaded;
Instruments instruments;
EvalState ev;
EstimState est;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The driver's third evaluation is the simplex search's first: the
// "starting objective function value" line is out by then, and the run
// stops there.
struct Stop {};
int calls = 0;
Clock::time_point line_out;
double objective_until_line(const ModelData& md, EvalState& e, const double* theta) {
  if (++calls == 3) {
    line_out = Clock::now();
    throw Stop{};
  }
  return objective(md, e, theta);
}

// Seconds of each piece, in the program's order, and from the start to the line.
constexpr int n_pieces = 7;
const char* const piece_names[n_pieces] = {"draws",     "loaders",    "instruments",  "first eval",
                                           "set files", "parms eval", "start to line"};
using Pieces = std::array<double, n_pieces>;

Pieces start_up(const fs::path& dir, const fs::path& scratch) {
  fs::current_path(dir);
  const auto t0 = Clock::now();
  numlib::set_flush_to_zero();
  read_draws(draws);
  const double t_draws = since(t0);
  load_data(loaded);
  const double t_loaders = since(t0);
  build_instruments(loaded, instruments, ev);
  const double t_instruments = since(t0);
  fs::current_path(scratch);
  read_results_parms(est);
  EstimStats st;
  calls = 0;
  try {
    estim(ModelData{draws, loaded, instruments}, ev, est, &objective_until_line, &st);
  } catch (const Stop&) {
  }
  return {t_draws, t_loaders - t_draws, t_instruments - t_loaders, st.first_seconds, st.files_seconds,
          st.parms_seconds, std::chrono::duration<double>(line_out - t0).count()};
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATADIR [REPEATS]\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::absolute(argv[1]);
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const fs::path scratch = fs::temp_directory_path() / ("bench_startup_" + std::to_string(getpid()));
  try {
    fs::remove_all(scratch);
    fs::create_directories(scratch / "results");
    fs::copy_file(dir / "upsilon.txt", scratch / "upsilon.txt");
    fs::copy(dir / "results", scratch / "results",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Every repetition starts the shared stream where a run starts it.
    const int32_t seed = numlib::RNGET();
    Pieces rows[2];
    const int threads[2] = {1, omp_get_max_threads()};
    for (int k = 0; k < 2; ++k) {
      omp_set_num_threads(threads[k]);
      for (int r = 0; r < repeats; ++r) {
        numlib::RNSET(seed);
        const Pieces p = start_up(dir, scratch);
        // The fastest of the repetitions, piece by piece.
        for (int i = 0; i < n_pieces; ++i) rows[k][i] = r == 0 ? p[i] : std::min(rows[k][i], p[i]);
      }
    }
    std::printf("\nseconds, fastest of %d: ", repeats);
    for (const char* name : piece_names) std::printf(" | %s", name);
    std::printf("\n");
    for (int k = 0; k < 2; ++k) {
      std::printf("%2d thread%s", threads[k], threads[k] == 1 ? " " : "s");
      for (int i = 0; i < n_pieces; ++i) std::printf(" | %.3f", rows[k][i]);
      std::printf("\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
  fs::current_path(dir);
  fs::remove_all(scratch);
  return 0;
}
