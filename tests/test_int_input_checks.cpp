// The checks of the values and lines that the run reads: each fault, put into
// one file of a copy of the synthetic data set, stops the start-up (draws,
// the point of "parms.txt", loaders, derived files, instrument builder) with
// an input error naming the file, the line and the field's columns, and a
// fault in a file read before the derived files stops it before any of them
// is written.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace fs = std::filesystem;

namespace {

// What is done to line `line` of the file.
enum class Edit { field, blank_before, cut, directory };

struct Fault {
  const char* what;
  const char* file;
  int line;
  Edit edit;
  int first, last;       // the field's columns (Edit::field; the error names them)
  std::string text;      // put right-aligned into the field
  int error_line;        // named by the error
  bool columns;          // the error names the field's columns
  std::string fragment;  // of the message
};

// The copy of `file` from the data set with the fault's edit.
void write_faulty_copy(const Fault& f) {
  if (f.edit == Edit::directory) {
    fs::create_directory(f.file);
    return;
  }
  const std::string text = support::read_bytes(fs::path(TESTDATA_DIR) / f.file);
  std::size_t at = 0;
  for (int l = 1; l < f.line; ++l) at = text.find('\n', at) + 1;
  const std::size_t end = text.find('\n', at);
  std::string out = text.substr(0, at);
  std::string line = text.substr(at, end - at);
  switch (f.edit) {
    case Edit::field: {
      const std::size_t w = std::size_t(f.last - f.first + 1);
      line.replace(std::size_t(f.first - 1), w, std::string(w - f.text.size(), ' ') + f.text);
      out += line + text.substr(end);
      break;
    }
    case Edit::blank_before:
      out += "\n" + text.substr(at);
      break;
    case Edit::cut:  // the file ends in the middle of the line
      out += line.substr(0, line.size() / 2);
      break;
    case Edit::directory:
      break;
  }
  std::ofstream(f.file, std::ios::binary) << out;
}

struct InputChecks : testing::Test, support::SharedDataSet<InputChecks> {
  static void SetUpTestSuite() { allocate_data_set(); }
  static void TearDownTestSuite() { free_data_set(); }

  // The start-up of a run in the current directory, in the program's order:
  // the draws, "results/parms.txt", the loaders and their derived files, the
  // instrument builder.
  static void start_up() {
    read_draws(*draws);
    EstimState est;
    read_results_parms(est);
    support::load_data_locked(*data);
    build_instruments(*data, *inst, *ev);
  }
};

}  // namespace

