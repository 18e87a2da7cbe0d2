// Income and demographics of the simulated consumers.

#include "loading/convert.h"
#include "loading/loading.h"
#include "textio/textio.h"

using loading::via_single;

void load_cps(Loaded& d) {
  static const textio::Format fmt("(I8,9(1X,I9),1X,F13.0)");
  textio::InFile in("cpsmain.txt");
  // Source column in cps_demog of each centred column.
  static constexpr int centred_src[6] = {1, 4, 5, 6, 7, 8};

  for (int r = 1; r <= dims::n_cps; ++r) {
    auto rec = in.record(fmt);
    const int32_t year = rec.i();
    int32_t f[11];  // f[2] .. f[10]
    for (int n = 2; n <= 10; ++n) f[n] = rec.i();
    double income = rec.d();
    // The negated test also rejects a NaN income.
    if (!(income > 0.0))
      rec.reject("income " + textio::number_text(income) +
                 " is not positive (the consumer's utilities take its power and the logarithm of what is left "
                 "after a price)");

    // Only years 96 and 97 are deflated, by deflator rows 25 and 26; any other year keeps its
    // income as read.
    if (year == 96) income /= d.deflator(25);
    if (year == 97) income /= d.deflator(26);
    d.cps_income(r) = income;

    // Income classes, both bounds inclusive; at most one applies.
    const int32_t low = income <= 60000.0 ? 1 : 0;
    // Low wins at the boundary: 60000 gives low 1 and high 0; 80000 gives both 0.
    const int32_t high = (!low && income >= 100000.0) ? 1 : 0;
    // src[c-1] feeds cps_demog column c: column 12 is overwritten by the constant 1, and column 13
    // is the year-97 dummy.
    const int32_t src[14] = {f[2], f[3], f[4], f[5], low, high, f[6], f[7], f[8], f[9], f[10], 0,
                             year == 97 ? 1 : 0, 0};
    for (int c = 1; c <= 11; ++c) d.cps_demog(r, c) = via_single(src[c - 1]);
    d.cps_demog(r, 12) = 1.0;
    d.cps_demog(r, 13) = via_single(src[12]);
    // Column 14 sums columns 8 to 10, each already rounded through single precision.
    d.cps_demog(r, 14) = (d.cps_demog(r, 8) + d.cps_demog(r, 9)) + d.cps_demog(r, 10);
    for (int j = 0; j < 6; ++j) d.cps_demog_centered(r, j + 1) = via_single(src[centred_src[j] - 1]);
  }

  for (int j = 1; j <= 6; ++j) {
    double sum = 0.0;
    for (int r = 1; r <= dims::n_cps; ++r) sum += d.cps_demog_centered(r, j);
    // 9000 is the count of simulated consumers, so each centred column ends with mean zero.
    const double mean = sum / 9000.0;
    for (int r = 1; r <= dims::n_cps; ++r) d.cps_demog_centered(r, j) -= mean;
  }
}
