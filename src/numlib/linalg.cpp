/*
 * Inverts general matrices and estimates their conditioning through LAPACK, factors symmetric
 * positive definite matrices, and evaluates the normal distribution function. inverse() copies,
 * factors and inverts in a caller's InverseWork and returns an outcome; post_inverse() turns that
 * outcome into a message, and DLINRG chains the two over one static work area. scaled_rcond shares
 * the LU and condition step with inverse through factor_with_rcond. DCHFAC goes through dpotrf
 * directly.
 */
#include "numlib/linalg.h"

#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>

#include "numlib/errors.h"
#include "numlib/lapack.h"

namespace numlib {
namespace {

// The work area every DLINRG call uses; callers of inverse() pass their own instead.
InverseWork g_inverse_work;

// LU of the n by n matrix m in place (pivots in w.ipiv) and the estimate of
// its reciprocal condition number in the 1-norm. False, with m factored as
// far as the elimination went, when a pivot is exactly zero.
bool factor_with_rcond(int n, double* m, int ld, InverseWork& w, double& rcond) {
  // The 1-norm is taken before dgetrf overwrites m, because dgecon needs the norm of the
  // unfactored matrix.
  const double norm = dlange_("1", &n, &n, m, &ld, w.work, 1);
  int info = 0;
  dgetrf_(&n, &n, m, &ld, w.ipiv, &info);
  // info > 0 means U(info, info) is exactly zero; the condition estimate is skipped and rcond
  // keeps its previous value.
  if (info > 0) return false;
  dgecon_("1", &n, m, &ld, &norm, &rcond, w.work, w.iwork, &info, 1);
  return true;
}

}  // namespace

InverseOutcome inverse(int n, const double* a, int lda, double* ainv, int ldainv, InverseWork& w) {
  // An empty matrix is reported as invertible and nothing is written.
  if (n <= 0) return InverseOutcome::ok;
  if (n > max_inverse_order) return InverseOutcome::too_large;
  // When a and ainv are the same storage the matrix is inverted in place; otherwise it is first
  // copied using each side's own leading dimension.
  if (a != ainv) {
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        ainv[std::size_t(j) * ldainv + i] = a[std::size_t(j) * lda + i];
  }
  double rcond = 0.0;
  // A singular result overwrites the partial factorisation with NaN, so the caller never receives
  // half-eliminated values.
  if (!factor_with_rcond(n, ainv, ldainv, w, rcond)) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) ainv[std::size_t(j) * ldainv + i] = nan;
    return InverseOutcome::singular;
  }
  // lwork is 223 * 64 = 14272 whatever n is, so dgetri may take its blocked path.
  const int lwork = int(std::size(w.work));
  int info = 0;
  dgetri_(&n, ainv, &ldainv, w.ipiv, w.work, &lwork, &info);
  // The inverse is always kept; only the reported outcome depends on rcond. Example: rcond 1e-17
  // is below 2^-52 (about 2.2e-16) and gives ill_conditioned.
  return rcond > machine_epsilon ? InverseOutcome::ok : InverseOutcome::ill_conditioned;
}

// The scaled copy goes through the same LU and condition estimate as inverse(), so its rcond is
// directly comparable with singular_tolerance(n).
double scaled_rcond(int n, const double* a, int lda, double* scaled, InverseWork& w) {
  if (n <= 0) return 1.0;
  for (int i = 0; i < n; ++i) {
    const double d = a[std::size_t(i) * lda + i];
    // Written as !(d > 0) so that a NaN diagonal also returns 0.
    if (!(d > 0.0)) return 0.0;
    // w.work holds the scales only until the scaled matrix is built; factor_with_rcond then reuses
    // it. Example: diagonal 4 and 100 give scales 0.5 and 0.1, and an off-diagonal 10 becomes 10 *
    // 0.5 * 0.1 = 0.5.
    w.work[i] = 1.0 / std::sqrt(d);
  }
  // Each factor applied on its own, so that no product of two scales overflows.
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      scaled[std::size_t(j) * n + i] = a[std::size_t(j) * lda + i] * w.work[i] * w.work[j];
  double rcond = 0.0;
  return factor_with_rcond(n, scaled, n, w, rcond) ? rcond : 0.0;
}

void post_inverse(InverseOutcome outcome, int n) {
  switch (outcome) {
    case InverseOutcome::ok:
      return;
    case InverseOutcome::ill_conditioned:
      report(Severity::warning, 1, "DLINRG",
             "The input matrix is too ill-conditioned. The inverse might not be accurate.");
      return;
    case InverseOutcome::singular:
      report(Severity::fatal, 2, "DLINRG", "The input matrix is singular.");
      return;
    case InverseOutcome::too_large:
      // Example: n = 300 posts "The order N = 300 exceeds the workspace of order 223."
      report(Severity::fatal, 3, "DLINRG", "The order N = %(I1) exceeds the workspace of order 223.",
             {n});
      return;
  }
}

void DLINRG(int n, const double* a, int lda, double* ainv, int ldainv) {
  post_inverse(inverse(n, a, lda, ainv, ldainv, g_inverse_work), n);
}

// Only the upper triangle of a is read; tol is not used.
void DCHFAC(int n, const double* a, int lda, double /*tol*/, int& irank, double* r, int ldr) {
  if (n <= 0) {
    irank = 0;
    return;
  }
  // The strict lower triangle of r is zeroed here because dpotrf reads and writes only the upper
  // triangle.
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      r[std::size_t(j) * ldr + i] = i <= j ? a[std::size_t(j) * lda + i] : 0.0;
  int info = 0;
  dpotrf_("U", &n, r, &ldr, &info, 1);
  // info = k means the leading minor of order k is not positive definite. Example: info = 3 zeroes
  // rows from index 2 (rows 3..n counting from one) and sets irank = 2.
  if (info > 0) {
    report(Severity::fatal, 1, "DCHFAC", "The input matrix is not positive definite.");
    for (int j = 0; j < n; ++j)
      for (int i = info - 1; i < n; ++i) r[std::size_t(j) * ldr + i] = 0.0;
    irank = info - 1;
    return;
  }
  irank = n;
}

void identity_f(int n, float* a) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) a[std::size_t(j) * n + i] = i == j ? 1.0f : 0.0f;
}

// Example: DNORDF(0) = 0.5 erfc(0) = 0.5.
double DNORDF(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

}  // namespace numlib
