// Per-observation vectors of instruments times residual and the weighting
// update from the stored residual files.

#include "instruments/update_weight.h"

#include <omp.h>

#include <cstddef>
#include <string>

#include "instruments/build_instruments.h"
#include "numlib/linalg.h"
#include "parallel/parallel.h"
#include "textio/textio.h"

extern "C" {
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            std::size_t uplo_len, std::size_t trans_len);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t transa_len,
            std::size_t transb_len);
}

namespace {

using dims::n_cat;
using dims::n_demog;
using dims::n_prod;
using dims::n_resp;
using std::size_t;

constexpr int n_ad_rows = n_prod * 4;
constexpr int n_media_rows = n_resp * 4;

// Rows of one pass of the quadratic forms, and the widest block.
constexpr int qf_chunk = 256;
constexpr int max_width = 48;

// A thread's product of a chunk of rows with the block's matrix.
double qf_work[parallel::max_threads][qf_chunk * max_width];

// Residuals read back from the files.
FArray<double, n_prod> omega_in, xi_in;
FArray<double, n_prod, 4> adres_in;
FArray<double, n_resp, dims::n_slot> microres_in;
FArray<double, n_resp, 4, n_cat> mediares_in;

// Vectors of the observations, the blocks' moment vectors and matrices.
ProductObsVectors g_demand, g_cost;
AdObsVectors g_ad;
SurveyObsVectors g_survey;
MediaObsVectors g_media;
FArray<double, 30, 30> s_xi, s_w, s_micro;
FArray<double, 36, 36> s_ad;
FArray<double, 48, 48> s_probit;
FArray<double, dims::n_demog, dims::n_demog> s_medium;

// v(p) = the sum over the rows of column p of G (n by k, leading dimension ldg).
void column_sums(const double* g, int ldg, int n, int k, double* v) {
  for (int p = 0; p < k; ++p) {
    const double* col = g + size_t(p) * ldg;
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += col[i];
    v[p] = s;
  }
}

// Inverts a block into its array (cleared first) and copies the inverse onto
// the diagonal of the weighting matrix at row and column `first`.
//
// A zero on the diagonal of S = G'G means a column of G that is zero for
// every observation: that moment is 0 whatever the residuals (a survey
// instrument that lives only in slot 4, which the moments leave out, is
// one). Its row and column of S are zero, and S is singular. It gets 1 on
// the diagonal instead: the inverse then weights the other moments as the
// inverse of their own S does, and the zero moment with 1, which changes
// no quadratic form of moments or of observation vectors.
template <int N>
void install_block(FArray<double, N, N>& s, FArray<double, N, N>& inv, int first,
                   Instruments& in) {
  for (int a = 1; a <= N; ++a)
    if (s(a, a) == 0.0) s(a, a) = 1.0;
  inv.fill(0.0);
  numlib::DLINRG(N, s.data(), N, inv.data(), N);
  for (int b = 1; b <= N; ++b)
    for (int a = 1; a <= N; ++a) in.weight_matrix(first + a - 1, first + b - 1) = inv(a, b);
}

void read_residual_files() {
  static const textio::Format f1("(1X,E15.7)");
  static const textio::Format f4("(4(1X,E15.7))");
  static const textio::Format f15("(15(1X,E15.7))");
  static const textio::Format f5("(5(1X,E15.7))");
  const std::string dir = "results/";
  textio::InFile f_omega(dir + "omega.txt");
  textio::InFile f_xi(dir + "xi.txt");
  textio::InFile f_ad(dir + "adres.txt");
  textio::InFile f_micro(dir + "microres.txt");
  textio::InFile f_media[4] = {textio::InFile(dir + "mediaresnp.txt"),
                               textio::InFile(dir + "mediaresmag.txt"),
                               textio::InFile(dir + "mediarestv.txt"),
                               textio::InFile(dir + "mediaresrad.txt")};
  for (int j = 1; j <= n_prod; ++j) {
    omega_in(j) = f_omega.record(f1).d();
    xi_in(j) = f_xi.record(f1).d();
  }
  for (int j = 1; j <= n_prod; ++j) {
    auto rec = f_ad.record(f4);
    for (int m = 1; m <= 4; ++m) adres_in(j, m) = rec.d();
  }
  for (int r = 1; r <= n_resp; ++r) {
    {
      auto rec = f_micro.record(f15);
      for (int s = 1; s <= dims::n_slot; ++s) microres_in(r, s) = rec.d();
    }
    for (int m = 1; m <= 4; ++m) {
      auto rec = f_media[m - 1].record(f5);
      for (int c = 1; c <= n_cat; ++c) mediares_in(r, m, c) = rec.d();
    }
  }
}

}  // namespace

