// Deflator, household counts and the firm-quarter rows.

#include <cstdint>
#include <string>

#include "loading/loading.h"
#include "textio/textio.h"

namespace {

const textio::Format& corp_format() {
  static const textio::Format fmt("(I8,1X,I9,4(1X,E13.5),1X,I9,4(1X,E13.5))");
  return fmt;
}

}  // namespace

void load_deflator(Loaded& d) {
  using textio::number_text;
  static const textio::Format fmt("(I8,1X,F11.8,1X,I13)");
  textio::InFile in("deflator.txt");
  for (int i = 1; i <= dims::n_defl; ++i) {
    auto r = in.record(fmt);
    r.skip();  // label
    // Rows 5 to 16 belong to quarters 1 to 12: their deflators divide the
    // quarter's money amounts, their household counts scale the quarter's
    // advertising conditions. Rows 25 and 26 deflate the consumer incomes of
    // years 96 and 97; rows 25 to 27 give the market sizes of the observed
    // shares. The other rows are read and not used.
    const bool quarter_row = i >= 5 && i <= 16;
    const bool size_row = i >= 25 && i <= 27;
    // The price index carries only single precision, widened exactly.
    const float deflator = r.f();
    if ((quarter_row || i == 25 || i == 26) && !(deflator > 0.0f))
      r.reject("deflator " + number_text(deflator) + " is not positive (row " + std::to_string(i) +
               (quarter_row ? " divides the money amounts of quarter " + std::to_string(i - 4)
                            : " divides the consumer incomes of year " + std::to_string(i + 71)) +
               ")");
    d.deflator(i) = double(deflator);
    const int32_t households = r.i();
    if (size_row && (households < 1 || households > INT32_MAX / 1000))
      r.reject("household count " + number_text(households) + " lies outside 1 to " +
               std::to_string(INT32_MAX / 1000) + " (row " + std::to_string(i) +
               " gives a market size of 1000 times the count, formed as a 32-bit integer)");
    if (quarter_row && households < 1)
      r.reject("household count " + number_text(households) + " is not positive (the market size of quarter " +
               std::to_string(i - 4) + ")");
    d.households(i) = households;
  }
}

void load_firm_quarter_data(Loaded& d) {
  static const textio::Format vmain_fmt(
      "(1X,F14.0,1X,I9,1X,I9,12(1X,I9),1X,F13.0,1X,F11.8,4(1X,E13.5),1X,E13.5,1X,I9)");
  const textio::Format& corp_fmt = corp_format();
  static const textio::Format nprodven_fmt("(I3)");
  textio::InFile vmain("vmain.txt");
  textio::InFile corp("corp.txt");
  textio::InFile nprodven("nprodven.txt");

  double ads[dims::n_fq + 1][4];  // fields 18 to 21 of "vmain.txt"
  for (int k = 1; k <= dims::n_fq; ++k) {
    {
      auto r = vmain.record(vmain_fmt);
      r.skip(17);
      for (int j = 0; j < 4; ++j) ads[k][j] = r.d();
      r.skip(2);
    }
    auto r = corp.record(corp_fmt);
    d.corp_ids(k, 1) = r.i();  // firm code
    d.corp_ids(k, 3) = r.i();  // divisor
    d.corp_media(k, 4) = r.d();  // total over all media, reduced below
    for (int m = 1; m <= 3; ++m) d.corp_media(k, m) = r.d();
    d.corp_ids(k, 2) = r.i();  // quarter
    for (int c = 1; c <= 4; ++c) d.corp_amounts(k, c) = r.d();
  }
  // Read for completeness; nothing uses these values.
  for (int k = 1; k <= dims::n_fq; ++k) nprodven.record(nprodven_fmt).skip();

  for (int k = 1; k <= dims::n_fq; ++k)
    d.firm_total_ads(k) = (((ads[k][1] + ads[k][2]) + ads[k][3]) + ads[k][0]) / 100000.0;

  // The row's position fixes its quarter, whatever its quarter field says.
  for (int t = 1; t <= dims::n_mkt; ++t)
    for (int f = 1; f <= dims::n_slot; ++f)
      for (int c = 1; c <= 4; ++c) d.corp_amounts(15 * (t - 1) + f, c) /= d.deflator(t + 4);

  for (int k = 1; k <= dims::n_fq; ++k) {
    const double x = ((d.corp_media(k, 4) - d.corp_media(k, 1)) - d.corp_media(k, 2)) - d.corp_media(k, 3);
    d.corp_media(k, 4) = x < 1.0e-10 ? 0.0 : x;
  }
}

void loading::check_corp_row(const Loaded& d, int row, const std::string& user) {
  using textio::number_text;
  const int32_t divisor = d.corp_ids(row, 3);
  if (divisor < 1)
    throw textio::field_error("corp.txt", corp_format().field(2, row),
                              "divisor " + number_text(divisor) + " is not positive; " + user + " divides by it");
  for (int m = 1; m <= 4; ++m)
    if (!(d.corp_amounts(row, m) > 0.0))
      throw textio::field_error("corp.txt", corp_format().field(7 + m, row),
                                "amount " + number_text(d.corp_amounts(row, m)) +
                                    " (deflated) is not positive; " + user + " divides by it");
}
