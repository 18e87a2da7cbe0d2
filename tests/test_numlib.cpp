// The numerical layer: error handler, uniform stream, Kinderman-Ramage
// normals, DRNMVN, DNORDF, DLINRG, DCHFAC, identity, floating-point mode.
// The stream and the normals are compared bit for bit where the reference
// gives enough digits, the linear algebra with tolerances.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <xmmintrin.h>

#include "numlib/numlib.h"

using namespace numlib;

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();

// Collects posted messages instead of printing them.
std::vector<std::string> g_messages;
void collect(std::string_view line) { g_messages.emplace_back(line); }

struct MessageCapture {
  MessageSink previous;
  MessageCapture() : previous(set_message_sink(collect)) { g_messages.clear(); }
  ~MessageCapture() { set_message_sink(previous); }
};

std::vector<double> uniforms(int32_t seed, int n) {
  std::vector<double> u(n);
  RNSET(seed);
  DRNUN(n, u.data());
  return u;
}

template <KrRule rule = KrRule::corrected>
std::vector<double> normals(int32_t seed, int n) {
  std::vector<double> z(n);
  RNSET(seed);
  for (double& x : z) x = kr_normal_rule<rule>();
  return z;
}

// Schrage's form of the recurrence in 32-bit signed arithmetic: an
// independent route to the same states.
int32_t schrage_next(int32_t x) {
  const int32_t q = 127773, r = 2836;
  int32_t y = 16807 * (x % q) - r * (x / q);
  return y < 0 ? y + rn_modulus : y;
}

// Steps of the recurrence from one state to another (-1 beyond limit).
int steps_between(int32_t from, int32_t to, int limit = 200) {
  for (int k = 0; k <= limit; ++k, from = rn_next(from))
    if (from == to) return k;
  return -1;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// ---------------------------------------------------------------- errors

TEST(ErrorHandler, LineLayoutAndPlaceholders) {
  struct Case {
    Severity sev;
    int code;
    const char* routine;
    const char* text;
    std::initializer_list<int> ints;
    const char* line;
  };
  const Case cases[] = {
      {Severity::fatal, 1, "DUMPOL", "Maximum number of function evaluations exceeded MAXFCN = %(I1).",
       {400}, "*** FATAL ERROR 1 from DUMPOL.  Maximum number of function evaluations exceeded MAXFCN = 400."},
      {Severity::warning, 1, "DLINRG", "The input matrix is too ill-conditioned.", {},
       "*** WARNING ERROR 1 from DLINRG.  The input matrix is too ill-conditioned."},
      {Severity::alert, 7, "DUMINF", "Scaled step tolerance satisfied.", {},
       "*** ALERT ERROR 7 from DUMINF.  Scaled step tolerance satisfied."},
      {Severity::note, 12, "X", "a %(I2) b %(I1) c", {-3, 45}, "*** NOTE ERROR 12 from X.  a 45 b -3 c"},
      // A placeholder without its integer stays as written.
      {Severity::fatal, 1, "RNSET", "ISEED = %(I1).", {}, "*** FATAL ERROR 1 from RNSET.  ISEED = %(I1)."},
  };
  for (const Case& c : cases) {
    MessageCapture capture;
    const long before = messages_posted();
    report(c.sev, c.code, c.routine, c.text, c.ints);
    ASSERT_EQ(g_messages.size(), 1u) << c.line;
    EXPECT_EQ(g_messages[0], c.line);
    EXPECT_EQ(messages_posted(), before + 1);
  }
}

TEST(ErrorHandler, WritesToStandardErrorWithoutSink) {
  testing::internal::CaptureStderr();
  report(Severity::fatal, 2, "DLINRG", "The input matrix is singular.");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "*** FATAL ERROR 2 from DLINRG.  The input matrix is singular.\n");
}

// ---------------------------------------------------------------- uniform stream

TEST(UniformStream, PublishedStates) {
  struct Case {
    int32_t seed;
    int draws;
    int32_t state;
  };
  const Case cases[] = {
      {1, 1, 16807},
      {1, 2, 282475249},
      {1, 10000, 1043618065},  // Park and Miller's check
      {123457, 5, 1814256879},
      {5676294, 2997, 1811606931},
  };
  for (const Case& c : cases) {
    uniforms(c.seed, c.draws);
    EXPECT_EQ(RNGET(), c.state) << "seed " << c.seed << ", " << c.draws << " draws";
    EXPECT_EQ(rn_jump(c.seed, c.draws), c.state);
  }
}

