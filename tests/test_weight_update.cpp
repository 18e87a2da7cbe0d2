// The weighting update on random instruments and residual files written by
// the objective's own writer: each block inverts the sum over its
// observations of g g' (survey: slots 1-3 and 5-15 for every respondent;
// media: by respondent and medium), the rest of the matrix is cleared, the
// block moments are the objective's, and "updatedinva.txt" holds the matrix
// row by row.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "instruments/update_weight.h"
#include "model/objective.h"
#include "support.h"
#include "textio/textio.h"

namespace fs = std::filesystem;

namespace {

using dims::n_prod;
using dims::n_resp;

using support::fill_random;
using support::Rng;

// The value as the residual files hold it: rounded to seven digits by E15.7.
double as_written(double v) {
  std::string s;
  textio::format_e(s, v, 15, 7);
  double d = 0.0;
  EXPECT_TRUE(textio::parse_real(s, 7, d));
  return d;
}

using support::InDir;

class WeightUpdate : public ::testing::Test, protected support::SharedDataSet<WeightUpdate> {
 protected:
  static std::unique_ptr<AdRes> adres;
  static std::unique_ptr<MicroRes> micro;
  static std::unique_ptr<MediaRes> media;
  static ProductVec xi, omega;
  static fs::path dir;

  static void SetUpTestSuite() {
    allocate_data_set();
    adres = std::make_unique<AdRes>();
    micro = std::make_unique<MicroRes>();
    media = std::make_unique<MediaRes>();
    Rng g{11};
    fill_random(inst->z_xi, g);
    fill_random(inst->z_w, g);
    fill_random(inst->zad_instr, g);
    fill_random(inst->micro_instr, g);
    fill_random(inst->probit_resid, g);
    fill_random(inst->x_zxi_keep, g);
    fill_random(inst->w_zw_keep, g);
    // Residuals with more digits than the files keep, rounded as written.
    for (int j = 1; j <= n_prod; ++j) {
      xi(j) = as_written(3.0 * g.centered() / 7.0);
      omega(j) = as_written(g.centered() / 3.0);
      for (int m = 1; m <= 4; ++m) (*adres)(j, m) = as_written(g.centered() / 9.0);
    }
    for (int r = 1; r <= n_resp; ++r) {
      for (int s = 1; s <= dims::n_slot; ++s) (*micro)(r, s) = as_written(g.centered() / 11.0);
      for (int m = 1; m <= 4; ++m)
        for (int c = 1; c <= dims::n_cat; ++c) (*media)(r, m, c) = as_written(g.centered() / 13.0);
    }
    dir = support::fresh_dir("weight_update", true);
    write_files();
  }
  static void TearDownTestSuite() {
    fs::remove_all(dir);
    free_data_set();
    adres.reset();
    micro.reset();
    media.reset();
  }
  static void write_files() {
    InDir cd(dir);
    write_residual_files(omega, xi, *adres, *micro, *media);
  }
  // The update in the fixture's directory, on a copy of the instruments
  // whose weighting arrays hold junk beforehand.
  static std::unique_ptr<Instruments> updated(MomentVec* v = nullptr,
                                              const Instruments* base = nullptr) {
    auto in = std::make_unique<Instruments>(base ? *base : *inst);
    in->weight_matrix.fill(7.0);
    in->inv_c_demand.fill(7.0);
    in->inv_c_cost.fill(7.0);
    InDir cd(dir);
    update_weight_matrix(*in, v);
    return in;
  }
};
std::unique_ptr<AdRes> WeightUpdate::adres;
std::unique_ptr<MicroRes> WeightUpdate::micro;
std::unique_ptr<MediaRes> WeightUpdate::media;
ProductVec WeightUpdate::xi, WeightUpdate::omega;
fs::path WeightUpdate::dir;

// The matrix of each block straight from its definition: the sum over the
// block's observations of g g'.
struct Block {
  const char* name;
  int first, n;
  std::vector<double> s;  // n by n, column-major
  void add(const double* g) {
    for (int b = 0; b < n; ++b)
      for (int a = 0; a < n; ++a) s[a + b * n] += g[a] * g[b];
  }
};

std::vector<Block> blocks_by_definition(const Instruments& in, const ProductVec& xi,
                                        const ProductVec& omega, const AdRes& adres,
                                        const MicroRes& micro, const MediaRes& media) {
  std::vector<Block> b = {{"demand", 1, 30, {}},  {"cost", 31, 30, {}}, {"advertising", 61, 36, {}},
                          {"survey", 97, 30, {}}, {"media", 127, 48, {}}};
  for (Block& x : b) x.s.assign(x.n * x.n, 0.0);
  double g[48];
  for (int j = 1; j <= n_prod; ++j) {
    for (int p = 1; p <= 30; ++p) g[p - 1] = in.z_xi(j, p) * xi(j);
    b[0].add(g);
    for (int p = 1; p <= 30; ++p) g[p - 1] = in.z_w(j, p) * omega(j);
    b[1].add(g);
    for (int m = 1; m <= 4; ++m) {
      for (int q = 1; q <= 36; ++q) g[q - 1] = in.zad_instr(j, m, q) * adres(j, m);
      b[2].add(g);
    }
  }
  for (int r = 1; r <= n_resp; ++r) {
    for (int q = 1; q <= 30; ++q) {
      g[q - 1] = 0.0;
      for (int s : {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})
        g[q - 1] += in.micro_instr(r, s, q) * micro(r, s);
    }
    b[3].add(g);
    for (int m = 1; m <= 4; ++m) {
      for (double& x : g) x = 0.0;
      for (int q = 1; q <= 12; ++q)
        for (int c = 1; c <= 5; ++c)
          g[12 * (m - 1) + q - 1] += in.probit_resid(r, c, q, m) * media(r, m, c);
      b[4].add(g);
    }
  }
  return b;
}

TEST_F(WeightUpdate, EachBlockInvertsTheSumOfItsObservationsOuterProducts) {
  const auto in = updated();
  const auto blocks = blocks_by_definition(*inst, xi, omega, *adres, *micro, *media);
  const double* arrays[5] = {in->inv_xi.data(), in->inv_w.data(), in->inv_ad.data(),
                             in->inv_micro.data(), in->inv_probit.data()};
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const Block& b = blocks[k];
    double worst = 0.0;
    for (int j = 0; j < b.n; ++j)
      for (int i = 0; i < b.n; ++i) {
        // The block array and the weighting matrix hold the same inverse.
        ASSERT_EQ(arrays[k][i + j * b.n], in->weight_matrix(b.first + i, b.first + j)) << b.name;
        double p = 0.0;
        for (int l = 0; l < b.n; ++l) p += arrays[k][i + l * b.n] * b.s[l + j * b.n];
        worst = std::max(worst, std::abs(p - (i == j ? 1.0 : 0.0)));
      }
    EXPECT_LT(worst, 1e-9) << b.name << " block times its matrix is not the identity";
  }
  // Media vectors of one medium are zero at the others' positions.
  for (int b = 1; b <= 48; ++b)
    for (int a = 1; a <= 48; ++a)
      if ((a - 1) / 12 != (b - 1) / 12) {
        ASSERT_EQ(in->inv_probit(a, b), 0.0) << a << "," << b;
      }
}