// Every observation's vector is its own: the vectors' columns and the
// quadratic forms' chunks of rows go side by side on all threads.

void product_obs_vectors(const FArray<double, n_prod, 30>& z, const FArray<double, n_prod>& e,
                         ProductObsVectors& g) {
  parallel::region([&] {
#pragma omp for schedule(static)
    for (int p = 1; p <= 30; ++p)
      for (int j = 1; j <= n_prod; ++j) g(j, p) = z(j, p) * e(j);
  });
}

void ad_obs_vectors(const Instruments& in, const FArray<double, n_prod, 4>& adres,
                    AdObsVectors& g) {
  // zad_instr(j, m, q) is column q of an 8448-row matrix with row j + 2112(m-1).
  const double* z = in.zad_instr.data();
  const double* e = adres.data();
  parallel::region([&] {
#pragma omp for schedule(static)
    for (int q = 0; q < 36; ++q) {
      const double* zq = z + size_t(q) * n_ad_rows;
      double* gq = g.data() + size_t(q) * n_ad_rows;
      for (int i = 0; i < n_ad_rows; ++i) gq[i] = zq[i] * e[i];
    }
  });
}

void survey_obs_vectors(const Instruments& in, const FArray<double, n_resp, dims::n_slot>& microres,
                        SlotSet first_group, SlotSet second_group, SurveyObsVectors& g) {
  parallel::region([&] {
#pragma omp for schedule(static)
    for (int q = 1; q <= 30; ++q) {
      double* gq = &g(1, q);
      for (int r = 0; r < n_resp; ++r) gq[r] = 0.0;
      for (int s = 1; s <= dims::n_slot; ++s) {
        const double* z = &in.micro_instr(1, s, q);
        const double* e = &microres(1, s);
        if (first_group & slot_bit(s))
          for (int r = 0; r < dims::n_grp; ++r) gq[r] += z[r] * e[r];
        if (second_group & slot_bit(s))
          for (int r = dims::n_grp; r < n_resp; ++r) gq[r] += z[r] * e[r];
      }
    }
  });
}

void media_obs_vectors(const Instruments& in, const FArray<double, n_resp, 4, n_cat>& mediares,
                       MediaObsVectors& g) {
  parallel::region([&] {
#pragma omp for collapse(2) schedule(static)
    for (int m = 1; m <= 4; ++m)
      for (int q = 1; q <= n_demog; ++q) {
        double* gq = &g(1 + n_resp * (m - 1), q);
        for (int r = 0; r < n_resp; ++r) gq[r] = 0.0;
        for (int c = 1; c <= n_cat; ++c) {
          const double* z = &in.probit_resid(1, c, q, m);
          const double* e = &mediares(1, m, c);
          for (int r = 0; r < n_resp; ++r) gq[r] += z[r] * e[r];
        }
      }
  });
}

void obs_cross_product(const double* g, int ldg, int n, int k, double* s) {
  const double one = 1.0, zero = 0.0;
  for (int i = 0; i < k * k; ++i) s[i] = 0.0;
  dsyrk_("U", "T", &k, &n, &one, g, &ldg, &zero, s, &k, 1, 1);
  for (int b = 0; b < k; ++b)
    for (int a = b + 1; a < k; ++a) s[a + size_t(b) * k] = s[b + size_t(a) * k];
}