TEST(UniformStream, DeviatesAreStateOverModulus) {
  // Seed 123457: states and deviates, bit for bit, drawn one request at a
  // time and in one request.
  const int32_t states[] = {2074941799, 559872160, 1645535613, 1222641625, 1814256879};
  const double expect[] = {0.9662200696609077, 0.2607107908747675, 0.7662622322171285,
                           0.5693368732786444, 0.8448291941754655};
  const std::vector<double> block = uniforms(123457, 5);
  RNSET(123457);
  for (int k = 0; k < 5; ++k) {
    double u = 0;
    DRNUN(1, &u);
    EXPECT_EQ(RNGET(), states[k]);
    EXPECT_TRUE(same_bits(u, expect[k])) << k << ": " << u;
    EXPECT_TRUE(same_bits(block[k], expect[k])) << k;
  }
  // Deviate 290 of the same seed (state 256975904) is one of the states where
  // multiplying by a stored 1/M would be one bit off.
  const std::vector<double> u = uniforms(123457, 290);
  EXPECT_EQ(RNGET(), 256975904);
  EXPECT_TRUE(same_bits(u[289], 0.1196637303194328)) << u[289];
}

TEST(UniformStream, ExtremeStatesStayInsideUnitInterval) {
  // The states just before 1 and M - 1 give the smallest and largest deviates.
  const int32_t before_one = rn_jump(1, uint64_t(rn_modulus) - 2);  // 16807^-1 mod M
  ASSERT_EQ(rn_next(before_one), 1);
  const struct {
    int32_t seed;
    double u;
  } cases[] = {{before_one, 4.656612875245797e-10},
               {rn_modulus - before_one, 0.9999999995343387}};
  for (const auto& c : cases) {
    const double u = uniforms(c.seed, 1)[0];
    EXPECT_TRUE(same_bits(u, c.u)) << u;
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(UniformStream, RngetContinuesTheStream) {
  // Three chained blocks of 1030, as the survey step draws them.
  RNSET(223457);
  const int32_t after[] = {1540735215, 638339444, 1097257073};
  std::vector<double> u(1030);
  for (int32_t expect : after) {
    DRNUN(1030, u.data());
    int32_t s = 0;
    RNGET(s);
    EXPECT_EQ(s, expect);
    RNSET(s);
  }
  // RNSET(RNGET()) is the identity: element 1031 of one request.
  for (int32_t seed : {1, 223457, 2147483646}) {
    const std::vector<double> whole = uniforms(seed, 1031);
    uniforms(seed, 1030);
    RNSET(RNGET());
    double next = 0;
    DRNUN(1, &next);
    EXPECT_TRUE(same_bits(next, whole[1030])) << seed;
  }
}

TEST(UniformStream, EmptyRequestDrawsNothing) {
  RNSET(42);
  double u = -1;
  DRNUN(0, &u);
  DRNUN(-3, &u);
  EXPECT_EQ(RNGET(), 42);
  EXPECT_EQ(u, -1);
}

TEST(UniformStream, SchrageAndWideProductAgree) {
  std::vector<int32_t> xs = {1, 2836, 127772, 127773, 127774, rn_modulus - 1, 16807, 1043618065};
  int32_t x = 987654321;
  for (int k = 0; k < 1000; ++k) xs.push_back(x = schrage_next(x) ^ (k & 1 ? 0x5a5a5 : 0));
  for (int32_t v : xs) {
    if (v < 1 || v >= rn_modulus) continue;
    EXPECT_EQ(rn_next(v), schrage_next(v)) << v;
  }
}

TEST(UniformStream, BadSeedIsReportedAndIgnored) {
  for (int32_t bad : {0, -1, rn_modulus, std::numeric_limits<int32_t>::min()}) {
    MessageCapture capture;
    RNSET(777);
    RNSET(bad);
    EXPECT_EQ(RNGET(), 777) << bad;
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "*** FATAL ERROR 1 from RNSET.  The seed must lie in 1 to 2147483646; ISEED = " +
                                 std::to_string(bad) + ".");
  }
}

// ---------------------------------------------------------------- normals

TEST(KindermanRamage, FirstDeviatesOfSeed123457) {
  const double expect[] = {2.0515704270, 1.0832518331,  0.0825589444,  1.2777260504,
                           -1.2259623162, 0.3385254982, -1.3201040815, -1.5244527592};
  const std::vector<double> z = normals(123457, 8);
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(z[k], expect[k], 0.6e-10) << "deviate " << k + 1;
  EXPECT_EQ(RNGET(), rn_jump(123457, 17));
}

TEST(KindermanRamage, EveryBranchTakenWhereExpected) {
  // Deviate number, piece of the density, uniforms used, value (NaN: not checked).
  struct Case {
    int index;
    KrPart part;
    int uniforms;
    double value;
  };
  const Case cases[] = {
      {1, KrPart::region3, 3, nan_v},
      {2, KrPart::triangle, 2, nan_v},
      {11, KrPart::region1, 3, nan_v},
      {24, KrPart::region2, 3, nan_v},
      {40, KrPart::tail, 3, 2.87632958802893},
      {136, KrPart::tail, 3, -2.84233373842574},
      {150, KrPart::region3, 7, -2.04242945570126},
      {172, KrPart::tail, 5, -2.35669564511793},
      {277, KrPart::region2, 7, 1.17487565172079},
      {379, KrPart::region1, 5, 0.224695018886218},
  };
  const int n = 379;
  std::vector<KrPart> part(n + 1);
  std::vector<int> used(n + 1);
  std::vector<double> z(n + 1);
  RNSET(123457);
  for (int k = 1; k <= n; ++k) {
    const int32_t before = RNGET();
    z[k] = kr_normal_rule<KrRule::corrected>(&part[k]);
    used[k] = steps_between(before, RNGET());
  }
  for (const Case& c : cases) {
    EXPECT_EQ(part[c.index], c.part) << "deviate " << c.index;
    EXPECT_EQ(used[c.index], c.uniforms) << "deviate " << c.index;
    if (!std::isnan(c.value)) {
      EXPECT_NEAR(z[c.index], c.value, 1e-14) << "deviate " << c.index;
    }
  }
}

TEST(KindermanRamage, BlockCountsAndFollowingUniform) {
  // Uniforms consumed by blocks of deviates, under both region-1 rules; the
  // uniform after the kappa block opens the uniform table of the draw files.
  struct Case {
    int32_t seed;
    int count;
    KrRule rule;
    int uniforms;
    double next_uniform;  // NaN: not checked
  };
  const Case cases[] = {
      {123457, 3000, KrRule::corrected, 6501, nan_v},
      {223457, 3000, KrRule::corrected, 6493, 0.44404678533042163},
      {223457, 3000, KrRule::as_published, 6491, nan_v},
      {323457, 160800, KrRule::corrected, 347379, nan_v},
  };
  for (const Case& c : cases) {
    if (c.rule == KrRule::corrected)
      normals<KrRule::corrected>(c.seed, c.count);
    else
      normals<KrRule::as_published>(c.seed, c.count);
    EXPECT_EQ(RNGET(), rn_jump(c.seed, c.uniforms)) << c.seed;
    if (!std::isnan(c.next_uniform)) {
      double u = 0;
      DRNUN(1, &u);
      EXPECT_TRUE(same_bits(u, c.next_uniform)) << u;
    }
  }
  normals(123457, 3000);
  EXPECT_EQ(RNGET(), 1443624797);
  normals(223457, 3000);
  EXPECT_EQ(rn_next(RNGET()), 953583210);
  normals(323457, 160800);
  EXPECT_EQ(RNGET(), 1671787182);
  normals<KrRule::as_published>(223457, 3000);
  double u = 0;
  DRNUN(1, &u);
  EXPECT_NEAR(u, 0.57426272, 0.5e-8);
}

TEST(KindermanRamage, RegionOneRuleFirstMattersAtDeviate420) {
  const std::vector<double> fixed = normals<KrRule::corrected>(123457, 420);
  const std::vector<double> published = normals<KrRule::as_published>(123457, 420);
  for (int k = 0; k < 419; ++k) ASSERT_TRUE(same_bits(fixed[k], published[k])) << k + 1;
  EXPECT_NEAR(fixed[419], 0.4737951518, 0.6e-10);
  EXPECT_NEAR(published[419], 0.02741245409, 0.6e-11);
}

TEST(KindermanRamage, DeviatesBehindTheDrawFiles) {
  // Position in the seed's sequence (from 1) and the value, 10 significant digits.
  struct Case {
    int32_t seed;
    int index;
    double value;
  };
  const Case cases[] = {
      // "nu.txt" record 1
      {123457, 1, 2.051570427}, {123457, 751, -0.01234573034},
      {123457, 1501, 1.33764924}, {123457, 2251, 0.8542320872},
      // "kappa.txt" record 1, before exp
      {223457, 1, -0.2513406925}, {223457, 751, 0.06683402037},
      {223457, 1501, 1.495969101}, {223457, 2251, 0.1743389895},
      // "consnu.txt" lines 1 and 2, "conskappa.txt" line 1 before exp
      {323457, 1, 0.9296913397}, {323457, 53601, 2.32306363}, {323457, 107201, -0.04328842348},
      {323457, 6701, -0.3517132166}, {323457, 60301, -2.305026768},
      {323457, 113901, -0.2075606717},
      {323457, 26801, std::log(1.465517193)}, {323457, 80401, std::log(5.204991597)},
      {323457, 134001, std::log(0.1563254116)},
  };
  std::vector<double> z;
  int32_t seed = 0;
  for (const Case& c : cases) {
    if (c.seed != seed) z = normals(seed = c.seed, 160800);
    EXPECT_NEAR(z[c.index - 1], c.value, 6e-10 * std::fabs(c.value) + 1e-15)
        << "seed " << c.seed << " deviate " << c.index;
  }
}

TEST(KindermanRamage, MomentsOfTheSurveyDraws) {
  const std::vector<double> z = normals(323457, 160800);
  double sum = 0, lo = inf_v, hi = -inf_v;
  for (double x : z) {
    sum += x;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  const double mean = sum / double(z.size());
  double ss = 0;
  for (double x : z) ss += (x - mean) * (x - mean);
  EXPECT_NEAR(mean, -0.00183, 0.5e-5);
  EXPECT_NEAR(ss / double(z.size()), 1.00372, 1e-5);
  EXPECT_NEAR(lo, -4.711, 0.5e-3);
  EXPECT_NEAR(hi, 4.408, 0.5e-3);
}

TEST(KindermanRamage, BuildRuleIsTheOneDeviatesUse) {
  const std::vector<double> ref = kr_rule == KrRule::corrected
                                      ? normals<KrRule::corrected>(123457, 500)
                                      : normals<KrRule::as_published>(123457, 500);
  RNSET(123457);
  for (int k = 0; k < 500; ++k) ASSERT_TRUE(same_bits(kr_normal(), ref[k])) << k + 1;
}

// ---------------------------------------------------------------- DRNMVN

TEST(Drnmvn, FillsColumnByColumnThenMultipliesRows) {
  // Leading dimension 5 for 3 rows: rows 4 and 5 must stay untouched.
  const int nr = 3, k = 2, ldr = 5;
  struct Case {
    const char* name;
    double rsig[4];  // 2 by 2, column-major; the lower entry is never read
  };
  const Case cases[] = {{"identity", {1, 0, 0, 1}}, {"[[1,0.5],[0,2]]", {1, 1e300, 0.5, 2}}};
  for (const Case& c : cases) {
    const std::vector<double> z = normals<kr_rule>(5, nr * k);
    std::vector<double> r(ldr * k, nan_v);
    r[3] = r[4] = r[8] = r[9] = 7.0;
    RNSET(5);
    DRNMVN(nr, k, c.rsig, 2, r.data(), ldr);
    for (int i = 0; i < nr; ++i) {
      const double z1 = z[i], z2 = z[nr + i];  // element (i, 2) is deviate nr + i
      const double want2 = z1 * c.rsig[2] + z2 * c.rsig[3];
      EXPECT_TRUE(same_bits(r[i], z1)) << c.name << " row " << i + 1;
      EXPECT_TRUE(same_bits(r[ldr + i], want2)) << c.name << " row " << i + 1;
    }
    EXPECT_EQ(r[3] + r[4] + r[8] + r[9], 28.0) << c.name;
    EXPECT_EQ(RNGET(), [&] {
      normals<kr_rule>(5, nr * k);
      return RNGET();
    }()) << c.name;
  }
}

TEST(Drnmvn, IdentityFactorGivesRawDeviatesAtFullSize) {
  static FArray<double, 6700, 4> r;
  FArray<double, 4, 4> rsig;
  for (int i = 1; i <= 4; ++i) rsig(i, i) = 1.0;
  const std::vector<double> z = normals<kr_rule>(323457, 6700 * 4);
  RNSET(323457);
  DRNMVN(rsig, r);
  for (int j = 1; j <= 4; ++j)
    for (int i = 1; i <= 6700; ++i)
      ASSERT_TRUE(same_bits(r(i, j), z[(j - 1) * 6700 + i - 1])) << i << "," << j;
}

// ---------------------------------------------------------------- DNORDF

TEST(Dnordf, ValuesAndLimits) {
  struct Case {
    double x, phi;
  };
  const Case cases[] = {
      {0.0, 0.5},
      {1.0, 0.84134474606854293},
      {-1.0, 0.15865525393145707},
      {1.96, 0.97500210485177952},
      {-10.0, 7.619853024160593e-24},
      {-37.5, 4.6053530095825836e-308},
      {8.2923610758135968, 1.0},
      {std::nextafter(8.2923610758135968, 0.0), 0.99999999999999989},
      {inf_v, 1.0},
      {-inf_v, 0.0},
  };
  for (const Case& c : cases) EXPECT_TRUE(same_bits(DNORDF(c.x), c.phi)) << c.x << ": " << DNORDF(c.x);
  EXPECT_TRUE(std::isnan(DNORDF(nan_v)));
}

// ---------------------------------------------------------------- DLINRG

TEST(Dlinrg, InverseOfSmallMatrices) {
  struct Case {
    const char* name;
    int n;
    std::vector<double> a;    // column-major
    std::vector<double> inv;  // expected, column-major
    double tol;
    int messages;
  };
  const Case cases[] = {
      {"symmetric 3x3, det 67", 3, {4, 2, 1, 2, 5, 3, 1, 3, 6},
       {21 / 67., -9 / 67., 1 / 67., -9 / 67., 23 / 67., -10 / 67., 1 / 67., -10 / 67., 16 / 67.},
       1e-15, 0},
      // Needs a row exchange; not symmetric, so a transposed result shows.
      {"pivoting 2x2", 2, {0, 1, 2, 3}, {-1.5, 0.5, 1, 0}, 1e-15, 0},
      {"1x1", 1, {-4}, {-0.25}, 0, 0},
      // rcond about 2^-54: warned, inverse still formed.
      {"ill-conditioned", 2, {1, 1, 1, 1 + 0x1p-52}, {1 + 0x1p52, -0x1p52, -0x1p52, 0x1p52}, 2,
       1},
  };
  for (const Case& c : cases) {
    MessageCapture capture;
    const std::vector<double> a0 = c.a;
    std::vector<double> inv(c.n * c.n, nan_v);
    DLINRG(c.n, c.a.data(), c.n, inv.data(), c.n);
    EXPECT_EQ(c.a, a0) << c.name << ": A changed";
    for (int k = 0; k < c.n * c.n; ++k) EXPECT_NEAR(inv[k], c.inv[k], c.tol) << c.name << " " << k;
    EXPECT_EQ(int(g_messages.size()), c.messages) << c.name;
    if (c.messages) {
      EXPECT_EQ(g_messages[0], "*** WARNING ERROR 1 from DLINRG.  The input matrix is too "
                               "ill-conditioned. The inverse might not be accurate.");
    }
  }
}

TEST(Dlinrg, FirstEntryOfKnownInverse) {
  const double a[9] = {4, 2, 1, 2, 5, 3, 1, 3, 6};
  double inv[9];
  DLINRG(3, a, 3, inv, 3);
  EXPECT_NEAR(inv[0], 0.31343283582089548, 1.2e-16);
}

TEST(Dlinrg, SingularMatrixGivesNanAndOneFatalMessage) {
  MessageCapture capture;
  const std::vector<double> a = {1, 2, 2, 4};
  std::vector<double> a_copy = a, inv(4, 0.0);
  DLINRG(2, a_copy.data(), 2, inv.data(), 2);
  EXPECT_EQ(a_copy, a);
  for (double v : inv) EXPECT_TRUE(std::isnan(v));
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0], "*** FATAL ERROR 2 from DLINRG.  The input matrix is singular.");
}

