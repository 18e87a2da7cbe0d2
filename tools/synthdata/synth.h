#pragma once
// The synthetic data set: what the generator builds in memory before it
// writes the input files of the estimation program.
//
// Media are indexed 1..4 in the model order (newspaper, magazine, television,
// radio and other media) unless a comment says otherwise.

#include <cstdint>
#include <string>
#include <vector>

namespace synth {

inline constexpr int kFirmCodes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};

// One input product-quarter row (line i of the sales, age and advertising files).
struct Row {
  int quarter = 0;
  int firm = 0;     // raw firm code
  int model = 0;    // product model id, stable across quarters
  int age = 0;      // quarters since the model came out
  int32_t f[41] = {};  // integer fields f3..f40 of "salesmain.txt" (index = field number)
  double q1 = 0, p1 = 0;  // home channel: quantity, price
  double q2 = 0, p2 = 0;  // second channel
  double share = 0;       // q1 over the year's market size, as the selection forms it
  bool kept = false;
  // Advertising, $ millions. Block 1: [0] all media (f39), [1..3] newspaper,
  // magazine, television (f40..f42). Block 2 (the model's block 1 of the
  // quarter before): [0] f43, [1..3] f44..f46.
  double ads[4] = {};
  double lag[4] = {};
};

// One firm-quarter row (record 15(t-1)+f of "vmain.txt", "corp.txt", "nprodven.txt").
struct FirmQuarter {
  int code = 0, quarter = 0;
  int nprod = 0;     // input rows of the firm in the quarter
  int divisor = 1;   // corp.txt field 2
  double total = 0;  // corp.txt field 3, $ millions, all media
  double media[4] = {};   // corporate advertising by medium; [3] radio and other (in total, not written)
  double amount[4] = {};  // corp.txt fields 8-11, nominal
  double vmain[4] = {};   // firm-wide advertising by medium in dollars (vmain fields 19, 20, 21, 18)
  double revenue = 0;     // product revenue of the quarter, $ millions, both channels
};

// Demographics shared by the simulated consumers and the survey respondents:
// d[1..11] are the columns of the media-exposure index (d[5], d[6] the income
// classes at 60000 and 100000).
struct Person {
  int d[12] = {};
  int married = 0, kids = 0;
  int act[3] = {};      // three activity dummies, d[9] their sum
  int f12 = 0, f13 = 0, f28 = 0;  // d[11] = f28 * (f12 + f13)
  double income = 0;    // nominal dollars
  int year = 0;         // consumer records: year code
};

struct Respondent {
  Person p;
  int32_t f[64] = {};   // integer fields of "consmain.txt" (index = field number)
  double weight = 0;    // consmain field 34
  int answer[5] = {};   // answer category 1..5 by medium (model order)
  int32_t quint[21] = {};  // consquint fields 1..20
  double quint_weight = 0;
};

struct Dataset {
  uint64_t seed = 0;
  // Calendar: rows 1..29 of "deflator.txt"; lines 1..16 of "adprice.txt".
  int32_t defl_label[30] = {};
  double deflator[30] = {};
  float deflator_read[30] = {};  // as the loader reads it (single precision)
  int32_t households[30] = {};
  double adprice[17][5] = {};
  // Products.
  int n_in[13] = {}, n_kept[13] = {};
  std::vector<Row> rows;       // the 2869 input rows in file order
  std::vector<int> kept_rows;  // indexes into rows, in product-table order
  FirmQuarter fq[181];
  double revenue[16][4] = {};  // "allcomp.txt": slot by year, $ millions
  // People.
  std::vector<Person> cps;            // 9000 consumer records
  std::vector<Respondent> survey;     // 20100 survey records
  double ups[5][12] = {};             // exposure coefficients by medium (model order), demographics 1..11
  double cuts[5][5] = {};             // cut point c of medium m: cuts[m][c]
};

// Every file the generator writes, relative to the data directory.
inline constexpr const char* kWrittenFiles[] = {
    "deflator.txt",  "adprice.txt",   "vmain.txt",     "corp.txt",       "nprodven.txt",
    "nobs.txt",      "salesmain.txt", "nonhome.txt",   "salesage.txt",   "admain.txt",
    "allcomp.txt",   "cpsmain.txt",   "consmain.txt",  "consquint.txt",  "parmnp.txt",
    "parmmag.txt",   "parmtv.txt",    "parmoth.txt",   "upsilon.txt",    "results/parms.txt",
    "xiinstr1.txt",  "xiinstr2.txt",  "xiinstr3.txt",  "xiinstr4.txt",   "winstr1.txt",
    "winstr2.txt",   "winstr3.txt",   "winstr4.txt",   "adinstr4.txt",   "adinstr8.txt",
    "adinstr10.txt", "adinstr12.txt", "microinstr.txt"};

void build_calendar(Dataset& ds);
void build_market(Dataset& ds);
void build_people(Dataset& ds);
void write_data_files(const Dataset& ds, const std::string& dir);
void write_instrument_files(const Dataset& ds, const std::string& dir);

// The value as a field of `digits` significant digits would hold it.
double round_sig(double v, int digits);
// The value rounded to `decimals` places.
double round_dec(double v, int decimals);

// The quarter's market size for the observed shares: 1000 times the
// household count of its year, formed as a 32-bit product.
double market_size(const Dataset& ds, int quarter);

}  // namespace synth
