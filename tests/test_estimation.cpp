// The estimation driver on small fixtures: the start vector, the logit warm
// start, the layout of the consideration-set files, and the driver's flow
// (flags, evaluation order, start points of both searches, messages, result
// files, the runs that cannot start) with a cheap stand-in objective.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "estimation/estim.h"
#include "numlib/errors.h"
#include "numlib/random.h"
#include "state/draws.h"
#include "state/instruments.h"
#include "textio/textio.h"

namespace fs = std::filesystem;

namespace {

// The model state is large: static storage, as in the program.
Draws g_draws;
Loaded g_data;
Instruments g_inst;
EvalState g_ev;
EstimState g_est;
const ModelData g_md{g_draws, g_data, g_inst};

// upsilon row r, column c of the fixture file.
double ups(int r, int c) { return r + c / 100.0; }

void write_upsilon(const fs::path& path, double col12 = 7.5, double col13 = -3.25) {
  static const textio::Format fmt("(E15.7,12(1X,E15.7))");
  textio::OutFile out(path.string());
  for (int r = 1; r <= 4; ++r) {
    auto rec = out.record(fmt);
    for (int c = 1; c <= 11; ++c) rec << ups(r, c);
    rec << col12 << col13;
  }
}

// A parms.txt of n lines, value j = 0.5 + j / 1000.
void write_parms(const fs::path& path, int n) {
  std::vector<double> v(n);
  for (int j = 0; j < n; ++j) v[j] = 0.5 + (j + 1) / 1000.0;
  write_values(path.string().c_str(), v.data(), n);
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  return lines;
}

long count_lines(const fs::path& path) {
  std::ifstream in(path);
  long n = 0;
  for (std::string s; std::getline(in, s);) ++n;
  return n;
}

// A fresh working directory for each test, removed afterwards.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("estim_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
};

// Two products in market 1 with the given shares; the other 2110 products
// spread over markets 2 to 12, each with share 1e-4.
void fill_markets(double s1, double s2) {
  g_data.kept_per_market(1) = 2;
  for (int t = 2; t <= 11; ++t) g_data.kept_per_market(t) = 192;
  g_data.kept_per_market(12) = 190;
  g_data.observed_shares(1) = s1;
  g_data.observed_shares(2) = s2;
  for (int j = 3; j <= dims::n_prod; ++j) g_data.observed_shares(j) = 1e-4;
}

}  // namespace

// ---------------------------------------------------------------------------