TEST(Dlinrg, LeadingDimensionsAndSharedStorage) {
  // A 3x3 block inside a 5-row array, inverse into a 4-row array; then in place.
  const double b[3][3] = {{4, 2, 1}, {2, 5, 3}, {1, 3, 6}};
  std::vector<double> a(5 * 3, 99.0), inv(4 * 3, 99.0);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) a[j * 5 + i] = b[j][i];
  const std::vector<double> a0 = a;
  DLINRG(3, a.data(), 5, inv.data(), 4);
  EXPECT_EQ(a, a0);
  EXPECT_NEAR(inv[0], 21 / 67., 1e-15);
  EXPECT_NEAR(inv[4 + 2], -10 / 67., 1e-15);
  EXPECT_NEAR(inv[8 + 2], 16 / 67., 1e-15);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(inv[j * 4 + 3], 99.0);  // padding row
  DLINRG(3, a.data(), 5, a.data(), 5);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[j * 5 + i], inv[j * 4 + i], 1e-15);
  EXPECT_EQ(a[3], 99.0);
}

TEST(Dlinrg, LargestMarketBlock) {
  // 223 by 223, entries uniform on (-1, 1); then diagonally dominant.
  const int n = 223;
  struct Case {
    double shift, tol;
  };
  for (const Case c : {Case{0.0, 1e-11}, Case{223.0, 1e-14}}) {
    std::vector<double> a = uniforms(2024, n * n), inv(n * n);
    for (double& v : a) v = 2 * v - 1;
    for (int i = 0; i < n; ++i) a[i * n + i] += c.shift;
    DLINRG(n, a.data(), n, inv.data(), n);
    double worst = 0;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int l = 0; l < n; ++l) s += a[l * n + i] * inv[j * n + l];
        worst = std::max(worst, std::fabs(s - (i == j)));
      }
    EXPECT_LT(worst, c.tol) << "shift " << c.shift;
  }
}

