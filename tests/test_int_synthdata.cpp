// The synthetic data set, read back through the project's own loaders and
// instrument builder: the limits of the data model hold with margin, the
// edge situations a real file can hold are present, the start vector is the
// one built from "upsilon.txt", every instrument cross product is well
// conditioned, and the generator is deterministic.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "instruments/build_instruments.h"
#include "loading/loading.h"
#include "support.h"
#include "textio/textio.h"

namespace fs = std::filesystem;

extern "C" void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
                       double* work, const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);

namespace {

using support::cross;
using support::InDir;
using support::records;

fs::path data(const char* name) { return fs::path(TESTDATA_DIR) / name; }

const auto bytes = &support::read_bytes;

// Ratio of the largest to the smallest eigenvalue of a symmetric matrix.
double condition(std::vector<double> a, int n) {
  std::vector<double> w(static_cast<std::size_t>(n));
  int lwork = -1, info = 0;
  double query = 0;
  dsyev_("N", "U", &n, a.data(), &n, w.data(), &query, &lwork, &info, 1, 1);
  lwork = static_cast<int>(query);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("N", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0 || w[0] <= 0) return INFINITY;
  return w[static_cast<std::size_t>(n - 1)] / w[0];
}

// B inv B' for B (k by 30, column-major) and a 30 by 30 inv.
std::vector<double> sandwich(const double* b, int k, const double* inv) {
  std::vector<double> bi(static_cast<std::size_t>(k) * 30, 0.0), c(static_cast<std::size_t>(k * k), 0.0);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < 30; ++j)
      for (int l = 0; l < 30; ++l) bi[static_cast<std::size_t>(i + k * j)] += b[i + k * l] * inv[l + 30 * j];
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j)
      for (int l = 0; l < 30; ++l) c[static_cast<std::size_t>(i + k * j)] += bi[static_cast<std::size_t>(i + k * l)] * b[j + k * l];
  for (int i = 0; i < k; ++i)  // symmetric up to rounding
    for (int j = 0; j < i; ++j)
      c[static_cast<std::size_t>(i + k * j)] = c[static_cast<std::size_t>(j + k * i)] =
          0.5 * (c[static_cast<std::size_t>(i + k * j)] + c[static_cast<std::size_t>(j + k * i)]);
  return c;
}

}  // namespace

