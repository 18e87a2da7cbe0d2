// The instrument builder: demand and cost instruments, survey-choice and
// advertising instruments, media-answer instruments, and the weighting blocks.

#include "instruments/build_instruments.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "numlib/numlib.h"
#include "parallel/parallel.h"
#include "textio/textio.h"

namespace {

using std::size_t;

// Market group of market t: 1 for markets 1-4, 2 for 5-8, 3 for 9-10, 4 for 11-12.
int market_group(int t) { return t <= 4 ? 1 : t <= 8 ? 2 : t <= 10 ? 3 : 4; }

void check_market_counts(const Loaded& d) {
  int total = 0;
  for (int t = 1; t <= dims::n_mkt; ++t) {
    const int n = d.kept_per_market(t);
    if (n < 0 || n > dims::max_prod_mkt)
      throw std::invalid_argument("build_instruments: market " + std::to_string(t) + " holds " +
                                  std::to_string(n) + " products");
    total += n;
  }
  if (total != dims::n_prod)
    throw std::invalid_argument("build_instruments: the markets hold " + std::to_string(total) +
                                " products, not " + std::to_string(dims::n_prod));
}

// Gram matrix G = Z'Z of an m by n matrix Z (n <= 48) whose column a starts
// at z + a*ld, its m rows contiguous. G is n by n, column-major, leading
// dimension n, exactly symmetric. Every element is the sum over the rows in
// order, whatever the thread count: the threads share out the columns of the
// upper triangle (column a holds a + 1 elements; dealt in a snake order,
// longest first, for balance), and each thread takes the rows in blocks,
// transposed into a row-major buffer of its own, adding each row's products
// to its columns. The threads never wait for one another.
constexpr int kMaxCols = 48;
constexpr size_t kBlock = 64;

// A thread's block of rows and its columns of G.
struct GramWork {
  double rows[kBlock * kMaxCols];
  double acc[kMaxCols * kMaxCols];  // column mine[c] of G in acc[c * kMaxCols ...]
};
GramWork gram_work[parallel::max_threads];

void gram(const double* z, size_t ld, size_t m, int n, double* g) {
  parallel::region([&] {
    const int threads = omp_get_num_threads(), t = omp_get_thread_num();
    int mine[kMaxCols], count = 0;
    for (int k = 0; k < n; ++k) {
      const int turn = k % (2 * threads);
      if (turn == t || turn == 2 * threads - 1 - t) mine[count++] = n - 1 - k;
    }
    const int width = count > 0 ? mine[0] + 1 : 0;  // the columns this thread reads
    double* const rows = gram_work[t].rows;
    double* const acc = gram_work[t].acc;
    std::fill_n(acc, kMaxCols * kMaxCols, 0.0);
    for (size_t i0 = 0; i0 < m && count > 0; i0 += kBlock) {
      const size_t nr = m - i0 < kBlock ? m - i0 : kBlock;
      for (int a = 0; a < width; ++a) {
        const double* col = z + size_t(a) * ld + i0;
        for (size_t i = 0; i < nr; ++i) rows[i * width + a] = col[i];
      }
      for (int c = 0; c < count; ++c) {
        const int a = mine[c];
        double* ga = acc + c * kMaxCols;
        for (size_t i = 0; i < nr; ++i) {
          const double* zi = rows + i * width;
          const double za = zi[a];
          for (int b = 0; b <= a; ++b) ga[b] += za * zi[b];
        }
      }
    }
    for (int c = 0; c < count; ++c) {
      const int a = mine[c];
      for (int b = 0; b <= a; ++b) g[a * n + b] = g[b * n + a] = acc[c * kMaxCols + b];
    }
  });
}

// Inverse through the numerical library; the working copy is handed over so
// that the caller's matrix stays as it was.
template <int N>
void invert(const FArray<double, N, N>& a, FArray<double, N, N>& ainv) {
  numlib::DLINRG(N, a.data(), N, ainv.data(), N);
}

// A matrix that the set-up inverts once, as the error names it: what it is
// and what its inverse is built from, and what makes it singular.
struct SetUpMatrix {
  const char* name;
  const char* singular_when;
};

constexpr const char* dependent_instruments =
    "its instrument columns are linearly dependent (a column that is zero, repeats another or is a "
    "combination of others, for one)";
constexpr SetUpMatrix demand_block{
    "the demand block of the weighting matrix (the cross product of the instruments of xiinstr1-4.txt)",
    dependent_instruments};
constexpr SetUpMatrix cost_block{
    "the cost block of the weighting matrix (the cross product of the instruments of winstr1-4.txt)",
    dependent_instruments};
constexpr SetUpMatrix survey_block{
    "the survey-choice block of the weighting matrix (the cross product of the instruments of microinstr.txt "
    "and fields 41 and 42 of consmain.txt)",
    dependent_instruments};
constexpr SetUpMatrix ad_block{
    "the advertising block of the weighting matrix (the cross product of the instruments of "
    "adinstr4/8/10/12.txt and columns of xiinstr1-4.txt)",
    dependent_instruments};
constexpr SetUpMatrix media_block{
    "the media-answer block of the weighting matrix (the cross product of the instruments built from "
    "upsilon.txt, the cut points of parmnp/mag/tv/oth.txt and the respondents of consmain.txt)",
    dependent_instruments};
constexpr SetUpMatrix demand_coefficients{
    "the prepared matrix of the demand coefficients ((x' z) inv(z' z) (z' x), of the product "
    "characteristics of salesmain.txt and the instruments of xiinstr1-4.txt)",
    "the instruments do not tell the 13 characteristics apart (a characteristic that is a combination of "
    "others, for one)"};
constexpr SetUpMatrix cost_coefficients{
    "the prepared matrix of the cost coefficients ((w' z) inv(z' z) (z' w), of the cost shifters from "
    "salesmain.txt and the instruments of winstr1-4.txt)",
    "the instruments do not tell the 5 cost shifters apart (a shifter that is a combination of others, "
    "for one)"};

template <int N>
bool all_finite(const FArray<double, N, N>& a) {
  for (int i = 0; i < N * N; ++i)
    if (!std::isfinite(a.data()[i])) return false;
  return true;
}

numlib::InverseWork set_up_work;
double set_up_scaled[48 * 48];  // the largest set-up matrix

// "6.4e-19", "0".
std::string figure(double v) {
  if (v == 0.0) return "0";
  char text[32];
  std::snprintf(text, sizeof text, "%.1e", v);
  return text;
}

// Every evaluation uses these inverses, so one that is singular or not finite
// would make each of them fail: the run stops here, before the first one.
// Dependent columns rarely leave an exactly zero pivot once rounded, so the
// test is the condition of the matrix scaled to a unit diagonal (what the
// columns' units do not change) against singularity to working precision.
template <int N>
void invert_once(const FArray<double, N, N>& a, FArray<double, N, N>& ainv, const SetUpMatrix& m) {
  static_assert(N * N <= int(std::size(set_up_scaled)));
  if (!all_finite(a))
    throw SetUpFailed(std::string(m.name) + " holds a value that is not a finite number (input values so "
                                            "large that their products overflow)");
  const double rcond = numlib::scaled_rcond(N, a.data(), N, set_up_scaled, set_up_work);
  const double tolerance = numlib::singular_tolerance(N);
  if (!(rcond >= tolerance))
    throw SetUpFailed(std::string(m.name) + " is singular; " + m.singular_when +
                      ": scaled to a unit diagonal, its reciprocal condition number is " + figure(rcond) +
                      ", below the tolerance " + figure(tolerance) + " (" + std::to_string(N) +
                      " times the machine epsilon)");
  const numlib::InverseOutcome outcome = numlib::inverse(N, a.data(), N, ainv.data(), N, set_up_work);
  if (outcome == numlib::InverseOutcome::singular || !all_finite(ainv))
    throw SetUpFailed(std::string(m.name) + " is singular; " + m.singular_when);
  numlib::post_inverse(outcome, N);
}

// Stores an inverse element by element as the diagonal block of the
// weighting matrix starting at row and column `first`.
template <int N>
void store_block(const FArray<double, N, N>& blk, int first, Instruments& in) {
  for (int b = 1; b <= N; ++b)
    for (int a = 1; a <= N; ++a) in.weight_matrix(first + a - 1, first + b - 1) = blk(a, b);
}

// Working matrices of the stages.
FArray<double, 30, 30> a_xi, a_w, a_mi;
FArray<double, 36, 36> a_ad;
FArray<double, 48, 48> a_pr;
FArray<double, dims::n_lin_d, 30> b_d;
FArray<double, dims::n_lin_d, dims::n_lin_d> c_d;
FArray<double, dims::n_lin_c, 30> b_c;
FArray<double, dims::n_lin_c, dims::n_lin_c> c_c;
FArray<double, 4, 13> upsilon;
FArray<double, 4, dims::n_demog> ups_rows;
FArray<double, dims::n_resp, dims::n_cat, 4> gres;  // generalised residual (r, c, m)

// P = L' Z over all products (L with K columns, Z with 30): K by 30.
template <int K>
void cross(const FArray<double, dims::n_prod, K>& l, const FArray<double, dims::n_prod, 30>& z,
           FArray<double, K, 30>& p) {
  for (int b = 1; b <= 30; ++b)
    for (int a = 1; a <= K; ++a) {
      double s = 0.0;
      for (int j = 1; j <= dims::n_prod; ++j) s += l(j, a) * z(j, b);
      p(a, b) = s;
    }
}

// C = P A P' with P K by 30 and A 30 by 30, through B = P A.
template <int K>
void sandwich(const FArray<double, K, 30>& p, const FArray<double, 30, 30>& a,
              FArray<double, K, 30>& b, FArray<double, K, K>& c) {
  for (int j = 1; j <= 30; ++j)
    for (int i = 1; i <= K; ++i) {
      double s = 0.0;
      for (int k = 1; k <= 30; ++k) s += p(i, k) * a(k, j);
      b(i, j) = s;
    }
  for (int j = 1; j <= K; ++j)
    for (int i = 1; i <= K; ++i) {
      double s = 0.0;
      for (int k = 1; k <= 30; ++k) s += b(i, k) * p(j, k);
      c(i, j) = s;
    }
}

// The matrices whose inverses prepare the linear coefficients:
// (x' z_xi) inv_xi (z_xi' x) into c_d and (w' z_w) inv_w (z_w' w) into c_c.
void prepared_matrices(const Instruments& in) {
  sandwich(in.x_zxi_keep, in.inv_xi, b_d, c_d);
  sandwich(in.w_zw_keep, in.inv_w, b_c, c_c);
}

double ratio(double num, double den) { return den == 0.0 ? 0.0 : num / den; }

// The instrument files of market group g hold the records of the group's
// products, markets in order. read(g, first, last, j0) reads those of the
// group's products first to last - 1 (from 0; product j0 + k + 1 of the
// model). The products are read in blocks side by side, each block going
// through its groups in order, so that the records are read, and a bad one
// reported, as in one pass over the markets.
template <class Read>
void read_by_group(const Loaded& d, Read read) {
  int before[5] = {0, 0, 0, 0, 0};  // products before group g (from 0)
  for (int t = 1; t <= dims::n_mkt; ++t) before[market_group(t)] += d.kept_per_market(t);
  for (int g = 1; g <= 4; ++g) before[g] += before[g - 1];
  textio::in_blocks(dims::n_prod, [&](int64_t first, int64_t last) {
    for (int g = 0; g < 4; ++g) {
      const int64_t lo = std::max<int64_t>(first, before[g]), hi = std::min<int64_t>(last, before[g + 1]);
      if (lo < hi) read(g, lo - before[g], hi - before[g], before[g]);
    }
  });
}

}  // namespace

