// The objective on the synthetic data set: the start-vector evaluation as the
// driver makes it (draw and write flags raised, logit warm start) succeeds
// with a finite value and writes the eight residual files in their layouts;
// a failing evaluation returns the penalty, leaves the results of the last
// successful one and writes nothing; with the write flag down nothing is
// written.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "estimation/estim.h"
#include "model/model.h"
#include "numlib/fpmode.h"
#include "state/instruments.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

const char* const residual_files[] = {"omega.txt",      "xi.txt",          "adres.txt",
                                      "microres.txt",   "mediaresnp.txt",  "mediaresmag.txt",
                                      "mediarestv.txt", "mediaresrad.txt"};

using support::InDir;

// The loaded data set and a working directory with results/, shared by the
// tests of this file (loading takes a few seconds).
class ObjectiveOnData : public ::testing::Test, protected support::SharedDataSet<ObjectiveOnData> {
 protected:
  static ParamVec start;
  static fs::path dir;
  static double start_value;

  static void SetUpTestSuite() {
    numlib::set_flush_to_zero();
    load_data_set(TESTDATA_DIR);
    read_start_vector((fs::path(TESTDATA_DIR) / "upsilon.txt").c_str(), start);
    dir = support::fresh_dir("objective_int", true);

    // The driver's first evaluation.
    InDir cd(dir);
    ev->theta_start = start;
    ev->use_proposal = 1;
    ev->error_flag = 0;
    ev->write_flag = 1;
    logit_warm_start(*data, *ev);
    ev->draw_flag = 1;
    start_value = objective(md(), *ev, start.data());
    ev->draw_flag = 0;
  }
  static void TearDownTestSuite() {
    fs::remove_all(dir);
    free_data_set();
  }
  static void remove_residual_files() {
    for (const char* f : residual_files) fs::remove(dir / "results" / f);
  }
  static int residual_files_present() {
    int n = 0;
    for (const char* f : residual_files) n += fs::exists(dir / "results" / f);
    return n;
  }

  // What makes the first evaluation fail, for tuning the data set.
  static std::string diagnosis() {
    int low_markup = 0, low_ad = 0, nan = 0;
    int off = 0;
    for (int t = 1; t <= dims::n_mkt; ++t) {
      for (int j = off + 1; j <= off + data->kept_per_market(t); ++j) {
        low_markup += ev->markup(j) <= 0.0;
        nan += std::isnan(ev->markup(j));
        for (int m = 1; m <= 4; ++m)
          low_ad += ev->zc(j, m) != 0.0 && ev->adres(j, m) == -20.0 - start(79) - start(80) * data->ad_price(t, m);
      }
      off += data->kept_per_market(t);
    }
    const int high = int(support::read_lines(dir / "results" / "markuphigh.txt").size());
    return "non-positive markups " + std::to_string(low_markup) + " (limit 40), marginal costs listed " +
           std::to_string(high) + " (limit 40), advertised pairs with v <= 0 " + std::to_string(low_ad) +
           " (limit 800), markups not a number " + std::to_string(nan);
  }
};
ParamVec ObjectiveOnData::start;
fs::path ObjectiveOnData::dir;
double ObjectiveOnData::start_value;

TEST_F(ObjectiveOnData, StartVectorEvaluationSucceedsAndWritesTheResidualFiles) {
  ASSERT_EQ(ev->error_flag, 0) << diagnosis();
  ASSERT_TRUE(std::isfinite(start_value));
  EXPECT_GT(start_value, 0.0);
  EXPECT_LT(start_value, 1e15);
  EXPECT_EQ(ev->write_flag, 0);

  // Line counts and widths: one blank and 15 columns per value.
  struct Layout {
    const char* file;
    int lines, width;
  };
  const Layout layouts[] = {{"omega.txt", 2112, 16},       {"xi.txt", 2112, 16},
                            {"adres.txt", 2112, 64},       {"microres.txt", 13400, 240},
                            {"mediaresnp.txt", 13400, 80}, {"mediaresmag.txt", 13400, 80},
                            {"mediarestv.txt", 13400, 80}, {"mediaresrad.txt", 13400, 80}};
  for (const Layout& l : layouts) {
    std::ifstream in(dir / "results" / l.file);
    std::string s;
    int n = 0, bad = 0;
    while (std::getline(in, s)) {
      ++n;
      bad += int(s.size()) != l.width;
    }
    EXPECT_EQ(n, l.lines) << l.file;
    EXPECT_EQ(bad, 0) << l.file;
  }
  // Line 2 of "mediarestv.txt" holds the television residuals of respondent 2.
  std::ifstream in(dir / "results" / "mediarestv.txt");
  std::string s;
  std::getline(in, s);
  std::getline(in, s);
  for (int c = 1; c <= 5; ++c)
    EXPECT_NEAR(std::stod(s.substr(16 * (c - 1) + 1, 15)), ev->mediares(2, 3, c),
                1e-6 * std::abs(ev->mediares(2, 3, c)) + 1e-300);
}

TEST_F(ObjectiveOnData, FailedEvaluationReturnsThePenaltyAndKeepsTheResults) {
  ASSERT_EQ(ev->error_flag, 0) << diagnosis();
  InDir cd(dir);
  int advertised = 0;
  for (int j = 1; j <= dims::n_prod; ++j)
    for (int m = 1; m <= 4; ++m) advertised += ev->zc(j, m) != 0.0;
  ASSERT_GE(advertised, 800);

  const auto beta = ev->beta_linear;
  const auto xi = ev->xi;
  const auto omega = ev->omega;
  const auto moments = ev->moments;
  const auto microres = std::make_unique<MicroRes>(ev->microres);
  remove_residual_files();
  ev->write_flag = 1;

  // Every advertising term non-positive: the markup step fails.
  ParamVec bad = start;
  bad(81) = -1.0e9;
  EXPECT_EQ(objective(md(), *ev, bad.data()), 1.0e15);
  EXPECT_EQ(ev->error_flag, 1);
  EXPECT_EQ(ev->write_flag, 1);
  EXPECT_EQ(residual_files_present(), 0);
  for (int k = 1; k <= dims::n_lin; ++k) EXPECT_EQ(ev->beta_linear(k), beta(k));
  for (int k = 1; k <= dims::n_mom; ++k) ASSERT_EQ(ev->moments(k), moments(k));
  for (int j = 1; j <= dims::n_prod; ++j) ASSERT_TRUE(ev->xi(j) == xi(j) && ev->omega(j) == omega(j));
  for (int r = 1; r <= dims::n_resp; ++r)
    for (int s = 1; s <= dims::n_slot; ++s) ASSERT_EQ(ev->microres(r, s), (*microres)(r, s));

  // A value that is not a number fails the same way.
  ParamVec nan_point = start;
  nan_point(84) = NAN;
  EXPECT_EQ(objective(md(), *ev, nan_point.data()), 1.0e15);
  EXPECT_EQ(ev->error_flag, 1);
  EXPECT_EQ(residual_files_present(), 0);
  EXPECT_EQ(ev->write_flag, 1);

  // The next successful evaluation writes the files.
  const double f = objective(md(), *ev, start.data());
  EXPECT_EQ(ev->error_flag, 0);
  EXPECT_TRUE(std::isfinite(f));
  EXPECT_EQ(residual_files_present(), 8);
  EXPECT_EQ(ev->write_flag, 0);

  // With the write flag down, nothing is written.
  remove_residual_files();
  objective(md(), *ev, start.data());
  EXPECT_EQ(residual_files_present(), 0);
}

}  // namespace
