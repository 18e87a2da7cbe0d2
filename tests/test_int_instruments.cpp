// The instrument builder on the synthetic data set, after the loaders: every
// block is the inverse of the plain cross product of its instruments, the prepared
// matrices reproduce two-stage least squares, records of the files land
// where the layout puts them, and the start-up fills the same state at any
// thread count.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "instruments/build_instruments.h"
#include "loading/loading.h"
#include "numlib/linalg.h"
#include "support.h"
#include "textio/textio.h"

namespace fs = std::filesystem;

using support::identity_error;
using support::InDir;
using support::record_at;

class InstrumentsOnSyntheticData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    d_ = std::make_unique<Loaded>();
    in_ = std::make_unique<Instruments>();
    ev_ = std::make_unique<EvalState>();
    InDir cd(TESTDATA_DIR);
    support::load_data_locked(*d_);
    build_instruments(*d_, *in_, *ev_);
  }
  static void TearDownTestSuite() {
    ev_.reset();
    in_.reset();
    d_.reset();
  }
  static std::unique_ptr<Loaded> d_;
  static std::unique_ptr<Instruments> in_;
  static std::unique_ptr<EvalState> ev_;
};
std::unique_ptr<Loaded> InstrumentsOnSyntheticData::d_;
std::unique_ptr<Instruments> InstrumentsOnSyntheticData::in_;
std::unique_ptr<EvalState> InstrumentsOnSyntheticData::ev_;

TEST_F(InstrumentsOnSyntheticData, EachBlockInvertsItsCrossProduct) {
  const Instruments& in = *in_;
  const int np = dims::n_prod, nr = dims::n_resp;
  struct Case {
    const char* name;
    int n;
    std::size_t rows;
    std::function<double(int, std::size_t)> col;
    const double* inv;
  };
  const Case cases[] = {
      {"demand", 30, np, [&](int p, std::size_t i) { return in.z_xi(int(i) + 1, p); }, in.inv_xi.data()},
      {"cost", 30, np, [&](int p, std::size_t i) { return in.z_w(int(i) + 1, p); }, in.inv_w.data()},
      {"advertising", 36, std::size_t(np) * 4,
       [&](int p, std::size_t i) { return in.zad_instr(int(i) % np + 1, int(i) / np + 1, p); }, in.inv_ad.data()},
      {"survey choice", 30, std::size_t(nr) * 15,
       [&](int p, std::size_t i) { return in.micro_instr(int(i) % nr + 1, int(i) / nr + 1, p); },
       in.inv_micro.data()},
      {"media answers", 48, std::size_t(nr) * 5,
       [&](int p, std::size_t i) {
         return in.probit_resid(int(i) % nr + 1, int(i) / nr + 1, (p - 1) % 12 + 1, (p - 1) / 12 + 1);
       },
       in.inv_probit.data()},
  };
  for (const auto& c : cases) {
    EXPECT_LT(identity_error(c.n, c.rows, c.col, c.inv), 1e-8) << c.name;
    // The builder's sums are those of a plain loop over the observations in
    // order, to the last bit, and so is their inverse.
    const std::vector<double> a = support::cross(c.n, c.rows, c.col);
    std::vector<double> inv(a.size());
    numlib::DLINRG(c.n, a.data(), c.n, inv.data(), c.n);
    EXPECT_EQ(std::memcmp(inv.data(), c.inv, inv.size() * sizeof(double)), 0) << c.name;
  }
}

TEST_F(InstrumentsOnSyntheticData, WeightMatrixIsBlockDiagonal) {
  const int first[5] = {1, 31, 61, 97, 127}, size[5] = {30, 30, 36, 30, 48};
  const double* inv[5] = {in_->inv_xi.data(), in_->inv_w.data(), in_->inv_ad.data(), in_->inv_micro.data(),
                          in_->inv_probit.data()};
  for (int i = 1; i <= 174; ++i)
    for (int k = 1; k <= 174; ++k) {
      int b = 0;
      while (b < 5 && !(i >= first[b] && i < first[b] + size[b])) ++b;
      if (k >= first[b] && k < first[b] + size[b])
        ASSERT_EQ(in_->weight_matrix(i, k), inv[b][(k - first[b]) * size[b] + (i - first[b])]);
      else
        ASSERT_EQ(in_->weight_matrix(i, k), 0.0) << "(" << i << "," << k << ")";
    }
}