class SyntheticData : public ::testing::Test {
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
std::unique_ptr<Loaded> SyntheticData::d_;
std::unique_ptr<Instruments> SyntheticData::in_;
std::unique_ptr<EvalState> SyntheticData::ev_;

// The loaders stop at a broken limit; beyond that, the selection has margin on
// both sides of the threshold and the markets, firms and survey look as the
// model needs them.
TEST_F(SyntheticData, LimitsHoldWithMargin) {
  const Loaded& d = *d_;
  // Row counts and quarters.
  const auto nobs = records(data("nobs.txt"), "(I3)", "i");
  ASSERT_EQ(nobs.size(), 12u);
  const auto sales = records(data("salesmain.txt"),
                             "(F17.0,1X,F18.0,1X,I10,1X,I9,1X,I9,1X,I9,1X,I9,1X,I9,3(1X,I9),1X,I9,15(1X,I9),"
                             "12(1X,I9),1X,I10,1X,F13.0,1X,F11.8,1X,E15.8)",
                             std::string(39, 's') + "id");
  ASSERT_EQ(sales.size(), std::size_t(dims::n_obs));
  std::size_t row = 0;
  for (int t = 1; t <= dims::n_mkt; ++t)
    for (int n = 0; n < nobs[static_cast<std::size_t>(t - 1)][0]; ++n) ASSERT_EQ(sales[row++][0], t);
  EXPECT_EQ(row, std::size_t(dims::n_obs));

  // Shares: every kept row at least 1.5 times the threshold, every dropped
  // row at most 0.7 times it; exactly 2112 kept.
  double kept_min = INFINITY, dropped_max = 0;
  int kept = 0;
  for (const auto& s : sales) {
    const int year = (static_cast<int>(s[0]) - 1) / 4 + 1;
    const double share = s[1] / double(1000 * d.households(24 + year));
    if (share > loading::share_threshold) {
      ++kept;
      kept_min = std::min(kept_min, share);
    } else {
      dropped_max = std::max(dropped_max, share);
    }
  }
  EXPECT_EQ(kept, dims::n_prod);
  EXPECT_GE(kept_min, 1.5 * loading::share_threshold);
  EXPECT_LE(dropped_max, 0.7 * loading::share_threshold);
  for (int y = 25; y <= 27; ++y) {
    EXPECT_GE(d.households(y), 50000);
    EXPECT_LE(d.households(y), 2147483);
  }

  // Markets: 1..223 products each, inside shares well below 1.
  int o = 0;
  for (int t = 1; t <= dims::n_mkt; ++t) {
    const int n = d.kept_per_market(t);
    EXPECT_GE(n, 150);
    EXPECT_LE(n, 200);
    double inside = 0;
    for (int j = o + 1; j <= o + n; ++j) inside += d.observed_shares(j);
    EXPECT_LT(inside, 0.2) << "market " << t;
    o += n;
  }
  EXPECT_EQ(o, dims::n_prod);

  // Firms: the sixteen codes all kept (14 and 15 both), every product's
  // advertising keys on its own quarter, the advertiser with code 15 present.
  std::set<int> codes;
  bool advertiser15 = false;
  o = 0;
  for (int t = 1; t <= dims::n_mkt; o += d.kept_per_market(t++))
    for (int j = o + 1; j <= o + d.kept_per_market(t); ++j) {
      codes.insert(d.firm_id(j));
      EXPECT_EQ(d.ad_key_a(j), t);
      EXPECT_EQ(d.ad_key_b(j), d.firm_id(j));
      if (d.firm_id(j) == 15 && d.ad_firm_index(j) == 9.0 && d.ad_firm_total(j) > 0) advertiser15 = true;
    }
  EXPECT_EQ(codes, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17}));
  EXPECT_TRUE(advertiser15);
  for (int k = 1; k <= dims::n_fq; ++k) {
    EXPECT_EQ(d.corp_ids(k, 1), (k - 1) % 15 + 1);
    EXPECT_EQ(d.corp_ids(k, 2), (k - 1) / 15 + 1);
    EXPECT_GE(d.corp_ids(k, 3), 1);
    for (int m = 1; m <= 4; ++m) EXPECT_GT(d.corp_amounts(k, m), 0.0);
  }

  // Survey: cut points decrease within each medium, and the respondents'
  // indices at the file's coefficients reach beyond the outer cut points, so
  // every answer category has model probability; every category is answered
  // by at least a tenth of the respondents.
  for (int m = 1; m <= 4; ++m) {
    for (int c = 2; c <= 4; ++c) EXPECT_LT(d.cutoffs(c, m), d.cutoffs(c - 1, m)) << "medium " << m;
    int count[6] = {}, above = 0, below = 0;
    for (int r = 1; r <= dims::n_resp; ++r) {
      ++count[d.media_answer(r, m)];
      above += ev_->media_exposure_resp(r, m) > d.cutoffs(1, m);
      below += ev_->media_exposure_resp(r, m) < d.cutoffs(4, m);
    }
    for (int c = 1; c <= 5; ++c) EXPECT_GE(count[c], dims::n_resp / 10) << "medium " << m << " category " << c;
    EXPECT_GT(above, 0) << "medium " << m;
    EXPECT_GT(below, 0) << "medium " << m;
  }
}

// What the market looks like: prices in the low thousands, incomes around tens
// of thousands with some below some prices, company revenue above product
// revenue for most products, advertising with zeros in every medium.
TEST_F(SyntheticData, MagnitudesArePlausible) {
  const Loaded& d = *d_;
  std::vector<double> price, income;
  for (int j = 1; j <= dims::n_prod; ++j) price.push_back(d.price(j));
  for (int r = 1; r <= dims::n_cps; ++r) income.push_back(d.cps_income(r));
  std::sort(price.begin(), price.end());
  std::sort(income.begin(), income.end());
  EXPECT_GE(price.front(), 500.0);
  EXPECT_LE(price.back(), 6000.0);
  EXPECT_GE(price[price.size() / 2], 1000.0);
  EXPECT_LE(price[price.size() / 2], 4000.0);
  EXPECT_GE(income[income.size() / 2], 20000.0);
  EXPECT_LE(income[income.size() / 2], 80000.0);
  EXPECT_LT(income.front(), price.back());  // some consumers cannot afford the dearest products
  EXPECT_GT(income.back(), 100000.0);

  int with_other_revenue = 0;
  for (int j = 1; j <= dims::n_prod; ++j) with_other_revenue += d.other_revenue_kept(j) > 0;
  EXPECT_GT(with_other_revenue, dims::n_prod * 6 / 10);
  EXPECT_LT(with_other_revenue, dims::n_prod);  // a slot whose product revenue exceeds its company revenue

  for (int m = 1; m <= 4; ++m) {
    int zeros = 0;
    for (int j = 1; j <= dims::n_prod; ++j) zeros += d.product_ads(j, m) == 0.0;
    EXPECT_GT(zeros, dims::n_prod / 5) << "medium " << m;
    EXPECT_LT(zeros, dims::n_prod * 95 / 100) << "medium " << m;
  }
}