TEST(Dlinrg, OrderBeyondWorkspaceIsRefused) {
  MessageCapture capture;
  const int n = 224;
  std::vector<double> a(n * n, 0.0), inv(n * n, 5.0);
  for (int i = 0; i < n; ++i) a[i * n + i] = 1.0;
  DLINRG(n, a.data(), n, inv.data(), n);
  EXPECT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(inv[0], 5.0);
}

// ---------------------------------------------------------------- DCHFAC, identity

// The measure of singularity to working precision: the reciprocal condition
// number of the matrix scaled to a unit diagonal. Columns of very different
// size leave it as it is; columns dependent up to a rounding's worth bring
// it below the tolerance of n machine epsilons.
TEST(ScaledRcond, MeasuresDependenceNotUnits) {
  constexpr int n = 3;
  InverseWork w;
  double scaled[n * n];
  // The cross product of the columns (1, 0, 0, 1), (0, 1, 1, 1) and
  // (1, 1, 0, 0), the second times 1e6 and the third times 1e-6.
  const double apart[n * n] = {2, 1e6, 1e-6, 1e6, 3e12, 1, 1e-6, 1, 2e-12};
  EXPECT_GT(scaled_rcond(n, apart, n, scaled, w), 0.1);
  // Columns e1, e2 and e1 - e2, the last one's square one unit in the last
  // place too large.
  const double dependent[n * n] = {1, 0, 1, 0, 1, -1, 1, -1, std::nextafter(2.0, 3.0)};
  EXPECT_LT(scaled_rcond(n, dependent, n, scaled, w), singular_tolerance(n));
  const double zero_column[n * n] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(scaled_rcond(n, zero_column, n, scaled, w), 0.0);
  EXPECT_EQ(singular_tolerance(30), 30 * 0x1p-52);
}