TEST_F(InstrumentsOnSyntheticData, PreparedMatricesRecoverKnownCoefficients) {
  // delta = x b and log mc = w c: the two-stage least squares coefficients
  // formed from the prepared matrices are b and c.
  double b[13], c[5];
  for (int a = 0; a < 13; ++a) b[a] = 1.0 - 0.15 * a;
  for (int a = 0; a < 5; ++a) c[a] = 0.2 + 0.4 * a;
  auto solve = [&](auto& lhs, auto& z, auto& keep, auto& inv, auto& inv_c, const double* coef, int k) {
    std::vector<double> g(30, 0.0), h(k, 0.0), out(k, 0.0);
    for (int j = 1; j <= dims::n_prod; ++j) {
      double y = 0.0;
      for (int a = 1; a <= k; ++a) y += lhs(j, a) * coef[a - 1];
      for (int p = 1; p <= 30; ++p) g[p - 1] += z(j, p) * y;
    }
    for (int a = 1; a <= k; ++a)
      for (int p = 1; p <= 30; ++p)
        for (int q = 1; q <= 30; ++q) h[a - 1] += keep(a, p) * inv(p, q) * g[q - 1];
    for (int a = 1; a <= k; ++a)
      for (int e = 1; e <= k; ++e) out[a - 1] += inv_c(a, e) * h[e - 1];
    return out;
  };
  // Componentwise rounding bound of that solution, eps |inv_c| |keep| |inv|
  // |z|' |lhs| |coef| up to a modest factor: the prepared matrices are
  // explicit inverses, and instruments on different scales make the
  // cancellation in keep inv keep' large.
  auto bound = [](auto& lhs, auto& z, auto& keep, auto& inv, auto& inv_c, const double* coef, int k) {
    std::vector<double> g(30, 0.0), h(k, 0.0), out(k, 0.0);
    for (int j = 1; j <= dims::n_prod; ++j) {
      double y = 0.0;
      for (int a = 1; a <= k; ++a) y += std::abs(lhs(j, a) * coef[a - 1]);
      for (int p = 1; p <= 30; ++p) g[p - 1] += std::abs(z(j, p)) * y;
    }
    for (int a = 1; a <= k; ++a)
      for (int p = 1; p <= 30; ++p)
        for (int q = 1; q <= 30; ++q) h[a - 1] += std::abs(keep(a, p) * inv(p, q)) * g[q - 1];
    for (int a = 1; a <= k; ++a)
      for (int e = 1; e <= k; ++e) out[a - 1] += std::abs(inv_c(a, e)) * h[e - 1];
    for (auto& v : out) v *= 100 * 2.220446049250313e-16;
    return out;
  };
  const auto tol_d = bound(d_->x, in_->z_xi, in_->x_zxi_keep, in_->inv_xi, in_->inv_c_demand, b, 13);
  const auto tol_c = bound(d_->w, in_->z_w, in_->w_zw_keep, in_->inv_w, in_->inv_c_cost, c, 5);
  const auto bd = solve(d_->x, in_->z_xi, in_->x_zxi_keep, in_->inv_xi, in_->inv_c_demand, b, 13);
  const auto bc = solve(d_->w, in_->z_w, in_->w_zw_keep, in_->inv_w, in_->inv_c_cost, c, 5);
  for (int a = 0; a < 13; ++a) EXPECT_NEAR(bd[a], b[a], tol_d[a]) << "demand " << a + 1;
  for (int a = 0; a < 5; ++a) EXPECT_NEAR(bc[a], c[a], tol_c[a]) << "cost " << a + 1;
}

