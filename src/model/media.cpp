// Media exposure of the simulated consumers and the survey respondents, and
// the ordered-probit residuals of the respondents' media answers.
//
// The exposure index of medium m is the sum over the 12 demographics q of
// G(m, q) times demographic q (the twelfth a constant 1), G(m, q) element
// 12(m-1)+q of the coefficients. Answer category 1 lies above the first cut
// point, category 5 below the fourth; the residual of a category is the
// indicator of the answer less the category's probability. Respondents are
// independent and each writes its own rows: they run side by side.

#include "model/model.h"
#include "numlib/linalg.h"
#include "parallel/parallel.h"

void media_residuals(const ModelData& md, EvalState& ev, const double* g48, MediaRes& mediares) {
  const Loaded& d = md.data;
  double G[4][dims::n_demog];
  for (int m = 0; m < 4; ++m)
    for (int q = 0; q < dims::n_demog; ++q) G[m][q] = g48[dims::n_demog * m + q];

  // Simulated consumers, then respondents, side by side; record r = i + 750 (t - 1).
  mediares.fill(0.0);
  parallel::region([&] {
#pragma omp for schedule(static)
    for (int r = 1; r <= dims::n_cps; ++r) {
      const int t = (r - 1) / dims::n_cons + 1, i = r - dims::n_cons * (t - 1);
      for (int m = 1; m <= 4; ++m) {
        double e = 0.0;
        for (int q = 1; q <= dims::n_demog; ++q) e += G[m - 1][q - 1] * d.cps_demog(r, q);
        ev.media_exposure_sim(i, t, m) = e;
      }
    }
#pragma omp for schedule(static)
    for (int r = 1; r <= dims::n_resp; ++r) {
      for (int m = 1; m <= 4; ++m) {
        double e = 0.0;
        for (int q = 1; q <= dims::n_demog; ++q) e += G[m - 1][q - 1] * d.survey_demog(r, q);
        ev.media_exposure_resp(r, m) = e;
      }
    }

#pragma omp for schedule(static)
    for (int r = 1; r <= dims::n_resp; ++r) {
      for (int m = 1; m <= 4; ++m) {
        const double E = ev.media_exposure_resp(r, m);
        double P[4];
        for (int c = 1; c <= 4; ++c) P[c - 1] = numlib::DNORDF(d.cutoffs(c, m) - E);
        mediares(r, m, 1) = P[0] - 1.0;
        mediares(r, m, 2) = P[1] - P[0];
        mediares(r, m, 3) = P[2] - P[1];
        mediares(r, m, 4) = P[3] - P[2];
        mediares(r, m, 5) = -P[3];
        const int a = d.media_answer(r, m);  // 1 to 5, as the survey loader guarantees
        if (a >= 1 && a <= dims::n_cat) mediares(r, m, a) = mediares(r, m, a) + 1.0;
      }
    }
  });
}
