#pragma once
// Data loading: the draw-file readers and the loaders of the market, consumer
// and survey data. Every routine opens its files by bare name in the current
// working directory and fills the part of the model state it is given.
//
// Input that breaks a limit of the product table or the firm-quarter rows
// stops the load with a textio::InputError that names the file, the line
// (0 when no single line is at fault) and the limit, before anything is read
// or written out of bounds. So does a value that the model takes the
// logarithm or a power of, divides by or needs positive, naming also its
// columns and the rule (textio checks that every real is finite).

#include <string>

#include "state/draws.h"
#include "state/loaded.h"

// Draws of the simulated consumers and the survey respondents, each reader
// printing its progress line.
void read_nu_draws(Draws& dr);     // "nu.txt": 750 records of 4 values, two lines each
void read_kappa_draws(Draws& dr);  // "kappa.txt": 750 lines of 4 values
void read_cons_draws(Draws& dr);   // "consnu.txt" and "conskappa.txt", interleaved by respondent
void read_draws(Draws& dr);        // the three above, in that order

// "deflator.txt": deflator (via single precision) and household counts.
void load_deflator(Loaded& d);
// "vmain.txt", "corp.txt", "nprodven.txt": the 180 firm-quarter rows. Needs the deflator.
void load_firm_quarter_data(Loaded& d);
// "cpsmain.txt": income and demographics of the 9000 simulated consumers. Needs the deflator.
void load_cps(Loaded& d);
// Sales files: product selection, product table and characteristics. Needs
// the deflator and the household counts.
void load_sales_data(Loaded& d);
// The six files derived from the sales data ("x.txt", "w.txt", "xnl.txt",
// "s_jt.txt", "obsfirmshares.txt", "includedfirms.txt"), complete on disk
// when it returns, and the line "writing include j". Needs load_sales_data.
void write_sales_files(const Loaded& d);
// "admain.txt", "adprice.txt": product advertising of the kept rows and the
// media prices. Needs include_flag, firm_total_ads and the deflator, and the
// sales rows' firm codes and quarters, which every line of "admain.txt" must
// repeat (line i of both files describes input row i).
void load_product_ads(Loaded& d);
// "consmain.txt", "consquint.txt" and the four media parameter files: the
// survey respondents and the ordered-probit cut points.
void load_consumer_survey(Loaded& d);

// The six loaders in the order in which each finds what it needs: the
// deflator and household counts first, include_flag before the advertising
// rows, the firm-quarter rows before the advertising rows. Then the derived
// files, so that every value of the six loaders' files is checked before
// any file is written.
void load_data(Loaded& d);

namespace loading {
// Stops with an input error naming "corp.txt" and the field when firm-quarter
// row `row`, which `user` (a product's advertising variable) divides by,
// holds a divisor or a deflated amount that is not positive. Needs
// load_firm_quarter_data.
void check_corp_row(const Loaded& d, int row, const std::string& user);

// The share at or below which an input row is dropped: the single-precision
// number nearest to 1e-6, widened (8796093 * 2^-43), compared in double.
inline constexpr double share_threshold = static_cast<double>(1.0e-6f);
}  // namespace loading
