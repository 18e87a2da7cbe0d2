/*
 * Minimises a function of up to max_params variables, either by Nelder-Mead simplex (DUMPOL) or by
 * BFGS quasi-Newton with finite-difference gradients (quasi_newton, which DUMINF calls). Each
 * function value comes from eval, which counts the call; key ranks NaN after every number. The
 * simplex keeps its vertices in fixed slots and re-sorts a separate ranking each pass. QnRun
 * bundles one quasi-Newton run's counters with its gradient, Newton direction and line search,
 * while quasi_newton drives them and applies the stopping tests and the update. All work arrays
 * are file-level statics, so two minimisations must not run at the same time.
 */
#include "numlib/minimize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "numlib/errors.h"
#include "numlib/lapack.h"
#include "numlib/random.h"

extern "C" {
// Solve with the Cholesky factor from dpotrf_ (hidden string length last).
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info, std::size_t uplo_len);
}

namespace numlib {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// The same value as machine_epsilon in linalg.h.
constexpr double eps = 2.220446049250313e-16;  // 2^-52
constexpr int nmax = max_params;

// Called first by each minimiser, so n never exceeds the static array sizes. Example: n = 85
// throws.
void check_n(int n, const char* routine) {
  if (n < 1 || n > nmax)
    throw std::invalid_argument(std::string(routine) + ": parameter count out of range 1.." +
                                std::to_string(nmax));
}

// Ordering key: a value that is not a number ranks after every number.
inline double key(double v) { return std::isnan(v) ? inf : v; }

// One evaluation through the callback. A callback that leaves the value
// unset yields NaN.
inline double eval(const MinFcn& fcn, int n, const double* x, int& count) {
  // Preset to NaN, so a callback that never writes value reads as worst.
  double f = std::numeric_limits<double>::quiet_NaN();
  fcn(n, x, f);
  ++count;
  return f;
}

// ---------------------------------------------------------------------------
// Simplex search

double sx_vert[nmax + 1][nmax];  // vertex storage; sx_ord gives the ranking
// Values are indexed by vertex slot, not by rank.
double sx_val[nmax + 1];
// sx_ord[0] is the slot of the best vertex and sx_ord[n] the slot of the worst.
int sx_ord[nmax + 1];
double sx_cent[nmax];
double sx_r[nmax];  // reflected point
double sx_t[nmax];  // expanded or contracted point
// Uniforms for the random initial edges of DUMPOL.
double sx_u[nmax];

// Stable insertion sort of the ranking by key: among equal keys the earlier
// entry stays first, so a vertex just put in place of the worst one goes
// after every vertex of equal value, and the kept best vertex of a shrink
// stays first among equals.
void sort_ranking(int m) {
  // Example: values 3, NaN, 1 in slots 0, 1, 2 have keys 3, inf, 1 and sort to the ranking 2, 0,
  // 1.
  for (int i = 1; i < m; ++i) {
    const int v = sx_ord[i];
    const double kv = key(sx_val[v]);
    int j = i - 1;
    // Strict >, so an entry moves only past larger keys, which keeps the sort stable.
    while (j >= 0 && key(sx_val[sx_ord[j]]) > kv) {
      sx_ord[j + 1] = sx_ord[j];
      --j;
    }
    sx_ord[j + 1] = v;
  }
}

bool simplex_converged(int n, double ftol) {
  const int m = n + 1;
  // Any NaN or +inf vertex keeps the search going, since neither spread test below is meaningful
  // then.
  for (int i = 0; i < m; ++i)
    if (key(sx_val[i]) == inf) return false;
  const double fb = key(sx_val[sx_ord[0]]);
  const double fw = key(sx_val[sx_ord[n]]);
  // Example: fb = 10, fw = 10.0005, ftol = 1e-4: the bound 1e-4 * 11 = 0.0011 exceeds the spread
  // 0.0005, so the search stops.
  if (fw - fb < ftol * (1.0 + std::fabs(fb))) return true;
  double mean = 0.0;
  for (int i = 0; i < m; ++i) mean += sx_val[i];
  mean /= m;
  double ss = 0.0;
  for (int i = 0; i < m; ++i) ss += (sx_val[i] - mean) * (sx_val[i] - mean);
  return std::sqrt(ss / m) <= ftol;
}

// ---------------------------------------------------------------------------
// Quasi-Newton search

double qn_h[nmax * nmax];  // Hessian approximation, column-major, symmetric
// Overwritten by every Newton direction; qn_h itself is never factored.
double qn_l[nmax * nmax];  // its Cholesky factor
// Current iterate and its gradient; only an accepted step replaces them.
double qn_xc[nmax], qn_gc[nmax];
// Trial point of the line search and the gradient there.
double qn_xp[nmax], qn_gp[nmax];
// Direction p, step s, gradient change y, and t = H s for the update.
double qn_p[nmax], qn_s[nmax], qn_y[nmax], qn_t[nmax];
// Scratch copy, so the point passed to gradient() is never perturbed even when it is qn_xc.
double qn_xw[nmax];  // the point a gradient perturbs

// State of one quasi-Newton run. set refers to the caller's settings, so the run must not outlive
// them.
struct QnRun {
  MinFcn fcn;
  int n;
  const double* xs;  // scale
  double fscale;
  const QuasiNewtonSettings& set;
  // Relative step factors: the square root of the noise for forward differences, the cube root for
  // central differences.
  double sqrt_eta, cbrt_eta;
  double stepmx;
  // Only these calls are checked against maxfcn; gradient calls go to ngcalls.
  int nfev = 0;    // start point and line-search trials (against maxfcn)
  int ngcalls = 0;  // calls made by gradients
  int ngrad = 0;
  bool central = false;

