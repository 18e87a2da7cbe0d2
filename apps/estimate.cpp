// The estimation program: switches the floating-point mode, reads the draws
// and the market and survey data into the model state, then estimates.
// Files are opened by bare name in the current working directory.

#include <cstdio>
#include <ctime>

#include "estimation/estim.h"
#include "instruments/build_instruments.h"
#include "loading/loading.h"
#include "numlib/fpmode.h"
#include "state/instruments.h"
#include "textio/textio.h"

namespace {

// The model state lives in static storage, allocated once for the run.
Draws draws;
Loaded loaded;
Instruments instruments;
EvalState eval_state;
EstimState estimation;

// Processor time of the process in seconds, in single precision.
float processor_seconds() { return float(double(std::clock()) / CLOCKS_PER_SEC); }

// A line to standard output and to the run's default log file,
// "estimation.log" in the data directory, appended.
void message(const textio::FreeLine& line) {
  textio::print_line(line);
  if (std::FILE* f = std::fopen("estimation.log", "a")) {
    std::fprintf(f, "%s\n", line.str().c_str());
    std::fclose(f);
  }
}

}  // namespace

void main_program() {
  // Subnormal operands read as zero and subnormal results flush to zero for
  // the whole run.
  numlib::set_flush_to_zero();

  read_draws(draws);
  // The point the driver evaluates, read before any file is written.
  read_results_parms(estimation);

  load_data(loaded);
  build_instruments(loaded, instruments, eval_state);

  // The estimation, timed in processor minutes.
  const float t1 = processor_seconds();
  message(textio::FreeLine() << "calling the estim subroutine ");
  estim(ModelData{draws, loaded, instruments}, eval_state, estimation);
  const float t2 = processor_seconds();
  const float elapsed = t2 - t1;
  const float minutes = elapsed / 60.0f;
  message(textio::FreeLine() << "Running time was " << minutes << " minutes");
}

int main() {
  try {
    main_program();
  } catch (const std::exception& e) {  // input errors, broken data-model limits, no estimates
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
  return 0;
}
