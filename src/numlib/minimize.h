#pragma once
// Unconstrained minimisers of the numerical layer.
//
//   DUMPOL: Nelder-Mead simplex search.
//   DUMINF: quasi-Newton (BFGS) search with a finite-difference gradient.
//
// Both evaluate the function only through the callback, one evaluation at a
// time and in a fixed order (the function may carry state from one call to
// the next), treat a value that is not a number as worse than any number,
// allocate nothing while they run (their work arrays are static and sized for
// max_params), and report limits and failures through numlib::report and then
// return their best point. Nothing they post ends the run.

#include <cstdint>
#include <memory>
#include <type_traits>

namespace numlib {

// Largest parameter count the minimisers accept (the size of their work arrays).
inline constexpr int max_params = 84;

// Non-owning reference to a callable f(n, x, value): evaluates the function at
// x(1..n) = x[0..n-1] into value. The referenced callable must outlive the
// minimiser call (a lambda written in the call expression does).
class MinFcn {
 public:
  using Plain = void (*)(int n, const double* x, double& value);

  MinFcn(Plain fn) : obj_(nullptr), plain_(fn), call_(&call_plain) {}

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, MinFcn> &&
             !std::is_function_v<std::remove_reference_t<F>> &&
             std::is_invocable_v<std::remove_reference_t<F>&, int, const double*, double&>)
  MinFcn(F&& f)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        plain_(nullptr),
        call_([](const MinFcn& self, int n, const double* x, double& v) {
          (*static_cast<std::remove_reference_t<F>*>(self.obj_))(n, x, v);
        }) {}

  void operator()(int n, const double* x, double& value) const { call_(*this, n, x, value); }

 private:
  static void call_plain(const MinFcn& self, int n, const double* x, double& v) {
    self.plain_(n, x, v);
  }
  void* obj_;
  Plain plain_;
  void (*call_)(const MinFcn&, int, const double*, double&);
};

// What a minimiser did, for callers and tests that want to know.
struct MinInfo {
  int evaluations = 0;  // calls of the function, all of them
  int counted = 0;      // calls counted against maxfcn (DUMINF: start point and line searches)
  int gradients = 0;    // finite-difference gradients (DUMINF)
  int iterations = 0;   // simplex steps, or quasi-Newton iterations
  int code = 0;         // code of the message posted at the end, 0 for none
};

// Nelder-Mead simplex search from xguess (n elements).
//   s > 0:  regular simplex of side s around xguess.
//   s <= 0: edge j is 0.1 (0.5 + u_j) max(|xguess_j|, 1) along coordinate j,
//           u_1..u_n the next uniforms of the shared stream; the stream's
//           state is restored before the first evaluation.
// Stops when f(worst) - f(best) < ftol (1 + |f(best)|), or when the standard
// deviation of the n + 1 vertex values is at most ftol. The evaluation count
// is tested once after every simplex step: once it exceeds maxfcn the step
// that passed it has completed, DUMPOL error 1 is posted and the search
// returns. x (n elements) receives the best vertex, fvalue its value.
void DUMPOL(MinFcn fcn, int n, const double* xguess, double s, double ftol, int maxfcn,
            double* x, double& fvalue, MinInfo* info = nullptr);

// Settings of DUMINF; the member initialisers are the library defaults.
struct QuasiNewtonSettings {
  int mxiter = 100;  // iterations
  int maxfcn = 400;  // evaluations at the start point and in line searches
  int maxgrd = 400;  // finite-difference gradients (n or 2n calls each)
  // Good digits of the function; the relative noise is max(eps, 10^-fdigit)
  // and sets the finite-difference steps. The default suits a function that
  // is accurate to machine precision.
  double fdigit = 15.653559774527022;  // -log10(2^-52)
  double gradtl = 6.055454452393343e-06;  // eps^(1/3)
  double steptl = 3.666852862501036e-11;  // eps^(2/3)
  double rftol = 3.666852862501036e-11;   // max(1e-20, eps^(2/3))
  double aftol = 1e-20;                   // max(1e-20, eps^2)
  double falstl = 2.220446049250313e-14;  // 100 eps
  double stepmx = 0.0;  // <= 0: 1000 max(||diag(xscale) xguess||, ||xscale||)
};

// Quasi-Newton search from xguess: BFGS on a line search, gradients by
// forward differences, switching for good to central differences after a
// line search that fails with forward ones. xscale (n elements) and fscale
// scale the steps and the gradient test. x receives the last accepted
// iterate, fvalue its value.
void quasi_newton(MinFcn fcn, int n, const double* xguess, const double* xscale, double fscale,
                  const QuasiNewtonSettings& settings, double* x, double& fvalue,
                  MinInfo* info = nullptr);

// The library call: iparam[0] must be 0 (default settings; nothing else of
// iparam or rparam is read, nothing is written back), with the function's
// good digits given by the caller.
void DUMINF(MinFcn fcn, int n, const double* xguess, const double* xscale, double fscale,
            const int32_t* iparam, const double* rparam, double* x, double& fvalue,
            double fdigit, MinInfo* info = nullptr);

}  // namespace numlib
