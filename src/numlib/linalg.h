#pragma once
// Dense linear algebra of the layer: general inverse, Cholesky factor,
// identity matrix, and the normal distribution function. Matrices are
// column-major with a leading dimension, as LAPACK takes them.

#include "state/farray.h"

namespace numlib {

inline constexpr int max_inverse_order = 223;  // largest market block
inline constexpr double machine_epsilon = 0x1p-52;

// DLINRG: ainv = inverse of the n by n matrix a, by LU with partial pivoting;
// a is left unchanged (unless it is the same storage as ainv). An exactly
// singular matrix posts DLINRG error 2 (FATAL) and fills ainv with NaN, so
// that the failure shows in every value computed from it; a reciprocal
// condition number <= 2^-52 posts error 1 (WARNING) and the inverse is kept.
// n above max_inverse_order posts error 3 and leaves ainv untouched.
void DLINRG(int n, const double* a, int lda, double* ainv, int ldainv);

// DLINRG in two halves, for inverses computed side by side: inverse() does
// the work in the caller's work area and posts nothing; post_inverse() then
// posts what DLINRG would have posted for that outcome, so the caller can
// post the messages of several inverses in a fixed order.
enum class InverseOutcome { ok, ill_conditioned, singular, too_large };
struct InverseWork {
  double work[max_inverse_order * 64];  // dgetri's blocked path wants n * 64
  int ipiv[max_inverse_order];
  int iwork[max_inverse_order];
};
InverseOutcome inverse(int n, const double* a, int lda, double* ainv, int ldainv, InverseWork& w);
void post_inverse(InverseOutcome outcome, int n);
template <int R, int C>
void DLINRG(int n, const FArray<double, R, C>& a, FArray<double, R, C>& ainv) {
  DLINRG(n, a.data(), R, ainv.data(), R);
}

// Reciprocal condition number (1-norm, LAPACK's estimate) of the n by n
// matrix a scaled to a unit diagonal, D a D with D = diag(a)^(-1/2) (the
// scaling of LAPACK's dpoequ). For a cross product Z'Z it tells how nearly
// the columns of Z are dependent whatever their units, which the condition
// of a itself does not: columns of very different size make a ill-conditioned
// and its inverse still accurate. 0 when a diagonal element is not positive
// or the scaled matrix is exactly singular. `scaled` (n by n, leading
// dimension n) is work space; a is left unchanged.
double scaled_rcond(int n, const double* a, int lda, double* scaled, InverseWork& w);

// Below this reciprocal condition number a matrix of order n is singular to
// working precision: its inverse has no correct digit.
inline double singular_tolerance(int n) { return n * machine_epsilon; }

// DCHFAC: upper-triangular r with a = r' r, from the upper triangle of a; the
// strict lower triangle of r is zeroed. irank = n on success. A matrix that
// is not positive definite (leading minor k fails) posts DCHFAC error 1,
// zeroes rows k..n of r and sets irank = k - 1. tol is accepted and ignored.
void DCHFAC(int n, const double* a, int lda, double tol, int& irank, double* r, int ldr);
template <int N>
void DCHFAC(int n, const FArray<double, N, N>& a, double tol, int& irank,
            FArray<double, N, N>& r) {
  DCHFAC(n, a.data(), N, tol, irank, r.data(), N);
}

// The n by n single-precision identity, column-major with leading dimension n.
void identity_f(int n, float* a);
template <int N>
void identity_f(FArray<float, N, N>& a) {
  identity_f(N, a.data());
}

// DNORDF: standard normal distribution function, 0.5 erfc(-x / sqrt(2)),
// accurate in the lower tail (no cancellation as in 0.5 (1 + erf)).
double DNORDF(double x);

}  // namespace numlib