double density_factor() {
  // 6.2831854820251465 is 2 pi rounded to single precision and widened.
  return 1.0 / std::sqrt(6.2831854820251465);
}

void generalised_residuals(const double cut[4], double index, double e[5]) {
  const double d0 = density_factor();
  double p[4], dens[4];
  for (int c = 0; c < 4; ++c) {
    const double z = cut[c] - index;
    p[c] = numlib::DNORDF(z);
    dens[c] = d0 * std::exp(-(0.5 * z * z));
  }
  e[0] = ratio(dens[0], p[0] - 1.0);
  e[1] = ratio(dens[0] - dens[1], p[1] - p[0]);
  e[2] = ratio(dens[1] - dens[2], p[2] - p[1]);
  e[3] = ratio(dens[2] - dens[3], p[3] - p[2]);
  e[4] = ratio(dens[3], -p[3]);
}

void demand_cost_instruments(const Loaded& d, Instruments& in) {
  check_market_counts(d);
  static const textio::Format fmt("(14(1X,E20.7))");
  const textio::InFile xi_files[4] = {textio::InFile("xiinstr1.txt"), textio::InFile("xiinstr2.txt"),
                                      textio::InFile("xiinstr3.txt"), textio::InFile("xiinstr4.txt")};
  const textio::InFile w_files[4] = {textio::InFile("winstr1.txt"), textio::InFile("winstr2.txt"),
                                     textio::InFile("winstr3.txt"), textio::InFile("winstr4.txt")};
  read_by_group(d, [&](int g, int64_t first, int64_t last, int j0) {
    auto at_xi = xi_files[g].at_record(fmt, 30, first);
    auto at_w = w_files[g].at_record(fmt, 30, first);
    for (int j = j0 + int(first) + 1; j <= j0 + int(last); ++j) {
      auto rx = xi_files[g].record(fmt, at_xi);
      for (int v = 1; v <= 30; ++v) in.z_xi(j, v) = rx.d();
      auto rw = w_files[g].record(fmt, at_w);
      for (int v = 1; v <= 30; ++v) in.z_w(j, v) = rw.d();
    }
  });

  in.weight_matrix.fill(0.0);

  gram(in.z_xi.data(), dims::n_prod, dims::n_prod, 30, a_xi.data());
  invert_once(a_xi, in.inv_xi, demand_block);
  store_block(in.inv_xi, moment_block::demand, in);

  gram(in.z_w.data(), dims::n_prod, dims::n_prod, 30, a_w.data());
  invert_once(a_w, in.inv_w, cost_block);
  store_block(in.inv_w, moment_block::cost, in);

  cross(d.x, in.z_xi, in.x_zxi_keep);
  cross(d.w, in.z_w, in.w_zw_keep);
  prepared_matrices(in);
  invert_once(c_d, in.inv_c_demand, demand_coefficients);
  invert_once(c_c, in.inv_c_cost, cost_coefficients);
}