  // Finite-difference gradient at x (value fx) into g; false when a
  // component is not finite.
  bool gradient(const double* x, double fx, double* g) {
    // Every attempt counts against maxgrd, including one that returns false.
    ++ngrad;
    std::copy(x, x + n, qn_xw);
    int& calls = ngcalls;
    bool finite = true;
    for (int j = 0; j < n; ++j) {
      const double t = qn_xw[j];
      // Example: t = 0, xs = 1 gives mag = 1, so the forward step is sqrt_eta.
      const double mag = std::max(std::fabs(t), 1.0 / xs[j]);
      if (!central) {
        // The step takes the sign of t, so it moves away from zero.
        double h = sqrt_eta * mag * (t < 0.0 ? -1.0 : 1.0);
        qn_xw[j] = t + h;
        // t + h is rounded, so dividing by the difference actually stored removes the rounding
        // error from the quotient.
        h = qn_xw[j] - t;  // the step actually represented
        const double f1 = eval(fcn, n, qn_xw, calls);
        g[j] = (f1 - fx) / h;
      } else {
        const double h = cbrt_eta * mag;
        qn_xw[j] = t + h;
        const double xhi = qn_xw[j];
        const double f1 = eval(fcn, n, qn_xw, calls);
        qn_xw[j] = t - h;
        const double xlo = qn_xw[j];
        const double f2 = eval(fcn, n, qn_xw, calls);
        // The denominator is likewise the difference actually stored, not 2h.
        g[j] = (f1 - f2) / (xhi - xlo);
      }
      // The coordinate is restored before the next one is perturbed, so each component moves one
      // coordinate only.
      qn_xw[j] = t;
      if (!std::isfinite(g[j])) finite = false;
    }
    return finite;
  }

  // Largest relative gradient: |g_i| max(|x_i|, 1/xs_i) / max(|f|, fscale).
  double rel_gradient(const double* x, double f, const double* g) const {
    double r = 0.0;
    const double den = std::max(std::fabs(f), fscale);
    for (int i = 0; i < n; ++i)
      r = std::max(r, std::fabs(g[i]) * std::max(std::fabs(x[i]), 1.0 / xs[i]) / den);
    return r;
  }

  // Largest step relative to the size of the new point, with 1/xs_i as the floor.
  double scaled_step(const double* x, const double* xn) const {
    double r = 0.0;
    for (int i = 0; i < n; ++i)
      r = std::max(r, std::fabs(xn[i] - x[i]) / std::max(std::fabs(xn[i]), 1.0 / xs[i]));
    return r;
  }

