// The estimation driver on the synthetic data set with the model's objective,
// up to its evaluation at the point of "parms.txt", where the test stops it:
// the first evaluation stores the consideration sets, the driver writes them
// out in full, the residual files come from that evaluation and the shared
// stream is where the survey step leaves it. (The whole estimation takes
// hours; bench_estimation measures it.)

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "estimation/estim.h"
#include "instruments/build_instruments.h"
#include "loading/loading.h"
#include "numlib/fpmode.h"
#include "numlib/random.h"
#include "state/instruments.h"
#include "textio/textio.h"

namespace fs = std::filesystem;

namespace {

struct InDir {
  fs::path old;
  explicit InDir(const fs::path& p) : old(fs::current_path()) { fs::current_path(p); }
  ~InDir() { fs::current_path(old); }
};

// The model's objective for the draw call; the next evaluation, at the point
// of "parms.txt", stops the driver.
struct Stop {};
double objective_until_parms_point(const ModelData& md, EvalState& ev, const double* theta) {
  if (ev.draw_flag == 0) throw Stop{};
  return objective(md, ev, theta);
}

}  // namespace

TEST(EstimOnSyntheticData, FirstEvaluationAndTheSetFilesBeforeTheParmsPoint) {
  numlib::set_flush_to_zero();
  auto draws = std::make_unique<Draws>();
  auto data = std::make_unique<Loaded>();
  auto inst = std::make_unique<Instruments>();
  auto ev = std::make_unique<EvalState>();
  auto est = std::make_unique<EstimState>();
  {
    InDir cd(TESTDATA_DIR);
    read_draws(*draws);
    load_deflator(*data);
    load_sales_data(*data);
    load_firm_quarter_data(*data);
    load_product_ads(*data);
    load_cps(*data);
    load_consumer_survey(*data);
    build_instruments(*data, *inst, *ev);
  }

  const fs::path dir = fs::temp_directory_path() / ("estim_int_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "results");
  fs::copy_file(fs::path(TESTDATA_DIR) / "upsilon.txt", dir / "upsilon.txt");
  fs::copy_file(fs::path(TESTDATA_DIR) / "results" / "parms.txt", dir / "results" / "parms.txt");
  InDir cd(dir);

  const ModelData md{*draws, *data, *inst};
  read_results_parms(*est);
  try {
    estim(md, *ev, *est, &objective_until_parms_point);
    ADD_FAILURE() << "the driver did not evaluate the point of parms.txt";
  } catch (const Stop&) {
  }
  ParamVec parms;
  read_parms("results/parms.txt", parms);
  for (int j = 1; j <= dims::n_theta; ++j) ASSERT_EQ(est->theta(j), parms(j)) << j;

  // The first evaluation succeeded on this data set: the residual files are
  // written and the write flag is down; the stream is where the second
  // survey group's three draw sets of 999 uniforms leave it.
  EXPECT_EQ(ev->error_flag, 0);
  EXPECT_EQ(ev->write_flag, 0);
  EXPECT_EQ(ev->draw_flag, 0);
  EXPECT_EQ(numlib::RNGET(), 1811606931);
  for (const char* f : {"omega.txt", "xi.txt", "adres.txt", "microres.txt", "mediaresnp.txt",
                        "mediaresmag.txt", "mediarestv.txt", "mediaresrad.txt"})
    EXPECT_TRUE(fs::exists(fs::path("results") / f)) << f;

  // "intchset.txt": every stored indicator, in the file's order.
  {
    std::ifstream in("results/intchset.txt");
    std::string line;
    long n = 0, ones = 0, mismatches = 0;
    for (int i = 1; i <= dims::n_cons; ++i)
      for (int k = 1; k <= dims::max_prod_mkt; ++k)
        for (int t = 1; t <= dims::n_mkt; ++t)
          for (int p = 1; p <= 2; ++p) {
            ASSERT_TRUE(std::getline(in, line)) << "line " << n + 1;
            ++n;
            const int v = std::atoi(line.c_str());
            if (v != ev->consider_sets(i, k, t, p)) ++mismatches;
            ones += v;
          }
    EXPECT_FALSE(std::getline(in, line));
    EXPECT_EQ(n, 4014000);
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(ones, 0);
  }
  // "intphir.txt": the stored probabilities, one a line under (1X,E15.7).
  {
    std::ifstream in("results/intphir.txt");
    std::string line;
    int positive = 0, mismatches = 0;
    for (int t = 1; t <= dims::n_mkt; ++t)
      for (int i = 1; i <= dims::n_cons; ++i)
        for (int p = 1; p <= 2; ++p) {
          ASSERT_TRUE(std::getline(in, line));
          std::string want = " ";
          textio::format_e(want, ev->consider_set_prob(i, t, p), 15, 7);
          if (line != want) ++mismatches;
          positive += ev->consider_set_prob(i, t, p) > 0;
        }
    EXPECT_FALSE(std::getline(in, line));
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(positive, 0);
  }

  // Stopped before the log's first line and before any search.
  EXPECT_TRUE(fs::exists("results/log.txt"));
  EXPECT_EQ(fs::file_size("results/log.txt"), 0u);
  EXPECT_FALSE(fs::exists("results/thlinear.txt"));

  fs::current_path(TESTDATA_DIR);
  fs::remove_all(dir);
}
