// Writes the market, consumer and survey files and the start vector, each in
// the record layout its reader expects. Every real goes out through an F or
// E field with its decimal point, so no field is read with implied decimals.

#include <cmath>
#include <filesystem>
#include <string>

#include "state/dims.h"
#include "synth.h"
#include "textio/textio.h"

namespace synth {

namespace {

using textio::Format;
using textio::OutFile;

std::string at(const std::string& dir, const char* name) { return dir + "/" + name; }

// Maps each medium in model order to its row of "upsilon.txt". Medium 1 goes to row 2 and medium 2
// to row 1, while media 3 and 4 keep their rows.
constexpr int kFileRowOfMedium[5] = {0, 2, 1, 3, 4};  // "upsilon.txt" row of each medium

void write_calendar(const Dataset& ds, const std::string& dir) {
  {
    static const Format fmt("(I8,1X,F11.8,1X,I13)");
    OutFile out(at(dir, "deflator.txt"));
    // One record for each calendar row 1..n_defl: its label, the double-precision deflator and the
    // household count.
    for (int i = 1; i <= dims::n_defl; ++i) out.record(fmt) << ds.defl_label[i] << ds.deflator[i] << ds.households[i];
    out.close();
  }
  {
    static const Format fmt("(F5.2,1X,F5.2,1X,F4.2,1X,F6.2)");
    OutFile out(at(dir, "adprice.txt"));
    // Each of the 16 lines holds one price per medium in model order, in the four F fields of the
    // format.
    for (int line = 1; line <= 16; ++line) {
      auto r = out.record(fmt);
      for (int m = 1; m <= 4; ++m) r << ds.adprice[line][m];
    }
    out.close();
  }
}

void write_firm_quarters(const Dataset& ds, const std::string& dir) {
  static const Format vmain_fmt(
      "(1X,F14.0,1X,I9,1X,I9,12(1X,I9),1X,F13.0,1X,F11.8,4(1X,E13.5),1X,E13.5,1X,I9)");
  static const Format corp_fmt("(I8,1X,I9,4(1X,E13.5),1X,I9,4(1X,E13.5))");
  static const Format nprod_fmt("(I3)");
  OutFile vmain(at(dir, "vmain.txt")), corp(at(dir, "corp.txt")), nprod(at(dir, "nprodven.txt"));
  for (int row = 1; row <= dims::n_fq; ++row) {
    const FirmQuarter& q = ds.fq[row];
    const double total = q.vmain[0] + q.vmain[1] + q.vmain[2] + q.vmain[3];
    {
      auto r = vmain.record(vmain_fmt);
      // Derives the year from the quarter: quarters 1-4 give 1996, 5-8 give 1997 and quarter 9
      // gives 1998. For example, quarter 6 gives 1995 + 5/4 + 1 = 1997.
      r << std::round(total) << q.code << q.quarter << 1995 + (q.quarter - 1) / 4 + 1 << q.nprod;
      // Fields 6 through 15 are written as zeros.
      for (int n = 6; n <= 15; ++n) r << 0;
      // Revenue is held in $ millions, so times 1000 it is in thousands. The deflator is the
      // single-precision value the loader reads, at row quarter + 4. Corporate advertising in $
      // millions becomes dollars kept to 5 significant digits, and the record ends with its own
      // row number.
      r << std::round(q.revenue * 1000.0)             // product revenue, $ thousands
        << static_cast<double>(ds.deflator_read[q.quarter + 4])
        << q.vmain[3] << q.vmain[0] << q.vmain[1] << q.vmain[2]  // radio and other, then the three media
        << round_sig(q.total * 1.0e6, 5) << row;
    }
    {
      auto r = corp.record(corp_fmt);
      // Only the first three media amounts are written here. Radio and other is held in the total
      // but is not a field of its own, while all four nominal amounts follow the quarter.
      r << q.code << q.divisor << q.total << q.media[0] << q.media[1] << q.media[2] << q.quarter;
      for (int m = 0; m < 4; ++m) r << q.amount[m];
    }
    nprod.record(nprod_fmt) << q.nprod;
  }
  vmain.close();
  corp.close();
  nprod.close();
}

void write_sales(const Dataset& ds, const std::string& dir) {
  {
    static const Format fmt("(I3)");
    OutFile out(at(dir, "nobs.txt"));
    {
      auto r = out.record(fmt);
      for (int t = 1; t <= dims::n_mkt; ++t) r << ds.n_in[t];
    }
    out.close();
  }
  static const Format sales_fmt(
      "(F17.0,1X,F18.0,1X,I10,1X,I9,1X,I9,1X,I9,1X,I9,1X,I9,3(1X,I9),1X,I9,15(1X,I9),12(1X,I9),"
      "1X,I10,1X,F13.0,1X,F11.8,1X,E15.8)");
  static const Format nonhome_fmt("(F17.0,1X,F18.0,1X,I10,1X,F13.0,1X,E15.8)");
  static const Format age_fmt("(I9)");
  static const Format ad_fmt(
      "(F17.0,1X,F18.0,1X,I9,1X,I9,1X,I9,1X,I9,1X,I9,3(1X,I9),1X,I9,15(1X,I9),12(1X,I9),"
      "4(1X,E13.5),4(1X,E13.5),1X,I10)");
  OutFile sales(at(dir, "salesmain.txt")), nonhome(at(dir, "nonhome.txt")), age(at(dir, "salesage.txt")),
      ad(at(dir, "admain.txt"));
  int i = 0;
  for (const Row& row : ds.rows) {
    ++i;
    {
      auto r = sales.record(sales_fmt);
      // The running row number goes out as a real in an F17.0 field. The home-channel revenue is
      // quantity times price, rounded to whole units.
      r << static_cast<double>(i) << std::round(row.q1 * row.p1);
      for (int n = 3; n <= 40; ++n) r << row.f[n];
      r << row.q1 << static_cast<double>(ds.deflator_read[row.quarter + 4]) << row.p1;
    }
    // Second-channel record: the row number, the rounded revenue, the integer field f3, then the
    // quantity and price.
    nonhome.record(nonhome_fmt) << static_cast<double>(i) << std::round(row.q2 * row.p2) << row.f[3] << row.q2
                                << row.p2;
    age.record(age_fmt) << row.age;
    {
      // The advertising file carries the sales fields 4..39 as its 3..38.
      auto r = ad.record(ad_fmt);
      // The all-media amount of block 1, converted from $ millions to whole dollars.
      r << static_cast<double>(i) << std::round(row.ads[0] * 1.0e6);
      for (int n = 4; n <= 39; ++n) r << row.f[n];
      // After the shared fields come the four current and the four lagged advertising amounts, all
      // in $ millions.
      for (int j = 0; j < 4; ++j) r << row.ads[j];
      for (int j = 0; j < 4; ++j) r << row.lag[j];
      r << row.quarter;
    }
  }
  sales.close();
  nonhome.close();
  age.close();
  ad.close();

  static const Format comp_fmt("(I3,3(1X,F13.7))");
  OutFile comp(at(dir, "allcomp.txt"));
  // One line per firm slot, holding its revenue for year slots 1..3.
  for (int s = 1; s <= dims::n_slot; ++s) comp.record(comp_fmt) << s << ds.revenue[s][1] << ds.revenue[s][2] << ds.revenue[s][3];
  comp.close();
}

void write_people(const Dataset& ds, const std::string& dir) {
  {
    static const Format fmt("(I8,9(1X,I9),1X,F13.0)");
    OutFile out(at(dir, "cpsmain.txt"));
    for (const Person& p : ds.cps) {
      auto r = out.record(fmt);
      r << p.year;
      // Writes d[5] and d[6] nowhere in this record, since they are income classes, and puts the
      // income last. People.cpp has already rounded incomes to whole dollars, which suits F13.0.
      for (int q : {1, 2, 3, 4, 7, 8, 9, 10, 11}) r << p.d[q];
      r << p.income;
    }
    out.close();
  }
  {
    static const Format main_fmt(
        "(I9,21(1X,I10),1X,E15.8,4(1X,I10),6(1X,I10),1X,F15.0,9(1X,I10),20(1X,I10))");
    static const Format quint_fmt("(I9,19(1X,I10),1X,F6.3)");
    OutFile cons(at(dir, "consmain.txt")), quint(at(dir, "consquint.txt"));
    for (const Respondent& s : ds.survey) {
      {
        auto r = cons.record(main_fmt);
        // Field positions follow the array indexes: income fills field 23 and the weight fills
        // field 34, between the integer runs 1..22, 24..33 and 35..63.
        for (int n = 1; n <= 22; ++n) r << s.f[n];
        r << s.p.income;
        for (int n = 24; n <= 33; ++n) r << s.f[n];
        r << s.weight;
        for (int n = 35; n <= 63; ++n) r << s.f[n];
      }
      auto r = quint.record(quint_fmt);
      // The 20 quintile dummies, 5 for each of four groups, followed by the weight, which was
      // rounded to 3 decimals to match F6.3.
      for (int n = 1; n <= 20; ++n) r << s.quint[n];
      r << s.quint_weight;
    }
    cons.close();
    quint.close();
  }
  {
    // One line per medium: the exposure coefficients, the constant's -1 and
    // the noise scale, then the four cut points.
    static const Format fmt("(13(1X,F11.7),4(1X,F11.7))");
    // Indexed by the model-order medium; slot 0 is never used.
    const char* names[5] = {nullptr, "parmnp.txt", "parmmag.txt", "parmtv.txt", "parmoth.txt"};
    for (int m = 1; m <= 4; ++m) {
      OutFile out(at(dir, names[m]));
      {
        auto r = out.record(fmt);
        for (int q = 1; q <= 11; ++q) r << ds.ups[m][q];
        r << -1.0 << 1.0;
        for (int c = 1; c <= 4; ++c) r << ds.cuts[m][c];
      }
      out.close();
    }
  }
  {
    static const Format fmt("(E15.7,12(1X,E15.7))");
    OutFile out(at(dir, "upsilon.txt"));
    for (int row = 1; row <= 4; ++row) {
      int m = 1;
      while (kFileRowOfMedium[m] != row) ++m;
      auto r = out.record(fmt);
      for (int q = 1; q <= 11; ++q) r << ds.ups[m][q];
      r << -1.0 << 1.0;
    }
    out.close();
  }
}

// The start vector as the estimation driver builds it from "upsilon.txt":
// all ones; medium m's twelve coefficients at 30 + 12(m-1) + q, the
// twelfth -1.
void write_start_vector(const Dataset& ds, const std::string& dir) {
  // The results directory has to exist before parms.txt is opened inside it.
  std::filesystem::create_directories(dir + "/results");
  // Indexed 1..n_theta, so element 0 is filled but never written.
  double theta[dims::n_theta + 1];
  for (double& v : theta) v = 1.0;
  for (int m = 1; m <= 4; ++m) {
    // For medium 2 and q = 1 the slot is 30 + 12 + 1 = 43, and that medium's -1 lands at 54.
    for (int q = 1; q <= 11; ++q) theta[30 + 12 * (m - 1) + q] = ds.ups[m][q];
    theta[30 + 12 * (m - 1) + 12] = -1.0;
  }
  static const Format fmt("(1X,E15.7)");
  OutFile out(dir + "/results/parms.txt");
  for (int j = 1; j <= dims::n_theta; ++j) out.record(fmt) << theta[j];
  out.close();
}

}  // namespace

// Each writer opens and closes its own files. The start vector comes last and creates its own
// subdirectory.
void write_data_files(const Dataset& ds, const std::string& dir) {
  write_calendar(ds, dir);
  write_firm_quarters(ds, dir);
  write_sales(ds, dir);
  write_people(ds, dir);
  write_start_vector(ds, dir);
}

}  // namespace synth
