// Product advertising of the kept rows and the media prices.

#include <string>

#include "loading/loading.h"
#include "textio/textio.h"

void load_product_ads(Loaded& d) {
  static const textio::Format ad_fmt(
      "(F17.0,1X,F18.0,1X,I9,1X,I9,1X,I9,1X,I9,1X,I9,3(1X,I9),1X,I9,15(1X,I9),12(1X,I9),"
      "4(1X,E13.5),4(1X,E13.5),1X,I10)");
  static const textio::Format price_fmt("(F5.2,1X,F5.2,1X,F4.2,1X,F6.2)");

  textio::InFile admain("admain.txt");
  for (int k = 1; k <= dims::n_prod; ++k) {
    d.ad_firm_index(k) = 0.0;
    d.ad_firm_total(k) = 0.0;
    d.size_per_800(k) = 0.0;
  }

  int k = 0;
  for (int i = 1; i <= dims::n_obs; ++i) {
    auto r = admain.record(ad_fmt);
    r.skip(2);
    const int32_t firm = r.i();  // f3
    r.skip(2);
    const int32_t size = r.i();  // f6
    r.skip(32);                  // f7 .. f38
    double block1[4], block2[4];  // f39..f42 (total, newspaper, magazine, television), f43..f46
    for (double& v : block1) v = r.d();
    for (double& v : block2) v = r.d();
    const int32_t quarter = r.i();  // f47
    const int line = admain.line_number();
    // A repeated or dropped line would shift every later row's advertising
    // onto another product.
    if (firm != d.row_firm(i) || quarter != d.row_quarter(i))
      throw textio::InputError("admain.txt", line,
                               "firm " + std::to_string(firm) + ", quarter " + std::to_string(quarter) +
                                   " differ from salesmain.txt:" + std::to_string(i) + " (firm " +
                                   std::to_string(d.row_firm(i)) + ", quarter " +
                                   std::to_string(d.row_quarter(i)) +
                                   "); line i of both files must describe the same product-quarter");
    if (!d.include_flag(i)) continue;

    if (k == dims::n_prod)
      throw textio::InputError("admain.txt", line, "more than " + std::to_string(dims::n_prod) +
                                                       " rows are kept; the product table holds no more");
    ++k;
    d.ad_key_b(k) = firm;
    d.ad_key_a(k) = quarter;
    if (const int32_t g = advertiser_of(firm); g != 0) {
      // The quarter is the sales row's, which lies in 1 to 12.
      d.ad_firm_index(k) = double(g);
      // The raw firm code, not its slot, is the row within the quarter.
      d.ad_firm_total(k) = d.firm_total_ads(15 * (quarter - 1) + firm);
    }
    if (const int row = corp_row(d, quarter, firm); row != 0)
      loading::check_corp_row(d, row, "the advertising variable of product " + std::to_string(k) +
                                          " (admain.txt line " + std::to_string(line) + ")");
    d.size_per_800(k) = double(size / 800);  // integer quotient, truncated toward zero
    for (int m = 1; m <= 3; ++m) {
      d.product_ads(k, m) = block1[m];
      d.product_ads2(k, m) = block2[m];
    }
    d.product_ads(k, 4) = block1[0];
    d.product_ads2(k, 4) = block2[0];
  }

  // Radio and other media: the total less the three named media. The second
  // block keeps its total as read.
  for (k = 1; k <= dims::n_prod; ++k) {
    const double rest = d.product_ads(k, 4) - d.product_ads(k, 1) - d.product_ads(k, 2) - d.product_ads(k, 3);
    d.product_ads(k, 4) = rest < 1e-10 ? 0.0 : rest;
  }

  // Media prices in single precision; line t + 4 belongs to quarter t.
  textio::InFile adprice("adprice.txt");
  float p[17][5];
  for (int row = 1; row <= 16; ++row) {
    auto r = adprice.record(price_fmt);
    for (int m = 1; m <= 4; ++m) p[row][m] = r.f();
  }
  for (int t = 1; t <= dims::n_mkt; ++t)
    for (int m = 1; m <= 4; ++m) d.ad_price(t, m) = double(p[t + 4][m]) / d.deflator(t + 4);
}
