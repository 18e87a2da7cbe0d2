// The consumer survey: respondents' demographics, purchases, media answers,
// and the ordered-probit cut points of the media answers.

#include <string>

#include "loading/convert.h"
#include "loading/loading.h"
#include "textio/textio.h"

using loading::add32;
using loading::mul32;
using loading::via_single_int;

void load_consumer_survey(Loaded& d) {
  static const textio::Format main_fmt(
      "(I9,21(1X,I10),1X,E15.8,4(1X,I10),6(1X,I10),1X,F15.0,9(1X,I10),20(1X,I10))");
  static const textio::Format quint_fmt("(I9,19(1X,I10),1X,F6.3)");
  static const textio::Format parm_fmt("(13(1X,F11.7),4(1X,F11.7))");
  static const char* const parm_files[4] = {"parmnp.txt", "parmmag.txt", "parmtv.txt", "parmoth.txt"};
  // Quintile group of each medium in the model order: the file holds
  // magazine, newspaper, television, radio and other media.
  static constexpr int group_of_medium[4] = {2, 1, 3, 4};
  static constexpr int centred_src[6] = {1, 4, 5, 6, 7, 8};

  const textio::InFile cmain("consmain.txt");
  const textio::InFile quint("consquint.txt");
  constexpr int first_resp_record = dims::n_survey_rec - dims::n_resp + 1;  // 6701

  // Blocks of records are read side by side; a record holds 63 values in
  // "consmain.txt", 21 in "consquint.txt".
  textio::in_blocks(dims::n_survey_rec, [&](int64_t first, int64_t last) {
    auto at_main = cmain.at_record(main_fmt, 63, first);
    auto at_quint = quint.at_record(quint_fmt, 21, first);
    for (int i = int(first) + 1; i <= int(last); ++i) {
      // Every record is read in full so that each is a valid line; only the
      // respondents' records enter the model.
      int32_t f[64];
      double income;
      {
        auto r = cmain.record(main_fmt, at_main);
        for (int n = 1; n <= 22; ++n) f[n] = r.i();
        income = r.d();  // f23
        if (i >= first_resp_record && !(income > 0.0))
          r.reject("income " + textio::number_text(income) +
                   " of a respondent is not positive (the respondent's utilities take its power and the "
                   "logarithm of what is left after a price)");
        for (int n = 24; n <= 33; ++n) f[n] = r.i();
        r.skip();  // f34
        for (int n = 35; n <= 63; ++n) f[n] = r.i();
      }
      int32_t q[21];
      {
        auto r = quint.record(quint_fmt, at_quint);
        for (int n = 1; n <= 20; ++n) q[n] = r.i();
        r.skip();
      }
      if (i < first_resp_record) continue;

      const int k = i - first_resp_record + 1;
      const int32_t raw[12] = {0,
                               f[4],
                               f[5],
                               f[6],
                               f[7],
                               add32(f[24], f[25]),
                               f[27],
                               mul32(f[8], f[10]),
                               f[29],
                               add32(add32(f[14], f[15]), f[16]),
                               f[30],
                               mul32(f[28], add32(f[12], f[13]))};
      int32_t col[12];
      for (int c = 1; c <= 11; ++c) {
        col[c] = via_single_int(raw[c]);
        d.survey_demog(k, c) = double(col[c]);
      }
      d.survey_demog(k, 12) = 1.0;
      d.survey_demog(k, 13) = double(add32(add32(col[8], col[9]), col[10]));
      d.survey_demog(k, 14) = income;  // not deflated
      d.survey_demog(k, 15) = double(f[41]);
      d.survey_demog(k, 16) = double(f[42]);
      for (int j = 0; j < 6; ++j) d.survey_demog_centered(k, j + 1) = double(col[centred_src[j]]);
      d.brand_code(k) = firm_slot(f[44]);

      // The answer is the first of the group's first four dummies that equals
      // 1, else the fifth; the clean-up of the dummies comes to the same.
      for (int m = 1; m <= 4; ++m) {
        const int32_t* dummy = &q[5 * (group_of_medium[m - 1] - 1)];  // dummy[1..5]
        int c = 1;
        while (c <= 4 && dummy[c] != 1) ++c;
        d.media_answer(k, m) = c;
      }
    }
  });

  for (int m = 1; m <= 4; ++m) {
    textio::InFile in(parm_files[m - 1]);
    auto r = in.record(parm_fmt);
    r.skip(13);
    for (int c = 1; c <= 4; ++c) {
      d.cutoffs(c, m) = r.d();
      // Answer category c has the probability of an index between cut
      // points c - 1 and c, which is not negative only when they decrease.
      if (c > 1 && d.cutoffs(c, m) > d.cutoffs(c - 1, m))
        r.reject("cut point " + std::to_string(c) + ", " + textio::number_text(d.cutoffs(c, m)) +
                 ", lies above cut point " + std::to_string(c - 1) + ", " +
                 textio::number_text(d.cutoffs(c - 1, m)) + " (each must be at most the one before it)");
    }
  }

  for (int j = 1; j <= 6; ++j) {
    double sum = 0.0;
    for (int k = 1; k <= dims::n_resp; ++k) sum += d.survey_demog_centered(k, j);
    const double mean = sum / 13400.0;
    for (int k = 1; k <= dims::n_resp; ++k) d.survey_demog_centered(k, j) -= mean;
  }
}
