// The two minimisers on standard functions: stopping rules, limits, NaN
// ordering, the shared stream around the initial simplex, and the
// finite-difference steps' dependence on the function's good digits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "numlib/errors.h"
#include "numlib/minimize.h"
#include "numlib/random.h"

using namespace numlib;

namespace {

std::vector<std::string> g_messages;
void capture(std::string_view line) { g_messages.emplace_back(line); }

// Captures the layer's messages for the life of the fixture.
class Minimize : public ::testing::Test {
 protected:
  void SetUp() override {
    g_messages.clear();
    previous_ = set_message_sink(&capture);
  }
  void TearDown() override { set_message_sink(previous_); }
  MessageSink previous_ = nullptr;
};

// Counts calls and keeps every point and value evaluated.
struct Recorder {
  template <class F>
  explicit Recorder(F fn) : f(fn) {}
  std::function<double(const std::vector<double>&)> f;
  std::vector<std::vector<double>> xs;
  std::vector<double> fs;
  void operator()(int n, const double* x, double& v) {
    std::vector<double> p(x, x + n);
    v = f(p);
    xs.push_back(p);
    fs.push_back(v);
  }
  int calls() const { return int(fs.size()); }
};

double rosenbrock(const std::vector<double>& x) {
  double s = 0.0;
  for (std::size_t i = 0; i + 1 < x.size(); ++i)
    s += 100.0 * (x[i + 1] - x[i] * x[i]) * (x[i + 1] - x[i] * x[i]) + (1.0 - x[i]) * (1.0 - x[i]);
  return s;
}

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// ---------------------------------------------------------------------------
// DUMPOL

TEST_F(Minimize, SimplexBuildsItsStartFromTheStreamAndRestoresIt) {
  Recorder rec{rosenbrock};
  const double x0[2] = {-1.2, 1.0};
  double x[2], f;
  RNSET(123457);
  DUMPOL(rec, 2, x0, 0.0, 1e-12, 2000, x, f);
  ASSERT_GE(rec.calls(), 3);
  EXPECT_EQ(rec.xs[0], (std::vector<double>{-1.2, 1.0}));  // the guess exactly, first
  EXPECT_DOUBLE_EQ(rec.xs[1][0], -1.2 + 0.17594640835930891);
  EXPECT_EQ(rec.xs[1][1], 1.0);
  EXPECT_EQ(rec.xs[2][0], -1.2);
  EXPECT_DOUBLE_EQ(rec.xs[2][1], 1.0 + 0.07607107908747675);
  EXPECT_EQ(RNGET(), 123457);

  // The stream the initial simplex finds is the one the caller left: a
  // different state gives a different start.
  Recorder rec2{rosenbrock};
  RNSET(rn_jump(123457, 1));
  DUMPOL(rec2, 2, x0, 0.0, 1e-12, 2000, x, f);
  EXPECT_DOUBLE_EQ(rec2.xs[1][0], -1.2 + 0.1 * (0.5 + 0.2607107908747675) * 1.2);
  EXPECT_EQ(RNGET(), rn_jump(123457, 1));
}

TEST_F(Minimize, SimplexRestoresTheStreamBeforeEvaluating) {
  // A function that draws from the shared stream sees the state the caller
  // left, as if no simplex had been built.
  std::vector<int32_t> seen;
  auto f = [&](int, const double* x, double& v) {
    seen.push_back(RNGET());
    double u;
    DRNUN(1, &u);
    v = x[0] * x[0] + x[1] * x[1];
  };
  const double x0[2] = {1.0, 1.0};
  double x[2], fv;
  RNSET(5676294);
  DUMPOL(f, 2, x0, 0.0, 0.1, 400, x, fv);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], 5676294);
  EXPECT_EQ(seen[1], rn_jump(5676294, 1));
}

struct SimplexCase {
  const char* name;
  int n;
  std::vector<double> x0;
  double s, ftol;
  int maxfcn;
  std::function<double(const std::vector<double>&)> f;
  std::vector<double> expect;
  double tol;
};

