// Deflator, household counts and the firm-quarter rows.

#include "loading/loading.h"
#include "textio/textio.h"

void load_deflator(Loaded& d) {
  static const textio::Format fmt("(I8,1X,F11.8,1X,I13)");
  textio::InFile in("deflator.txt");
  for (int i = 1; i <= dims::n_defl; ++i) {
    auto r = in.record(fmt);
    r.skip();  // label
    // The price index carries only single precision, widened exactly.
    d.deflator(i) = double(r.f());
    d.households(i) = r.i();
  }
}

void load_firm_quarter_data(Loaded& d) {
  static const textio::Format vmain_fmt(
      "(1X,F14.0,1X,I9,1X,I9,12(1X,I9),1X,F13.0,1X,F11.8,4(1X,E13.5),1X,E13.5,1X,I9)");
  static const textio::Format corp_fmt("(I8,1X,I9,4(1X,E13.5),1X,I9,4(1X,E13.5))");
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
