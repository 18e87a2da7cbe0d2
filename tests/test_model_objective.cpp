// The closing steps of the objective on hand-built instruments and
// residuals: the two-stage least squares coefficients under an exact fit,
// the placement of every moment block (firm slot 4 left out), the quadratic
// form, and the residual files' records.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model/objective.h"
#include "numlib/linalg.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

using dims::n_prod;
using dims::n_resp;

using support::Rng;

// Holds the inputs and outputs of one gmm_value call; the larger state objects sit on the heap
// behind unique_ptr, and value() passes every member in.
struct Residuals {
  std::unique_ptr<Loaded> data = std::make_unique<Loaded>();
  std::unique_ptr<Instruments> inst = std::make_unique<Instruments>();
  ProductVec delta, log_mc, xi, omega;
  std::unique_ptr<AdRes> adres = std::make_unique<AdRes>();
  std::unique_ptr<MicroRes> micro = std::make_unique<MicroRes>();
  std::unique_ptr<MediaRes> media = std::make_unique<MediaRes>();
  LinearCoef beta;
  MomentVec moments;

  // Returns the objective; the same call fills beta, xi, omega and moments, which the tests read
  // afterwards.
  double value() {
    return gmm_value(*inst, *data, delta, log_mc, *adres, *micro, *media, beta, xi, omega, moments);
  }
};

// Inverse of a k by k cross product a'b over the products, by the library's inverse.
template <int K>
void invert(const FArray<double, K, K>& a, FArray<double, K, K>& inv) {
  numlib::DLINRG(K, a, inv);
}