TEST_F(InstrumentsOnSyntheticData, FileRecordsLandWhereTheLayoutPutsThem) {
  InDir cd(TESTDATA_DIR);
  const int first5 = d_->market_offset(5) + 1, first9 = d_->market_offset(9) + 1,
            first11 = d_->market_offset(11) + 1, second = 2;
  struct Case {
    const char* file;
    int line, j;
    bool cost;
  };
  // Record k of a demand or cost file starts on line 3(k - 1) + 1.
  const Case cases[] = {{"xiinstr1.txt", 3 * (second - 1) + 1, second, false},
                        {"xiinstr2.txt", 1, first5, false},
                        {"winstr3.txt", 1, first9, true},
                        {"xiinstr4.txt", 1, first11, false},
                        {"winstr4.txt", 1, first11, true}};
  for (const auto& c : cases) {
    const auto v = record_at(c.file, "(14(1X,E20.7))", c.line, 30);
    for (int k = 1; k <= 30; ++k)
      EXPECT_EQ(c.cost ? in_->z_w(c.j, k) : in_->z_xi(c.j, k), v[k - 1]) << c.file << " value " << k;
  }
  // Market 11's television record is the third of its first product.
  const auto ad = record_at("adinstr12.txt", "(20(1X,E20.7))", 5, 34);
  for (int k = 1; k <= 28; ++k) EXPECT_EQ(in_->zad_instr(first11, 3, k), ad[k - 1]);
  for (int k = 29; k <= 34; ++k) EXPECT_EQ(in_->zad_instr(first11, 3, k + 2), ad[k - 1]);
  EXPECT_EQ(in_->zad_instr(first11, 3, 29), in_->z_xi(first11, 19));
  EXPECT_EQ(in_->zad_instr(first11, 3, 30), in_->z_xi(first11, 29));
  EXPECT_EQ(in_->micro_instr(2, 1, 1), record_at("microinstr.txt", "(1X,E20.7)", 421, 1)[0]);
  EXPECT_EQ(in_->micro_instr(1, 2, 1), record_at("microinstr.txt", "(1X,E20.7)", 29, 1)[0]);
}

TEST_F(InstrumentsOnSyntheticData, ExposureIndexAndMediaInstruments) {
  InDir cd(TESTDATA_DIR);
  const int row_of_medium[4] = {2, 1, 3, 4};
  for (int m = 1; m <= 4; ++m) {
    const auto ups = record_at("upsilon.txt", "(E15.7,12(1X,E15.7))", row_of_medium[m - 1], 13);
    for (int r : {1, 6700, 6701, 13400}) {
      double s = 0.0;
      for (int q = 1; q <= 11; ++q) s += d_->survey_demog(r, q) * ups[q - 1];
      s -= d_->survey_demog(r, 12);
      EXPECT_NEAR(ev_->media_exposure_resp(r, m), s, 1e-12 * (1.0 + std::abs(s)));
    }
  }
  // Every instrument is a number, including respondents with zero denominators.
  const double* p = in_->probit_resid.data();
  EXPECT_TRUE(std::all_of(p, p + in_->probit_resid.size, [](double v) { return std::isfinite(v); }));
  for (int r = 1; r <= dims::n_resp; r += 997)
    for (int m = 1; m <= 4; ++m)
      for (int c = 1; c <= 5; ++c) {
        // The five categories' residuals: demographic 12 is the constant.
        for (int q = 1; q <= 12; ++q)
          ASSERT_EQ(in_->probit_resid(r, c, q, m), in_->probit_resid(r, c, 12, m) * d_->survey_demog(r, q));
      }
}

// The draw readers, the loaders and the builder read their large files in
// blocks side by side and share the builder's sums among threads: what they
// fill is bit for bit the same at any thread count.
TEST(StartUpOnSyntheticData, SameStateAtAnyThreadCount) {
  struct State {
    std::unique_ptr<Draws> draws = std::make_unique<Draws>();
    std::unique_ptr<Loaded> data = std::make_unique<Loaded>();
    std::unique_ptr<Instruments> inst = std::make_unique<Instruments>();
    std::unique_ptr<EvalState> ev = std::make_unique<EvalState>();
  };
  auto start_up = [](int threads) {
    omp_set_num_threads(threads);
    State s;
    InDir cd(TESTDATA_DIR);
    support::load_data(*s.draws, *s.data);
    build_instruments(*s.data, *s.inst, *s.ev);
    return s;
  };
  auto same = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  const int saved = omp_get_max_threads();
  const State one = start_up(1);
  for (int threads : {3, 8}) {
    const State s = start_up(threads);
    EXPECT_TRUE(same(*s.draws, *one.draws)) << threads << " threads";
    EXPECT_TRUE(same(*s.data, *one.data)) << threads << " threads";
    EXPECT_TRUE(same(*s.inst, *one.inst)) << threads << " threads";
    EXPECT_TRUE(same(s.ev->media_exposure_resp, one.ev->media_exposure_resp)) << threads << " threads";
  }
  omp_set_num_threads(saved);
}
