// Timing and noise measurements of the estimation on a data directory (the
// synthetic data set: build/testdata, made by the make_testdata fixture).
//
//   bench_estimation DIR eval [K]   seconds per objective evaluation (K repeats)
//   bench_estimation DIR noise      noise of the objective (sets the good digits
//                                   of the quasi-Newton search)
//   bench_estimation DIR gradient   forward-difference gradients for several
//                                   good-digit settings against a central one
//   bench_estimation DIR full       the whole estim, with evaluations and
//                                   seconds per phase
//
// The data are read from DIR; everything the run writes (the loaders' derived
// files aside) goes to a scratch copy of DIR/results under the system's
// temporary directory, so DIR stays as it was.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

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
double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Loads DIR into the model state, then moves to a scratch directory with
// upsilon.txt and a copy of results/.
fs::path load(const fs::path& dir) {
  numlib::set_flush_to_zero();
  fs::current_path(dir);
  const auto t0 = Clock::now();
  read_draws(draws);
  load_data(loaded);
  build_instruments(loaded, instruments, ev);
  std::printf("loading and instruments: %.2f s\n", since(t0));
  const fs::path scratch = fs::temp_directory_path() / ("bench_estim_" + std::to_string(getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch / "results");
  fs::copy_file(dir / "upsilon.txt", scratch / "upsilon.txt");
  fs::copy(dir / "results", scratch / "results",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::current_path(scratch);
  return scratch;
}

const ModelData md{draws, loaded, instruments};

// The driver's steps 2 to 6: start vector, flags, warm start, draw call.
void draw_call() {
  estim_prepare(loaded, ev, est);
  const auto t0 = Clock::now();
  first_evaluation(md, ev, est);
  std::printf("first evaluation (draw call): %.3f s, value %.17g, error flag %d\n", since(t0),
              est.fval, ev.error_flag);
}

double f_at(const std::vector<double>& x) { return objective(md, ev, x.data()); }

void bench_eval(int k) {
  draw_call();
  std::vector<double> x(est.theta.data(), est.theta.data() + dims::n_theta);
  std::vector<double> times;
  for (int i = 0; i < k; ++i) {
    // Alternate between two nearby points, as a finite-difference gradient does.
    x[i % dims::n_theta] += 1e-4;
    const auto t0 = Clock::now();
    const double f = f_at(x);
    times.push_back(since(t0));
    std::printf("evaluation %d: %.3f s, value %.17g\n", i + 1, times.back(), f);
  }
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  std::printf("per evaluation: mean %.3f s, median %.3f s, min %.3f s\n", sum / k,
              times[times.size() / 2], times.front());
}

// Moré and Wild's noise estimate from m + 1 values at equally spaced points:
// the k-th differences of the noise have variance (2k)!/(k!)^2 sigma^2; the
// estimate is taken at the lowest order where the levels agree and the
// differences change sign.
double ecnoise(const std::vector<double>& fv) {
  const int m = int(fv.size()) - 1;
  std::vector<double> d(fv);
  std::vector<double> level(m + 1, 0.0);
  std::vector<bool> sign_change(m + 1, false);
  double gamma = 1.0;
  for (int k = 1; k <= m - 1; ++k) {
    for (int i = 0; i <= m - k; ++i) d[i] = d[i + 1] - d[i];
    bool pos = false, neg = false;
    double ss = 0;
    for (int i = 0; i <= m - k; ++i) {
      ss += d[i] * d[i];
      pos = pos || d[i] > 0;
      neg = neg || d[i] < 0;
    }
    gamma *= 0.5 * (double(k) / (2 * k - 1));
    level[k] = std::sqrt(gamma * ss / (m + 1 - k));
    sign_change[k] = pos && neg;
  }
  for (int k = 1; k <= m - 3; ++k) {
    const double lo = std::min({level[k], level[k + 1], level[k + 2]});
    const double hi = std::max({level[k], level[k + 1], level[k + 2]});
    if (lo > 0 && hi <= 4 * lo && sign_change[k]) return level[k];
  }
  return -1.0;  // no consistent level: h too large (smooth part shows) or f exactly repeated
}

void bench_noise() {
  draw_call();
  const std::vector<double> x0(est.theta.data(), est.theta.data() + dims::n_theta);
  const double f0 = f_at(x0);

  // Repeated evaluations at one point: the warm start moves between them.
  std::printf("\nrepeats at the start vector (warm start carried):\n");
  for (int r = 0; r < 4; ++r) {
    const double f = f_at(x0);
    std::printf("  %.17g  rel. change %.3g\n", f, (f - f0) / f0);
  }
  // The same point after a detour: warm start from a point 1e-2 away.
  {
    std::vector<double> far(x0);
    for (int j = 0; j < dims::n_theta; ++j) far[j] += 1e-2 * ((j % 2) ? 1 : -1);
    f_at(far);
    const double f = f_at(x0);
    std::printf("after a detour of 1e-2: %.17g  rel. change %.3g\n", f, (f - f0) / f0);
  }
  // ... and from the logit warm start again.
  {
    logit_warm_start(loaded, ev);
    const double f = f_at(x0);
    std::printf("from the logit warm start: %.17g  rel. change %.3g\n", f, (f - f0) / f0);
  }

  // Noise along random directions, from the start vector and from a point
  // 5 % away, with steps 1e-8 to 1e-3 (relative to max(|x_j|, 1)).
  numlib::RNSET(987654);
  std::vector<double> u(dims::n_theta);
  for (int base = 0; base < 2; ++base) {
    std::vector<double> xb(x0);
    if (base == 1) {
      numlib::DRNUN(dims::n_theta, u.data());
      for (int j = 0; j < dims::n_theta; ++j)
        xb[j] += 0.05 * (2 * u[j] - 1) * std::max(std::fabs(xb[j]), 1.0);
    }
    for (int warm = 0; warm < 2; ++warm) {
      for (double h : {1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3}) {
        if (warm == 0) logit_warm_start(loaded, ev);  // fresh warm start for each table
        numlib::DRNUN(dims::n_theta, u.data());
        std::vector<double> p(dims::n_theta);
        double pn = 0;
        for (int j = 0; j < dims::n_theta; ++j) {
          p[j] = (2 * u[j] - 1) * std::max(std::fabs(xb[j]), 1.0);
          pn += p[j] * p[j];
        }
        pn = std::sqrt(pn);
        std::vector<double> fv;
        for (int i = 0; i <= 8; ++i) {
          std::vector<double> x(xb);
          for (int j = 0; j < dims::n_theta; ++j) x[j] += i * h * p[j] / pn;
          fv.push_back(f_at(x));
        }
        const double sigma = ecnoise(fv);
        std::printf("base %d, %s warm start, h %.0e: f %.10g, noise %.3g, relative %.3g\n", base,
                    warm == 0 ? "fresh" : "carried", h, fv[0], sigma,
                    sigma > 0 ? sigma / std::fabs(fv[0]) : -1.0);
      }
    }
  }
}

// Settles the warm start at x (repeated evaluations until the value stops
// moving by more than the steady noise), returns the last value.
double settle(const std::vector<double>& x) {
  double f = f_at(x);
  for (int r = 0; r < 12; ++r) {
    const double g = f_at(x);
    const bool done = std::fabs(g - f) <= 1e-9 * std::fabs(g);
    f = g;
    if (done) break;
  }
  return f;
}

// Forward-difference gradient as the quasi-Newton search forms it, arriving
// at x from a point `jump` away (a line-search step), warm start carried.
std::vector<double> forward_gradient(const std::vector<double>& x, double fdigit, double jump) {
  std::vector<double> far(x);
  for (int j = 0; j < dims::n_theta; ++j) far[j] += jump * ((j % 2) ? 1 : -1);
  f_at(far);
  const double fx = f_at(x);
  const double sqrt_eta = std::sqrt(std::max(2.220446049250313e-16, std::pow(10.0, -fdigit)));
  std::vector<double> g(dims::n_theta), xw(x);
  for (int j = 0; j < dims::n_theta; ++j) {
    const double t = xw[j];
    double h = sqrt_eta * std::max(std::fabs(t), 1.0) * (t < 0 ? -1.0 : 1.0);
    xw[j] = t + h;
    h = xw[j] - t;
    g[j] = (f_at(xw) - fx) / h;
    xw[j] = t;
  }
  return g;
}

void bench_gradient() {
  draw_call();
  const std::vector<double> x(est.theta.data(), est.theta.data() + dims::n_theta);
  settle(x);
  // Reference: central differences with steps 1e-3 max(|x_j|, 1), each
  // pair from a settled warm start at x.
  std::vector<double> gref(dims::n_theta), xw(x);
  const auto t0 = Clock::now();
  for (int j = 0; j < dims::n_theta; ++j) {
    const double h = 1e-3 * std::max(std::fabs(x[j]), 1.0);
    xw[j] = x[j] + h;
    const double fp = f_at(xw);
    xw[j] = x[j] - h;
    const double fm = f_at(xw);
    gref[j] = (fp - fm) / (2 * h);
    xw[j] = x[j];
  }
  double nref = 0;
  for (double v : gref) nref += v * v;
  nref = std::sqrt(nref);
  std::printf("reference gradient: norm %.6g (%.0f s)\n", nref, since(t0));
  for (double jump : {0.0, 1e-2}) {
    for (double fdigit : {15.65, 10.0, 8.0, 7.0, 6.0, 5.0}) {
      settle(x);
      const auto g = forward_gradient(x, fdigit, jump);
      double e = 0, emax = 0;
      for (int j = 0; j < dims::n_theta; ++j) {
        e += (g[j] - gref[j]) * (g[j] - gref[j]);
        emax = std::max(emax, std::fabs(g[j] - gref[j]) / std::max(std::fabs(gref[j]), 1e-3 * nref));
      }
      std::printf("jump %.0e, fdigit %5.2f: relative error %.3g (worst component %.3g)\n", jump,
                  fdigit, std::sqrt(e) / nref, emax);
    }
  }
}

void bench_full() {
  read_results_parms(est);
  EstimStats st;
  const auto t0 = Clock::now();
  const std::clock_t c0 = std::clock();
  estim(md, ev, est, &objective, &st);
  const double wall = since(t0);
  const double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
  std::printf("\nfirst evaluation %.2f s; set files %.2f s; parms.txt evaluation %.2f s\n",
              st.first_seconds, st.files_seconds, st.parms_seconds);
  std::printf("simplex: %ld evaluations, %d steps, code %d, value %.17g, %.1f s (%.3f s each)\n",
              st.simplex_evaluations, st.simplex.iterations, st.simplex.code, st.simplex_value,
              st.simplex_seconds,
              st.simplex_seconds / std::max(1L, st.simplex_evaluations));
  std::printf(
      "quasi-Newton: %ld evaluations (%d at the start and in line searches, %d gradients), "
      "%d iterations, code %d, value %.17g, %.1f s (%.3f s each)\n",
      st.quasi_newton_evaluations, st.quasi_newton.counted, st.quasi_newton.gradients,
      st.quasi_newton.iterations, st.quasi_newton.code, st.quasi_newton_value,
      st.quasi_newton_seconds,
      st.quasi_newton_seconds / std::max(1L, st.quasi_newton_evaluations));
  std::printf("estim: %.1f s wall, %.1f s processor (%.2f minutes)\n", wall, cpu, cpu / 60);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DATADIR eval [K] | noise | gradient | full\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::absolute(argv[1]);
  const std::string mode = argv[2];
  try {
    const fs::path scratch = load(dir);
    if (mode == "eval")
      bench_eval(argc > 3 ? std::atoi(argv[3]) : 10);
    else if (mode == "noise")
      bench_noise();
    else if (mode == "gradient")
      bench_gradient();
    else if (mode == "full")
      bench_full();
    std::printf("scratch directory: %s\n", scratch.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
  return 0;
}