  // H = diag(xs_i^2), which is positive definite when every xs_i is nonzero.
  void reset_hessian() {
    std::fill(qn_h, qn_h + n * n, 0.0);
    for (int i = 0; i < n; ++i) qn_h[i + n * i] = xs[i] * xs[i];
  }

  // p = -H^-1 g. Returns true when the Hessian had to be reset.
  bool newton_direction(const double* g) {
    bool reset = false;
    int info = 0;
    // When H is not positive definite it is reset to the scaled diagonal and factored a second
    // time.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::copy(qn_h, qn_h + n * n, qn_l);
      dpotrf_("U", &n, qn_l, &n, &info, 1);
      if (info == 0) break;
      reset_hessian();
      reset = true;
    }
    for (int i = 0; i < n; ++i) qn_p[i] = -g[i];
    const int one = 1;
    // Solves L' L p = -g with the upper factor from dpotrf.
    dpotrs_("U", &n, &one, qn_l, &n, qn_p, &n, &info, 1);
    return reset;
  }

  enum class Search { success, failure, limit };

  // Backtracking line search from (xc, fc) along p with gradient gc.
  Search line_search(double fc, const double* gc, double& fp, bool& max_step) {
    max_step = false;
    double sln = 0.0;
    for (int i = 0; i < n; ++i) sln += (xs[i] * qn_p[i]) * (xs[i] * qn_p[i]);
    sln = std::sqrt(sln);
    // Steps longer than stepmx in the scaled norm are shortened to exactly stepmx.
    if (sln > stepmx) {
      const double r = stepmx / sln;
      for (int i = 0; i < n; ++i) qn_p[i] *= r;
      sln = stepmx;
    }
    double slope = 0.0;
    double rellength = 0.0;
    for (int i = 0; i < n; ++i) {
      slope += gc[i] * qn_p[i];
      rellength =
          std::max(rellength, std::fabs(qn_p[i]) / std::max(std::fabs(qn_xc[i]), 1.0 / xs[i]));
    }
    // Example: steptl = 1e-10 and rellength = 0.5 give lambda_min = 2e-10.
    const double lambda_min = set.steptl / rellength;
    double lambda = 1.0;
    double lambda_prev = 0.0, f_prev = 0.0;
    bool first = true;
    bool prev_inf = false;
    for (;;) {
      // The limit is checked before each trial, so a line search never takes the counted
      // evaluations past maxfcn.
      if (nfev >= set.maxfcn) return Search::limit;
      for (int i = 0; i < n; ++i) qn_xp[i] = qn_xc[i] + lambda * qn_p[i];
      double f = eval(fcn, n, qn_xp, nfev);
      // NaN becomes inf so that the comparisons below reject it.
      if (std::isnan(f)) f = inf;
      // Sufficient decrease: f must lie below the tangent line with its slope scaled by 1e-4.
      if (f <= fc + 1e-4 * lambda * slope) {
        fp = f;
        // Reported only for a full step whose scaled length was within 1% of stepmx.
        max_step = lambda == 1.0 && sln > 0.99 * stepmx;
        return Search::success;
      }
      // Failure is declared only after a trial is rejected while lambda is already below the
      // minimum.
      if (lambda < lambda_min) return Search::failure;
      double lt;
      if (f == inf) {
        // An infinite value gives no model to fit, so the step is cut to a tenth.
        lt = 0.1 * lambda;
      } else if (first || prev_inf) {
        // Minimum of the quadratic through fc, slope and (lambda, f).
        lt = -slope * lambda * lambda / (2.0 * (f - fc - lambda * slope));
      } else {
        // Minimum of the cubic through fc, slope and the last two trials.
        const double t1 = f - fc - lambda * slope;
        const double t2 = f_prev - fc - lambda_prev * slope;
        const double l2 = lambda * lambda, p2 = lambda_prev * lambda_prev;
        // a and b are the cubic's coefficients fitted through fc, slope and the last two trials.
        const double a = (t1 / l2 - t2 / p2) / (lambda - lambda_prev);
        const double b = (-lambda_prev * t1 / l2 + lambda * t2 / p2) / (lambda - lambda_prev);
        if (a == 0.0) {
          lt = -slope / (2.0 * b);
        } else {
          const double disc = b * b - 3.0 * a * slope;
          // A negative discriminant means the cubic has no minimum, so the step is halved.
          lt = disc < 0.0 ? 0.5 * lambda : (-b + std::sqrt(disc)) / (3.0 * a);
        }
        lt = std::min(lt, 0.5 * lambda);
      }
      first = false;
      prev_inf = f == inf;
      lambda_prev = lambda;
      f_prev = f;
      // The new lambda is at least a tenth of the old one. Example: lambda = 1 and lt = 0.05 give
      // 0.1; a NaN lt also gives 0.1.
      lambda = std::isnan(lt) ? 0.1 * lambda : std::max(lt, 0.1 * lambda);
    }
  }
};