// Situations the loaders and the model must survive, each present in the files.
TEST_F(SyntheticData, EdgeSituationsArePresent) {
  const Loaded& d = *d_;
  int dropped = 0;
  for (int i = 1; i <= dims::n_obs; ++i) dropped += d.include_flag(i) == 0;
  EXPECT_EQ(dropped, dims::n_obs - dims::n_prod);

  // A firm-quarter row whose total lies below its three named media.
  bool corp_short = false;
  for (const auto& r : records(data("corp.txt"), "(I8,1X,I9,4(1X,E13.5),1X,I9,4(1X,E13.5))", "ssdddd"))
    corp_short |= r[1] > 0 && r[2] > 0 && r[3] > 0 && r[0] < r[1] + r[2] + r[3];
  EXPECT_TRUE(corp_short);

  // A kept product whose three named media exceed its total.
  const auto ads = records(data("admain.txt"),
                           "(F17.0,1X,F18.0,1X,I9,1X,I9,1X,I9,1X,I9,1X,I9,3(1X,I9),1X,I9,15(1X,I9),12(1X,I9),"
                           "4(1X,E13.5),4(1X,E13.5),1X,I10)",
                           std::string(38, 's') + "dddd");
  bool ads_over = false;
  for (int i = 1; i <= dims::n_obs; ++i) {
    const auto& r = ads[static_cast<std::size_t>(i - 1)];
    ads_over |= d.include_flag(i) == 1 && r[1] + r[2] + r[3] > r[0];
  }
  EXPECT_TRUE(ads_over);

  // A consumer record of a year other than 96 and 97.
  bool other_year = false;
  for (const auto& r : records(data("cpsmain.txt"), "(I8,9(1X,I9),1X,F13.0)", "i")) other_year |= r[0] != 96 && r[0] != 97;
  EXPECT_TRUE(other_year);

  // Quintile groups of respondents with a stray 2, with several 1s, with no 1 at all.
  const auto quint = records(data("consquint.txt"), "(I9,19(1X,I10),1X,F6.3)", std::string(20, 'i'));
  bool two = false, several = false, none = false;
  for (std::size_t i = dims::n_grp; i < quint.size(); ++i)
    for (int g = 0; g < 4; ++g) {
      int ones = 0;
      for (int c = 0; c < 5; ++c) {
        const double v = quint[i][static_cast<std::size_t>(5 * g + c)];
        two |= v == 2;
        ones += v == 1;
      }
      several |= ones >= 2;
      none |= ones == 0;
    }
  EXPECT_TRUE(two);
  EXPECT_TRUE(several);
  EXPECT_TRUE(none);

  // Purchases: every firm slot bought by someone, and respondents whose code
  // names no slot (no purchase, and codes 100 and 16, both slot 16).
  int count[17] = {};
  for (int r = 1; r <= dims::n_resp; ++r) {
    const int b = d.brand_code(r);
    ASSERT_TRUE(b >= 0 && b <= 16) << "respondent " << r << " code " << b;
    ++count[b];
  }
  for (int s = 0; s <= 16; ++s) EXPECT_GT(count[s], 0) << "purchase slot " << s;
}

// Every matrix the instrument builder inverts, and the two prepared ones,
// from the instruments as the builder read them.
TEST_F(SyntheticData, InstrumentCrossProductsAreWellConditioned) {
  const Instruments& in = *in_;
  const int np = dims::n_prod, nr = dims::n_resp;
  const std::vector<double> a_xi = cross(30, np, [&](int p, std::size_t i) { return in.z_xi(int(i) + 1, p); });
  const std::vector<double> a_w = cross(30, np, [&](int p, std::size_t i) { return in.z_w(int(i) + 1, p); });
  struct Case {
    const char* name;
    std::vector<double> a;
    int n;
  };
  const Case cases[] = {
      {"demand 30x30", a_xi, 30},
      {"cost 30x30", a_w, 30},
      {"advertising 36x36",
       cross(36, std::size_t(np) * 4,
             [&](int p, std::size_t i) { return in.zad_instr(int(i) % np + 1, int(i) / np + 1, p); }),
       36},
      {"survey choice 30x30",
       cross(30, std::size_t(nr) * 15,
             [&](int p, std::size_t i) { return in.micro_instr(int(i) % nr + 1, int(i) / nr + 1, p); }),
       30},
      {"media answers 48x48",
       cross(48, std::size_t(nr) * 5,
             [&](int p, std::size_t i) {
               return in.probit_resid(int(i) % nr + 1, int(i) / nr + 1, (p - 1) % 12 + 1, (p - 1) / 12 + 1);
             }),
       48},
      {"demand prepared 13x13", sandwich(in.x_zxi_keep.data(), 13, in.inv_xi.data()), 13},
      {"cost prepared 5x5", sandwich(in.w_zw_keep.data(), 5, in.inv_w.data()), 5},
  };
  for (const auto& c : cases) {
    const double cond = condition(c.a, c.n);
    std::printf("  condition of %-22s %.3g\n", c.name, cond);
    EXPECT_LT(cond, 1e10) << c.name;
  }
}

