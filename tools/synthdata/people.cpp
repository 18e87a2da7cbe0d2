// The people of the synthetic data set: the simulated-consumer records, the
// survey respondents with their purchases and media-use answers, the
// media-exposure coefficients and the ordered-probit cut points.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "knobs.h"
#include "rng.h"
#include "state/dims.h"
#include "state/loaded.h"
#include "synth.h"

namespace synth {

namespace {

enum Tag : uint64_t { kCps = 101, kSurvey, kPurchase, kAnswers, kStray };

// Demographics and real income of one person.
Person draw_person(Rng& r) {
  const Knobs& k = knobs;
  Person p;
  p.d[1] = r.chance(k.young_rate);
  p.d[2] = r.chance(k.college_rate[p.d[1] ? 0 : 1]);
  const double u = r.uniform();  // children 0..3
  p.d[3] = u < k.children_cumulative[0] ? 0 : u < k.children_cumulative[1] ? 1 : u < k.children_cumulative[2] ? 2 : 3;
  p.d[4] = r.chance(k.white_collar_rate[p.d[2] ? 0 : 1]);
  p.married = r.chance(k.married_rate[p.d[1] ? 0 : 1]);
  p.kids = p.d[3] > 0;
  p.d[7] = p.married * p.kids;
  p.d[8] = r.chance(k.owner_rate[p.d[1] ? 0 : 1]);
  for (int j = 0; j < 3; ++j) p.act[j] = r.chance(k.activity_rate[j]);
  p.d[9] = p.act[0] + p.act[1] + p.act[2];
  p.d[10] = r.chance(k.d10_rate);
  p.f28 = r.chance(k.d11_rates[0]);
  p.f12 = r.chance(k.d11_rates[1]);
  p.f13 = r.chance(k.d11_rates[2]);
  p.d[11] = p.f28 * (p.f12 + p.f13);
  if (r.chance(k.income_low_rate)) {
    p.income = r.uniform(k.income_low_min, k.income_low_max);
  } else {
    const double mu = std::log(k.income_median) + k.income_college * p.d[2] + k.income_white_collar * p.d[4] -
                      0.1 * p.d[1];
    p.income = std::min(k.income_max, std::exp(mu + k.income_log_sd * r.normal()));
  }
  p.income = std::round(p.income);
  return p;
}

void set_income_classes(Person& p) {
  p.d[5] = p.income <= 60000.0;
  p.d[6] = !p.d[5] && p.income >= 100000.0;
}

double exposure(const Dataset& ds, const Person& p, int m) {
  double e = 0;
  for (int q = 1; q <= 11; ++q) e += ds.ups[m][q] * p.d[q];
  return e - 1.0;
}

}  // namespace

void build_people(Dataset& ds) {
  const Knobs& k = knobs;

  // ---- Simulated-consumer records: 750 per market; years 96 (quarters
  // 1-4) and 97 (quarters 5-12), a few records of 1998. Incomes are
  // nominal: the loader deflates years 96 and 97.
  Rng rc(ds.seed, kCps);
  ds.cps.assign(dims::n_cps, Person{});
  for (int t = 1; t <= dims::n_mkt; ++t)
    for (int i = 1; i <= dims::n_cons; ++i) {
      Person p = draw_person(rc);
      p.year = t <= 4 ? 96 : 97;
      if (t == 9 && i % 150 == 17 && i < 150 * k.edge_cps_other_year) p.year = 98;  // at most 5
      if (p.year != 98) p.income = std::round(p.income * ds.deflator_read[p.year == 96 ? 25 : 26]);
      set_income_classes(p);
      ds.cps[static_cast<std::size_t>(dims::n_cons * (t - 1) + i - 1)] = p;
    }

  // ---- Survey records: demographics and the fields around them.
  Rng rs(ds.seed, kSurvey);
  ds.survey.assign(dims::n_survey_rec, Respondent{});
  for (int i = 1; i <= dims::n_survey_rec; ++i) {
    Respondent& s = ds.survey[static_cast<std::size_t>(i - 1)];
    s.p = draw_person(rs);
    set_income_classes(s.p);
    int32_t* f = s.f;
    f[1] = i;
    f[2] = i <= 13400 ? 1996 : 1997;
    f[3] = rs.integer(1, 4);  // region
    f[4] = s.p.d[1];
    f[5] = s.p.d[2];
    f[6] = s.p.d[3];
    f[7] = s.p.d[4];
    f[8] = s.p.married;
    f[9] = 1 + s.p.married + s.p.d[3];  // household size
    f[10] = s.p.kids;
    f[11] = rs.chance(0.5);
    f[12] = s.p.f12;
    f[13] = s.p.f13;
    f[14] = s.p.act[0];
    f[15] = s.p.act[1];
    f[16] = s.p.act[2];
    for (int n = 17; n <= 22; ++n) f[n] = rs.chance(0.3);
    const double y = s.p.income;
    f[24] = y < 30000.0;
    f[25] = y >= 30000.0 && y <= 60000.0;
    f[26] = y > 60000.0 && y < 100000.0;
    f[27] = y >= 100000.0;
    f[28] = s.p.f28;
    f[29] = s.p.d[8];
    f[30] = s.p.d[10];
    for (int n = 31; n <= 40; ++n) f[n] = rs.chance(0.2);
    // Two survey instruments: computers in the household and years online.
    f[41] = std::min(3, static_cast<int>(rs.uniform() * (1.0 + s.p.d[2] + (y > 50000.0)) * 1.5));
    f[42] = std::min(6, static_cast<int>(rs.uniform() * 4.0 + 2.0 * s.p.d[1] * rs.uniform() + s.p.d[2]));
    f[43] = rs.integer(0, 9);
    s.weight = std::round(rs.uniform(500.0, 3000.0));
    s.quint_weight = round_dec(rs.uniform(0.5, 2.0), 3);
  }

  // ---- Purchases: a firm code by the firms' sales, code 100 for an
  // unlisted brand, 0 for no purchase; a few code 16.
  {
    double sales[16] = {}, total = 0;
    for (int i : ds.kept_rows) {
      const Row& r = ds.rows[static_cast<std::size_t>(i)];
      sales[r.firm == 17 ? 15 : r.firm - 1] += r.q1;
      total += r.q1;
    }
    Rng rp(ds.seed, kPurchase);
    const double base = std::log(k.purchase_rate / (1.0 - k.purchase_rate));
    for (Respondent& s : ds.survey) {
      const double v = base + k.purchase_income_slope * std::log(std::max(s.p.income, 1000.0) / 40000.0);
      int code = 0;
      if (rp.chance(1.0 / (1.0 + std::exp(-v)))) {
        if (rp.chance(k.purchase_other_brand)) {
          code = 100;
        } else {
          double u = rp.uniform() * total;
          int f = 0;
          while (f < 15 && u >= sales[f]) u -= sales[f++];
          code = kFirmCodes[f];
        }
      }
      s.f[44] = code;
    }
    for (int e = 0; e < k.purchase_code16_count; ++e) ds.survey[static_cast<std::size_t>(7000 + 3000 * e)].f[44] = 16;
  }

  // ---- Exposure coefficients: each medium's pattern scaled so that the
  // mean index over the respondents is the target.
  for (int m = 1; m <= 4; ++m) {
    double sum = 0;
    for (int r = dims::n_grp; r < dims::n_survey_rec; ++r)
      for (int q = 1; q <= 11; ++q) sum += k.exposure_pattern[m - 1][q - 1] * ds.survey[static_cast<std::size_t>(r)].p.d[q];
    const double mean = sum / dims::n_resp;
    if (mean < 0.2) throw std::logic_error("exposure pattern with too small a mean");
    const double scale = (1.0 + k.exposure_mean) / mean;
    for (int q = 1; q <= 11; ++q) ds.ups[m][q] = round_sig(scale * k.exposure_pattern[m - 1][q - 1], 7);
  }

  // ---- Media-use answers: ordered probit on the exposure index with unit
  // noise; the cut points are the quintiles of the respondents' latent use.
  Rng ra(ds.seed, kAnswers);
  std::vector<double> latent(static_cast<std::size_t>(dims::n_survey_rec) * 5);
  for (int i = 0; i < dims::n_survey_rec; ++i)
    for (int m = 1; m <= 4; ++m)
      latent[static_cast<std::size_t>(i) * 5 + static_cast<std::size_t>(m)] =
          exposure(ds, ds.survey[static_cast<std::size_t>(i)].p, m) + ra.normal();
  for (int m = 1; m <= 4; ++m) {
    std::vector<double> v;
    for (int i = dims::n_grp; i < dims::n_survey_rec; ++i) v.push_back(latent[static_cast<std::size_t>(i) * 5 + static_cast<std::size_t>(m)]);
    std::sort(v.begin(), v.end());
    for (int c = 1; c <= 4; ++c)
      ds.cuts[m][c] = round_dec(v[static_cast<std::size_t>(dims::n_resp * (5 - c) / 5)], 7);
  }
  static constexpr int kGroupMedium[5] = {0, 2, 1, 3, 4};  // quintile group g holds medium kGroupMedium[g]
  for (int i = 0; i < dims::n_survey_rec; ++i) {
    Respondent& s = ds.survey[static_cast<std::size_t>(i)];
    for (int m = 1; m <= 4; ++m) {
      const double l = latent[static_cast<std::size_t>(i) * 5 + static_cast<std::size_t>(m)];
      int c = 1;
      while (c <= 4 && l <= ds.cuts[m][c]) ++c;
      s.answer[m] = c;
    }
    for (int g = 1; g <= 4; ++g) s.quint[5 * (g - 1) + s.answer[kGroupMedium[g]]] = 1;
  }

  // ---- Stray quintile values that the loader's clean-up must absorb,
  // each leaving the answer as it was: a 2 before the marked dummy, 1s
  // after it, and an all-zero group for answer 5.
  Rng rx(ds.seed, kStray);
  for (int kind = 0; kind < 3; ++kind)
    for (int n = 0; n < k.edge_quint_stray;) {
      // Mostly respondents, one in the records before them.
      const int i = n == 0 ? rx.integer(0, dims::n_grp - 1) : rx.integer(dims::n_grp, dims::n_survey_rec - 1);
      Respondent& s = ds.survey[static_cast<std::size_t>(i)];
      const int g = rx.integer(1, 4);
      const int c = s.answer[kGroupMedium[g]];
      int32_t* d = s.quint + 5 * (g - 1);
      if (kind == 0 && c >= 2) {
        d[rx.integer(1, c - 1)] = 2;
      } else if (kind == 1 && c <= 4) {
        for (int j = c + 1; j <= 5; ++j) d[j] = rx.chance(0.7) || j == c + 1;
      } else if (kind == 2 && c == 5) {
        d[5] = 0;
      } else {
        continue;
      }
      ++n;
    }
}

}  // namespace synth
