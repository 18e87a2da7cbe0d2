// The draw readers and every loader, in the estimation program's order, on
// the synthetic data directory. Runs in a private directory whose input files
// link to the data set, so the derived files written here are this test's own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "loading/loading.h"
#include "test_loading_fixture.h"

namespace fs = std::filesystem;
using namespace loading_test;

namespace {

const std::set<std::string>& derived = support::derived_files;

class LoadingOnSyntheticData : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    support::link_inputs(TESTDATA_DIR, dir_->path());
    dr_ = new Draws;
    d_ = new Loaded;
    testing::internal::CaptureStdout();
    error_ = support::error_of([] { support::load_data(*dr_, *d_); });
    out_ = testing::internal::GetCapturedStdout();
  }
  static void TearDownTestSuite() {
    delete d_;
    delete dr_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(error_, "") << "the data set did not load"; }

  static ScratchDir* dir_;
  static Draws* dr_;
  static Loaded* d_;
  static std::string error_, out_;
};
ScratchDir* LoadingOnSyntheticData::dir_ = nullptr;
Draws* LoadingOnSyntheticData::dr_ = nullptr;
Loaded* LoadingOnSyntheticData::d_ = nullptr;
std::string LoadingOnSyntheticData::error_, LoadingOnSyntheticData::out_;

}  // namespace

TEST_F(LoadingOnSyntheticData, PrintsTheProgressLinesInOrder) {
  EXPECT_EQ(out_, " read in nu draws\n read in kappa draws\n read in korvane nu and kappa draws\n"
                  " writing include j\n");
}

TEST_F(LoadingOnSyntheticData, KeepsExactly2112ProductsInTwelveMarkets) {
  int flagged = 0;
  for (int i = 1; i <= dims::n_obs; ++i) {
    ASSERT_TRUE(d_->include_flag(i) == 0 || d_->include_flag(i) == 1) << i;
    flagged += d_->include_flag(i);
  }
  EXPECT_EQ(flagged, dims::n_prod);
  int total = 0;
  for (int t = 1; t <= dims::n_mkt; ++t) {
    EXPECT_GE(d_->kept_per_market(t), 1) << t;
    EXPECT_LE(d_->kept_per_market(t), dims::max_prod_mkt) << t;
    total += d_->kept_per_market(t);
    // Every product of market t carries quarter t as its cost shifter.
    for (int k = d_->market_offset(t) + 1; k <= d_->market_offset(t) + d_->kept_per_market(t); ++k)
      ASSERT_EQ(d_->w(k, 5), double(t)) << k;
  }
  EXPECT_EQ(total, dims::n_prod);
  for (int k = 1; k <= dims::n_prod; ++k) {
    ASSERT_GT(d_->observed_shares(k), loading::share_threshold) << k;
    ASSERT_EQ(d_->x(k, 1), 1.0);
    ASSERT_EQ(d_->w(k, 2), std::log(std::round(800.0 * d_->x(k, 2)))) << k;
    ASSERT_GE(d_->other_revenue_kept(k), 0.0) << k;
    ASSERT_EQ(d_->ad_key_a(k), int(d_->w(k, 5))) << "advertising row of product " << k;
    ASSERT_EQ(d_->ad_key_b(k), d_->firm_id(k)) << "advertising row of product " << k;
  }
}

TEST_F(LoadingOnSyntheticData, DerivedFilesHaveTheirLinesAndWidths) {
  struct Layout {
    const char* file;
    std::size_t lines, odd_width, even_width;
  };
  for (const Layout l : {Layout{"x.txt", 2112, 208, 208}, Layout{"w.txt", 2112, 80, 80},
                         Layout{"xnl.txt", 4224, 48, 16}, Layout{"s_jt.txt", 2112, 15, 15},
                         Layout{"obsfirmshares.txt", 15, 32, 32}, Layout{"includedfirms.txt", 2869, 3, 3}}) {
    SCOPED_TRACE(l.file);
    ASSERT_FALSE(fs::is_symlink(l.file));
    const auto lines = read_lines(l.file);
    ASSERT_EQ(lines.size(), l.lines);
    for (std::size_t n = 0; n < lines.size(); ++n)
      ASSERT_EQ(lines[n].size(), n % 2 == 0 ? l.odd_width : l.even_width) << "line " << n + 1;
  }
  const auto inc = read_lines("includedfirms.txt");
  for (int i = 1; i <= dims::n_obs; ++i) ASSERT_EQ(inc[i - 1], d_->include_flag(i) ? "  1" : "  0") << i;
}