// Every message is posted as DUMINF, with one integer even when the text has no placeholder.
void post_qn(int code, Severity sev, const char* text, int value = 0) {
  report(sev, code, "DUMINF", text, {value});
}

}  // namespace

// ---------------------------------------------------------------------------

void DUMPOL(MinFcn fcn, int n, const double* xguess, double s, double ftol, int maxfcn,
            double* x, double& fvalue, MinInfo* info) {
  check_n(n, "DUMPOL");
  const int m = n + 1;
  int nfev = 0;
  int steps = 0;
  int code = 0;

  // Initial simplex: vertex 0 is the guess, vertex j moves coordinate j.
  for (int k = 0; k < m; ++k) std::copy(xguess, xguess + n, sx_vert[k]);
  // With s <= 0 the initial edges are random. Example: xguess_j = 3 and u_j = 0.2 give h = 0.1 *
  // 0.7 * 3 = 0.21.
  if (s <= 0.0) {
    // The stream's state is saved and restored, so the caller's uniform sequence is not advanced
    // by drawing the edges.
    const int32_t state = RNGET();
    DRNUN(n, sx_u);
    RNSET(state);
    for (int j = 0; j < n; ++j) {
      const double h = 0.1 * (0.5 + sx_u[j]) * std::max(std::fabs(xguess[j]), 1.0);
      sx_vert[j + 1][j] = xguess[j] + h;
    }
  } else {
    // Regular simplex of side s. Example: n = 2, s = 1 gives p ≈ 0.966 and q ≈ 0.259, and every
    // pair of vertices is one apart.
    const double r2 = std::sqrt(2.0);
    const double sq = std::sqrt(double(n + 1));
    const double p = s * (sq + n - 1) / (n * r2);
    const double q = s * (sq - 1) / (n * r2);
    for (int j = 1; j < m; ++j)
      for (int i = 0; i < n; ++i) sx_vert[j][i] = xguess[i] + (i == j - 1 ? p : q);
  }
  // The n + 1 initial evaluations count toward maxfcn.
  for (int k = 0; k < m; ++k) {
    sx_val[k] = eval(fcn, n, sx_vert[k], nfev);
    sx_ord[k] = k;
  }

  constexpr double alpha = 1.0, beta = 2.0, gamma = 0.5, sigma = 0.5;
  for (;;) {
    // The ranking is re-sorted at the top of every pass, so a replaced or shrunk vertex takes its
    // rank before the convergence test.
    sort_ranking(m);
    if (simplex_converged(n, ftol)) break;

    // b is the best slot, sw the second worst and w the worst.
    const int b = sx_ord[0], sw = sx_ord[n - 1], w = sx_ord[n];
    const double kb = key(sx_val[b]), ks = key(sx_val[sw]), kw = key(sx_val[w]);

    // Centroid of every vertex except the worst.
    for (int i = 0; i < n; ++i) {
      double c = 0.0;
      for (int k = 0; k < n; ++k) c += sx_vert[sx_ord[k]][i];
      sx_cent[i] = c / n;
    }
    for (int i = 0; i < n; ++i) sx_r[i] = sx_cent[i] + alpha * (sx_cent[i] - sx_vert[w][i]);
    const double fr = eval(fcn, n, sx_r, nfev);
    const double kr = key(fr);

    bool shrink = false;
    const double* accept = nullptr;
    double faccept = 0.0;
    // The reflected point beats the best, so expansion is tried; it is kept only when strictly
    // better than the reflection.
    if (kr < kb) {
      for (int i = 0; i < n; ++i) sx_t[i] = sx_cent[i] + beta * (sx_r[i] - sx_cent[i]);
      const double fe = eval(fcn, n, sx_t, nfev);
      if (key(fe) < kr) {
        accept = sx_t;
        faccept = fe;
      } else {
        accept = sx_r;
        faccept = fr;
      }
    } else if (kr < ks) {
      accept = sx_r;
      faccept = fr;
    } else if (kr < kw) {
      for (int i = 0; i < n; ++i) sx_t[i] = sx_cent[i] + gamma * (sx_r[i] - sx_cent[i]);
      const double fo = eval(fcn, n, sx_t, nfev);
      if (key(fo) <= kr) {
        accept = sx_t;
        faccept = fo;
      } else {
        shrink = true;
      }
    } else {
      for (int i = 0; i < n; ++i) sx_t[i] = sx_cent[i] + gamma * (sx_vert[w][i] - sx_cent[i]);
      const double fi = eval(fcn, n, sx_t, nfev);
      if (key(fi) < kw) {
        accept = sx_t;
        faccept = fi;
      } else {
        shrink = true;
      }
    }

    // Shrink toward the best vertex, which costs n evaluations. sx_vert[b] stays unchanged because
    // k starts at 1.
    if (shrink) {
      for (int k = 1; k < m; ++k) {
        double* v = sx_vert[sx_ord[k]];
        for (int i = 0; i < n; ++i) v[i] = sx_vert[b][i] + sigma * (v[i] - sx_vert[b][i]);
        sx_val[sx_ord[k]] = eval(fcn, n, v, nfev);
      }
    } else {
      // The accepted point takes over the worst slot; the next pass re-ranks it.
      std::copy(accept, accept + n, sx_vert[w]);
      sx_val[w] = faccept;
    }
    ++steps;

    // The count is tested only after a whole step, so it can overshoot maxfcn by one step's
    // evaluations, up to n + 1 for a shrink.
    if (nfev > maxfcn) {
      code = 1;
      report(Severity::fatal, 1, "DUMPOL",
             "Maximum number of function evaluations exceeded MAXFCN = %(I1).", {maxfcn});
      // The loop exits before its top-of-loop sort, so the ranking is refreshed here to make
      // sx_ord[0] the best slot.
      sort_ranking(m);
      break;
    }
  }

  const int best = sx_ord[0];
  std::copy(sx_vert[best], sx_vert[best] + n, x);
  fvalue = sx_val[best];
  if (info) *info = MinInfo{nfev, nfev, 0, steps, code};
}