TEST(Dchfac, UpperFactor) {
  struct Case {
    const char* name;
    int n;
    std::vector<double> a;  // column-major; lower triangle is never read
    std::vector<double> r;  // expected, column-major
    int irank;
    int messages;
  };
  const Case cases[] = {
      {"identity", 4, {1, -5, -5, -5, 0, 1, -5, -5, 0, 0, 1, -5, 0, 0, 0, 1},
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 4, 0},
      {"[[4,2],[2,5]]", 2, {4, 1e300, 2, 5}, {2, 0, 1, 2}, 2, 0},
      {"indefinite", 2, {1, 2, 2, 1}, {1, 0, 2, 0}, 1, 1},
  };
  for (const Case& c : cases) {
    MessageCapture capture;
    std::vector<double> r(c.n * c.n, 9.0);
    int irank = -1;
    DCHFAC(c.n, c.a.data(), c.n, 1.0e-5, irank, r.data(), c.n);
    EXPECT_EQ(r, c.r) << c.name;
    EXPECT_EQ(irank, c.irank) << c.name;
    ASSERT_EQ(int(g_messages.size()), c.messages) << c.name;
    if (c.messages) {
      EXPECT_EQ(g_messages[0], "*** FATAL ERROR 1 from DCHFAC.  The input matrix is not positive definite.");
    }
  }
}