// Delta and log_mc are exact linear combinations of the regressors, and the instruments contain
// those regressors, so two-stage least squares must recover b with zero residuals and a zero
// objective.
TEST(ObjectiveMoments, ExactFitRecoversTheCoefficientsAndGivesZero) {
  Residuals f;
  Rng g{3};
  Loaded& d = *f.data;
  Instruments& in = *f.inst;
  double b[18];
  // The first 13 entries are the demand coefficients and the last 5 are the cost coefficients,
  // matching beta(1..13) and beta(14..18).
  for (double& v : b) v = 2.0 * g.centered();
  // Instruments: the regressors themselves plus further random columns.
  for (int j = 1; j <= n_prod; ++j) {
    // Instrument columns 1 to 13 equal the demand regressors, which puts x inside the instrument
    // span and makes the fit exact.
    for (int c = 1; c <= 13; ++c) in.z_xi(j, c) = d.x(j, c) = g.centered();
    for (int c = 14; c <= 30; ++c) in.z_xi(j, c) = g.centered();
    for (int c = 1; c <= 5; ++c) in.z_w(j, c) = d.w(j, c) = g.centered();
    for (int c = 6; c <= 30; ++c) in.z_w(j, c) = g.centered();
    f.delta(j) = f.log_mc(j) = 0.0;
    for (int c = 1; c <= 13; ++c) f.delta(j) += d.x(j, c) * b[c - 1];
    // b[12 + c] for c = 1..5 reaches b[13]..b[17], the cost part of b.
    for (int c = 1; c <= 5; ++c) f.log_mc(j) += d.w(j, c) * b[12 + c];
  }
  // Each matrix is the 30 by 30 cross product Z'Z of one instrument set, summed over all products.
  FArray<double, 30, 30> axi, aw;
  for (int p = 1; p <= 30; ++p)
    for (int q = 1; q <= 30; ++q)
      for (int j = 1; j <= n_prod; ++j) {
        axi(p, q) += in.z_xi(j, p) * in.z_xi(j, q);
        aw(p, q) += in.z_w(j, p) * in.z_w(j, q);
      }
  invert(axi, in.inv_xi);
  invert(aw, in.inv_w);
  // X'Z_xi (13 by 30) and W'Z_w (5 by 30) are kept so the objective can form the projected normal
  // equations.
  for (int a = 1; a <= 13; ++a)
    for (int p = 1; p <= 30; ++p)
      for (int j = 1; j <= n_prod; ++j) in.x_zxi_keep(a, p) += d.x(j, a) * in.z_xi(j, p);
  for (int a = 1; a <= 5; ++a)
    for (int p = 1; p <= 30; ++p)
      for (int j = 1; j <= n_prod; ++j) in.w_zw_keep(a, p) += d.w(j, a) * in.z_w(j, p);
  // cd is X'Z (Z'Z)^-1 Z'X, and its inverse is the two-stage least squares matrix for demand; cc
  // is the same for cost.
  FArray<double, 13, 13> cd;
  FArray<double, 5, 5> cc;
  for (int a = 1; a <= 13; ++a)
    for (int e = 1; e <= 13; ++e)
      for (int p = 1; p <= 30; ++p)
        for (int q = 1; q <= 30; ++q) cd(a, e) += in.x_zxi_keep(a, p) * in.inv_xi(p, q) * in.x_zxi_keep(e, q);
  for (int a = 1; a <= 5; ++a)
    for (int e = 1; e <= 5; ++e)
      for (int p = 1; p <= 30; ++p)
        for (int q = 1; q <= 30; ++q) cc(a, e) += in.w_zw_keep(a, p) * in.inv_w(p, q) * in.w_zw_keep(e, q);
  invert(cd, in.inv_c_demand);
  invert(cc, in.inv_c_cost);
  // The identity covers every moment, then the blocks for moments 1 to 30 and 31 to 60 are
  // replaced by the instrument inverses.
  for (int i = 1; i <= dims::n_mom; ++i) in.weight_matrix(i, i) = 1.0;
  for (int p = 1; p <= 30; ++p)
    for (int q = 1; q <= 30; ++q) {
      in.weight_matrix(p, q) = in.inv_xi(p, q);
      in.weight_matrix(30 + p, 30 + q) = in.inv_w(p, q);
    }

  const double value = f.value();
  for (int k = 1; k <= 18; ++k) EXPECT_NEAR(f.beta(k), b[k - 1], 1e-10) << k;
  // Only every 97th product is sampled.
  for (int j = 1; j <= n_prod; j += 97) EXPECT_NEAR(f.xi(j), 0.0, 1e-12);
  EXPECT_NEAR(value, 0.0, 1e-18);

  // Away from the fit the value is the quadratic form of the moments.
  f.delta(7) += 0.5;
  f.log_mc(9) -= 0.25;
  const double moved = f.value();
  EXPECT_GT(moved, 1e-6);
  double q = 0.0;
  // Recomputes m'Wm over the full weight matrix, which the returned value must match to a relative
  // 1e-12.
  for (int i = 1; i <= dims::n_mom; ++i)
    for (int k = 1; k <= dims::n_mom; ++k) q += f.moments(i) * in.weight_matrix(i, k) * f.moments(k);
  EXPECT_NEAR(moved, q, 1e-12 * q);
}

// All prepared matrices stay zero, so the coefficients vanish and each planted residual times its
// instrument lands in exactly one moment.
TEST(ObjectiveMoments, EachResidualReachesItsOwnMoment) {
  Residuals f;
  Instruments& in = *f.inst;
  // Prepared matrices zero: no coefficients, the shocks are delta and log_mc.
  in.z_xi(5, 3) = 2.0;
  // 2.0 * 1.5 = 3.
  f.delta(5) = 1.5;  // moment 3
  in.z_w(6, 30) = -1.0;
  // Cost moments start after the 30 demand moments: 30 + 30 = 60, and -1 * 4 = -4.
  f.log_mc(6) = 4.0;  // moment 60
  in.zad_instr(8, 1, 36) = 1.0;
  // Advertising instrument 36 lands in moment 60 + 36 = 96, summed over media: 1 * 0.5 + 3 * 1.0 =
  // 3.5.
  in.zad_instr(8, 4, 36) = 3.0;
  (*f.adres)(8, 1) = 0.5;
  (*f.adres)(8, 4) = 1.0;  // moment 96: both media count
  in.micro_instr(100, 5, 1) = 2.0;
  (*f.micro)(100, 5) = 0.25;  // moment 97
  // The 7.0 must appear in no moment.
  in.micro_instr(101, 4, 2) = 7.0;
  (*f.micro)(101, 4) = 1.0;  // slot 4: no moment
  struct Media {
    int r, c, q, m;
    double z, e;
  };
  // Moment 126 + 12(m-1) + q, for example m = 4, q = 12 gives 174 with value 1 * -3.
  const Media media[] = {{1, 1, 1, 1, 2.0, 0.5}, {13400, 5, 12, 4, 1.0, -3.0}, {17, 3, 4, 2, 0.5, 4.0}};
  for (const Media& x : media) {
    in.probit_resid(x.r, x.c, x.q, x.m) = x.z;
    (*f.media)(x.r, x.m, x.c) = x.e;
  }
  for (int i = 1; i <= dims::n_mom; ++i) in.weight_matrix(i, i) = 1.0;
  // Only (3,60) is set, not (60,3), so the cross term adds 0.5 * 3 * -4 = -6 just once.
  in.weight_matrix(3, 60) = 0.5;

  const double value = f.value();
  MomentVec want;
  want(3) = 3.0;
  want(60) = -4.0;
  want(96) = 3.5;
  want(97) = 0.5;
  for (const Media& x : media) want(126 + 12 * (x.m - 1) + x.q) = x.z * x.e;
  double sum_sq = 0.0;
  for (int i = 1; i <= dims::n_mom; ++i) {
    EXPECT_EQ(f.moments(i), want(i)) << "moment " << i;
    sum_sq += want(i) * want(i);
  }
  EXPECT_DOUBLE_EQ(value, sum_sq + 0.5 * 3.0 * -4.0);
}

