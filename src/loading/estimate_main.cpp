// The estimation program: switches the floating-point mode, reads the draws
// and the market and survey data into the model state, then estimates.
// Files are opened by bare name in the current working directory.

#include <cstdio>

#include "loading/loading.h"
#include "numlib/fpmode.h"
#include "textio/textio.h"

namespace {

// The model state lives in static storage, allocated once for the run.
Draws draws;
Loaded loaded;

}  // namespace

void main_program() {
  // Subnormal operands read as zero and subnormal results flush to zero for
  // the whole run.
  numlib::set_flush_to_zero();

  read_draws(draws);

  // Each loader reads what the ones before it filled: the deflator and
  // household counts first, include_flag before the advertising rows.
  load_deflator(loaded);
  load_sales_data(loaded);
  load_firm_quarter_data(loaded);
  load_product_ads(loaded);
  load_cps(loaded);
  load_consumer_survey(loaded);

  // Still to come here: the instrument builder, then the estimation driver
  // between two readings of the processor time.
}

int main() {
  try {
    main_program();
  } catch (const textio::InputError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
  return 0;
}