TEST_F(InputChecks, EachFaultStopsTheStartUpNamingFileLineAndColumns) {
  // Rows of the data set that the faults need: the first kept sales row
  // (market 1) and the firm-quarter row its advertising variable divides by.
  auto base = std::make_unique<Loaded>();
  {
    support::InDir cd(TESTDATA_DIR);
    load_deflator(*base);
    load_sales_data(*base);
    load_firm_quarter_data(*base);
    load_product_ads(*base);
  }
  int kept = 1;
  while (!base->include_flag(kept)) ++kept;
  ASSERT_EQ(base->w(1, 5), 1.0);
  const double market_size = 1000.0 * base->households(25);
  int corp = 0;
  for (int k = 1; corp == 0; ++k) corp = corp_row(*base, base->ad_key_a(k), base->ad_key_b(k));
  // A dropped row (the check covers every line) and a firm code other than its own.
  int dropped = 1001;
  while (base->include_flag(dropped)) ++dropped;
  const int32_t other_firm = base->row_firm(dropped) == 7 ? 8 : 7;
  const std::string out_of_step =
      "firm " + std::to_string(other_firm) + ", quarter " + std::to_string(base->row_quarter(dropped)) +
      " differ from salesmain.txt:" + std::to_string(dropped) + " (firm " + std::to_string(base->row_firm(dropped)) +
      ", quarter " + std::to_string(base->row_quarter(dropped)) +
      "); line i of both files must describe the same product-quarter";
  std::string share_one, share_nearly_one;
  textio::format_f(share_one, market_size, 13, 0);
  textio::format_f(share_nearly_one, 0.999999 * market_size, 13, 0);

  const Fault faults[] = {
      {"NaN price", "salesmain.txt", kept, Edit::field, 446, 460, "NaN", kept, true, "'NaN' is not a finite number"},
      {"NaN draw on a continuation line", "nu.txt", 2, Edit::field, 2, 16, "nan", 2, true, "not a finite number"},
      {"beyond single precision", "deflator.txt", 3, Edit::field, 10, 20, "1.0E+39", 3, true,
       "beyond the range of single precision"},
      {"infinite instrument", "xiinstr2.txt", 4, Edit::field, 44, 63, "-Infinity", 4, true, "not a finite number"},
      {"infinite exposure coefficient", "upsilon.txt", 2, Edit::field, 65, 79, "Infinity", 2, true,
       "not a finite number"},
      {"parms.txt beyond double precision", "results/parms.txt", 40, Edit::field, 2, 16, "0.1E+400", 40, true,
       "beyond the range of double precision"},
      {"price 0", "salesmain.txt", kept, Edit::field, 446, 460, "0.", kept, true, "price 0 of a kept product"},
      {"size 0", "salesmain.txt", kept, Edit::field, 79, 87, "0", kept, true, "size 0 of a kept product"},
      {"share of 1", "salesmain.txt", kept, Edit::field, 420, 432, share_one, kept, true, "share 1, not below 1"},
      {"shares of market 1 add up to 1 or more", "salesmain.txt", kept, Edit::field, 420, 432, share_nearly_one, 0,
       false, "market 1 add up to"},
      {"consumer income 0", "cpsmain.txt", 4500, Edit::field, 100, 112, "0.", 4500, true, "income 0 is not positive"},
      {"respondent income below 0", "consmain.txt", 6701, Edit::field, 242, 256, "-1.5", 6701, true,
       "income -1.5 of a respondent is not positive"},
      {"deflator 0 of a quarter", "deflator.txt", 6, Edit::field, 10, 20, "0.0", 6, true,
       "deflator 0 is not positive"},
      {"household count below 0 of a quarter", "deflator.txt", 10, Edit::field, 22, 34, "-5", 10, true,
       "household count -5 is not positive"},
      {"household count 0 of a year", "deflator.txt", 26, Edit::field, 22, 34, "0", 26, true,
       "household count 0 lies outside 1 to 2147483"},
      {"admain.txt line out of step with salesmain.txt", "admain.txt", dropped, Edit::field, 38, 46,
       std::to_string(other_firm), dropped, false, out_of_step},
      {"corp divisor 0", "corp.txt", corp, Edit::field, 10, 18, "0", corp, true, "divisor 0 is not positive"},
      {"corp amount 0", "corp.txt", corp, Edit::field, 100, 112, "0.0", corp, true, "amount 0 (deflated)"},
      {"kappa draw 0", "kappa.txt", 10, Edit::field, 34, 48, "0.0", 10, true, "draw 0 is not positive"},
      {"respondent kappa draw below 0", "conskappa.txt", 100, Edit::field, 18, 32, "-0.5", 100, true,
       "draw -0.5 is not positive"},
      {"cut points that increase", "parmtv.txt", 1, Edit::field, 182, 192, "9.0", 1, true,
       "cut point 3, 9, lies above cut point 2"},
      {"blank line", "adprice.txt", 7, Edit::blank_before, 0, 0, "", 7, false, "blank line"},
      {"last line cut", "cpsmain.txt", 9000, Edit::cut, 0, 0, "", 9000, false, "no line end"},
      {"directory in place of a file", "nu.txt", 0, Edit::directory, 0, 0, "", 0, false, "is a directory"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    support::ScratchDir dir("input_checks");
    support::link_inputs(TESTDATA_DIR, dir.path(), {f.file});
    fs::create_directory("results");
    if (std::string(f.file) != "results/parms.txt")
      fs::create_symlink(fs::path(TESTDATA_DIR) / "results" / "parms.txt", "results/parms.txt");
    write_faulty_copy(f);

    std::string want = f.file;
    if (f.error_line > 0) want += ":" + std::to_string(f.error_line);
    want += ": ";
    if (f.columns) want += "columns " + std::to_string(f.first) + "-" + std::to_string(f.last) + ": ";
    testing::internal::CaptureStdout();
    try {
      start_up();
      ADD_FAILURE() << "no error";
    } catch (const textio::InputError& e) {
      const std::string what = e.what();
      EXPECT_EQ(e.file(), f.file);
      EXPECT_EQ(what.rfind(want, 0), 0u) << what;
      EXPECT_NE(what.find(f.fragment), std::string::npos) << what;
    }
    testing::internal::GetCapturedStdout();
    // The draws, "results/parms.txt" and the loaders' files are checked
    // before anything is written.
    const bool read_before_writing = !(std::string(f.file) == "upsilon.txt" || std::string(f.file) == "xiinstr2.txt");
    if (read_before_writing) {
      for (const auto& derived : support::derived_files) EXPECT_FALSE(fs::exists(derived)) << derived;
    }
  }
}
