// The estimation driver on the synthetic data set with the model's objective,
// up to the point where a "parms.txt" of 83 lines stops it: the first
// evaluation stores the consideration sets, the driver writes them out in
// full, the residual files come from that evaluation, the shared stream is
// where the survey step leaves it, and the run stops at the short file.
// (The whole estimation takes hours; bench_estimation measures it.)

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

}  // namespace

TEST(EstimOnSyntheticData, FirstEvaluationAndTheSetFilesBeforeAShortParmsFile) {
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
  {
    // The data set's parms.txt without its last line.
    std::ifstream in(fs::path(TESTDATA_DIR) / "results" / "parms.txt");
    std::ofstream out(dir / "results" / "parms.txt");
    std::string s;
    for (int j = 0; j < 83 && std::getline(in, s); ++j) out << s << '\n';
  }
  InDir cd(dir);

  const ModelData md{*draws, *data, *inst};
  try {
    estim(md, *ev, *est);
    ADD_FAILURE() << "the short parms.txt was not noticed";
  } catch (const textio::InputError& e) {
    EXPECT_EQ(e.file(), "results/parms.txt");
    EXPECT_EQ(e.line(), 84);
  }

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
