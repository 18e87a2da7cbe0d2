// Record formats: parsing, field conversion both ways, line continuation,
// errors, buffered output and free-format lines.

#include "textio/textio.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "numlib/fpmode.h"
#include "support.h"

namespace fs = std::filesystem;
using textio::Format;
using textio::InFile;
using textio::InputError;
using textio::OutFile;

namespace {

std::string describe(const Format& f) {
  std::string s;
  for (const auto& e : f.edits()) {
    if (!s.empty()) s += ' ';
    switch (e.kind) {
      case textio::Kind::I: s += "I" + std::to_string(e.w); break;
      case textio::Kind::F: s += "F" + std::to_string(e.w) + "." + std::to_string(e.d); break;
      case textio::Kind::E: s += "E" + std::to_string(e.w) + "." + std::to_string(e.d); break;
      case textio::Kind::X: s += std::to_string(e.w) + "X"; break;
    }
  }
  return s;
}

// Fixture giving each test its own folder; path, write_text and read_text all work inside it, and
// TearDown removes the folder with everything left in it.
class TextioFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The folder name is built from the suite and test name, so two tests never hand the same name
    // to fresh_dir.
    dir_ = support::fresh_dir(std::string("textio_") + info->test_suite_name() + "_" + info->name());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Binary mode keeps "\r\n" and a bare "\r" exactly as given; the temporary stream is closed at
  // the end of the statement, so the whole text is on disk before the path is returned.
  std::string write_text(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

  // Reads the whole file in binary, so CR bytes and a missing final line end show in the result as
  // they are on disk.
  std::string read_text(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

}  // namespace

// ------------------------------------------------------------------ formats

TEST(Format, FlattensAndFindsReversion) {
  // Each case: a format text, its expected flattened edits as describe prints them, and the index
  // of the edit at which output restarts once the edits run out.
  struct Case {
    const char* text;
    const char* edits;
    std::size_t reversion;
  };
  // The reversion index points into the flattened list, e.g. "(2(I1),F5.2,2(I2,1X))" flattens to
  // I1 I1 F5.2 I2 1X I2 1X and the last top-level group starts at edit 3; with no group, as in
  // "(I9)", it is 0, the whole format.
  const Case cases[] = {
      {"(3(1X,E15.7))", "1X E15.7 1X E15.7 1X E15.7", 0},
      {"(I8,1X,F11.8,1X,I13)", "I8 1X F11.8 1X I13", 0},
      {"(I9)", "I9", 0},
      {"(I2,2(1X,I3))", "I2 1X I3 1X I3", 1},
      // The last top-level group is the reversion point even when fields follow it.
      {"(I8,2(1X,2(E10.3,1X)),3I9)", "I8 1X E10.3 1X E10.3 1X 1X E10.3 1X E10.3 1X I9 I9 I9", 1},
      {"(2(I1),F5.2,2(I2,1X))", "I1 I1 F5.2 I2 1X I2 1X", 3},
      {"( 4E13.5 , 2 X , i3 )", "E13.5 E13.5 E13.5 E13.5 2X I3", 0},
      {"(f6.3,x,e9.2)", "F6.3 1X E9.2", 0},
      {"(2(3(F4.1)),I1)", "F4.1 F4.1 F4.1 F4.1 F4.1 F4.1 I1", 0},
  };
  for (const auto& c : cases) {
    Format f(c.text);
    EXPECT_EQ(describe(f), c.edits) << c.text;
    EXPECT_EQ(f.reversion(), c.reversion) << c.text;
    // text() gives back the text as written, blanks and lower case included, not a rebuilt form.
    EXPECT_EQ(f.text(), c.text);
  }
}

// A 2112-fold group of two edits flattens to 4224 edits; the last pair, at indices 4222 and 4223,
// is the 1X and the E15.7 with its width and decimals intact.
TEST(Format, LargeRepeatedGroup) {
  Format f("(2112(1X,E15.7))");
  ASSERT_EQ(f.edits().size(), 4224u);
  EXPECT_EQ(f.reversion(), 0u);
  EXPECT_EQ(f.edits()[4222].kind, textio::Kind::X);
  EXPECT_EQ(f.edits()[4223].kind, textio::Kind::E);
  EXPECT_EQ(f.edits()[4223].w, 15);
  EXPECT_EQ(f.edits()[4223].d, 7);
}

TEST(Format, RejectsMalformedText) {
  const char* bad[] = {"",        "I3",      "(I3",       "(I3))",  "(I3)x",   "()",      "(1X)",
                       "(3(1X))", "(I3,(2X))", "(Q5)",   "(F5)",     "(E15.0)", "(I0)",
                       "(0I3)",   "(I3,)",   "(,I3)",     "(I3.2)", "(F5.)",   "(3)",     "(I3 I4)"};
  // The brace form makes the expression build a temporary Format, so the throw comes from the
  // constructor itself.
  for (const char* text : bad) EXPECT_THROW(Format{text}, std::invalid_argument) << "'" << text << "'";
}

// ------------------------------------------------------------------ field input

TEST(ParseReal, AcceptsEveryRealForm) {
  // d is the count of implied decimals, used only when the field has no point.
  struct Case {
    const char* field;
    int d;
    double want;
  };
  // Examples of the rule for fields without a point: "12345" with d=7 is 12345 times 10^-7,
  // 0.0012345; "123-2" with d=1 is 12.3 times 10^-2. A sign directly after the digits starts an
  // exponent, and D, d and Q serve as exponent letters like E.
  const Case cases[] = {
      {"1.5", 7, 1.5},
      {"   -0.1234567E+05", 7, -0.1234567e5},
      {"1.5D+03", 7, 1.5e3},
      {"1.5d3", 7, 1.5e3},
      {"1.5E3", 7, 1.5e3},
      {"1.5e-3", 7, 1.5e-3},
      {"1.5Q2", 7, 1.5e2},
      {"0.1737035-195", 7, 0.1737035e-195},
      {"-0.1737035+105", 7, -0.1737035e105},
      {"0.5+3", 7, 0.5e3},
      {"+.5", 7, 0.5},
      {".5E-1", 7, 0.05},
      {"5.", 7, 5.0},
      {"-5.", 2, -5.0},
      // no point: the last d digits are the fraction
      {"5", 8, 5e-8},
      {"12345", 7, 0.0012345},
      {"-12345", 2, -123.45},
      {"123E2", 2, 1.23e2},
      {"123-2", 1, 12.3e-2},
      {"7", 0, 7.0},
      // blanks are ignored wherever they are; all blanks is zero
      {"", 7, 0.0},
      {"          ", 7, 0.0},
      {" 1 . 5 E + 0 3", 7, 1.5e3},
      {"- 2.5", 7, -2.5},
      {"1 2 3", 0, 123.0},
      {"  0.0000000E+00", 7, 0.0},
      {"1.0e-400", 7, 0.0},  // too small for a double reads as zero
      {"0.4940656-323", 7, 0.4940656e-323},
      {"Infinity", 7, std::numeric_limits<double>::infinity()},
      {" -Infinity", 7, -std::numeric_limits<double>::infinity()},
      {"inf", 7, std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    // Preset to a value no case expects, so a call that reports success without storing would be
    // seen.
    double v = -999;
    ASSERT_TRUE(textio::parse_real(c.field, c.d, v)) << "'" << c.field << "'";
    EXPECT_EQ(v, c.want) << "'" << c.field << "' d=" << c.d;
  }
  // NaN never equals itself, so it is checked with isnan; negative zero equals zero, so only
  // signbit shows that the sign was kept.
  double v = 0;
  ASSERT_TRUE(textio::parse_real("NaN", 7, v));
  EXPECT_TRUE(std::isnan(v));
  ASSERT_TRUE(textio::parse_real("-0.0000000E+00", 7, v));
  EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(std::signbit(v));
}

TEST(ParseReal, RejectsWhatIsNotANumber) {
  const char* bad[] = {"abc",  "1.2.3", "1E",   "1.5E+", "--1", "+",    "-",   ".",     "1.5x",
                       "1-",   "E5",    "1E5.", "1,5",   "0x1", "1e5e", "nanx", "Infin", "1.5E+3-"};
  // Each bad text must be refused by both overloads, the double and the float one.
  for (const char* text : bad) {
    double v = 0;
    float f = 0;
    EXPECT_FALSE(textio::parse_real(text, 7, v)) << "'" << text << "'";
    EXPECT_FALSE(textio::parse_real(text, 7, f)) << "'" << text << "'";
  }
}

// Values beyond a type's range come out as a signed infinity or a signed zero instead of failing
// the parse; checked for double and float from the same text.
TEST(ParseReal, OutOfRangeRoundsToZeroOrInfinity) {
  struct Case {
    const char* field;
    double want_double;
    float want_float;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const float inff = std::numeric_limits<float>::infinity();
  // "-1.0E-50" fits a double but is far below the smallest float, so the float gets -0.0; "1"
  // followed by 49 zeros fits a double but overflows a float to infinity.
  const Case cases[] = {
      {"1.0E+400", inf, inff},
      {"-0.1653797E+50", -1.653797e49, -inff},
      {"0.3402823+039", 3.402823e38, 3.402823e38f},  // the largest float, rounded down
      {"-1.0E-50", -1e-50, -0.0f},
      {"0.1000000-400", 0.0, 0.0f},
      {"  1-400", 0.0, 0.0f},
      {"0.00000000001E-320", 0.0, 0.0f},
      {"1000000000000000000000000000000000000000000000000", 1e48, inff},
  };
  for (const auto& c : cases) {
    double d = 7;
    float f = 7;
    // d=0 here, so fields without a point, such as "  1-400", are read as whole numbers before the
    // exponent.
    ASSERT_TRUE(textio::parse_real(c.field, 0, d)) << c.field;
    ASSERT_TRUE(textio::parse_real(c.field, 0, f)) << c.field;
    EXPECT_EQ(d, c.want_double) << c.field;
    EXPECT_EQ(f, c.want_float) << c.field;
    // Every negative field in the table starts with '-' in its first column, so that column alone
    // says which sign each result must carry.
    EXPECT_EQ(std::signbit(d), c.field[0] == '-') << c.field;
    EXPECT_EQ(std::signbit(f), c.field[0] == '-') << c.field;
  }
}

TEST(ParseReal, SinglePrecisionRoundsOnceFromTheText) {
  // Just above the midpoint between 1 and the next float. As a double it
  // rounds to the midpoint exactly, which then rounds to even (1.0) as a
  // float; rounded once it must go up.
  const char* text = "1.0000000596046447753906250001";
  float f = 0;
  double d = 0;
  ASSERT_TRUE(textio::parse_real(text, 7, f));
  ASSERT_TRUE(textio::parse_real(text, 7, d));
  // The float read is the next float above 1, while narrowing the double read gives 1.0: the float
  // overload does not go through a double.
  EXPECT_EQ(f, std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(static_cast<float>(d), 1.0f);

  ASSERT_TRUE(textio::parse_real("0.1", 7, f));
  ASSERT_TRUE(textio::parse_real("0.1", 7, d));
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(d, 0.1);
  // Both are the nearest value to 0.1 in their own type, and these differ, since the widened float
  // is not the double nearest 0.1.
  EXPECT_NE(static_cast<double>(f), d);
  // The implied-decimal rule holds for floats too: "5" with 8 decimals is 5e-8.
  ASSERT_TRUE(textio::parse_real("5", 8, f));
  EXPECT_EQ(f, 5e-8f);
}

TEST(ParseInt, SignsBlanksAndLimits) {
  struct Case {
    const char* field;
    int32_t want;
  };
  // Blanks anywhere are ignored, also between the sign and the digits, and an empty or all-blank
  // field reads as 0; the range ends exactly at the 32-bit limits.
  const Case cases[] = {{"5", 5},         {"   -12", -12},       {"+7", 7},
                        {"", 0},          {"        ", 0},       {" 1 2 ", 12},
                        {"- 3", -3},      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
                        {"0000000042", 42}};
  for (const auto& c : cases) {
    int32_t v = -1;
    ASSERT_TRUE(textio::parse_int(c.field, v)) << "'" << c.field << "'";
    EXPECT_EQ(v, c.want) << "'" << c.field << "'";
  }
  // A point, an exponent, a lone or trailing sign and any value one past the 32-bit range are
  // refused, not cut down.
  const char* bad[] = {"1.5", "1E3", "abc", "+", "-", "1-", "2147483648", "-2147483649", "99999999999999999999"};
  for (const char* text : bad) {
    int32_t v = 0;
    EXPECT_FALSE(textio::parse_int(text, v)) << "'" << text << "'";
  }
}

// ------------------------------------------------------------------ field output

TEST(FormatE, ExactText) {
  struct Case {
    double v;
    int w, d;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The E form is a sign, "0.", d digits, then E with a signed two-digit exponent; a three-digit
  // exponent takes the E's column, as in "0.1737035-195". 1e99 is 0.1 times 10^100, so its
  // exponent is +100.
  const Case cases[] = {
      {0.0, 15, 7, "  0.0000000E+00"},
      {-0.0, 15, 7, " -0.0000000E+00"},
      {1.0, 15, 7, "  0.1000000E+01"},
      {0.5, 15, 7, "  0.5000000E+00"},
      {12345.67, 15, 7, "  0.1234567E+05"},
      {-12345.67, 15, 7, " -0.1234567E+05"},
      {1.23456749, 15, 7, "  0.1234567E+01"},
      {1.23456751, 15, 7, "  0.1234568E+01"},
      {9.99999996, 15, 7, "  0.1000000E+02"},   // rounds up across a power of ten
      {-0.0999999999, 15, 7, " -0.1000000E+00"},
      {1.737035e-196, 15, 7, "  0.1737035-195"},
      {-1.737035e-196, 15, 7, " -0.1737035-195"},
      {1e-100, 15, 7, "  0.1000000E-99"},
      {1e99, 15, 7, "  0.1000000+100"},
      {1.7976931348623157e308, 15, 7, "  0.1797693+309"},
      {4.9406564584124654e-324, 15, 7, "  0.4940656-323"},
      {3.14159265358979, 13, 5, "  0.31416E+01"},
      {2.0, 7, 1, "0.2E+01"},
      {-1.5, 13, 7, "-.1500000E+01"},    // the zero goes only when it has to
      {-1.5, 12, 7, "************"},
      {1.5, 10, 7, "**********"},
      {1.0 / 3.0, 25, 17, "  0.33333333333333331E+00"},
      {std::nan(""), 15, 7, "            NaN"},
      {inf, 15, 7, "       Infinity"},
      {-inf, 15, 7, "      -Infinity"},
      {inf, 5, 1, "*****"},
  };
  for (const auto& c : cases) {
    // The writer appends to the string, as the leading bar left in place shows.
    std::string s = "|";
    textio::format_e(s, c.v, c.w, c.d);
    EXPECT_EQ(s, std::string("|") + c.want) << c.v << " E" << c.w << "." << c.d;
  }
}

TEST(FormatF, ExactText) {
  struct Case {
    double v;
    int w, d;
    const char* want;
  };
  // The zero before the point is dropped only when the width has no room for it: 0.5 under F4.3 is
  // ".500", under F5.3 "0.500". 1234.5 under F6.2 needs "1234.50", 7 columns, so stars. With d=0
  // the point is still written, as in " 0.".
  const Case cases[] = {
      {12345.0, 13, 0, "       12345."},
      {0.5, 6, 3, " 0.500"},
      {0.5, 4, 3, ".500"},
      {0.5, 5, 3, "0.500"},
      {-0.5, 6, 3, "-0.500"},
      {-0.5, 5, 3, "-.500"},
      {0.0, 6, 3, " 0.000"},
      {0.4, 3, 0, " 0."},
      {123.456, 6, 2, "123.46"},
      {1234.5, 6, 2, "******"},
      {0.12345678, 11, 8, " 0.12345678"},
      {-3.0, 11, 8, "-3.00000000"},
      {1e20, 25, 2, " 100000000000000000000.00"},
      {std::nan(""), 6, 2, "   NaN"},
  };
  for (const auto& c : cases) {
    std::string s = "|";
    textio::format_f(s, c.v, c.w, c.d);
    EXPECT_EQ(s, std::string("|") + c.want) << c.v << " F" << c.w << "." << c.d;
  }
}

TEST(FormatI, ExactText) {
  struct Case {
    int64_t v;
    int w;
    const char* want;
  };
  // A field too narrow for the digits and sign is all stars: -5 needs 2 columns, so width 1 gives
  // "*".
  const Case cases[] = {{5, 3, "  5"},          {-12, 3, "-12"},      {1000, 3, "***"},  {0, 1, "0"},
                        {-5, 1, "*"},           {123456789, 9, "123456789"},
                        {INT32_MIN, 13, "  -2147483648"}};
  for (const auto& c : cases) {
    std::string s = "|";
    textio::format_i(s, c.v, c.w);
    EXPECT_EQ(s, std::string("|") + c.want) << c.v << " I" << c.w;
  }
}

// ------------------------------------------------------------------ records

using Value = std::variant<int32_t, double>;

// Each case writes one record and compares the whole file, line ends included.
TEST_F(TextioFiles, WritesExactTextWithLineContinuation) {
  struct Case {
    const char* format;
    std::vector<Value> values;
    std::string want;
  };
  const std::string e1 = "   0.1000000E+01";  // 1.0 under 1X,E15.7
  // When the values outlast the edits, a new line starts at the reversion point: under
  // "(I2,2(1X,I3))" the first line takes 1, 2, 3, then each further line restarts at the group, 1X
  // I3 1X I3, giving "   4   5" and "   6   7". Edits left over at the end, as in the 6-fold group
  // with 5 values, write nothing, and an empty record still writes its line end.
  const Case cases[] = {
      {"(3(1X,E15.7))", {1.0, 1.0, 1.0, 1.0}, e1 + e1 + e1 + "\n" + e1 + "\n"},
      {"(6(1X,E15.7))", {1.0, 1.0, 1.0, 1.0, 1.0}, e1 + e1 + e1 + e1 + e1 + "\n"},
      {"(E15.7)", {-2.5}, " -0.2500000E+01\n"},
      {"(E15.7)", {1.0, 2.0}, "  0.1000000E+01\n  0.2000000E+01\n"},
      {"(I3)", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       "  1\n  2\n  3\n  4\n  5\n  6\n  7\n  8\n  9\n 10\n 11\n 12\n"},
      {"(I2,2(1X,I3))", {1, 2, 3, 4, 5, 6, 7}, " 1   2   3\n   4   5\n   6   7\n"},
      {"(I8,1X,F11.8,1X,I13)", {20051, 0.98765432, 1234567, 7, 1.5},
       "   20051  0.98765432       1234567\n       7  1.50000000\n"},
      {"(1X,I3,4X)", {1, 2}, "   1\n   2\n"},  // trailing skips write nothing
      {"(3(1X,E15.7))", {}, "\n"},
  };
  int k = 0;
  for (const auto& c : cases) {
    std::string name = "out" + std::to_string(k++) + ".txt";
    {
      OutFile out(path(name));
      Format fmt(c.format);
      auto w = out.record(fmt);
      for (const auto& v : c.values) std::visit([&](auto x) { w << x; }, v);
    }
    EXPECT_EQ(read_text(name), c.want) << c.format;
  }
}

// Reads three records back from the file written first: 12 values at 3 per line make 4 lines for
// each E record, and 4 values at 2 per line make 2 lines for the F record.
TEST_F(TextioFiles, ReadsBackWhatItWrites) {
  // 17 significant digits carry every double; the E15.7 form is exactly what
  // it prints, so printing the value read gives the same text again.
  const double values[] = {0.0,  -0.0, 1.0, -1.0 / 3.0, 6.02214076e23, -1.737035e-196, 1e-300, 1.7976931348623157e308,
                           4.9406564584124654e-324, 123456.789, -9.99999996, 0.1};
  static const Format exact("(3(1X,E25.17))");
  static const Format e15("(3(1X,E15.7))");
  static const Format fixed("(2(F30.20))");
  {
    OutFile out(path("v.txt"));
    {
      auto w = out.record(exact);
      for (double v : values) w << v;
    }
    {
      auto w = out.record(e15);
      for (double v : values) w << v;
    }
    {
      auto w = out.record(fixed);
      for (double v : {0.1, 0.123456789012345678, -0.987654321, 0.5})
        w << v;
    }
  }
  InFile in(path("v.txt"));
  {
    auto r = in.record(exact);
    for (double v : values) {
      // Zero compares equal to negative zero, so signbit is checked apart.
      double got = r.d();
      EXPECT_EQ(got, v);
      EXPECT_EQ(std::signbit(got), std::signbit(v));
    }
  }
  // line_number is 4 once the first record has read its fourth line.
  EXPECT_EQ(in.line_number(), 4);
  {
    auto r = in.record(e15);
    for (double v : values) {
      double got = r.d();
      std::string a, b;
      // The E15.7 text of the value read must match the text of the original, since the value read
      // is the seven-digit value that text stands for.
      textio::format_e(a, v, 15, 7);
      textio::format_e(b, got, 15, 7);
      EXPECT_EQ(a, b);
      // For v equal to zero the bound is zero, so zeros must read back exactly.
      EXPECT_LE(std::fabs(got - v), 5e-7 * std::fabs(v));  // half a unit in the 7th digit
    }
  }
  {
    auto r = in.record(fixed);
    // Twenty fraction digits are enough for these four values to read back equal to what was
    // written.
    for (double v : {0.1, 0.123456789012345678, -0.987654321, 0.5}) EXPECT_EQ(r.d(), v);
  }
}

// The file mixes a record with trailing text, E, D and sign-only exponents, and a record grouped
// with 1X skips continued onto the next line.
TEST_F(TextioFiles, ReadsWithLineContinuationAndSkips) {
  write_text("in.txt",
             "   20051  0.98765432       1234567 trailing text ignored\n"
             "       7  1.5\n"
             "     1.5E+00     2.0D+00     3.0-001\n"
             "     4.0\n"
             " 1  2  3\n"
             "  4  5\n");
  InFile in(path("in.txt"));
  static const Format deflator("(I8,1X,F11.8,1X,I13)");
  static const Format three("(3F12.0)");
  static const Format grouped("(I2,2(1X,I2))");
  {
    // Columns beyond the last edit, like "trailing text ignored", are never looked at; the fourth
    // call needs a new line and starts the whole format again there.
    auto r = in.record(deflator);
    EXPECT_EQ(r.i(), 20051);
    EXPECT_EQ(r.f(), 0.98765432f);
    EXPECT_EQ(r.i(), 1234567);
    EXPECT_EQ(r.i(), 7);  // whole format again on the next line
    EXPECT_EQ(r.d(), 1.5);
    EXPECT_EQ(r.i(), 0);  // past the end of a short line
  }
  {
    // skip(2) passes the 1.5E+00 and 2.0D+00 fields; "     3.0-001" is 3.0 times 10^-1.
    auto r = in.record(three);
    r.skip(2);
    EXPECT_EQ(r.d(), 0.3);
    EXPECT_EQ(r.d(), 4.0);
    EXPECT_EQ(in.line_number(), 4);
  }
  {
    // Line " 1  2  3" splits as I2 " 1", 1X, I2 " 2", 1X, I2 " 3"; the next line restarts at the
    // group, so 1X passes column 1 and I2 takes columns 2-3, " 4".
    auto r = in.record(grouped);
    EXPECT_EQ(r.i(), 1);
    EXPECT_EQ(r.i(), 2);
    EXPECT_EQ(r.i(), 3);
    EXPECT_EQ(r.i(), 4);  // the group again, after its 1X
    EXPECT_EQ(r.i(), 5);
  }
  EXPECT_EQ(in.line_number(), 6);
}

TEST_F(TextioFiles, ImpliedDecimalsShortLinesAndLineEnds) {
  // A field cut by the end of the line reads as if padded with blanks, and
  // blanks are ignored: "  12" in the first 4 of 8 columns is 12, under F8.3
  // without a point 0.012. CRLF ends are line ends too, and lines after the
  // last record read are never looked at.
  write_text("s.txt", "         5\r\n    12\n  1.5\n  3\r\n\n  cut");
  InFile in(path("s.txt"));
  static const Format f("(2X,F11.8)");
  static const Format g("(F8.3)");
  static const Format h("(I3,F5.1)");
  // After the 2X skip the field holds blanks and "5" (the CR is not part of the line), with no
  // point and 8 implied decimals: 5e-8.
  EXPECT_EQ(in.record(f).d(), 5e-8);
  EXPECT_EQ(in.record(g).d(), 0.012);
  EXPECT_EQ(in.record(g).d(), 1.5);
  {
    auto r = in.record(h);
    EXPECT_EQ(r.i(), 3);
    EXPECT_EQ(r.d(), 0.0);
  }
  EXPECT_EQ(in.line_number(), 4);
}

// A line that a record reads must hold more than blanks and end with its
// line end; a blank or cut line elsewhere is never read.
TEST_F(TextioFiles, BlankAndCutLinesAreNotRecords) {
  struct Case {
    const char* text;
    int records, values;  // records of (2(1X,I3)) and values of each; the last fails
    int line;
    const char* fragment;
  };
  const Case cases[] = {
      {"   1   2\n\n   3   4\n", 2, 2, 2, "blank line"},
      {"   1   2\n \t \r\n", 2, 2, 2, "blank line"},
      {"   1   2\n\n", 1, 3, 2, "blank line"},  // the continuation line of a record
      {"   1   2\n   3", 2, 2, 2, "no line end"},
      {"   1   2\n   3   4\r", 2, 2, 2, "bare CR (carriage return without line feed)"},
      {"   1   2\r   3   4\r", 1, 2, 1, "bare CR (carriage return without line feed)"},  // old Mac text
  };
  static const Format fmt("(2(1X,I3))");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text("b.txt", c.text);
    InFile in(path("b.txt"));
    try {
      // Enough reads to reach the faulty line; finishing them without an exception is itself a
      // failure.
      for (int k = 0; k < c.records; ++k) {
        auto r = in.record(fmt);
        for (int v = 0; v < c.values; ++v) r.i();
      }
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_EQ(e.file(), path("b.txt"));
      EXPECT_EQ(e.line(), c.line);
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
}

// Under "(I8,1X,F11.8,1X,I13)" the fields take columns 1-8, 10-20 and 22-34, and the error names
// that range, the line and the field's text.
TEST_F(TextioFiles, InputErrorsNameFileLineAndColumns) {
  write_text("bad.txt",
             "   20051  0.98765432       1234567\n"
             "   20052  0.9876x432       1234567\n"
             "   20053  0.98765432 9999999999999\n");
  static const Format fmt("(I8,1X,F11.8,1X,I13)");
  InFile in(path("bad.txt"));
  in.record(fmt).skip(3);
  try {
    auto r = in.record(fmt);
    r.i();
    r.d();
    FAIL() << "no error for a malformed real";
  } catch (const InputError& e) {
    EXPECT_EQ(e.file(), path("bad.txt"));
    EXPECT_EQ(e.line(), 2);
    std::string what = e.what();
    // rfind with position 0 checks that the message starts with "file:line: ".
    EXPECT_EQ(what.rfind(path("bad.txt") + ":2: ", 0), 0u) << what;
    EXPECT_NE(what.find("columns 10-20"), std::string::npos) << what;
    EXPECT_NE(what.find("0.9876x432"), std::string::npos) << what;
  }
  try {
    auto r = in.record(fmt);
    r.skip(2);
    r.i();
    FAIL() << "no error for an integer beyond 32 bits";
  } catch (const InputError& e) {
    EXPECT_EQ(e.line(), 3);
    // "9999999999999" reads as a whole number yet exceeds the 32-bit range, so the error is raised
    // on the I13 field.
    EXPECT_NE(std::string(e.what()).find("columns 22-34"), std::string::npos) << e.what();
  }
  try {
    in.record(fmt);
    FAIL() << "no error at the end of the file";
  } catch (const InputError& e) {
    EXPECT_EQ(e.file(), path("bad.txt"));
    EXPECT_EQ(e.line(), 4);
    EXPECT_NE(std::string(e.what()).find("end of file"), std::string::npos) << e.what();
  }
}

// A field that does not read is shown so that every byte can be seen: a
// byte-order mark or a tab would look like nothing, or like blanks, raw.
TEST_F(TextioFiles, FieldTextInMessagesShowsEveryByte) {
  struct Case {
    std::string field;
    const char* shown;
  };
  // Each shown form is quoted in single quotes: bytes outside printable ASCII appear as \x with
  // two upper-case hex digits (CR as \x0D, not \r), a tab as \t, a backslash doubled, and a quote
  // inside stays as it is.
  const Case cases[] = {
      {"\xEF\xBB\xBF   19", R"('\xEF\xBB\xBF   19')"},
      {"  1\t9", R"('  1\t9')"},
      {"12\\34", R"('12\\34')"},
      {"1\r2\x01\x7F", R"('1\x0D2\x01\x7F')"},
      {"1\xC3\xA9", R"('1\xC3\xA9')"},
      {" 1 x'2", R"(' 1 x'2')"},
  };
  static const Format fmt("(I8)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    write_text("q.txt", c.field + "\n");
    InFile in(path("q.txt"));
    try {
      in.record(fmt).i();
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()),
                path("q.txt") + ":1: columns 1-8: expected an integer (I8), found " + c.shown);
    }
  }
}

TEST_F(TextioFiles, ErrorsInsideAContinuedRecord) {
  write_text("e.txt", " 1 2 3\n 4 5\n 1 2 3\n 4 x\n");
  static const Format fmt("(3I2)");
  InFile in(path("e.txt"));
  {
    auto r = in.record(fmt);
    for (int k = 1; k <= 6; ++k) EXPECT_EQ(r.i(), k <= 5 ? k : 0);
  }
  {
    auto r = in.record(fmt);
    r.skip(4);
    try {
      r.i();
      FAIL() << "no error for a malformed field on a continuation line";
    } catch (const InputError& e) {
      EXPECT_EQ(e.line(), 4);
      EXPECT_NE(std::string(e.what()).find("columns 3-4"), std::string::npos) << e.what();
    }
    try {
      r.i();
      r.i();
      FAIL() << "no error when the record runs off the end";
    } catch (const InputError& e) {
      EXPECT_EQ(e.line(), 5);
      EXPECT_NE(std::string(e.what()).find("end of file"), std::string::npos) << e.what();
    }
  }
}

TEST_F(TextioFiles, SkipStillChecksTheFields) {
  write_text("k.txt", "  1.5  x.5\n");
  static const Format fmt("(2F5.1)");
  InFile in(path("k.txt"));
  auto r = in.record(fmt);
  // skip parses the fields it passes, so "  x.5" throws here even though no value is asked for.
  EXPECT_THROW(r.skip(2), InputError);
}

// Asking for a kind that does not fit the edit reached is a std::logic_error, not an InputError,
// and neither the reader nor the writer moves on.
TEST_F(TextioFiles, WrongKindIsAProgrammingError) {
  write_text("w.txt", "  1  2.5\n");
  static const Format fmt("(I3,F5.1)");
  {
    InFile in(path("w.txt"));
    auto r = in.record(fmt);
    EXPECT_THROW(r.d(), std::logic_error);
  }
  {
    InFile in(path("w.txt"));
    auto r = in.record(fmt);
    EXPECT_EQ(r.i(), 1);
    EXPECT_THROW(r.i(), std::logic_error);
    EXPECT_EQ(r.f(), 2.5f);  // the refused call took nothing
  }
  OutFile out(path("o.txt"));
  {
    auto w = out.record(fmt);
    // Each refused value leaves the writer at the same edit: 1.0 is refused by I3, 2 by F5.1, and
    // after 2.0 the format restarts at I3 on a new line, which refuses 3.0.
    EXPECT_THROW(w << 1.0, std::logic_error);
    w << 1;
    EXPECT_THROW(w << 2, std::logic_error);
    w << 2.0;
    EXPECT_THROW(w << 3.0, std::logic_error);  // continues with the I field
  }
  // Closing here puts the text in the file before it is read; no line starts for the refused 3.0,
  // so only one line is written.
  out.close();
  EXPECT_EQ(read_text("o.txt"), "  1  2.0\n");
}

TEST_F(TextioFiles, MissingFilesAreInputErrors) {
  try {
    InFile in(path("nope.txt"));
    FAIL();
  } catch (const InputError& e) {
    EXPECT_EQ(e.file(), path("nope.txt"));
    EXPECT_EQ(e.line(), 0);
    EXPECT_EQ(std::string(e.what()), path("nope.txt") + ": cannot open file");
  }
  try {
    OutFile out(path("no/such/dir.txt"));
    FAIL();
  } catch (const InputError& e) {
    EXPECT_EQ(e.line(), 0);
    // Opening for writing also fails with an InputError, whose message ends with the system's
    // reason.
    EXPECT_EQ(std::string(e.what()), path("no/such/dir.txt") + ": cannot open file for writing: No such file or directory");
  }
}

TEST_F(TextioFiles, OutFileBuffersFlushesAndCloses) {
  static const Format fmt("(3(1X,E15.7))");
  // at_open writes in place, so a flush makes text visible in the target at once.
  OutFile out(path("big.txt"), textio::Replace::at_open);
  out.line("header");
  out.flush();
  EXPECT_EQ(read_text("big.txt"), "header\n");
  // Well past the buffer size, so that it is handed over in the middle of a record.
  const int n = 300000;
  {
    auto w = out.record(fmt);
    for (int k = 0; k < n; ++k) w << static_cast<double>(k);
  }
  // A second close does nothing, and starting a record on a closed file is a std::logic_error.
  out.close();
  out.close();
  EXPECT_THROW(out.record(fmt), std::logic_error);
  std::string text = read_text("big.txt");
  // 300000 values at 3 per line give 100000 lines, each 3 times 16 columns plus the line end, 49
  // bytes, after the 7-byte header.
  ASSERT_EQ(text.size(), 7u + static_cast<std::size_t>(n / 3) * 49u);
  EXPECT_EQ(text.substr(0, 7 + 49), "header\n   0.0000000E+00   0.1000000E+01   0.2000000E+01\n");
  EXPECT_EQ(text.substr(text.size() - 49), "   0.2999970E+06   0.2999980E+06   0.2999990E+06\n");
}

TEST_F(TextioFiles, OpeningReplacesContents) {
  write_text("r.txt", "old contents that are longer\n");
  { OutFile out(path("r.txt")); out.line("new"); }
  EXPECT_EQ(read_text("r.txt"), "new\n");
}

// ------------------------------------------------------------------ blocks side by side

namespace {

// Runs fn at each thread count, the count restored afterwards.
template <class Fn>
void at_thread_counts(Fn fn) {
  // The saved count is set again after the last run, so later tests see the count they started
  // with.
  const int saved = omp_get_max_threads();
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    omp_set_num_threads(threads);
    fn();
  }
  omp_set_num_threads(saved);
}

// The text of an InputError from fn, or "" when fn throws none.
template <class Fn>
std::string error_of(Fn fn) {
  try {
    fn();
  } catch (const InputError& e) {
    return e.what();
  }
  return "";
}

// Where two long texts first differ (npos when they are equal): a failure
// names the place instead of printing megabytes.
std::size_t first_difference(const std::string& a, const std::string& b) {
  // The four-iterator mismatch stops at the shorter text's end, so when one text is a prefix of
  // the other the result is that length, e.g. "abc" and "abcd" give 3.
  const auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return m.first == a.end() && m.second == b.end() ? std::string::npos : std::size_t(m.first - a.begin());
}

// n records of `values` reals each, over many magnitudes, in format fmt.
std::string records_text(const Format& fmt, int values, int64_t n, const std::string& file) {
  // The seed is the count of values; each real is centered() times a power of ten from 10^-3 to
  // 10^3, since next() % 7 - 3 runs from -3 to 3.
  support::Rng rng{static_cast<uint64_t>(values)};
  {
    // The inner scope closes the file before it is read back whole.
    OutFile out(file);
    for (int64_t k = 0; k < n; ++k) {
      auto w = out.record(fmt);
      for (int v = 0; v < values; ++v) w << rng.centered() * std::pow(10.0, int(rng.next() % 7) - 3);
    }
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Format, LinesOfARecord) {
  struct Case {
    const char* fmt;
    int values, lines;
  };
  // Values fill the first line, then each later line from the reversion point: "(14(1X,E20.7))"
  // with 30 values takes 14, 14 and 2, three lines; "(I2,2(1X,I2))" takes 3, then 2 per line, so 5
  // values need 2 lines and 6 need 3; no values still makes one line.
  const Case cases[] = {{"(1X,E20.7)", 0, 1},      {"(1X,E20.7)", 1, 1},     {"(1X,I9)", 2, 2},
                        {"(3(1X,E15.7))", 3, 1},   {"(3(1X,E15.7))", 4, 2},  {"(14(1X,E20.7))", 30, 3},
                        {"(20(1X,E20.7))", 34, 2}, {"(I2,2(1X,I2))", 5, 2},  {"(I2,2(1X,I2))", 6, 3},
                        {"(2X,2F10.3,1X)", 5, 3},  {"(I8,1X,F11.8,1X,I13)", 3, 1}};
  for (const auto& c : cases) EXPECT_EQ(Format(c.fmt).lines_for(c.values), c.lines) << c.fmt << " " << c.values;
}

// One file over 16 MB, whose lines are found in pieces side by side, and
// smaller ones, found in one piece; CRLF line ends in two of them.
TEST_F(TextioFiles, BlocksReadWhatOneLoopReads) {
  struct Case {
    const char* fmt;
    int values;
    bool crlf;
    int64_t bytes;  // about
  };
  // 17 << 20 is 17 MiB; the rest are about 1 MiB each.
  const Case cases[] = {{"(1X,E20.7)", 1, true, 17 << 20},
                        {"(3(1X,E15.7))", 4, true, 1 << 20},
                        {"(14(1X,E20.7))", 30, false, 1 << 20},
                        {"(2X,2F10.3)", 5, false, 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    const Format fmt(c.fmt);
    // About 21 bytes a value, the width of 1X,E20.7; e.g. 4 values in 1 << 20 bytes give 1048576 /
    // 84, 12483 records.
    const int64_t n = c.bytes / (21 * c.values);
    std::string text = records_text(fmt, c.values, n, path("r.txt"));
    if (c.crlf) {
      std::string t;
      t.reserve(text.size() * 2);
      for (char ch : text) {
        // A CR goes before every LF, making CRLF line ends in a file otherwise the same.
        if (ch == '\n') t += '\r';
        t += ch;
      }
      write_text("r.txt", t);
    }
    // The values one sequential loop reads are what the blocks must reproduce.
    std::vector<double> want;
    {
      InFile in(path("r.txt"));
      for (int64_t k = 0; k < n; ++k) {
        auto r = in.record(fmt);
        for (int v = 0; v < c.values; ++v) want.push_back(r.d());
      }
    }
    at_thread_counts([&] {
      const InFile in(path("r.txt"));
      // Filled with -1.0 so a slot no block writes shows as a difference.
      std::vector<double> got(want.size(), -1.0);
      // Each call gets records first to last, finds where record first starts with at_record and
      // reads on from that place; the InFile is shared const while each call keeps its own at.
      textio::in_blocks(n, [&](int64_t first, int64_t last) {
        auto at = in.at_record(fmt, c.values, first);
        for (int64_t k = first; k < last; ++k) {
          auto r = in.record(fmt, at);
          for (int v = 0; v < c.values; ++v) got[std::size_t(k * c.values + v)] = r.d();
        }
      });
      // memcmp compares bits, so a zero read with the wrong sign would also count as a difference.
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0);
    });
  }
}

// Several faults in one file: the blocks report the one a loop meets first,
// in the same words. Each kind of bad line: a field that is not a number, a
// blank line, a value that is not finite, a last line without its line end.
TEST_F(TextioFiles, BlocksReportTheFirstBadRecord) {
  enum class Bad { text, blank, not_finite };
  struct Case {
    const char* name;
    const char* fmt;
    int values;
    // Listed later line first, so the error reported must be the earliest in the file, not the
    // first damaged.
    std::vector<int> bad_lines;  // from 1
    int drop_last_lines;
    const char* fragment;  // of the message
    Bad bad = Bad::text;
    bool cut_last_line_end = false;
  };
  const Case cases[] = {
      {"two bad lines", "(1X,E20.7)", 1, {52000, 700}, 0, "expected a real number"},
      {"bad line near the end", "(1X,E20.7)", 1, {59995}, 0, "expected a real number"},
      {"records missing", "(1X,E20.7)", 1, {}, 7, "end of file"},
      {"bad continuation line", "(3(1X,E15.7))", 4, {40000, 30002}, 0, "expected a real number"},
      {"record cut short", "(3(1X,E15.7))", 4, {}, 1, "end of file"},
      {"bad line and records missing", "(3(1X,E15.7))", 4, {25001}, 6, "expected a real number"},
      {"two blank lines", "(1X,E20.7)", 1, {41000, 900}, 0, "blank line", Bad::blank},
      {"blank continuation line", "(3(1X,E15.7))", 4, {50000, 33002}, 0, "blank line", Bad::blank},
      {"NaN on continuation lines", "(3(1X,E15.7))", 4, {44002, 20002}, 0, "not a finite number", Bad::not_finite},
      {"last line without its line end", "(3(1X,E15.7))", 4, {}, 0, "no line end", Bad::text, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Format fmt(c.fmt);
    // About 60000 lines in all: with two-line records, n is 30000, and a line such as 30002 is the
    // continuation line of a record.
    const int64_t n = 60000 / fmt.lines_for(c.values);
    const std::string text = records_text(fmt, c.values, n, path("f.txt"));
    std::vector<std::string> lines;
    // Every record ends with a line end, so the split yields exactly the lines, with no empty
    // piece after the last.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    for (int l : c.bad_lines) {
      std::string& line = lines[std::size_t(l - 1)];
      switch (c.bad) {
        // Overwrites columns 4-7, inside the first real field of the line.
        case Bad::text: line.replace(3, 4, "1.x5"); break;
        case Bad::blank: line = " \t "; break;
        case Bad::not_finite: line = " NaN"; break;
      }
    }
    // Dropping lines from the end leaves records missing or, for two-line records, one record
    // without its continuation line.
    lines.resize(lines.size() - std::size_t(c.drop_last_lines));
    std::string faulty;
    for (const auto& l : lines) faulty += l + "\n";
    // Only the very last line end goes.
    if (c.cut_last_line_end) faulty.pop_back();
    write_text("f.txt", faulty);

    // The sequential loop's message is the reference the blocks must match word for word.
    const std::string want = error_of([&] {
      InFile in(path("f.txt"));
      for (int64_t k = 0; k < n; ++k) {
        auto r = in.record(fmt);
        for (int v = 0; v < c.values; ++v) r.d();
      }
    });
    // Makes sure the reference is the fault the case means, so the comparison below is meaningful.
    ASSERT_NE(want.find(c.fragment), std::string::npos) << want;
    at_thread_counts([&] {
      const InFile in(path("f.txt"));
      EXPECT_EQ(error_of([&] {
                  // Every thread count must give the same message, whichever block runs into its
                  // fault first in time.
                  textio::in_blocks(n, [&](int64_t first, int64_t last) {
                    auto at = in.at_record(fmt, c.values, first);
                    for (int64_t k = first; k < last; ++k) {
                      auto r = in.record(fmt, at);
                      for (int v = 0; v < c.values; ++v) r.d();
                    }
                  });
                }),
                want);
    });
  }
}

// Values that take every path of the field writers; written again under
// flush-to-zero, where the subnormal one is written as a zero by whichever
// thread writes it.
TEST_F(TextioFiles, BlocksWriteWhatOneLoopWrites) {
  const double reals[] = {0.0,   -0.0,    0.5,      1.0 / 3.0,   -1.737035e-196, 1e-300,     4.9406564584124654e-324,
                          1e300, -1e100, 9.99999996, std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  // 999999999 fits I9 while 1000000000 needs ten columns; -99999999 fits with its sign while
  // -100000000 does not; these and INT32_MIN test the star path.
  const int32_t ints[] = {0, 1, -1, 7, 99, 999999999, 1000000000, -99999999, -100000000,
                          std::numeric_limits<int32_t>::min()};
  static const Format ifmt("(1X,I9)");
  static const Format efmt("(1X,E15.7)");
  // n is not a multiple of the record counts per block any thread count here yields.
  const int64_t n = 100003;
  // Record k: two integers on two lines, then two reals on two lines.
  auto put = [&](auto& out, int64_t k) {
    {
      auto w = out.record(ifmt);
      // k % 10 and (k / 3) % 10 pair the values in changing ways across records; the reals use k /
      // 5 in the same way.
      w << ints[k % std::size(ints)] << ints[(k / 3) % std::size(ints)];
    }
    auto w = out.record(efmt);
    w << reals[k % std::size(reals)] << reals[(k / 5) % std::size(reals)];
  };
  auto plain = [&](const std::string& name) {
    // Default mode: the target appears only at close, as the block version also expects.
    OutFile out(path(name));
    for (int64_t k = 0; k < n; ++k) put(out, k);
  };
  // The blocks' text goes to the temporary, which takes the target's place
  // when the file is closed.
  auto in_blocks = [&](const std::string& name) {
    // Removing the target first lets the check after flush show that only the temporary has been
    // written.
    fs::remove(path(name));
    OutFile out(path(name));
    // Each call gets a range of records and a TextBuffer of its own; put writes to it through the
    // same record() calls as to an OutFile.
    out.in_blocks(n, [&](int64_t first, int64_t last, textio::TextBuffer& text) {
      for (int64_t k = first; k < last; ++k) put(text, k);
    });
    out.flush();
    EXPECT_FALSE(fs::exists(path(name)));
    EXPECT_GT(fs::file_size(path(name) + ".tmp"), 0u);
    out.close();
    EXPECT_FALSE(fs::exists(path(name) + ".tmp"));
  };
  plain("plain.txt");
  const std::string want = read_text("plain.txt");
  at_thread_counts([&] {
    in_blocks("blocks.txt");
    EXPECT_EQ(first_difference(read_text("blocks.txt"), want), std::string::npos);
  });

  std::fenv_t saved;
  std::fegetenv(&saved);
  // The sequential file written in this mode is the reference for the block version under it.
  numlib::set_flush_to_zero();
  plain("plain_ftz.txt");
  const std::string want_ftz = read_text("plain_ftz.txt");
  at_thread_counts([&] {
    in_blocks("blocks_ftz.txt");
    EXPECT_EQ(first_difference(read_text("blocks_ftz.txt"), want_ftz), std::string::npos);
  });
  // Restored before the last check and before later tests run.
  std::fesetenv(&saved);
  EXPECT_NE(first_difference(want_ftz, want), std::string::npos);  // the subnormal value
}

// A file is written beside its target and takes its place only when closed:
// until then, and for good when an exception leaves the scope first, the
// previous file stands whole and nothing else is left in the folder.
TEST_F(TextioFiles, ReplacesTheFileWholeWhenClosed) {
  const std::string old_text = "previous run\n";
  // 30000 lines of 100 bytes, 3000000 bytes in all.
  const std::string line(99, 'x');  // 100 bytes a line, 30000 lines: past the buffer
  const std::string tmp = path("r.txt") + ".tmp";
  auto write_lines = [&](OutFile& out) {
    for (int k = 0; k < 30000; ++k) out.line(line);
    out.flush();
  };
  auto folder = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  };

  write_text("r.txt", old_text);
  try {
    OutFile out(path("r.txt"));
    write_lines(out);
    EXPECT_EQ(read_text("r.txt"), old_text);
    EXPECT_EQ(fs::file_size(tmp), 30000u * 100u);
    // The exception ends the OutFile without close: the temporary must go and the old text stay.
    throw std::runtime_error("stopped while writing");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(read_text("r.txt"), old_text);
  // Only the target is left: the temporary is gone.
  EXPECT_EQ(folder(), std::vector<std::string>{"r.txt"});

  {
    OutFile out(path("r.txt"));
    write_lines(out);
    EXPECT_EQ(read_text("r.txt"), old_text);
    out.close();
  }
  // After close the new 3000000 bytes stand in the target's place, and the temporary is gone.
  EXPECT_EQ(fs::file_size(path("r.txt")), 30000u * 100u);
  EXPECT_EQ(folder(), std::vector<std::string>{"r.txt"});

  // A folder in the target's place stops the opening; one that appears while
  // the file is written stops the closing. Either error names the target,
  // and the temporary goes.
  fs::create_directories(path("d.txt") + "/inside");
  // A folder holding a file at the target's path makes opening fail with an InputError.
  EXPECT_THROW(OutFile blocked(path("d.txt")), InputError);
  fs::remove_all(path("d.txt"));
  OutFile out(path("d.txt"));
  out.line("new");
  // The folder appears between opening and closing, so the close itself must fail.
  fs::create_directories(path("d.txt") + "/inside");
  try {
    out.close();
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_EQ(e.file(), path("d.txt"));
  }
  EXPECT_FALSE(fs::exists(path("d.txt") + ".tmp"));
}

// A failed write names the system's reason. /dev/full takes a file's bytes
// and fails each write as a full disk does; linked in place of what OutFile
// opens, it fails the close, a flush, and a hand-over of a full buffer.
TEST_F(TextioFiles, FailedWritesGiveTheSystemsReason) {
  struct Case {
    const char* name;
    textio::Replace how;
    void (*write)(OutFile&);
  };
  // Each case links /dev/full where OutFile opens: the ".tmp" name for when_closed, the target
  // itself for at_open and append. h.txt writes 3000000 bytes without flush or close, so the
  // failure comes from handing over a full buffer while lines are written.
  const Case cases[] = {
      {"c.txt", textio::Replace::when_closed, [](OutFile& out) { out.line("x"); out.close(); }},
      {"f.txt", textio::Replace::at_open, [](OutFile& out) { out.line("x"); out.flush(); }},
      {"a.txt", textio::Replace::append, [](OutFile& out) { out.line("x"); out.flush(); }},
      {"h.txt", textio::Replace::when_closed,
       [](OutFile& out) {
         for (int k = 0; k < 30000; ++k) out.line(std::string(99, 'x'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool via_tmp = c.how == textio::Replace::when_closed;
    const std::string opened = path(c.name) + (via_tmp ? ".tmp" : "");
    fs::create_symlink("/dev/full", opened);
    try {
      OutFile out(path(c.name), c.how);
      c.write(out);
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), path(c.name) + ": write failed: No space left on device");
    }
    if (via_tmp) {
      // symlink_status looks at the link itself; exists on the link's target would always find
      // /dev/full.
      EXPECT_FALSE(fs::exists(fs::symlink_status(opened))) << "the temporary stays";
      EXPECT_FALSE(fs::exists(path(c.name))) << "the target was replaced";
    }
  }
}

// A log is emptied at open and shows its lines as they are written, also
// those written before an exception left its scope.
TEST_F(TextioFiles, LogWrittenInPlace) {
  write_text("log.txt", "previous run\n");
  try {
    OutFile log(path("log.txt"), textio::Replace::at_open);
    // at_open empties the file at once, before any line is written.
    EXPECT_EQ(read_text("log.txt"), "");
    log.line("first");
    log.flush();
    EXPECT_EQ(read_text("log.txt"), "first\n");
    log.line("second");
    throw std::runtime_error("stopped");
  } catch (const std::runtime_error&) {
  }
  // "second" was not flushed, yet it is in the file after the exception left the scope: in this
  // mode what is buffered is written out, not dropped.
  EXPECT_EQ(read_text("log.txt"), "first\nsecond\n");
  EXPECT_FALSE(fs::exists(path("log.txt") + ".tmp"));
}

// A file appended to keeps what it held and takes the new lines at its end;
// a missing one is created, empty until a line comes.
TEST_F(TextioFiles, AppendedFileKeepsItsContents) {
  write_text("kept.txt", "previous run\n");
  {
    // append keeps the old text in place until something is written.
    OutFile log(path("kept.txt"), textio::Replace::append);
    EXPECT_EQ(read_text("kept.txt"), "previous run\n");
    log.line("this run");
    log.close();
  }
  EXPECT_EQ(read_text("kept.txt"), "previous run\nthis run\n");
  OutFile created(path("new.txt"), textio::Replace::append);
  created.close();
  // A missing file is created by append and stays empty if nothing is written.
  EXPECT_EQ(read_text("new.txt"), "");
  EXPECT_FALSE(fs::exists(path("kept.txt") + ".tmp"));
}

// ------------------------------------------------------------------ free format

TEST(FreeLine, LeadingBlankAndNumberSeparation) {
  textio::FreeLine line;
  // One blank starts the line; a number right after a number gets one blank before it, while text
  // and numbers next to text are joined as they are, so " at" keeps its own blank and "x" follows
  // -1e-300 directly. The float 0.1f is written as 0.1, not with the digits of its widened double.
  line << "objective" << 1.5 << 2 << 0.1f << " at" << 0.1 << -1e-300 << "x";
  EXPECT_EQ(line.str(), " objective1.5 2 0.1 at0.1 -1e-300x");
  EXPECT_EQ(textio::FreeLine().str(), " ");
  textio::FreeLine n;
  // The "/" between the numbers means no blank is added before the 4.
  n << 3 << "/" << 4;
  EXPECT_EQ(n.str(), " 3/4");
}

TEST(FreeLine, PrintLineWritesOneLine) {
  textio::FreeLine line;
  line << "rho =" << 0.25;
  ::testing::internal::CaptureStdout();
  // Writes the line's text and a line end to standard output.
  textio::print_line(line);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " rho =0.25\n");
}

TEST(InputErrorText, NamesFileAndLine) {
  EXPECT_STREQ(InputError("a.txt", 12, "bad").what(), "a.txt:12: bad");
  EXPECT_STREQ(InputError("a.txt", 0, "cannot open file").what(), "a.txt: cannot open file");
}