void obs_quadratic_forms(const double* g, int ldg, int n, int k, const double* w, int ldw,
                         double* out) {
  const double one = 1.0, zero = 0.0;
  const int n_chunks = (n + qf_chunk - 1) / qf_chunk;
  parallel::region([&] {
#pragma omp for schedule(static)
    for (int c = 0; c < n_chunks; ++c) {
      const int i0 = c * qf_chunk;
      const int rows = n - i0 < qf_chunk ? n - i0 : qf_chunk;
      // T = G_rows W, then out[i] = the sum over p of T(i, p) G(i, p).
      double* const work = qf_work[omp_get_thread_num()];
      dgemm_("N", "N", &rows, &k, &k, &one, g + i0, &ldg, w, &ldw, &zero, work, &rows, 1, 1);
      for (int i = 0; i < rows; ++i) out[i0 + i] = 0.0;
      for (int p = 0; p < k; ++p) {
        const double* t = work + size_t(p) * rows;
        const double* gp = g + size_t(p) * ldg + i0;
        for (int i = 0; i < rows; ++i) out[i0 + i] += t[i] * gp[i];
      }
    }
  });
}

void write_weight_matrix(const char* path, const FArray<double, dims::n_mom, dims::n_mom>& w) {
  static const textio::Format fmt("(1X,E15.7)");
  textio::OutFile out(path);
  for (int i = 1; i <= dims::n_mom; ++i)
    for (int k = 1; k <= dims::n_mom; ++k) out.record(fmt) << w(i, k);
  out.close();
}

void update_weight_matrix(Instruments& in, FArray<double, dims::n_mom>* block_moments) {
  read_residual_files();
  in.weight_matrix.fill(0.0);
  FArray<double, dims::n_mom> v;

  // Demand and cost: one vector per product.
  product_obs_vectors(in.z_xi, xi_in, g_demand);
  column_sums(g_demand.data(), n_prod, n_prod, 30, &v(moment_block::demand));
  obs_cross_product(g_demand.data(), n_prod, n_prod, 30, s_xi.data());
  install_block(s_xi, in.inv_xi, moment_block::demand, in);

  product_obs_vectors(in.z_w, omega_in, g_cost);
  column_sums(g_cost.data(), n_prod, n_prod, 30, &v(moment_block::cost));
  obs_cross_product(g_cost.data(), n_prod, n_prod, 30, s_w.data());
  install_block(s_w, in.inv_w, moment_block::cost, in);

  // Advertising: one vector per product and medium.
  ad_obs_vectors(in, adres_in, g_ad);
  column_sums(g_ad.data(), n_ad_rows, n_ad_rows, 36, &v(moment_block::ad));
  obs_cross_product(g_ad.data(), n_ad_rows, n_ad_rows, 36, s_ad.data());
  install_block(s_ad, in.inv_ad, moment_block::ad, in);

  // Survey choice: one vector per respondent over the slots of the moments.
  survey_obs_vectors(in, microres_in, moment_slots, moment_slots, g_survey);
  column_sums(g_survey.data(), n_resp, n_resp, 30, &v(moment_block::micro));
  obs_cross_product(g_survey.data(), n_resp, n_resp, 30, s_micro.data());
  install_block(s_micro, in.inv_micro, moment_block::micro, in);

  // Media answers: one vector per respondent and medium. A vector is zero
  // outside its medium's 12 positions, so the matrix is zero outside the
  // four 12 by 12 blocks of the media.
  media_obs_vectors(in, mediares_in, g_media);
  s_probit.fill(0.0);
  for (int m = 1; m <= 4; ++m) {
    const double* gm = &g_media(1 + n_resp * (m - 1), 1);
    const int first = n_demog * (m - 1);
    column_sums(gm, n_media_rows, n_resp, n_demog, &v(moment_block::media + first));
    obs_cross_product(gm, n_media_rows, n_resp, n_demog, s_medium.data());
    for (int b = 1; b <= n_demog; ++b)
      for (int a = 1; a <= n_demog; ++a) s_probit(first + a, first + b) = s_medium(a, b);
  }
  install_block(s_probit, in.inv_probit, moment_block::media, in);

  write_weight_matrix("results/updatedinva.txt", in.weight_matrix);
  prepared_inverses(in);
  if (block_moments) *block_moments = v;
}