TEST_F(InTempDir, StartVectorTakesTheMediaRowsOfUpsilon) {
  write_upsilon("upsilon.txt");
  ParamVec theta;
  read_start_vector("upsilon.txt", theta);
  struct Case {
    int element;
    double value;
  };
  const Case cases[] = {
      {1, 1.0},          {30, 1.0},         {31, ups(2, 1)}, {41, ups(2, 11)}, {42, -1.0},
      {43, ups(1, 1)},   {53, ups(1, 11)},  {54, -1.0},      {55, ups(3, 1)},  {66, -1.0},
      {67, ups(4, 1)},   {77, ups(4, 11)},  {78, -1.0},      {79, 1.0},        {84, 1.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(theta(c.element), c.value) << c.element;

  // Columns 12 and 13 of the file do not enter.
  write_upsilon("upsilon2.txt", 123.0, 456.0);
  ParamVec other;
  read_start_vector("upsilon2.txt", other);
  for (int j = 1; j <= dims::n_theta; ++j) EXPECT_EQ(other(j), theta(j)) << j;
}

TEST(WarmStart, LogitInversionOverTheMarketsOutsideShare) {
  const struct {
    double s1, s2;
  } cases[] = {{0.2, 0.3}, {1e-6, 0.5}, {0.45, 0.45}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s1);
    fill_markets(c.s1, c.s2);
    logit_warm_start(g_data, g_ev);
    const double o = 1.0 - c.s1 - c.s2;
    EXPECT_NEAR(g_ev.expdelta_keep(1), c.s1 / o, 1e-14 * c.s1 / o);
    EXPECT_NEAR(g_ev.expdelta_keep(2), c.s2 / o, 1e-14 * c.s2 / o);
    // The next market has its own outside share.
    const double o2 = 1.0 - 192 * 1e-4;
    EXPECT_NEAR(g_ev.expdelta_keep(3), 1e-4 / o2, 1e-14);
    EXPECT_NEAR(g_ev.expdelta_keep(dims::n_prod), 1e-4 / (1.0 - 190 * 1e-4), 1e-14);
  }
}

TEST_F(InTempDir, ConsiderationSetFileOrder) {
  g_ev.consider_sets.fill(0);
  struct Mark {
    int i, k, t, p, value;
    long line;
  };
  const Mark marks[] = {
      {1, 1, 1, 1, 11, 1},    {1, 1, 1, 2, 12, 2},           {1, 1, 2, 1, 21, 3},
      {1, 2, 1, 1, 31, 25},   {2, 1, 1, 1, 41, 5353},        {750, 223, 12, 2, 99, 4014000},
  };
  for (const auto& m : marks) g_ev.consider_sets(m.i, m.k, m.t, m.p) = m.value;
  {
    textio::OutFile out("intchset.txt");
    write_consider_sets(g_ev, out);
  }
  std::ifstream in("intchset.txt");
  long n = 0, nonzero = 0;
  for (std::string s; std::getline(in, s);) {
    ++n;
    ASSERT_EQ(s.size(), 10u) << n;
    if (s != "         0") {
      ++nonzero;
      bool found = false;
      for (const auto& m : marks)
        if (m.line == n) {
          char want[16];
          std::snprintf(want, sizeof want, " %9d", m.value);
          EXPECT_EQ(s, want) << n;
          found = true;
        }
      EXPECT_TRUE(found) << "unexpected value on line " << n << ": " << s;
    }
  }
  EXPECT_EQ(n, 4014000);
  EXPECT_EQ(nonzero, long(std::size(marks)));
}

TEST_F(InTempDir, SetProbabilityFileOrder) {
  g_ev.consider_set_prob.fill(0.0);
  struct Mark {
    int i, t, p;
    double value;
    int line;
    const char* text;
  };
  const Mark marks[] = {
      {1, 1, 1, 0.5, 1, "   0.5000000E+00"},     {1, 1, 2, 0.25, 2, "   0.2500000E+00"},
      {2, 1, 1, 0.75, 3, "   0.7500000E+00"},    {1, 2, 1, 0.125, 1501, "   0.1250000E+00"},
      {750, 12, 2, 1e-300, 18000, "   0.1000000-299"},
  };
  for (const auto& m : marks) g_ev.consider_set_prob(m.i, m.t, m.p) = m.value;
  {
    textio::OutFile out("intphir.txt");
    write_set_probs(g_ev, out);
  }
  const auto lines = read_lines("intphir.txt");
  ASSERT_EQ(lines.size(), 18000u);
  int nonzero = 0;
  for (const auto& s : lines)
    if (s != "   0.0000000E+00") ++nonzero;
  EXPECT_EQ(nonzero, int(std::size(marks)));
  for (const auto& m : marks) EXPECT_EQ(lines[m.line - 1], m.text) << m.line;
}

// The set files, formatted in blocks side by side, hold the bytes that one
// loop over the records writes, at any thread count: sets of 0 and 1 with a
// few other counts (one too wide for its field), probabilities with zeros of
// both signs, values that need the three-digit exponent, and ones.
TEST_F(InTempDir, SetFilesAsOneLoopWritesThem) {
  const double probs[] = {0.0, 1.0, 0.5, -0.0, 1e-300, 3.7e-120, 0.123456789, 2.5e-17, 1e-99, 9.99999996e-101};
  for (int p = 1; p <= 2; ++p)
    for (int t = 1; t <= dims::n_mkt; ++t) {
      for (int k = 1; k <= dims::max_prod_mkt; ++k)
        for (int i = 1; i <= dims::n_cons; ++i) g_ev.consider_sets(i, k, t, p) = (i * 7 + k * 3 + t + p) % 4 == 0;
      for (int i = 1; i <= dims::n_cons; ++i)
        g_ev.consider_set_prob(i, t, p) = probs[(i * 3 + t + p) % std::size(probs)];
    }
  g_ev.consider_sets(1, 1, 1, 1) = -3;
  g_ev.consider_sets(375, 100, 6, 2) = 123456789;
  g_ev.consider_sets(750, 223, 12, 2) = 1000000000;

  {
    static const textio::Format ifmt("(1X,I9)"), efmt("(1X,E15.7)");
    textio::OutFile sets("sets_loop.txt"), probs_out("probs_loop.txt");
    for (int i = 1; i <= dims::n_cons; ++i)
      for (int k = 1; k <= dims::max_prod_mkt; ++k)
        for (int t = 1; t <= dims::n_mkt; ++t) {
          auto rec = sets.record(ifmt);
          rec << g_ev.consider_sets(i, k, t, 1) << g_ev.consider_sets(i, k, t, 2);
        }
    for (int t = 1; t <= dims::n_mkt; ++t)
      for (int i = 1; i <= dims::n_cons; ++i) {
        auto rec = probs_out.record(efmt);
        rec << g_ev.consider_set_prob(i, t, 1) << g_ev.consider_set_prob(i, t, 2);
      }
  }
  auto text = [](const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string sets_want = text("sets_loop.txt"), probs_want = text("probs_loop.txt");
  ASSERT_EQ(sets_want.size(), 4014000u * 11);
  const int saved = omp_get_max_threads();
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    {
      textio::OutFile sets("intchset.txt"), probs_out("intphir.txt");
      write_consider_sets(g_ev, sets);
      write_set_probs(g_ev, probs_out);
    }
    // Compared without printing megabytes on a failure.
    EXPECT_TRUE(text("intchset.txt") == sets_want) << threads << " threads";
    EXPECT_TRUE(text("intphir.txt") == probs_want) << threads << " threads";
  }
  omp_set_num_threads(saved);
}

// ---------------------------------------------------------------------------
// The driver's flow, with a stand-in objective: a weighted quadratic that
// records what each call saw and behaves like the model on the draw call
// (stores sets) and on the write flag (clears it).

namespace {

struct Seen {
  std::vector<double> theta;
  int draw_flag, write_flag, error_flag, use_proposal;
  double expdelta1;
};
std::vector<Seen> g_seen;

double target(int j) { return 0.25 + 0.01 * j; }

double fake_objective(const ModelData&, EvalState& ev, const double* th) {
  g_seen.push_back({std::vector<double>(th, th + dims::n_theta), ev.draw_flag, ev.write_flag,
                    ev.error_flag, ev.use_proposal, ev.expdelta_keep(1)});
  if (ev.draw_flag == 1) {
    ev.consider_sets(1, 1, 1, 1) = 1;
    ev.consider_set_prob(1, 2, 1) = 0.5;
  }
  ev.write_flag = 0;  // as if the residual files had been written
  for (int k = 1; k <= dims::n_lin; ++k) ev.beta_linear(k) = double(g_seen.size()) + k;
  // Steep in theta(1), so that the simplex's relative spread stays above its
  // tolerance and it runs into its evaluation limit.
  double f = 1.0 + 1e4 * (th[0] - target(1)) * (th[0] - target(1));
  for (int j = 2; j <= dims::n_theta; ++j)
    f += (1 + j % 3) * (th[j - 1] - target(j)) * (th[j - 1] - target(j));
  return f;
}

std::vector<std::string> g_posted;
void capture(std::string_view line) { g_posted.emplace_back(line); }

}  // namespace

TEST_F(InTempDir, DriverRunsTheEstimationInOrder) {
  write_upsilon("upsilon.txt");
  fs::create_directory("results");
  write_parms("results/parms.txt", 90);  // lines after the 84th are ignored
  {
    std::ofstream("results/parmestimates.txt") << "kept\n";
  }
  fill_markets(0.2, 0.3);
  g_ev.consider_sets.fill(7);  // cleared by the driver
  g_ev.consider_set_prob.fill(7.0);
  g_ev.use_proposal = 0;
  g_ev.error_flag = 1;
  g_seen.clear();
  g_posted.clear();
  ParamVec start;
  read_start_vector("upsilon.txt", start);
  ParamVec parms;
  read_parms("results/parms.txt", parms);
  read_results_parms(g_est);

  auto previous = numlib::set_message_sink(&capture);
  numlib::RNSET(5676294);
  EstimStats stats;
  testing::internal::CaptureStdout();
  estim(g_md, g_ev, g_est, &fake_objective, &stats);
  const std::string out = testing::internal::GetCapturedStdout();
  numlib::set_message_sink(previous);

  const std::vector<double> start_v(start.data(), start.data() + dims::n_theta);
  const std::vector<double> parms_v(parms.data(), parms.data() + dims::n_theta);
  ASSERT_GE(g_seen.size(), 3u);

  // First call: the start vector, with the draw and write flags raised, the
  // error flag cleared, the proposal on and the logit warm start in place.
  EXPECT_EQ(g_seen[0].theta, start_v);
  EXPECT_EQ(g_seen[0].draw_flag, 1);
  EXPECT_EQ(g_seen[0].write_flag, 1);
  EXPECT_EQ(g_seen[0].error_flag, 0);
  EXPECT_EQ(g_seen[0].use_proposal, 1);
  EXPECT_NEAR(g_seen[0].expdelta1, 0.2 / 0.5, 1e-14);
  // Second call: the parms.txt point, with the draw flag down.
  EXPECT_EQ(g_seen[1].theta, parms_v);
  EXPECT_EQ(g_seen[1].draw_flag, 0);
  // Both searches start from the start vector, not from the parms.txt point.
  const std::size_t simplex_first = 2;
  const std::size_t qn_first = 2 + std::size_t(stats.simplex_evaluations);
  ASSERT_GT(g_seen.size(), qn_first);
  EXPECT_EQ(g_seen[simplex_first].theta, start_v);
  EXPECT_EQ(g_seen[qn_first].theta, start_v);
  // The initial simplex takes the stream as the evaluations left it, and
  // leaves it so.
  const double u1 = double(numlib::rn_next(5676294)) / 2147483647.0;
  EXPECT_EQ(g_seen[simplex_first + 1].theta[0],
            start(1) + 0.1 * (0.5 + u1) * std::max(std::fabs(start(1)), 1.0));
  EXPECT_EQ(numlib::RNGET(), 5676294);
  for (std::size_t c = 1; c < g_seen.size(); ++c) ASSERT_EQ(g_seen[c].draw_flag, 0) << c;
  EXPECT_EQ(g_seen.size(),
            2 + std::size_t(stats.simplex_evaluations + stats.quasi_newton_evaluations));
  EXPECT_GT(stats.simplex_evaluations, 400);  // the simplex passes its limit here
  EXPECT_EQ(g_ev.draw_flag, 0);
  EXPECT_EQ(g_ev.use_proposal, 1);
  for (int j = 1; j <= dims::n_theta; ++j) EXPECT_EQ(g_ev.theta_start(j), start(j));

  // Messages: the simplex limit, and "converged" all the same.
  ASSERT_FALSE(g_posted.empty());
  EXPECT_EQ(g_posted[0], "*** FATAL ERROR 1 from DUMPOL.  Maximum number of function "
                         "evaluations exceeded MAXFCN = 400.");
  const double fparms = fake_objective(g_md, g_ev, parms.data());
  EXPECT_EQ(g_est.fval, fparms);
  const std::string value = (textio::FreeLine() << fparms).str();  // " " and the number
  const std::string expect_out = " starting objective function value" + value +
                                 "\n objective function value" + value + "\n converged\n";
  EXPECT_EQ(out, expect_out);
  EXPECT_EQ(read_lines("results/log.txt"),
            std::vector<std::string>{" starting objective function value" + value});

  // parms.txt holds the quasi-Newton result, which is the target here.
  const auto written = read_lines("results/parms.txt");
  ASSERT_EQ(written.size(), 84u);
  for (int j = 1; j <= dims::n_theta; ++j) {
    std::string want = " ";
    textio::format_e(want, g_est.theta(j), 15, 7);
    EXPECT_EQ(written[j - 1], want) << j;
    EXPECT_NEAR(g_est.theta(j), target(j), 1e-4) << j;
  }
  // thlinear.txt: the coefficients of the last evaluation.
  const auto thl = read_lines("results/thlinear.txt");
  ASSERT_EQ(thl.size(), 18u);
  const long last = long(stats.simplex_evaluations + stats.quasi_newton_evaluations) + 2;
  EXPECT_DOUBLE_EQ(std::stod(thl[0]), double(last + 1));
  EXPECT_DOUBLE_EQ(std::stod(thl[17]), double(last + 18));

  // The sets of the draw call, the rest cleared.
  const auto ph = read_lines("results/intphir.txt");
  ASSERT_EQ(ph.size(), 18000u);
  EXPECT_EQ(ph[1500], "   0.5000000E+00");
  EXPECT_EQ(ph[0], "   0.0000000E+00");
  EXPECT_EQ(count_lines("results/intchset.txt"), 4014000);
  {
    std::ifstream in("results/intchset.txt");
    std::string a, b;
    std::getline(in, a);
    std::getline(in, b);
    EXPECT_EQ(a, "         1");
    EXPECT_EQ(b, "         0");
  }
  // Files opened and never written: created when missing, kept otherwise.
  EXPECT_EQ(read_lines("results/parmestimates.txt"), std::vector<std::string>{"kept"});
  EXPECT_TRUE(fs::exists("results/thetalinear.txt"));
  EXPECT_EQ(fs::file_size("results/thetalinear.txt"), 0u);
  EXPECT_EQ(fs::file_size("results/directvec.txt"), 0u);
}

// A failed evaluation at the start vector is reported with its cause and the
// run goes on; a search that ends at the penalty stops the run before
// "converged", with the cause of the run's first failure, and leaves the
// estimates of the previous run in place.
namespace {

double failing_objective(const ModelData&, EvalState& ev, const double*) {
  ev.error_flag = 1;
  ev.failure = EvalFailure{EvalFailure::Kind::inversion, 6, 1000};
  return 1.0e15;
}

double failing_at_start(const ModelData& md, EvalState& ev, const double* th) {
  if (ev.draw_flag == 1) {
    ev.error_flag = 1;
    ev.failure = EvalFailure{EvalFailure::Kind::markups, 0, 0, 41, 3, 7};
    return 1.0e15;
  }
  ev.error_flag = 0;
  return fake_objective(md, ev, th);
}

}  // namespace

TEST_F(InTempDir, FailedEvaluationsAreReportedAndAPenaltyResultWritesNoEstimates) {
  const std::string start_failed =
      "warning: the evaluation at the start vector failed: the markup step found 41 markups "
      "(limit 40), 3 marginal costs (limit 40) and 7 advertising terms (limit 800) not positive\n";
  const std::string no_convergence =
      "warning: the evaluation at the start vector failed: the share inversion of market 6 did "
      "not converge in 1000 contraction steps\n";
  struct Case {
    const char* name;
    ObjectiveFn fn;
    std::string err;        // standard error of the run
    const char* stop;       // the run's error message, or nullptr when it completes
  };
  const Case cases[] = {
      {"only the start fails", &failing_at_start, start_failed, nullptr},
      {"every evaluation fails", &failing_objective, no_convergence,
       "the search ended at the penalty value 1e15, so no estimates are written; the first failed "
       "evaluation: the share inversion of market 6 did not converge in 1000 contraction steps"},
  };
  write_upsilon("upsilon.txt");
  fill_markets(0.2, 0.3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("results");
    fs::create_directory("results");
    write_parms("results/parms.txt", 84);
    std::ofstream("results/thlinear.txt") << "previous run\n";
    const auto parms_before = read_lines("results/parms.txt");

    auto previous = numlib::set_message_sink(&capture);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string stopped;
    try {
      read_results_parms(g_est);
      estim(g_md, g_ev, g_est, c.fn);
    } catch (const EstimationFailed& e) {
      stopped = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    numlib::set_message_sink(previous);

    EXPECT_EQ(err, c.err);
    EXPECT_EQ(stopped, c.stop ? c.stop : "");
    // The sets and the log are written either way; nothing is left half-done.
    EXPECT_EQ(count_lines("results/intphir.txt"), 18000);
    EXPECT_EQ(read_lines("results/log.txt").size(), 1u);
    for (const auto& e : fs::directory_iterator("results"))
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    if (c.stop) {
      EXPECT_EQ(out.find("converged"), std::string::npos) << out;
      EXPECT_EQ(read_lines("results/parms.txt"), parms_before);
      EXPECT_EQ(read_lines("results/thlinear.txt"), std::vector<std::string>{"previous run"});
    } else {
      EXPECT_NE(out.find(" converged\n"), std::string::npos) << out;
      EXPECT_NE(read_lines("results/parms.txt"), parms_before);
      EXPECT_EQ(read_lines("results/thlinear.txt").size(), 18u);
    }
  }
}

// The start-up reads "results/parms.txt" (read_results_parms) before the
// driver runs: a run that cannot start stops before any evaluation and
// replaces no file.
TEST_F(InTempDir, RunsThatCannotStartStopWithTheFileNamed) {
  enum class Results { missing, file, folder };
  struct Case {
    const char* name;
    Results results;
    bool upsilon;
    int parms_lines;
    const char* file;     // named by the error
    const char* message;  // a part of it
  };
  const Case cases[] = {
      {"no results folder", Results::missing, true, 84, "results", "results: the results folder is missing"},
      {"results is a file", Results::file, true, 84, "results", "results: not a folder"},
      {"no upsilon.txt", Results::folder, false, 84, "upsilon.txt", "upsilon.txt"},
      {"short parms.txt", Results::folder, true, 83, "results/parms.txt", "results/parms.txt:84: "},
  };
  fill_markets(0.2, 0.3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("results");
    fs::remove("upsilon.txt");
    if (c.upsilon) write_upsilon("upsilon.txt");
    if (c.results == Results::file) std::ofstream("results") << "not a folder\n";
    if (c.results == Results::folder) {
      fs::create_directory("results");
      write_parms("results/parms.txt", c.parms_lines);
      for (const char* f : {"results/log.txt", "results/intchset.txt"}) std::ofstream(f) << "previous run\n";
    }
    g_seen.clear();
    try {
      read_results_parms(g_est);
      estim(g_md, g_ev, g_est, &fake_objective);
      ADD_FAILURE() << "no error";
    } catch (const textio::InputError& e) {
      EXPECT_EQ(e.file(), c.file);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(g_seen.size(), 0u);
    if (c.results == Results::folder) {
      for (const char* f : {"results/log.txt", "results/intchset.txt"})
        EXPECT_EQ(read_lines(f), std::vector<std::string>{"previous run"}) << f;
    }
  }
}