TEST_F(WeightUpdate, MomentThatIsZeroForEveryObservationGetsUnitWeight) {
  // Survey instrument 4 only in slot 4 (a slot dummy): moment 100 is 0
  // whatever the residuals, and the sum of g g' has a zero row and column.
  auto base = std::make_unique<Instruments>(*inst);
  for (int s = 1; s <= dims::n_slot; ++s)
    if (s != 4)
      for (int r = 1; r <= n_resp; ++r) base->micro_instr(r, s, 4) = 0.0;
  MomentVec v;
  const auto in = updated(&v, base.get());
  EXPECT_EQ(v(100), 0.0);
  auto blocks = blocks_by_definition(*base, xi, omega, *adres, *micro, *media);
  std::vector<double>& s = blocks[3].s;
  ASSERT_EQ(s[3 + 3 * 30], 0.0);
  s[3 + 3 * 30] = 1.0;
  double worst = 0.0;
  for (int j = 1; j <= 30; ++j)
    for (int i = 1; i <= 30; ++i) {
      double p = 0.0;
      for (int l = 1; l <= 30; ++l) p += in->inv_micro(i, l) * s[(l - 1) + (j - 1) * 30];
      worst = std::max(worst, std::abs(p - (i == j ? 1.0 : 0.0)));
      if (i == 4 || j == 4) {
        EXPECT_EQ(in->inv_micro(i, j), i == j ? 1.0 : 0.0) << i << "," << j;
      }
    }
  EXPECT_LT(worst, 1e-9);
}

TEST_F(WeightUpdate, EverythingOutsideTheFiveBlocksIsCleared) {
  const auto in = updated();
  const int first[6] = {1, 31, 61, 97, 127, 175};
  auto block_of = [&](int i) {
    int b = 0;
    while (i >= first[b + 1]) ++b;
    return b;
  };
  int nonzero_outside = 0;
  for (int k = 1; k <= dims::n_mom; ++k)
    for (int i = 1; i <= dims::n_mom; ++i)
      if (block_of(i) != block_of(k)) nonzero_outside += in->weight_matrix(i, k) != 0.0;
  EXPECT_EQ(nonzero_outside, 0);
}