TEST_F(LoadingOnSyntheticData, ConsumerAndSurveyArraysInTheirRanges) {
  for (int r = 1; r <= dims::n_cps; ++r) {
    ASSERT_EQ(d_->cps_demog(r, 12), 1.0);
    ASSERT_LE(d_->cps_demog(r, 5) + d_->cps_demog(r, 6), 1.0) << r;
  }
  for (int k = 1; k <= dims::n_resp; ++k) {
    ASSERT_EQ(d_->survey_demog(k, 12), 1.0);
    for (int m = 1; m <= 4; ++m) {
      ASSERT_GE(d_->media_answer(k, m), 1);
      ASSERT_LE(d_->media_answer(k, m), 5);
    }
    ASSERT_GE(d_->brand_code(k), 0);
    ASSERT_LE(d_->brand_code(k), 16);
  }
  for (int j = 1; j <= 6; ++j) {
    double mean = 0.0, scale = 1.0;
    for (int k = 1; k <= dims::n_resp; ++k) {
      mean += d_->survey_demog_centered(k, j);
      scale = std::max(scale, std::abs(d_->survey_demog_centered(k, j)));
    }
    EXPECT_LT(std::abs(mean / dims::n_resp), 1e-12 * scale) << "column " << j;
  }
}

namespace {

// The estimation program, built beside the tests.
const std::string estimate_program = std::string(BINARY_DIR) + "/apps/estimate";

// The data set's inputs linked into `to` (but those named in `skip`), and a
// results folder holding its "parms.txt".
void link_data_set(const fs::path& to, std::initializer_list<std::string> skip) {
  support::link_inputs(TESTDATA_DIR, to, skip);
  fs::create_directory(to / "results");
  fs::create_symlink(fs::path(TESTDATA_DIR) / "results" / "parms.txt", to / "results" / "parms.txt");
}

}  // namespace

// The program on the data set with counts that do not add up: it stops at the
// sales data with the limit's message and status 2, and writes no derived file.
TEST(EstimateOnSyntheticData, BrokenRowCountsStopTheRunBeforeAnyDerivedFile) {
  ASSERT_TRUE(fs::exists(estimate_program)) << estimate_program << " not built";
  ScratchDir dir;
  link_data_set(dir.path(), {"nobs.txt"});
  write_records("nobs.txt", "(I3)", 1, [](int, textio::RecordOut& r) {
    for (int t = 1; t <= 12; ++t) r << int32_t(t == 1 ? 1 : 200);
  });
  const int status = std::system((estimate_program + " >out.txt 2>err.txt").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(read_lines("err.txt"),
            std::vector<std::string>{"error: nobs.txt: the quarter row counts add up to 2201, not to the 2869 input rows"});
  EXPECT_EQ(read_lines("out.txt").size(), 3u);
  for (const auto& f : derived) EXPECT_FALSE(fs::exists(f)) << f;
}

// A run holds its data directory (a flock on the directory) from its start to
// its end: a second run started there stops at once with status 2 and
// changes nothing. (Its "upsilon.txt" is cut short, so that a run that got
// past the lock would stop soon after writing the derived files.)
TEST(EstimateOnSyntheticData, SecondRunInAHeldDataDirectoryStopsAndChangesNothing) {
  ASSERT_TRUE(fs::exists(estimate_program)) << estimate_program << " not built";
  ScratchDir dir;
  fs::create_directory("data");
  link_data_set("data", {"upsilon.txt"});
  {
    auto lines = read_lines(fs::path(TESTDATA_DIR) / "upsilon.txt");
    std::ofstream out("data/upsilon.txt");
    out << lines[0] << "\n";
  }
  // Every entry: its kind, size, time of last change and link target.
  auto snapshot = [] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator("data")) {
      const auto st = e.symlink_status();
      std::string what = std::to_string(int(st.type()));
      if (fs::is_symlink(st)) what += " -> " + fs::read_symlink(e.path()).string();
      if (fs::is_regular_file(st))
        what += " " + std::to_string(e.file_size()) + " " +
                std::to_string(e.last_write_time().time_since_epoch().count());
      files[e.path().string()] = what;
    }
    return files;
  };
  const auto before = snapshot();

  const int fd = ::open("data", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const int status = std::system(("cd data && " + estimate_program + " >../out.txt 2>../err.txt").c_str());
  ::close(fd);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(read_lines("err.txt"), std::vector<std::string>{"error: another run is using this data directory"});
  EXPECT_EQ(read_lines("out.txt"), std::vector<std::string>{});
  EXPECT_EQ(snapshot(), before);
}