TEST_F(Minimize, SimplexConvergesOnStandardFunctions) {
  const std::vector<SimplexCase> cases = {
      {"rosenbrock 2", 2, {-1.2, 1.0}, 0.0, 1e-12, 2000, rosenbrock, {1.0, 1.0}, 1e-4},
      {"separable quadratic 5", 5, {0, 0, 0, 0, 0}, 1.0, 1e-14, 20000,
       [](const std::vector<double>& x) {
         double s = 0;
         for (int i = 0; i < 5; ++i) s += (x[i] - (i + 1)) * (x[i] - (i + 1));
         return s;
       },
       {1, 2, 3, 4, 5}, 1e-6},
      {"rosenbrock, NaN beyond x1 = 0.05", 2, {-1.2, 1.0}, 0.0, 1e-12, 2000,
       [](const std::vector<double>& x) { return x[0] > 0.05 ? nan_v : rosenbrock(x); },
       {}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_messages.clear();
    RNSET(123457);
    Recorder rec{c.f};
    std::vector<double> x(c.n);
    double fv;
    DUMPOL(rec, c.n, c.x0.data(), c.s, c.ftol, c.maxfcn, x.data(), fv);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(fv, c.f(x));
    if (c.expect.empty()) {
      // NaN region: the result is a number, outside the region, and the best
      // number seen.
      EXPECT_FALSE(std::isnan(fv));
      EXPECT_LE(x[0], 0.05);
      double best = INFINITY;
      for (double v : rec.fs)
        if (!std::isnan(v)) best = std::min(best, v);
      EXPECT_EQ(fv, best);
    } else {
      EXPECT_LT(fv, 1e-10);
      for (int i = 0; i < c.n; ++i) EXPECT_NEAR(x[i], c.expect[i], c.tol);
    }
  }
}

TEST_F(Minimize, SimplexWithAllPenaltyValuesReturnsTheGuess) {
  std::vector<double> x0(84);
  for (int i = 0; i < 84; ++i) x0[i] = 0.5 * i - 3.0;
  Recorder rec{[](const std::vector<double>&) { return 1e15; }};
  std::vector<double> x(84);
  double fv;
  DUMPOL(rec, 84, x0.data(), 0.0, 0.1, 400, x.data(), fv);
  EXPECT_EQ(rec.calls(), 85);
  EXPECT_EQ(x, x0);
  EXPECT_EQ(fv, 1e15);
  EXPECT_TRUE(g_messages.empty());
}

TEST_F(Minimize, SimplexLimitIsTestedAfterEachStep) {
  // f = -x1 is unbounded: only the evaluation limit stops the search, and
  // on a linear function every step is a reflection (1 call) or an expansion
  // (2 calls).
  const int n = 84;
  std::vector<double> x0(n, 0.0), x(n);
  auto f = [](const std::vector<double>& p) { return -p[0]; };
  int straddled = 0;
  for (int maxfcn = 390; maxfcn <= 410; ++maxfcn) {
    SCOPED_TRACE(maxfcn);
    g_messages.clear();
    RNSET(123457);
    Recorder rec{f};
    double fv;
    MinInfo info;
    DUMPOL(rec, n, x0.data(), 0.0, 1e-30, maxfcn, x.data(), fv, &info);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "*** FATAL ERROR 1 from DUMPOL.  Maximum number of function "
                             "evaluations exceeded MAXFCN = " + std::to_string(maxfcn) + ".");
    EXPECT_GT(rec.calls(), maxfcn);
    EXPECT_LE(rec.calls(), maxfcn + 2);
    EXPECT_EQ(info.code, 1);
    EXPECT_EQ(info.evaluations, rec.calls());
    // The best vertex: the lowest value of the whole search.
    EXPECT_EQ(fv, *std::min_element(rec.fs.begin(), rec.fs.end()));
    EXPECT_EQ(fv, -x[0]);
    // An expansion that passes the limit at its first call completes.
    if (rec.calls() == maxfcn + 2) ++straddled;
  }
  EXPECT_GT(straddled, 0);
}

TEST_F(Minimize, SimplexShrinkStepCompletesPastTheLimit) {
  // Lower only at the guess itself: every reflection and contraction fails
  // and every step shrinks (n + 2 calls: reflection, contraction, n
  // vertices). The count stops at a step boundary, (n + 1) + k (n + 2).
  const int n = 6;
  std::vector<double> x0(n, 0.0), x(n);
  auto f = [](const std::vector<double>& p) {
    for (double v : p)
      if (v != 0.0) return 1.0;
    return 0.0;
  };
  for (int maxfcn = 10; maxfcn <= 40; ++maxfcn) {
    SCOPED_TRACE(maxfcn);
    RNSET(123457);
    Recorder rec{f};
    double fv;
    DUMPOL(rec, n, x0.data(), 0.0, 1e-30, maxfcn, x.data(), fv);
    int expect = n + 1;
    while (expect <= maxfcn) expect += n + 2;
    EXPECT_EQ(rec.calls(), expect);
    EXPECT_EQ(x, x0);
    EXPECT_EQ(fv, 0.0);
  }
}

