// Markups, marginal costs and the advertising first-order conditions on
// small hand-built markets: the repairs and the two product lists, the
// limits of the three counts, the censored branch, and the list files.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"
#include "numlib/errors.h"
#include "numlib/linalg.h"
#include "state/instruments.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

constexpr double d0 = 0.3989422748506426;

// Runs each test in a fresh directory with a results/ subdirectory.
class Supply : public ::testing::Test {
 protected:
  static std::unique_ptr<Draws> draws;
  static std::unique_ptr<Instruments> inst;
  std::unique_ptr<Loaded> data = std::make_unique<Loaded>();
  std::unique_ptr<EvalState> ev = std::make_unique<EvalState>();
  ProductVec mc;
  AdRes adres;
  double theta[84] = {};
  std::unique_ptr<support::ScratchDir> dir;

  static void SetUpTestSuite() {
    draws = std::make_unique<Draws>();
    inst = std::make_unique<Instruments>();
  }
  void SetUp() override {
    dir = std::make_unique<support::ScratchDir>("supply_");
    fs::create_directory("results");
    for (int t = 1; t <= dims::n_mkt; ++t) data->kept_per_market(t) = 0;
    for (int r = 1; r <= dims::n_defl; ++r) data->households(r) = 1000;
  }
  void TearDown() override { dir.reset(); }