void prepared_inverses(Instruments& in) {
  prepared_matrices(in);
  in.inv_c_demand.fill(0.0);
  invert(c_d, in.inv_c_demand);
  in.inv_c_cost.fill(0.0);
  invert(c_c, in.inv_c_cost);
}

void survey_ad_instruments(const Loaded& d, Instruments& in) {
  check_market_counts(d);

  // Survey choice: one value a line, respondent outermost, then slot, then
  // instrument; instruments 29 and 30 are the respondent's survey columns.
  // Blocks of respondents are read side by side.
  {
    static const textio::Format fmt("(1X,E20.7)");
    const textio::InFile f("microinstr.txt");
    constexpr int per_resp = dims::n_slot * 28;
    textio::in_blocks(dims::n_resp, [&](int64_t first, int64_t last) {
      auto at = f.at_record(fmt, 1, first * per_resp);
      for (int r = int(first) + 1; r <= int(last); ++r)
        for (int s = 1; s <= dims::n_slot; ++s)
          for (int q = 1; q <= 28; ++q) in.micro_instr(r, s, q) = f.record(fmt, at).d();
    });
  }
  for (int s = 1; s <= dims::n_slot; ++s)
    for (int r = 1; r <= dims::n_resp; ++r) {
      in.micro_instr(r, s, 29) = d.survey_demog(r, 15);
      in.micro_instr(r, s, 30) = d.survey_demog(r, 16);
    }
  // The 30 columns over all (respondent, slot) rows, slot 4 included.
  gram(in.micro_instr.data(), size_t(dims::n_resp) * dims::n_slot,
       size_t(dims::n_resp) * dims::n_slot, 30, a_mi.data());
  invert_once(a_mi, in.inv_micro, survey_block);
  store_block(in.inv_micro, moment_block::micro, in);

  // Advertising: four records per product, media in order, 34 values each;
  // values 29-34 go to columns 31-36, columns 29 and 30 come from z_xi.
  {
    static const textio::Format fmt("(20(1X,E20.7))");
    const textio::InFile files[4] = {textio::InFile("adinstr4.txt"), textio::InFile("adinstr8.txt"),
                                     textio::InFile("adinstr10.txt"), textio::InFile("adinstr12.txt")};
    static constexpr int col29[4] = {12, 18, 19, 20};
    static constexpr int col30[4] = {22, 28, 29, 30};
    read_by_group(d, [&](int g, int64_t first, int64_t last, int j0) {
      auto at = files[g].at_record(fmt, 34, 4 * first);
      for (int j = j0 + int(first) + 1; j <= j0 + int(last); ++j)
        for (int m = 1; m <= 4; ++m) {
          auto rec = files[g].record(fmt, at);
          for (int v = 1; v <= 28; ++v) in.zad_instr(j, m, v) = rec.d();
          for (int v = 29; v <= 34; ++v) in.zad_instr(j, m, v + 2) = rec.d();
          in.zad_instr(j, m, 29) = in.z_xi(j, col29[m - 1]);
          in.zad_instr(j, m, 30) = in.z_xi(j, col30[m - 1]);
        }
    });
  }
  // The 36 columns over all (product, medium) rows.
  gram(in.zad_instr.data(), size_t(dims::n_prod) * 4, size_t(dims::n_prod) * 4, 36, a_ad.data());
  invert_once(a_ad, in.inv_ad, ad_block);
  store_block(in.inv_ad, moment_block::ad, in);
}