// ---------------------------------------------------------------------------
// DUMINF

struct QnCase {
  const char* name;
  std::vector<double> x0;
  std::function<double(const std::vector<double>&)> f;
  std::vector<double> expect;
  double tol;
};

TEST_F(Minimize, QuasiNewtonConvergesWithoutMessages) {
  const double a[3][3] = {{4, 2, 1}, {2, 5, 3}, {1, 3, 6}};
  const double b[3] = {1, 2, 3};
  auto quad = [&](const std::vector<double>& x) {
    double s = 10.0;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) s += 0.5 * x[i] * a[i][j] * x[j];
      s -= b[i] * x[i];
    }
    return s;
  };
  const std::vector<QnCase> cases = {
      {"rosenbrock 2", {-1.2, 1.0}, rosenbrock, {1.0, 1.0}, 1e-5},
      {"rosenbrock 4", {-1.2, 1.0, -1.2, 1.0}, rosenbrock, {1, 1, 1, 1}, 1e-4},
      {"quadratic 3", {0, 0, 0}, quad, {6.0 / 67, 7.0 / 67, 29.0 / 67}, 1e-5},
      {"rosenbrock, penalty beyond |x1| = 3", {-1.2, 1.0},
       [](const std::vector<double>& x) { return std::fabs(x[0]) > 3 ? 1e15 : rosenbrock(x); },
       {1.0, 1.0}, 1e-5},
      {"rosenbrock, NaN beyond x1 = 1.5", {-1.2, 1.0},
       [](const std::vector<double>& x) { return x[0] > 1.5 ? nan_v : rosenbrock(x); },
       {1.0, 1.0}, 1e-5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_messages.clear();
    const int n = int(c.x0.size());
    Recorder rec{c.f};
    std::vector<double> x(n), xs(n, 1.0);
    double fv;
    MinInfo info;
    QuasiNewtonSettings set;
    quasi_newton(rec, n, c.x0.data(), xs.data(), 1.0, set, x.data(), fv, &info);
    EXPECT_TRUE(g_messages.empty()) << (g_messages.empty() ? "" : g_messages[0]);
    EXPECT_EQ(rec.xs[0], c.x0);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], c.expect[i], c.tol);
    EXPECT_EQ(fv, c.f(x));
    EXPECT_LE(info.iterations, 60);
    EXPECT_EQ(info.evaluations, rec.calls());
  }
}

TEST_F(Minimize, QuasiNewtonOnConstantFunctionsReturnsTheGuess) {
  for (double level : {5.0, 1e15}) {
    SCOPED_TRACE(level);
    g_messages.clear();
    std::vector<double> x0{0.3, -2.0, 7.0}, x(3), xs(3, 1.0);
    Recorder rec{[&](const std::vector<double>&) { return level; }};
    double fv;
    const int32_t iparam[7] = {0};
    const double rparam[7] = {};
    DUMINF(rec, 3, x0.data(), xs.data(), 1.0, iparam, rparam, x.data(), fv, 15.65);
    EXPECT_EQ(rec.calls(), 1 + 3);
    EXPECT_EQ(x, x0);
    EXPECT_EQ(fv, level);
    EXPECT_TRUE(g_messages.empty());
  }
}