TEST_F(WeightUpdate, BlockMomentsAreTheObjectivesAndBoundTheirQuadraticForms) {
  MomentVec v;
  const auto in = updated(&v);
  LinearCoef beta;
  ProductVec xi_out, omega_out, delta, log_mc;
  MomentVec moments;
  // With zero prepared matrices the shocks are delta and log_mc themselves.
  auto zero = std::make_unique<Instruments>(*inst);
  zero->x_zxi_keep.fill(0.0);
  zero->w_zw_keep.fill(0.0);
  gmm_value(*zero, *data, xi, omega, *adres, *micro, *media, beta, xi_out, omega_out, moments);
  for (int i = 1; i <= dims::n_mom; ++i)
    EXPECT_NEAR(v(i), moments(i), 1e-11 * (1.0 + std::abs(moments(i)))) << "moment " << i;

  // With S = G'G and v = G'1, v' S^-1 v = |projection of 1 on G's columns|^2
  // lies between 0 and the number of observations of the block.
  struct B {
    int first, n, count;
  };
  const B bs[] = {{1, 30, 2112}, {31, 30, 2112}, {61, 36, 8448}, {97, 30, 13400}, {127, 48, 53600}};
  for (const B& b : bs) {
    double q = 0.0;
    for (int i = 0; i < b.n; ++i)
      for (int k = 0; k < b.n; ++k)
        q += v(b.first + i) * in->weight_matrix(b.first + i, b.first + k) * v(b.first + k);
    EXPECT_GE(q, 0.0) << "block at " << b.first;
    EXPECT_LE(q, b.count * (1.0 + 1e-9)) << "block at " << b.first;
  }
}

TEST_F(WeightUpdate, SurveySlotFourIsReadButEntersNothing) {
  MomentVec v0, v1;
  const auto before = updated(&v0);
  const auto saved = std::make_unique<MicroRes>(*micro);
  struct Case {
    int slot;
    bool matters;
  };
  for (const Case c : {Case{4, false}, Case{8, true}, Case{15, true}}) {
    for (int r = 1; r <= n_resp; r += 3) (*micro)(r, c.slot) = as_written((*micro)(r, c.slot) + 0.25);
    write_files();
    const auto after = updated(&v1);
    *micro = *saved;
    write_files();
    bool same = true;
    for (int b = 1; b <= 30; ++b)
      for (int a = 1; a <= 30; ++a) same = same && after->inv_micro(a, b) == before->inv_micro(a, b);
    for (int q = 97; q <= 126; ++q) same = same && v1(q) == v0(q);
    EXPECT_EQ(same, !c.matters) << "slot " << c.slot;
  }
}

TEST_F(WeightUpdate, PreparedInversesFollowTheNewDemandAndCostBlocks) {
  const auto in = updated();
  // inv_c_demand inverts (x' z_xi) inv_xi (z_xi' x); inv_c_cost the same with w.
  auto check = [&](const auto& keep, const auto& inv_block, const auto& inv_c, int k, const char* name) {
    double worst = 0.0;
    for (int a = 1; a <= k; ++a)
      for (int e = 1; e <= k; ++e) {
        double p = 0.0;
        for (int l = 1; l <= k; ++l) {
          double c = 0.0;
          for (int p1 = 1; p1 <= 30; ++p1)
            for (int p2 = 1; p2 <= 30; ++p2) c += keep(l, p1) * inv_block(p1, p2) * keep(e, p2);
          p += inv_c(a, l) * c;
        }
        worst = std::max(worst, std::abs(p - (a == e ? 1.0 : 0.0)));
      }
    EXPECT_LT(worst, 1e-8) << name;
  };
  check(in->x_zxi_keep, in->inv_xi, in->inv_c_demand, 13, "demand");
  check(in->w_zw_keep, in->inv_w, in->inv_c_cost, 5, "cost");
}

TEST_F(WeightUpdate, UpdatedMatrixFileHoldsTheMatrixRowByRow) {
  const auto in = updated();
  const auto lines = support::read_lines(dir / "results" / "updatedinva.txt");
  ASSERT_EQ(lines.size(), 30276u);
  for (int i = 1; i <= dims::n_mom; i += 13)
    for (int k = 1; k <= dims::n_mom; k += 7) {
      const std::string& s = lines[174 * (i - 1) + k - 1];
      ASSERT_EQ(s.size(), 16u);
      ASSERT_EQ(std::stod(s.substr(1)), as_written(in->weight_matrix(i, k))) << i << "," << k;
    }

  // On a matrix that is not symmetric: line 175 holds (2, 1), line 2 holds (1, 2).
  auto w = std::make_unique<FArray<double, dims::n_mom, dims::n_mom>>();
  for (int k = 1; k <= dims::n_mom; ++k)
    for (int i = 1; i <= dims::n_mom; ++i) (*w)(i, k) = 1000.0 * i + k;
  const fs::path path = dir / "asym.txt";
  write_weight_matrix(path.c_str(), *w);
  const auto a = support::read_lines(path);
  ASSERT_EQ(a.size(), 30276u);
  EXPECT_EQ(a[0], "   0.1001000E+04");
  EXPECT_EQ(a[1], "   0.1002000E+04");
  EXPECT_EQ(a[174], "   0.2001000E+04");
  EXPECT_EQ(a[30275], "   0.1741740E+06");
}

TEST_F(WeightUpdate, MissingResidualFileStopsTheUpdateNamingIt) {
  fs::rename(dir / "results" / "mediarestv.txt", dir / "results" / "kept.txt");
  try {
    updated();
    ADD_FAILURE() << "no error";
  } catch (const textio::InputError& e) {
    EXPECT_EQ(e.file(), "results/mediarestv.txt");
  }
  fs::rename(dir / "results" / "kept.txt", dir / "results" / "mediarestv.txt");
}

}  // namespace