TEST(Identity, SinglePrecisionIdentity) {
  for (int n : {1, 4, 7}) {
    std::vector<float> a(n * n, 3.0f);
    identity_f(n, a.data());
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) EXPECT_EQ(a[j * n + i], i == j ? 1.0f : 0.0f) << n;
  }
}

// ---------------------------------------------------------------- floating-point mode

// Switches this test process to flush-to-zero for good; the "off" column is
// checked first, in the same test.
TEST(FlushToZero, SwitchesFzAndDazOnly) {
  volatile double dbl_min = DBL_MIN, half = 0.5, one = 1.0, zero = 0.0;
  volatile double phi_at = -37.519379347144508;
  uint64_t bits = 1;
  double tiny;
  std::memcpy(&tiny, &bits, sizeof tiny);
  volatile double vtiny = tiny;

  struct Row {
    unsigned csr;
    double min_half, tiny_times_one;
    bool tiny_positive;
    bool phi_positive;
  };
  auto observe = [&] {
    return Row{read_mxcsr() & 0xFFC0u, dbl_min * half, vtiny * one, vtiny > zero,
               DNORDF(phi_at) > 0.0};
  };
  const Row off = observe();
  EXPECT_EQ(off.csr, 0x1F80u);
  EXPECT_TRUE(same_bits(off.min_half, 1.1125369292536007e-308));
  EXPECT_TRUE(same_bits(off.tiny_times_one, 4.9406564584124654e-324));
  EXPECT_TRUE(off.tiny_positive);
  EXPECT_TRUE(off.phi_positive);

  // Other bits (here the rounding control) are left as they were.
  const unsigned saved = read_mxcsr();
  _mm_setcsr((saved & ~0x603Fu) | 0x2000u);  // round down, no sticky flags
  set_flush_to_zero();
  EXPECT_EQ(read_mxcsr() & 0xFFC0u, 0x1F80u | 0x2000u | 0x8040u);
  _mm_setcsr(saved);

  set_flush_to_zero();
  const Row on = observe();
  EXPECT_EQ(on.csr, 0x9FC0u);
  EXPECT_TRUE(same_bits(on.min_half, 0.0));
  EXPECT_TRUE(same_bits(on.tiny_times_one, 0.0));
  EXPECT_FALSE(on.tiny_positive);
  EXPECT_FALSE(on.phi_positive);
  // Just above the threshold the distribution function is the smallest normal.
  EXPECT_TRUE(same_bits(DNORDF(std::nextafter(-37.519379347144508, 0.0)), 2.225073858507481e-308));
}