  // Markets of the given sizes; every product its own firm, a diagonal
  // price block with entry pj, share s, price 1.
  void markets(std::vector<int> sizes, double s = 0.01, double pj = 1.0) {
    int off = 0;
    for (int t = 1; t <= int(sizes.size()); ++t) {
      data->kept_per_market(t) = sizes[t - 1];
      for (int k = 1; k <= sizes[t - 1]; ++k) {
        const int j = off + k;
        data->firm_id(j) = j;
        data->price(j) = 1.0;
        ev->predicted_shares(j) = s;
        ev->price_jacobian(k, k, t) = pj;
      }
      off += sizes[t - 1];
    }
  }
  void run() {
    ModelData md{*draws, *data, *inst};
    markups_ad_residuals(md, *ev, theta, mc, adres);
  }
  static std::vector<int> list(const char* name) {
    std::ifstream in(std::string("results/") + name);
    std::vector<int> v;
    int j;
    while (in >> j) v.push_back(j);
    return v;
  }
  static std::string contents(const char* name) {
    std::ifstream in(std::string("results/") + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};
std::unique_ptr<Draws> Supply::draws;
std::unique_ptr<Instruments> Supply::inst;

TEST_F(Supply, RepairsAndListsProductByProduct) {
  // Market 1 holds one product (a 1 by 1 block); the cases sit in market 2.
  struct Case {
    double share, pj, price;
    double markup, cost;
    bool low, high;
  };
  const Case cases[] = {
      {0.02, 0.5, 1.0, 0.04, 0.96, false, false},  // ordinary
      {0.0, 1.0, 1.0, 0.0, 1.0, true, false},      // markup exactly 0: cost = price
      {0.1, 0.05, 1.0, 2.0, 1e-6, false, true},    // markup above the price
      {0.01, 0.01, 1.0, 1.0, 1e-6, false, true},   // cost exactly 0
      {-0.01, 1.0, -0.5, -0.01, 1e-6, true, true}, // non-positive markup and price
  };
  const int n = std::size(cases);
  markets({1, n});
  ev->predicted_shares(1) = 0.03;
  ev->price_jacobian(1, 1, 1) = 0.25;
  for (int k = 1; k <= n; ++k) {
    ev->predicted_shares(1 + k) = cases[k - 1].share;
    ev->price_jacobian(k, k, 2) = cases[k - 1].pj;
    data->price(1 + k) = cases[k - 1].price;
  }
  run();
  EXPECT_DOUBLE_EQ(ev->markup(1), 0.03 / 0.25);
  std::vector<int> low, high;
  for (int k = 1; k <= n; ++k) {
    const Case& c = cases[k - 1];
    SCOPED_TRACE(k);
    EXPECT_DOUBLE_EQ(ev->markup(1 + k), c.markup);
    if (c.cost == 1e-6)
      EXPECT_EQ(mc(1 + k), 1.0e-6);
    else
      EXPECT_DOUBLE_EQ(mc(1 + k), c.cost);
    if (c.low) low.push_back(1 + k);
    if (c.high) high.push_back(1 + k);
  }
  EXPECT_EQ(list("markuplow.txt"), low);
  EXPECT_EQ(list("markuphigh.txt"), high);
  EXPECT_EQ(ev->error_flag, 0);
}

TEST_F(Supply, MarkupsSolveTheFullBlockAndLeaveItUnchanged) {
  markets({3});
  const double jac[3][3] = {{2.0, -0.3, 0.1}, {-0.2, 1.5, -0.4}, {0.05, -0.1, 1.2}};
  for (int k = 1; k <= 3; ++k)
    for (int l = 1; l <= 3; ++l) ev->price_jacobian(k, l, 1) = jac[k - 1][l - 1];
  ev->predicted_shares(1) = 0.1;
  ev->predicted_shares(2) = 0.2;
  ev->predicted_shares(3) = 0.05;
  run();
  for (int k = 1; k <= 3; ++k) {
    double s = 0.0;
    for (int l = 1; l <= 3; ++l) s += jac[k - 1][l - 1] * ev->markup(l);
    EXPECT_NEAR(s, ev->predicted_shares(k), 1e-15);
    for (int l = 1; l <= 3; ++l) EXPECT_EQ(ev->price_jacobian(k, l, 1), jac[k - 1][l - 1]);
  }
}

TEST_F(Supply, SingularBlockGivesNonNumberMarkups) {
  numlib::MessageSink prev = numlib::set_message_sink([](std::string_view) {});
  markets({2});
  ev->price_jacobian(1, 2, 1) = 1.0;
  ev->price_jacobian(2, 1, 1) = 1.0;  // [[1,1],[1,1]]
  run();
  numlib::set_message_sink(prev);
  EXPECT_TRUE(std::isnan(ev->markup(1)));
  EXPECT_TRUE(std::isnan(mc(2)));
  EXPECT_TRUE(list("markuplow.txt").empty());
}

TEST_F(Supply, CountLimitsOverAllMarkets) {
  enum Kind { low_markup, low_cost, low_ad, censored_ad };
  struct Case {
    Kind kind;
    int count;
    int flag;
  };
  const Case cases[] = {{low_markup, 39, 0}, {low_markup, 40, 1}, {low_cost, 39, 0},
                        {low_cost, 40, 1},   {low_ad, 799, 0},    {low_ad, 800, 1},
                        {censored_ad, 800, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " count " << c.count);
    data = std::make_unique<Loaded>();
    ev = std::make_unique<EvalState>();
    for (int r = 1; r <= dims::n_defl; ++r) data->households(r) = 1000;
    // Markets of 200 and 100 products: counts are summed over markets.
    markets({200, 100});
    // Advertising terms: v = g3 = 1 unless the case says otherwise.
    theta[80] = 1.0;
    if (c.kind == low_markup || c.kind == low_cost) {
      for (int i = 0; i < c.count; ++i) {
        const int j = (i % 2 == 0) ? 1 + i / 2 : 201 + i / 2;  // both markets
        if (c.kind == low_markup) ev->predicted_shares(j) = 0.0;
        else ev->predicted_shares(j) = 2.0;  // markup 2 above the price 1
      }
    } else {
      theta[80] = -1.0;  // v = -1 for every pair
      int left = c.count;
      for (int j = 1; j <= 300 && left > 0; ++j)
        for (int m = 1; m <= 4 && left > 0; ++m, --left)
          ev->zc(j, m) = c.kind == low_ad ? 0.5 : 0.0;
    }
    run();
    EXPECT_EQ(ev->error_flag, c.flag);
    theta[80] = 0.0;
    // A failure keeps the three counts as its cause.
    if (c.flag == 1) {
      EXPECT_EQ(ev->failure.kind, EvalFailure::Kind::markups);
      EXPECT_EQ(ev->failure.low_markups, c.kind == low_markup ? c.count : 0);
      EXPECT_EQ(ev->failure.low_costs, c.kind == low_cost ? c.count : 0);
      EXPECT_EQ(ev->failure.low_ad_terms, c.kind == low_ad ? c.count : 0);
      if (c.kind == low_cost) {
        EXPECT_EQ(failure_cause(ev->failure),
                  "the markup step found 0 markups (limit 40), 40 marginal costs (limit 40) and "
                  "0 advertising terms (limit 800) not positive");
      }
    }
  }
}

TEST_F(Supply, AdvertisingConditionsAndCensoredBranch) {
  // One market: products 1, 2 and 4 of firm 7, product 3 of firm 9.
  markets({4});
  const double share[] = {0.5, 0.5, 0.25, 0.0};
  const double pj[] = {1.0, 0.5, 1.0, 1.0};
  const double price[] = {2.0, 3.0, 4.0, 1.0};
  const int firm[] = {7, 7, 9, 7};
  for (int k = 1; k <= 4; ++k) {
    ev->predicted_shares(k) = share[k - 1];
    ev->price_jacobian(k, k, 1) = pj[k - 1];
    data->price(k) = price[k - 1];
    data->firm_id(k) = firm[k - 1];
    data->nonhome_price(k) = 5.0;
  }
  // Markups 0.5, 1, 0.25 and 0 (product 4 repaired to its price).
  theta[78] = 0.2;   // g1
  theta[79] = 0.01;  // g2
  theta[80] = 0.5;   // g3
  theta[81] = 0.1;   // g4: B = 0.5 + 0.1 * 5 = 1
  data->households(5) = 1024;  // market size M
  data->ad_price(1, 1) = 10.0;
  data->ad_price(1, 2) = 20.0;
  data->ad_price(1, 3) = 0.0;
  // Product 1, newspaper, advertised: S = 0.5 * 0.002 + 1 * 0.001 = 0.002,
  // v = 1024 S + 1; product 3 is another firm's and product 4 earns no margin.
  ev->zc(1, 1) = 1.0;
  ev->ad_jacobian(1, 1, 1, 1) = 0.002;
  ev->ad_jacobian(1, 2, 1, 1) = 0.001;
  ev->ad_jacobian(1, 3, 1, 1) = 0.5;
  ev->ad_jacobian(1, 4, 1, 1) = 100.0;
  // Product 1, magazine, censored: S = 0.5 * 0.001, v = 1.512.
  ev->ad_jacobian(1, 1, 2, 1) = 0.001;
  // Product 3 (alone in its firm), newspaper, advertised: v = 1024 * 0.25 * -2^-8 + 1 = 0.
  ev->zc(3, 1) = 2.0;
  ev->ad_jacobian(3, 3, 1, 1) = -0.00390625;
  // Product 3, magazine, censored with v = -1.56.
  ev->ad_jacobian(3, 3, 2, 1) = -0.01;
  // Product 2, television, censored far in the upper tail: Phi(y) = 1.
  ev->ad_jacobian(2, 2, 3, 1) = 30.0;
  run();

  EXPECT_NEAR(adres(1, 1), std::log(3.048) - 0.2 - 0.1, 1e-14);
  const double y12 = std::log(1.512) - 0.2 - 0.2;
  EXPECT_NEAR(adres(1, 2), -d0 * std::exp(-0.5 * y12 * y12) / (1.0 - numlib::DNORDF(y12)), 1e-14);
  EXPECT_DOUBLE_EQ(adres(3, 1), -20.0 - 0.2 - 0.1);
  const double y32 = -20.0 - 0.2 - 0.2;
  EXPECT_NEAR(adres(3, 2), -d0 * std::exp(-0.5 * y32 * y32) / (1.0 - numlib::DNORDF(y32)), 1e-300);
  EXPECT_GT(adres(3, 2), -1e-80);
  const double y23 = std::log(30721.0) - 0.2;
  ASSERT_GT(y23, 8.3);
  EXPECT_DOUBLE_EQ(adres(2, 3), -d0 * std::exp(-0.5 * y23 * y23) / (1.0 - 0.99999));
  // A censored pair without any response: v = B = 1.
  EXPECT_DOUBLE_EQ(adres(4, 4), -d0 * std::exp(-0.5 * 0.04) / (1.0 - numlib::DNORDF(-0.2)));
  EXPECT_EQ(list("markuplow.txt"), std::vector<int>{4});
}

TEST_F(Supply, ListFilesKeptOrRewritten) {
  markets({5});
  {
    std::ofstream("results/hnegative.txt") << "kept\n";
  }
  ev->predicted_shares(2) = 0.0;
  ev->predicted_shares(4) = 0.0;
  run();
  EXPECT_EQ(list("markuplow.txt"), (std::vector<int>{2, 4}));
  EXPECT_TRUE(list("markuphigh.txt").empty());
  const std::string low_first = contents("markuplow.txt");

  // A call that lists nothing leaves the file as it was.
  ev->predicted_shares(2) = ev->predicted_shares(4) = 0.01;
  run();
  EXPECT_EQ(contents("markuplow.txt"), low_first);

  // A call that lists fewer products leaves exactly its own lines.
  ev->predicted_shares(5) = -1.0;
  run();
  EXPECT_EQ(list("markuplow.txt"), std::vector<int>{5});
  EXPECT_EQ(contents("hnegative.txt"), "kept\n");

  fs::remove("results/hnegative.txt");
  run();
  ASSERT_TRUE(fs::exists("results/hnegative.txt"));
  EXPECT_EQ(fs::file_size("results/hnegative.txt"), 0u);
}

}  // namespace