TEST_F(Minimize, QuasiNewtonStopsOnItsLimitsWithItsMessages) {
  struct Case {
    const char* name;
    std::function<double(const std::vector<double>&)> f;
    QuasiNewtonSettings set;
    int code;
    std::string text;
    int iterations;  // 0: not checked
  };
  QuasiNewtonSettings few_f;
  few_f.maxfcn = 12;
  QuasiNewtonSettings few_g;
  few_g.maxgrd = 5;
  const std::vector<Case> cases = {
      {"unbounded linear", [](const std::vector<double>& x) { return -x[0]; }, {}, 3,
       "*** FATAL ERROR 3 from DUMINF.  Maximum number of iterations exceeded MXITER = 100.", 100},
      {"unbounded quadratic", [](const std::vector<double>& x) { return -x[0] * x[0]; }, {}, 6,
       "*** FATAL ERROR 6 from DUMINF.  Five consecutive steps have been taken with the maximum "
       "step length.",
       11},
      {"evaluation limit", rosenbrock, few_f, 4,
       "*** FATAL ERROR 4 from DUMINF.  Maximum number of function evaluations exceeded "
       "MAXFCN = 12.",
       0},
      {"gradient limit", rosenbrock, few_g, 5,
       "*** FATAL ERROR 5 from DUMINF.  Maximum number of gradient evaluations exceeded "
       "MAXGRD = 5.",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_messages.clear();
    std::vector<double> x0{1.0, 0.5};
    if (c.code == 4 || c.code == 5) x0 = {-1.2, 1.0};
    std::vector<double> x(2), xs(2, 1.0);
    Recorder rec{c.f};
    double fv;
    MinInfo info;
    quasi_newton(rec, 2, x0.data(), xs.data(), 1.0, c.set, x.data(), fv, &info);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], c.text);
    EXPECT_EQ(info.code, c.code);
    if (c.iterations) {
      EXPECT_EQ(info.iterations, c.iterations);
    }
    EXPECT_LE(info.counted, c.set.maxfcn);
    EXPECT_LE(info.gradients, c.set.maxgrd);
    // The returned point is an evaluated point, never worse than the guess,
    // and never a rejected trial: its value is the lowest of the run's
    // non-gradient evaluations up to that point.
    EXPECT_EQ(fv, c.f(x));
    EXPECT_LE(fv, c.f(x0));
  }
}

TEST_F(Minimize, QuasiNewtonEvaluationLimitCountsStartAndLineSearchOnly) {
  // Rosenbrock from the classical start needs many line-search trials; the
  // limit binds exactly and gradient calls do not count against it.
  QuasiNewtonSettings set;
  set.maxfcn = 30;
  std::vector<double> x0{-1.2, 1.0}, x(2), xs(2, 1.0);
  Recorder rec{rosenbrock};
  double fv;
  MinInfo info;
  quasi_newton(rec, 2, x0.data(), xs.data(), 1.0, set, x.data(), fv, &info);
  ASSERT_EQ(info.code, 4);
  EXPECT_EQ(info.counted, 30);
  EXPECT_EQ(rec.calls(), info.evaluations);
  // Forward gradients take n = 2 calls, central ones 2n.
  EXPECT_GE(info.evaluations - 30, 2 * info.gradients);
  EXPECT_LE(info.evaluations - 30, 4 * info.gradients);
}

TEST_F(Minimize, QuasiNewtonStepsFollowTheGoodDigits) {
  // A quadratic with relative noise of about 1e-9: with machine-precision
  // steps (1.5e-8) the gradient is dominated by noise; steps set from eight
  // good digits (1e-4) give a gradient good to about 1e-5 and the search
  // reaches the minimum.
  auto noisy = [](const std::vector<double>& x) {
    double s = 1.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += (i + 1.0) * (x[i] - 1.0) * (x[i] - 1.0);
    uint64_t h = 1469598103934665603ull;
    for (double v : x) {
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      h = (h ^ bits) * 1099511628211ull;
    }
    const double u = double(h >> 11) / 9007199254740992.0 - 0.5;  // in [-0.5, 0.5)
    return s * (1.0 + 2e-9 * u);
  };
  std::vector<double> x0{3.0, -2.0, 0.5, 4.0}, xs(4, 1.0);
  auto err = [&](double fdigit) {
    QuasiNewtonSettings set;
    set.fdigit = fdigit;
    std::vector<double> x(4);
    double fv;
    Recorder rec{noisy};
    quasi_newton(rec, 4, x0.data(), xs.data(), 1.0, set, x.data(), fv);
    double e = 0;
    for (double v : x) e = std::max(e, std::fabs(v - 1.0));
    return e;
  };
  const double coarse = err(8.0);
  EXPECT_LT(coarse, 1e-3);
  EXPECT_GT(err(15.65), 10 * coarse);
}

TEST_F(Minimize, QuasiNewtonRejectsUnsupportedOptions) {
  std::vector<double> x0{1.0}, x(1), xs(1, 1.0);
  double fv;
  const int32_t iparam[7] = {1};
  EXPECT_THROW(DUMINF([](int, const double* p, double& v) { v = p[0] * p[0]; }, 1, x0.data(),
                      xs.data(), 1.0, iparam, nullptr, x.data(), fv, 15.65),
               std::invalid_argument);
}
