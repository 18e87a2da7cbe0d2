// Readers of the simulation draw files written by the draw generator.

#include "loading/loading.h"
#include "textio/textio.h"

namespace {

// A log-normal media draw R: the second antithetic half takes 1/R.
double media_draw(textio::RecordIn& r) {
  const double v = r.d();
  if (!(v > 0.0))
    r.reject("draw " + textio::number_text(v) +
             " is not positive (its reciprocal is the draw of the second antithetic half)");
  return v;
}

}  // namespace

void read_nu_draws(Draws& dr) {
  textio::print_line(textio::FreeLine() << "read in nu draws");
  // Four values under a three-field format: every record spans two lines,
  // the fourth value standing alone in the first field of the second.
  static const textio::Format fmt("(3(1X,E15.7))");
  textio::InFile in("nu.txt");
  for (int i = 1; i <= dims::n_cons; ++i) {
    auto r = in.record(fmt);
    for (int k = 1; k <= 4; ++k) dr.nu_draws(i, k) = r.d();
  }
}

void read_kappa_draws(Draws& dr) {
  textio::print_line(textio::FreeLine() << "read in kappa draws");
  static const textio::Format fmt("(4(1X,E15.7))");
  textio::InFile in("kappa.txt");
  for (int i = 1; i <= dims::n_cons; ++i) {
    auto r = in.record(fmt);
    for (int m = 1; m <= 4; ++m) dr.kappa_draws(i, m) = media_draw(r);
  }
}

void read_cons_draws(Draws& dr) {
  textio::print_line(textio::FreeLine() << "read in korvane nu and kappa draws");
  static const textio::Format fmt("(3(1X,E15.7))");
  const textio::InFile nu("consnu.txt");
  const textio::InFile kappa("conskappa.txt");
  // Line 4(r-1)+k of each file: draw sets 1 to 3 of respondent r, column k.
  // Blocks of respondents are read side by side.
  textio::in_blocks(dims::n_grp, [&](int64_t first, int64_t last) {
    auto at_nu = nu.at_record(fmt, dims::n_draw_sets, 4 * first);
    auto at_kappa = kappa.at_record(fmt, dims::n_draw_sets, 4 * first);
    for (int r = int(first) + 1; r <= int(last); ++r) {
      for (int k = 1; k <= 4; ++k) {
        auto rec = nu.record(fmt, at_nu);
        for (int g = 1; g <= dims::n_draw_sets; ++g) dr.consnu_draws(r, k, g) = rec.d();
      }
      for (int m = 1; m <= 4; ++m) {
        auto rec = kappa.record(fmt, at_kappa);
        for (int g = 1; g <= dims::n_draw_sets; ++g) dr.conskappa_draws(r, m, g) = media_draw(rec);
      }
    }
  });
}

void read_draws(Draws& dr) {
  read_nu_draws(dr);
  read_kappa_draws(dr);
  read_cons_draws(dr);
}
