// The draw generator: each file is checked value by value against the
// shared stream taken in the request order the generator must follow, plus
// the reference values of the corrected Kinderman-Ramage rule. The uniform
// table (about 300 MB) is written by one test only.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drawgen/drawgen.h"
#include "numlib/numlib.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace drawgen;

namespace {

constexpr bool corrected = numlib::kr_rule == numlib::KrRule::corrected;

// A fresh directory in the build tree, made the working directory for the
// object's life and removed afterwards.
struct TempDir : support::ScratchDir {
  TempDir() : support::ScratchDir("drawgen-test-", BINARY_DIR) {}
};

using support::read_bytes;
using support::read_lines;

// The values of one line written under (1X,E15.7) fields: each field a blank
// and 15 columns. An ill-formed line gives no values.
std::vector<double> fields(const std::string& line) {
  std::vector<double> v;
  if (line.size() % 16 != 0) return {};
  for (std::size_t at = 0; at < line.size(); at += 16) {
    const std::string field = line.substr(at + 1, 15);  // right-aligned: no trailing blank
    char* end = nullptr;
    const double x = std::strtod(field.c_str(), &end);
    if (line[at] != ' ' || end == field.c_str() || *end != '\0') return {};
    v.push_back(x);
  }
  return v;
}

// x as written with seven significant digits, read back.
double rounded7(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.6e", x);
  return std::strtod(buf, nullptr);
}

// Normals of the shared stream from a seed, in order (the build's rule).
std::vector<double> normals(int32_t seed, int n) {
  std::vector<double> z(n);
  numlib::RNSET(seed);
  for (double& x : z) x = numlib::kr_normal();
  return z;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(DrawGenerator, NuFileIsSeed123457ColumnByColumn) {
  TempDir dir;
  make_nu_draws();
  const std::vector<double> z = normals(123457, 3000);
  const std::vector<std::string> lines = read_lines("nu.txt");
  ASSERT_EQ(lines.size(), 1500u);
  for (int i = 1; i <= 750; ++i) {
    const std::vector<double> a = fields(lines[2 * i - 2]), b = fields(lines[2 * i - 1]);
    ASSERT_EQ(a.size(), 3u) << "line " << 2 * i - 1;
    ASSERT_EQ(b.size(), 1u) << "line " << 2 * i;
    const double got[4] = {a[0], a[1], a[2], b[0]};
    for (int j = 1; j <= 4; ++j) {
      const double want = z[(j - 1) * 750 + i - 1];  // normal (j-1)*750 + i
      ASSERT_TRUE(same_bits(nu_gen(i, j), want)) << i << "," << j;
      ASSERT_EQ(got[j - 1], rounded7(want)) << "record " << i << " value " << j;
    }
  }
  if (corrected) {
    // Normals 1, 751, 1501, 2251; line 839 starts with normal 420.
    const double record1[4] = {2.051570427, -0.01234573034, 1.33764924, 0.8542320872};
    EXPECT_EQ(fields(lines[0]), (std::vector<double>{rounded7(record1[0]), rounded7(record1[1]),
                                                     rounded7(record1[2])}));
    EXPECT_EQ(fields(lines[1])[0], rounded7(record1[3]));
    EXPECT_EQ(fields(lines[838])[0], 0.4737952);
  }
}

TEST(DrawGenerator, KappaAndMkappaAreExpOfOneBlock) {
  TempDir dir;
  make_kappa_draws();
  // "kappa.txt" is complete at once; "mkappa.txt" once the survey step opens
  // its own files.
  const std::vector<std::string> kappa = read_lines("kappa.txt");
  make_cons_draws();
  const std::vector<std::string> mkappa = read_lines("mkappa.txt");
  ASSERT_EQ(kappa.size(), 750u);
  ASSERT_EQ(mkappa.size(), 750u);
  const std::vector<double> z = normals(223457, 3000);
  for (int i = 1; i <= 750; ++i) {
    const std::vector<double> k = fields(kappa[i - 1]), m = fields(mkappa[i - 1]);
    ASSERT_EQ(k.size(), 4u) << "line " << i;
    ASSERT_EQ(m.size(), 4u) << "line " << i;
    for (int j = 1; j <= 4; ++j) {
      const double x = z[(j - 1) * 750 + i - 1];
      ASSERT_TRUE(same_bits(kap_normal(i, j), x)) << i << "," << j;
      ASSERT_EQ(k[j - 1], rounded7(std::exp(x))) << i << "," << j;
      ASSERT_EQ(m[j - 1], rounded7(std::exp(-x))) << i << "," << j;
      ASSERT_GT(k[j - 1], 0.0);
      ASSERT_GT(m[j - 1], 0.0);
      ASSERT_NEAR(k[j - 1] * m[j - 1], 1.0, 1e-6) << i << "," << j;
    }
  }
  if (corrected) {
    const double record1[4] = {0.7777573504, 1.069118012, 4.463660196, 1.19045905};
    for (int j = 0; j < 4; ++j) EXPECT_EQ(fields(kappa[0])[j], rounded7(record1[j]));
  }
}

TEST(DrawGenerator, SurveyFilesFollowTheSixBlocks) {
  TempDir dir;
  make_cons_draws();
  // Set g, block a starts after 2(g-1) blocks of 26800; block b after 2g-1.
  const std::vector<double> z = normals(323457, 160800);
  auto normal = [&](int block, int k, int j) { return z[block * 26800 + (j - 1) * 6700 + k - 1]; };
  const std::vector<std::string> nu = read_lines("consnu.txt"), ka = read_lines("conskappa.txt"),
                                  mk = read_lines("consmkappa.txt");
  ASSERT_EQ(nu.size(), 26800u);
  ASSERT_EQ(ka.size(), 26800u);
  ASSERT_EQ(mk.size(), 26800u);
  for (int k = 1; k <= 6700; ++k)
    for (int j = 1; j <= 4; ++j) {
      const int line = 4 * (k - 1) + j;
      const std::vector<double> a = fields(nu[line - 1]), b = fields(ka[line - 1]),
                                c = fields(mk[line - 1]);
      ASSERT_EQ(a.size(), 3u) << "line " << line;
      ASSERT_EQ(b.size(), 3u) << "line " << line;
      ASSERT_EQ(c.size(), 3u) << "line " << line;
      for (int g = 1; g <= 3; ++g) {
        const double xa = normal(2 * g - 2, k, j), xb = normal(2 * g - 1, k, j);
        ASSERT_TRUE(same_bits(consnu_gen(k, j, g), xa)) << k << "," << j << "," << g;
        ASSERT_EQ(a[g - 1], rounded7(xa)) << "line " << line << " set " << g;
        ASSERT_EQ(b[g - 1], rounded7(std::exp(xb))) << "line " << line << " set " << g;
        ASSERT_EQ(c[g - 1], rounded7(std::exp(-xb))) << "line " << line << " set " << g;
        ASSERT_GT(b[g - 1], 0.0);
        ASSERT_GT(c[g - 1], 0.0);
        ASSERT_NEAR(b[g - 1] * c[g - 1], 1.0, 1e-6) << "line " << line;
      }
    }
  if (corrected) {
    // consnu line 1: normals 1, 53601, 107201; line 2: 6701, 60301, 113901;
    // conskappa line 1: exp of normals 26801, 80401, 134001.
    const struct {
      const std::vector<std::string>* file;
      int line;
      double v[3];
    } cases[] = {{&nu, 1, {0.9296913397, 2.32306363, -0.04328842348}},
                 {&nu, 2, {-0.3517132166, -2.305026768, -0.2075606717}},
                 {&ka, 1, {1.465517193, 5.204991597, 0.1563254116}}};
    for (const auto& c : cases)
      for (int g = 0; g < 3; ++g)
        EXPECT_EQ(fields((*c.file)[c.line - 1])[g], rounded7(c.v[g])) << "line " << c.line;
  }
}

// The whole program once: the only test that writes the uniform table.
TEST(DrawGenerator, WholeRunWritesSevenFilesAndRepeatsItself) {
  TempDir first;
  ASSERT_EQ(make_draws_main(), 0);
  EXPECT_EQ(numlib::read_mxcsr() & 0x8040u, 0x8040u) << "flush-to-zero not switched on";

  const struct {
    const char* name;
    std::size_t lines, width;
  } files[] = {{"nu.txt", 1500, 0},        {"kappa.txt", 750, 64},      {"mkappa.txt", 750, 64},
               {"cpsunif.txt", 9000, 33792}, {"consnu.txt", 26800, 48}, {"conskappa.txt", 26800, 48},
               {"consmkappa.txt", 26800, 48}};
  for (const auto& f : files) {
    std::ifstream in(f.name);
    ASSERT_TRUE(in) << f.name;
    std::size_t n = 0, bad = 0;
    for (std::string s; std::getline(in, s); ++n)
      if (f.width && s.size() != f.width) ++bad;
    EXPECT_EQ(n, f.lines) << f.name;
    EXPECT_EQ(bad, 0u) << f.name << ": lines of the wrong width";
  }

  // The table continues the stream after the kappa normals: rows in order,
  // 2112 uniforms each.
  normals(223457, 3000);
  std::vector<double> row(2112);
  std::size_t mismatched = 0, outside = 0;
  std::vector<double> first_row, last_row;
  for (int i = 1; i <= 9000; ++i) {
    numlib::DRNUN(2112, row.data());
    for (int j = 1; j <= 2112; ++j) {
      const double u = cpsunif_gen(i, j);
      mismatched += !same_bits(u, row[j - 1]);
      outside += !(u > 0.0 && u < 1.0);
    }
    if (i == 1) first_row = row;
  }
  last_row = row;
  EXPECT_EQ(mismatched, 0u);
  EXPECT_EQ(outside, 0u);
  std::ifstream table("cpsunif.txt");
  std::string line1, line;
  std::getline(table, line1);
  for (std::string s; std::getline(table, s);) line.swap(s);
  const std::vector<double> v1 = fields(line1), v9000 = fields(line);
  ASSERT_EQ(v1.size(), 2112u);
  ASSERT_EQ(v9000.size(), 2112u);
  for (int j = 0; j < 2112; ++j) {
    ASSERT_EQ(v1[j], rounded7(first_row[j])) << "row 1 value " << j + 1;
    ASSERT_EQ(v9000[j], rounded7(last_row[j])) << "row 9000 value " << j + 1;
  }
  // First value: decides the region-1 rule; value 195: the scaling x / (2^31 - 1).
  EXPECT_EQ(v1[0], corrected ? 0.4440468 : 0.5742627);
  if (corrected) {
    EXPECT_EQ(v1[194], 0.2606446);
  }
  table.close();

  // A second run in the same process writes the same bytes (all files but
  // the uniform table, whose values were compared above).
  const fs::path first_dir = first.path();
  TempDir second;
  make_nu_draws();
  make_kappa_draws();
  make_cons_draws();
  for (const auto& f : files) {
    if (std::string(f.name) == "cpsunif.txt") continue;
    EXPECT_TRUE(read_bytes(f.name) == read_bytes(first_dir / f.name)) << f.name << " differs";
  }
}

TEST(DrawGenerator, UnwritableFileEndsTheRunWithStatus2) {
  // A directory in the way of a draw file; what was complete before stays.
  const struct {
    const char* blocked;
    const char* complete;  // file finished before the failure, or ""
    std::size_t lines;
  } cases[] = {{"nu.txt", "", 0}, {"kappa.txt", "nu.txt", 1500}, {"mkappa.txt", "nu.txt", 1500}};
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directory(c.blocked);
    testing::internal::CaptureStderr();
    const int status = make_draws_main();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2) << c.blocked;
    EXPECT_EQ(err.rfind(std::string("error: ") + c.blocked + ": cannot open", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    if (*c.complete) {
      EXPECT_EQ(read_lines(c.complete).size(), c.lines) << c.blocked;
    }
    EXPECT_FALSE(fs::exists("cpsunif.txt")) << c.blocked;
  }
}