// A directory made afresh by the generator, with the default seed, and one
// with another seed. (The shared test directory's results/ may be rewritten
// by estimation runs, so the start vector is checked here.)
class SyntheticDataGenerator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = support::fresh_dir("synthdata_test");
    ok_ = run((tmp_ / "a").string()) == 0 && run((tmp_ / "b").string() + " --seed 7") == 0;
  }
  // The generator's exit status with these arguments; its messages go to
  // tmp_/err.txt.
  static int run(const std::string& args) {
    const std::string exe = std::string(BINARY_DIR) + "/tools/synthdata/synthdata";
    const int status = std::system((exe + " " + args + " > /dev/null 2> " + (tmp_ / "err.txt").string()).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static void TearDownTestSuite() { fs::remove_all(tmp_); }
  void SetUp() override { ASSERT_TRUE(ok_) << "synthdata failed"; }
  static fs::path tmp_;
  static bool ok_;
};
fs::path SyntheticDataGenerator::tmp_;
bool SyntheticDataGenerator::ok_ = false;

// The same seed writes the same bytes; another seed writes another data set.
TEST_F(SyntheticDataGenerator, SameSeedSameBytes) {
  int files = 0;
  for (const auto& e : fs::directory_iterator(tmp_ / "a")) {
    if (!e.is_regular_file()) continue;
    const fs::path name = e.path().filename();
    EXPECT_EQ(bytes(e.path()), bytes(fs::path(TESTDATA_DIR) / name)) << name;
    ++files;
  }
  EXPECT_EQ(files, 32);
  EXPECT_TRUE(fs::exists(tmp_ / "a" / "results" / "parms.txt"));
  for (const char* name : {"salesmain.txt", "consmain.txt", "microinstr.txt"})
    EXPECT_NE(bytes(tmp_ / "a" / name), bytes(tmp_ / "b" / name)) << name;
}

// A folder that holds any one of the generator's files is left as it is,
// with a message naming the file, unless --force is given.
TEST_F(SyntheticDataGenerator, RefusesAFolderHoldingOneOfItsFilesUnlessForced) {
  const fs::path a = tmp_ / "a", c = tmp_ / "c";
  int files = 0;
  fs::path last;
  for (const auto& e : fs::recursive_directory_iterator(a)) {
    if (!e.is_regular_file()) continue;
    ++files;
    last = fs::relative(e.path(), a);
    SCOPED_TRACE(last);
    fs::remove_all(c);
    fs::create_directories((c / last).parent_path());
    std::ofstream(c / last) << "kept\n";
    EXPECT_EQ(run(c.string()), 1);
    const std::string err = bytes(tmp_ / "err.txt");
    EXPECT_NE(err.find((c / last).string() + " exists"), std::string::npos) << err;
    int held = 0;
    for (const auto& h : fs::recursive_directory_iterator(c)) held += h.is_regular_file();
    EXPECT_EQ(held, 1);
    EXPECT_EQ(bytes(c / last), "kept\n");
  }
  EXPECT_EQ(files, 33);
  ASSERT_EQ(run(c.string() + " --force"), 0);
  EXPECT_EQ(bytes(c / last), bytes(a / last));
}

// "parms.txt" holds the start vector that the estimation driver builds from
// "upsilon.txt": ones, media 1..4 from rows 2, 1, 3, 4 (values 1..11), -1 as
// the twelfth coefficient of each medium.
TEST_F(SyntheticDataGenerator, ParmsHoldsTheStartVector) {
  const auto ups = records(tmp_ / "a" / "upsilon.txt", "(E15.7,12(1X,E15.7))", std::string(13, 'd'));
  const auto parms = records(tmp_ / "a" / "results" / "parms.txt", "(1X,E15.7)", "d");
  ASSERT_EQ(ups.size(), 4u);
  ASSERT_EQ(parms.size(), std::size_t(dims::n_theta));
  const int file_row[4] = {1, 0, 2, 3};
  for (int k = 1; k <= dims::n_theta; ++k) {
    double want = 1.0;
    if (k >= 31 && k <= 78) {
      const int m = (k - 31) / 12, q = (k - 31) % 12;
      want = q == 11 ? -1.0 : ups[static_cast<std::size_t>(file_row[m])][static_cast<std::size_t>(q)];
    }
    EXPECT_EQ(parms[static_cast<std::size_t>(k - 1)][0], want) << "element " << k;
  }
}