void media_answer_instruments(const Loaded& d, Instruments& in,
                              FArray<double, dims::n_resp, 4>& media_exposure_resp) {
  {
    static const textio::Format fmt("(E15.7,12(1X,E15.7))");
    textio::InFile f("upsilon.txt");
    for (int i = 1; i <= 4; ++i) {
      auto rec = f.record(fmt);
      for (int v = 1; v <= 13; ++v) upsilon(i, v) = rec.d();
    }
  }
  // Media in the model order take rows 2, 1, 3, 4; the constant's
  // coefficient is -1 whatever the file holds.
  static constexpr int row_of_medium[4] = {2, 1, 3, 4};
  for (int m = 1; m <= 4; ++m) {
    for (int q = 1; q <= 11; ++q) ups_rows(m, q) = upsilon(row_of_medium[m - 1], q);
    ups_rows(m, 12) = -1.0;
  }

  // Respondents side by side, then (medium, variable) pairs.
  parallel::region([&] {
#pragma omp for schedule(static)
    for (int r = 1; r <= dims::n_resp; ++r)
      for (int m = 1; m <= 4; ++m) {
        double s = 0.0;
        for (int q = 1; q <= dims::n_demog; ++q) s += d.survey_demog(r, q) * ups_rows(m, q);
        media_exposure_resp(r, m) = s;
        const double cut[4] = {d.cutoffs(1, m), d.cutoffs(2, m), d.cutoffs(3, m), d.cutoffs(4, m)};
        double e[5];
        generalised_residuals(cut, s, e);
        for (int c = 1; c <= dims::n_cat; ++c) gres(r, c, m) = e[c - 1];
      }
#pragma omp for collapse(2) schedule(static)
    for (int m = 1; m <= 4; ++m)
      for (int q = 1; q <= dims::n_demog; ++q)
        for (int c = 1; c <= dims::n_cat; ++c)
          for (int r = 1; r <= dims::n_resp; ++r)
            in.probit_resid(r, c, q, m) = gres(r, c, m) * d.survey_demog(r, q);
  });

  // Column q + 12(m-1) over all (respondent, category) rows: the rows of one
  // (q, m) pair are contiguous, 13400 * 5 of them.
  const size_t rows = size_t(dims::n_resp) * dims::n_cat;
  gram(in.probit_resid.data(), rows, rows, 48, a_pr.data());
  invert_once(a_pr, in.inv_probit, media_block);
  store_block(in.inv_probit, moment_block::media, in);
}

void build_instruments(const Loaded& d, Instruments& in, EvalState& ev) {
  demand_cost_instruments(d, in);
  survey_ad_instruments(d, in);
  media_answer_instruments(d, in, ev.media_exposure_resp);
}