void quasi_newton(MinFcn fcn, int n, const double* xguess, const double* xscale, double fscale,
                  const QuasiNewtonSettings& settings, double* x, double& fvalue,
                  MinInfo* info) {
  check_n(n, "DUMINF");
  // Example: fdigit = 8 gives eta = 1e-8, a forward factor of 1e-4 and a central factor of about
  // 2.15e-3; the default fdigit gives eta = eps.
  const double eta = std::max(eps, std::pow(10.0, -settings.fdigit));
  QnRun r{fcn, n, xscale, fscale, settings, std::sqrt(eta), std::cbrt(eta), settings.stepmx};
  // Default maximum step. Example: xscale = (1, 1) and xguess = (3, 4) give 1000 * max(5, sqrt 2)
  // = 5000.
  if (r.stepmx <= 0.0) {
    double a = 0.0, b = 0.0;
    for (int i = 0; i < n; ++i) {
      a += (xscale[i] * xguess[i]) * (xscale[i] * xguess[i]);
      b += xscale[i] * xscale[i];
    }
    r.stepmx = 1000.0 * std::max(std::sqrt(a), std::sqrt(b));
  }

  int iter = 0;
  int code = 0;
  // Points into the static arrays; the result is copied to x only at the end.
  const double* xout = qn_xc;
  double fout = 0.0;

  auto finish = [&](const double* xr, double fr) {
    xout = xr;
    fout = fr;
  };

  std::copy(xguess, xguess + n, qn_xc);
  double fc = eval(fcn, n, qn_xc, r.nfev);
  // A NaN start value is treated as inf so that any finite trial is accepted.
  if (std::isnan(fc)) fc = inf;
  // A non-finite first gradient ends the run before any iteration, with iter left at 0.
  if (!r.gradient(qn_xc, fc, qn_gc)) {
    code = 2;
    post_qn(2, Severity::fatal, "The iterates appear to be converging to a noncritical point.");
    finish(qn_xc, fc);
  } else if (r.rel_gradient(qn_xc, fc, qn_gc) <= 1e-3 * settings.gradtl) {
    finish(qn_xc, fc);
  } else {
    r.reset_hessian();
    // Set again whenever newton_direction has to reset H.
    bool rescale = true;  // scale H at the next update that passes the curvature test
    int max_steps = 0;    // consecutive maximum steps
    for (iter = 1;; ++iter) {
      double fp = 0.0;
      bool max_step = false;
      QnRun::Search res = QnRun::Search::failure;
      // With forward differences a failed line search switches to central differences, recomputes
      // the gradient at the current point and searches again; once central, a failure leaves this
      // loop.
      for (;;) {
        if (r.newton_direction(qn_gc)) rescale = true;
        res = r.line_search(fc, qn_gc, fp, max_step);
        if (res != QnRun::Search::failure || r.central) break;
        // Forward differences could not find a lower point: central from here on.
        r.central = true;
        if (r.ngrad >= settings.maxgrd) {
          code = 5;
          break;
        }
        if (!r.gradient(qn_xc, fc, qn_gc)) {
          code = 2;
          break;
        }
      }
      // The exits are tested in a fixed order, and each one returns the current point, not the
      // trial point.
      if (code == 2) {
        post_qn(2, Severity::fatal, "The iterates appear to be converging to a noncritical point.");
        finish(qn_xc, fc);
        break;
      }
      if (code == 5) {
        post_qn(5, Severity::fatal,
                "Maximum number of gradient evaluations exceeded MAXGRD = %(I1).",
                settings.maxgrd);
        finish(qn_xc, fc);
        break;
      }
      if (res == QnRun::Search::limit) {
        code = 4;
        post_qn(4, Severity::fatal,
                "Maximum number of function evaluations exceeded MAXFCN = %(I1).",
                settings.maxfcn);
        finish(qn_xc, fc);
        break;
      }
      if (res == QnRun::Search::failure) {
        code = 8;
        post_qn(8, Severity::warning,
                "The last global step failed to locate a lower point than the current X value.");
        finish(qn_xc, fc);
        break;
      }

      // Accepted step to (xp, fp).
      if (r.ngrad >= settings.maxgrd) {
        code = 5;
        post_qn(5, Severity::fatal,
                "Maximum number of gradient evaluations exceeded MAXGRD = %(I1).",
                settings.maxgrd);
        finish(qn_xp, fp);
        break;
      }
      if (!r.gradient(qn_xp, fp, qn_gp)) {
        code = 2;
        post_qn(2, Severity::fatal, "The iterates appear to be converging to a noncritical point.");
        finish(qn_xp, fp);
        break;
      }

      // Step, gradient change and the predicted reduction with this H.
      double gs = 0.0, sHs = 0.0;
      // s and y feed the update; gs is the slope along s.
      for (int i = 0; i < n; ++i) {
        qn_s[i] = qn_xp[i] - qn_xc[i];
        qn_y[i] = qn_gp[i] - qn_gc[i];
        gs += qn_gc[i] * qn_s[i];
      }
      // t = H s and sHs give the quadratic model's predicted reduction and are reused by the
      // update.
      for (int i = 0; i < n; ++i) {
        double ti = 0.0;
        for (int k = 0; k < n; ++k) ti += qn_h[i + n * k] * qn_s[k];
        qn_t[i] = ti;
        sHs += qn_s[i] * ti;
      }
      const double pred = -(gs + 0.5 * sHs);
      // Counts consecutive maximum steps; any shorter step resets it.
      max_steps = max_step ? max_steps + 1 : 0;

      // Convergence on the gradient or on an absolutely small value ends the run with code 0 and
      // no message.
      if (r.rel_gradient(qn_xp, fp, qn_gp) <= settings.gradtl ||
          std::fabs(fp) <= settings.aftol) {
        finish(qn_xp, fp);
        break;
      }
      const double step = r.scaled_step(qn_xc, qn_xp);
      // The tests are tried in order and only the first that holds posts its message, so the
      // relative-reduction test takes precedence over the step tests.
      if (fc - fp <= settings.rftol * std::fabs(fc) && pred <= settings.rftol * std::fabs(fc)) {
        code = 1;
        post_qn(1, Severity::warning,
                "Both the actual and predicted relative reductions in the function are less "
                "than or equal to the relative function convergence tolerance.");
      } else if (step <= settings.falstl) {
        code = 2;
        post_qn(2, Severity::fatal, "The iterates appear to be converging to a noncritical point.");
      } else if (step <= settings.steptl) {
        code = 7;
        post_qn(7, Severity::alert,
                "Scaled step tolerance satisfied; the current point may be an approximate local "
                "solution, or the algorithm is making very slow progress and is not near a "
                "solution, or STEPTL is too big.");
      } else if (iter >= settings.mxiter) {
        code = 3;
        post_qn(3, Severity::fatal, "Maximum number of iterations exceeded MXITER = %(I1).",
                settings.mxiter);
      } else if (max_steps >= 5) {
        code = 6;
        post_qn(6, Severity::fatal,
                "Five consecutive steps have been taken with the maximum step length.");
      }
      if (code != 0) {
        finish(qn_xp, fp);
        break;
      }

      // BFGS update of H (t = H s from above).
      double ys = 0.0, sn = 0.0, yn = 0.0;
      for (int i = 0; i < n; ++i) {
        ys += qn_y[i] * qn_s[i];
        sn += qn_s[i] * qn_s[i];
        yn += qn_y[i] * qn_y[i];
      }
      // The update is skipped unless the curvature y's exceeds sqrt(eps) |s| |y|, which keeps H
      // positive definite.
      if (ys > std::sqrt(eps) * std::sqrt(sn) * std::sqrt(yn)) {
        if (rescale) {
          // The first update after a reset scales H by y's / s'Hs; t and sHs are scaled with it so
          // that the update below uses the scaled H.
          const double g = ys / sHs;
          for (int i = 0; i < n * n; ++i) qn_h[i] *= g;
          for (int i = 0; i < n; ++i) qn_t[i] *= g;
          sHs *= g;
          rescale = false;
        }
        // When y and H s agree within the gradient noise, H is left unchanged.
        bool within_noise = true;
        for (int i = 0; i < n; ++i)
          if (std::fabs(qn_y[i] - qn_t[i]) >=
              r.sqrt_eta * std::max(std::fabs(qn_gc[i]), std::fabs(qn_gp[i]))) {
            within_noise = false;
            break;
          }
        if (!within_noise) {
          // BFGS: H + y y' / y's - t t' / s'Hs with t = H s.
          for (int k = 0; k < n; ++k)
            for (int i = 0; i < n; ++i)
              qn_h[i + n * k] += qn_y[i] * qn_y[k] / ys - qn_t[i] * qn_t[k] / sHs;
        }
      }
      // Accepting the step moves the trial point, its gradient and its value into the current
      // slots.
      std::copy(qn_xp, qn_xp + n, qn_xc);
      std::copy(qn_gp, qn_gp + n, qn_gc);
      fc = fp;
    }
  }

  std::copy(xout, xout + n, x);
  fvalue = fout;
  // evaluations adds the gradient calls to the counted ones.
  if (info) *info = MinInfo{r.nfev + r.ngcalls, r.nfev, r.ngrad, iter, code};
}

void DUMINF(MinFcn fcn, int n, const double* xguess, const double* xscale, double fscale,
            const int32_t* iparam, const double* /*rparam*/, double* x, double& fvalue,
            double fdigit, MinInfo* info) {
  // A null iparam, or a nonzero first entry, throws before any evaluation.
  if (iparam == nullptr || iparam[0] != 0)
    throw std::invalid_argument("DUMINF: only the default settings (IPARAM(1) = 0) are supported");
  // Defaults for everything except fdigit, which the caller supplies.
  QuasiNewtonSettings settings;
  settings.fdigit = fdigit;
  quasi_newton(fcn, n, xguess, xscale, fscale, settings, x, fvalue, info);
}

}  // namespace numlib