// Each value is written in a 16-character field with a 7-digit mantissa. A three-digit exponent
// drops the E, and negative zero keeps its sign.
TEST(ObjectiveFiles, RecordsOfTheEightResidualFiles) {
  const support::ScratchDir scratch("objective_");
  const fs::path dir = scratch.path();
  fs::create_directory(dir / "results");

  Residuals f;
  for (int j = 1; j <= n_prod; ++j) {
    f.omega(j) = j;
    f.xi(j) = -j;
    for (int m = 1; m <= 4; ++m) (*f.adres)(j, m) = 10 * j + m;
  }
  for (int r = 1; r <= n_resp; ++r) {
    for (int s = 1; s <= 15; ++s) (*f.micro)(r, s) = 0.001 * s;
    for (int m = 1; m <= 4; ++m)
      for (int c = 1; c <= 5; ++c) (*f.media)(r, m, c) = r + 0.1 * m + 0.01 * c;
  }
  (*f.micro)(2, 1) = -0.0;
  (*f.media)(3, 2, 5) = 1.5e-200;
  write_residual_files(f.omega, f.xi, *f.adres, *f.micro, *f.media);

  auto lines = [&](const char* name) { return support::read_lines(dir / "results" / name); };
  const auto om = lines("omega.txt"), xi = lines("xi.txt"), ad = lines("adres.txt");
  const auto mi = lines("microres.txt"), mag = lines("mediaresmag.txt"), tv = lines("mediarestv.txt");
  // Product files hold 2112 records and respondent files hold 13400.
  ASSERT_EQ(om.size(), 2112u);
  ASSERT_EQ(ad.size(), 2112u);
  ASSERT_EQ(mi.size(), 13400u);
  ASSERT_EQ(tv.size(), 13400u);
  EXPECT_EQ(om[0], "   0.1000000E+01");
  EXPECT_EQ(xi[2111], "  -0.2112000E+04");
  EXPECT_EQ(ad[1], "   0.2100000E+02   0.2200000E+02   0.2300000E+02   0.2400000E+02");
  EXPECT_EQ(mi[1].substr(0, 32), "  -0.0000000E+00   0.2000000E-02");
  // 15 slots times 16 characters makes 240.
  EXPECT_EQ(mi[1].size(), 240u);
  // Respondent 5, medium 3, column 1 gives 5 + 0.3 + 0.01 = 5.31.
  EXPECT_EQ(tv[4].substr(0, 16), "   0.5310000E+01");
  // The fifth field holds column 5 of respondent 3, medium 2.
  EXPECT_EQ(mag[2].substr(64, 16), "   0.1500000-199");
  EXPECT_EQ(lines("mediaresrad.txt")[0].substr(0, 16), "   0.1410000E+01");
  EXPECT_EQ(lines("mediaresnp.txt").size(), 13400u);
}

}  // namespace
