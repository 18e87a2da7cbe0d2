// The market side of the synthetic data set: calendar (deflators, household
// counts, media prices), product models and their quarterly rows, shares and
// the product selection, advertising, firm-quarter rows and company revenues.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "knobs.h"
#include "rng.h"
#include "state/dims.h"
#include "state/loaded.h"
#include "synth.h"

namespace synth {

namespace {

// Stream tags: one per part of the data set.
enum Tag : uint64_t { kCounts = 1, kModels, kRows, kSelect, kShares, kAds, kCorp, kRevenue, kAdPrice };

// Restores a set of counts to a given sum, one unit at a time, market by market.
void balance(int* n, int target) {
  int sum = 0;
  for (int t = 1; t <= dims::n_mkt; ++t) sum += n[t];
  for (int t = 1; sum != target; t = t % dims::n_mkt + 1) {
    const int step = sum < target ? 1 : -1;
    n[t] += step;
    sum += step;
  }
}

struct Model {
  int id = 0;
  int firm_index = 0;  // 0..15 into kFirmCodes
  int intro = 0;       // quarter the model came out (0 or below: before the sample)
  int32_t chars[41] = {};  // its salesmain integer fields (characteristics)
  double price0 = 0;       // price when new
  double appeal = 0;       // popularity, standard normal
  bool had_row = false;    // on the market in the quarter before
  double last_ads[4] = {};
};

int firm_index_of(int code) { return code == 17 ? 15 : code - 1; }

// An advertising amount in $ millions to the nearest $1000, below 100 so that
// the five digits of its field hold it exactly. A total with nothing beyond
// its named media then leaves no residue when the reader subtracts them.
double money(double v) { return round_dec(std::min(v, 99.0), 3); }

}  // namespace

double round_sig(double v, int digits) {
  if (v == 0 || !std::isfinite(v)) return v;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
  return std::strtod(buf, nullptr);
}

double round_dec(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return std::strtod(buf, nullptr);
}

double market_size(const Dataset& ds, int quarter) {
  const int year = (quarter - 1) / 4 + 1;
  return static_cast<double>(static_cast<int32_t>(1000 * ds.households[24 + year]));
}

void build_calendar(Dataset& ds) {
  const Knobs& k = knobs;
  // Rows 1-24: quarters 1995Q1..2000Q4; rows 25-29: years 1996..2000.
  for (int i = 1; i <= 24; ++i) {
    const int y = (i - 1) / 4, q = (i - 1) % 4 + 1;
    ds.defl_label[i] = (1995 + y) * 100 + q;
    ds.deflator[i] = round_dec(k.deflator_by_year[y] * (1.0 + k.deflator_quarter_step * (q - 2.5)), 8);
    const int next = y < 5 ? k.households_by_year[y + 1] : k.households_by_year[5];
    ds.households[i] = k.households_by_year[y] + (next - k.households_by_year[y]) * (q - 1) / 4;
  }
  for (int i = 25; i <= 29; ++i) {
    const int y = i - 24;
    ds.defl_label[i] = 1995 + y;
    ds.deflator[i] = round_dec(k.deflator_by_year[y], 8);
    ds.households[i] = k.households_by_year[y];
  }
  for (int i = 1; i <= 29; ++i) ds.deflator_read[i] = static_cast<float>(ds.deflator[i]);

  // Media prices, lines 1..16 = 1995Q1..1998Q4; lines 5..16 are the sample quarters.
  Rng r(ds.seed, kAdPrice);
  for (int line = 1; line <= 16; ++line)
    for (int m = 1; m <= 4; ++m) {
      double v = k.adprice_base[m - 1] * std::pow(1.0 + k.adprice_trend, line - 1) *
                 std::exp(k.adprice_noise * r.normal());
      v = std::min(v, m == 3 ? 9.9 : 99.0);  // television's field holds at most 9.99
      ds.adprice[line][m] = round_dec(v, 2);
    }
}

void build_market(Dataset& ds) {
  const Knobs& k = knobs;

  // ---- Rows per market: kept and dropped.
  Rng rc(ds.seed, kCounts);
  int kept[dims::n_mkt + 1], dropped[dims::n_mkt + 1];
  const int n_drop = dims::n_obs - dims::n_prod;
  for (int t = 1; t <= dims::n_mkt; ++t) {
    kept[t] = dims::n_prod / dims::n_mkt + rc.integer(-k.kept_spread, k.kept_spread);
    dropped[t] = n_drop / dims::n_mkt + rc.integer(-k.dropped_spread, k.dropped_spread);
  }
  balance(kept, dims::n_prod);
  balance(dropped, n_drop);
  for (int t = 1; t <= dims::n_mkt; ++t) {
    if (kept[t] < 1 || kept[t] > dims::max_prod_mkt) throw std::logic_error("kept count of a market out of 1..223");
    ds.n_kept[t] = kept[t];
    ds.n_in[t] = kept[t] + dropped[t];
  }

  // ---- Firms: popularity and price premium, fixed over the sample.
  Rng rm(ds.seed, kModels);
  double firm_appeal[16], firm_premium[16], weight_sum = 0;
  for (double w : k.firm_rows_weight) weight_sum += w;
  for (int f = 0; f < 16; ++f) {
    firm_appeal[f] = 0.5 * std::log(k.firm_rows_weight[f] * 16 / weight_sum) + 0.3 * rm.normal();
    firm_premium[f] = std::exp(k.price_firm_sd * rm.normal());
  }

  std::vector<Model> models;
  std::vector<int> alive[16];  // model indexes on the market, per firm
  int next_id = 1;
  auto new_model = [&](int f, int intro) {
    Model m;
    m.id = next_id++;
    m.firm_index = f;
    m.intro = intro;
    const double size = rm.lognormal(k.size_median * std::exp(k.size_growth * intro), k.size_log_sd);
    m.chars[7] = std::clamp(static_cast<int>(std::lround(size)), k.size_min, k.size_max);
    int features = 0;
    for (int j = 0; j < 3; ++j) features += (m.chars[9 + j] = rm.chance(k.feature_rate[j]) ? 1 : 0);
    // Further characteristics: dummies and small counts (x columns 4..13).
    const int dummies[8] = {12, 13, 14, 17, 18, 21, 22, 24};
    for (int j = 0; j < 8; ++j) m.chars[dummies[j]] = rm.chance(k.char_dummy_rate[j]);
    m.chars[23] = rm.integer(0, k.char_count_max[0]);
    m.chars[26] = rm.integer(1, k.char_count_max[1]);
    // Fields the estimation does not use: more dummies and a model line code.
    m.chars[15] = rm.chance(0.5);
    m.chars[16] = rm.chance(0.3);
    m.chars[19] = rm.chance(0.4);
    m.chars[20] = rm.chance(0.2);
    m.chars[25] = rm.chance(0.5);
    m.chars[8] = rm.integer(1, 40);
    features += m.chars[12] + m.chars[14] + m.chars[17];
    m.price0 = k.price_base * std::pow(m.chars[7] / k.size_median, k.price_size_elasticity) *
               std::pow(1.0 + k.price_feature_premium, features) * firm_premium[f] *
               std::exp(k.price_noise_sd * rm.normal());
    m.appeal = rm.normal();
    models.push_back(m);
    return static_cast<int>(models.size()) - 1;
  };

  // ---- Rows, quarter by quarter, grouped by firm, oldest model first.
  Rng rr(ds.seed, kRows), rs(ds.seed, kSelect), rsh(ds.seed, kShares), ra(ds.seed, kAds);
  ds.rows.clear();
  ds.rows.reserve(dims::n_obs);
  for (int t = 1; t <= dims::n_mkt; ++t) {
    // Rows of each firm: a minimum each, the rest by weight.
    int count[16];
    int left = ds.n_in[t];
    for (int f = 0; f < 16; ++f) {
      count[f] = k.firm_rows_min;
      left -= count[f];
    }
    for (; left > 0; --left) {
      double u = rr.uniform() * weight_sum;
      int f = 0;
      while (f < 15 && u >= k.firm_rows_weight[f]) u -= k.firm_rows_weight[f++];
      ++count[f];
    }
    const std::size_t first = ds.rows.size();
    for (int f = 0; f < 16; ++f) {
      // Survivors of the quarter before, then new models; the oldest leave
      // first when there are too many.
      std::vector<int> on;
      if (t == 1) {
        for (int n = 0; n < count[f]; ++n) on.push_back(new_model(f, 1 - rr.integer(0, k.initial_age_max)));
      } else {
        for (int idx : alive[f])
          if (rr.chance(k.model_survival)) on.push_back(idx);
        std::stable_sort(on.begin(), on.end(), [&](int a, int b) { return models[a].intro < models[b].intro; });
        if (static_cast<int>(on.size()) > count[f]) on.erase(on.begin(), on.end() - count[f]);
        while (static_cast<int>(on.size()) < count[f]) on.push_back(new_model(f, t));
      }
      std::stable_sort(on.begin(), on.end(), [&](int a, int b) {
        return models[a].intro != models[b].intro ? models[a].intro < models[b].intro : models[a].id < models[b].id;
      });
      for (int idx : alive[f])
        if (std::find(on.begin(), on.end(), idx) == on.end()) models[idx].had_row = false;
      alive[f] = on;
      for (int idx : on) {
        const Model& m = models[idx];
        Row row;
        row.quarter = t;
        row.firm = kFirmCodes[f];
        row.model = m.id;
        row.age = t - m.intro;
        for (int n = 3; n <= 40; ++n) row.f[n] = m.chars[n];
        row.f[3] = 100000 + m.id;
        row.f[4] = row.firm;
        row.f[5] = 1995 + (t - 1) / 4 + 1;
        row.f[6] = (t - 1) % 4 + 1;
        row.f[40] = t;
        double p = m.price0 * std::exp(-k.price_decline * row.age) * std::exp(k.price_quarter_noise * rr.normal());
        row.p1 = round_dec(std::clamp(p, k.price_min, k.price_max), 2);
        ds.rows.push_back(row);
      }
    }

    // Dropped rows: chosen with weight growing with age, keeping at least
    // one row of every firm.
    const std::size_t last = ds.rows.size();
    int kept_of_firm[16] = {};
    for (std::size_t i = first; i < last; ++i) {
      ds.rows[i].kept = true;
      ++kept_of_firm[firm_index_of(ds.rows[i].firm)];
    }
    for (int n = 0; n < dropped[t]; ++n) {
      double total = 0;
      for (std::size_t i = first; i < last; ++i) {
        const Row& r = ds.rows[i];
        if (r.kept && kept_of_firm[firm_index_of(r.firm)] >= 2) total += 1.0 + r.age;
      }
      double u = rs.uniform() * total;
      std::size_t pick = last;
      for (std::size_t i = first; i < last; ++i) {
        const Row& r = ds.rows[i];
        if (!(r.kept && kept_of_firm[firm_index_of(r.firm)] >= 2)) continue;
        pick = i;
        u -= 1.0 + r.age;
        if (u < 0) break;
      }
      if (pick == last) throw std::logic_error("no row left to drop");
      ds.rows[pick].kept = false;
      --kept_of_firm[firm_index_of(ds.rows[pick].firm)];
    }

    // Shares and quantities. Kept rows sit well above the threshold, dropped
    // rows well below it.
    const double M = market_size(ds, t);
    for (std::size_t i = first; i < last; ++i) {
      Row& r = ds.rows[i];
      const Model& m = models[static_cast<std::size_t>(r.model - 1)];
      double s;
      if (r.kept) {
        const double z = k.share_firm_weight * firm_appeal[m.firm_index] + k.share_appeal_weight * m.appeal -
                         k.share_age_slope * (r.age - 4) + k.share_noise * rsh.normal();
        s = std::pow(10.0, k.log10_share_mean + k.log10_share_sd * z);
        s = std::clamp(s, k.share_kept_min, k.share_kept_max);
        r.q1 = std::round(s * M);
      } else if (rsh.chance(k.dropped_zero_rate)) {
        r.q1 = 0;
      } else {
        r.q1 = std::max(1.0, std::floor(rsh.uniform(0.02, 1.0) * k.share_dropped_max * M));
      }
      r.share = r.q1 / M;
      r.q2 = std::round(r.q1 * rsh.uniform(k.nonhome_qty_min, k.nonhome_qty_max));
      r.p2 = round_dec(r.p1 * (1.0 + k.nonhome_price_sd * rsh.normal()), 2);
    }

    // Advertising: block 1 of this quarter; block 2 is the model's block 1
    // of the quarter before (zero for a new model).
    for (std::size_t i = first; i < last; ++i) {
      Row& r = ds.rows[i];
      Model& m = models[static_cast<std::size_t>(r.model - 1)];
      const bool advertiser = advertiser_of(r.firm) > 0;
      double rate = advertiser ? k.advertise_rate_advertiser : k.advertise_rate_other;
      if (!r.kept) rate *= k.ad_dropped_factor;
      double a[4] = {};
      if (ra.chance(rate)) {
        const double scale = std::pow(std::max(r.share, 1e-6) / 1e-4, k.ad_share_elasticity) *
                             (advertiser ? 1.0 : k.ad_other_firm_factor);
        for (int j = 1; j <= 3; ++j)
          if (!ra.chance(k.medium_zero_rate[j - 1])) a[j] = money(ra.lognormal(k.ad_median, k.ad_log_sd) * scale);
        double other = 0;
        if (ra.chance(k.other_media_rate))
          other = ra.lognormal(k.ad_median, k.ad_log_sd) * scale * k.ad_other_media_factor;
        a[0] = money(a[1] + a[2] + a[3] + other);
      }
      for (int j = 0; j < 4; ++j) {
        r.lag[j] = m.had_row ? m.last_ads[j] : 0.0;
        r.ads[j] = a[j];
        m.last_ads[j] = a[j];
      }
      m.had_row = true;
    }
  }
  if (static_cast<int>(ds.rows.size()) != dims::n_obs) throw std::logic_error("row count is not 2869");

  // Edge: kept products whose three named media exceed their total.
  {
    int done = 0;
    for (int t = 2; t <= dims::n_mkt && done < k.edge_ads_over_total; t += 4)
      for (Row& r : ds.rows)
        if (r.quarter == t && r.kept && r.ads[1] > 0 && r.ads[2] > 0 && r.ads[3] > 0) {
          r.ads[0] = money(0.93 * (r.ads[1] + r.ads[2] + r.ads[3]));
          ++done;
          break;
        }
    if (done < k.edge_ads_over_total) throw std::logic_error("too few products for the media-over-total edge");
  }

  // ---- The selection, exactly as the loader forms it.
  ds.kept_rows.clear();
  for (int t = 1; t <= dims::n_mkt; ++t) ds.n_kept[t] = 0;
  for (int i = 0; i < dims::n_obs; ++i) {
    Row& r = ds.rows[static_cast<std::size_t>(i)];
    const bool pass = r.q1 / market_size(ds, r.quarter) > static_cast<double>(1.0e-6f);
    if (pass != r.kept) throw std::logic_error("a row's share falls on the wrong side of the threshold");
    if (pass) {
      ds.kept_rows.push_back(i);
      ++ds.n_kept[r.quarter];
    }
  }
  if (static_cast<int>(ds.kept_rows.size()) != dims::n_prod) throw std::logic_error("kept rows are not 2112");

  // ---- Firm-quarter rows: row f of quarter t belongs to firm code f.
  Rng rq(ds.seed, kCorp);
  for (int t = 1; t <= dims::n_mkt; ++t)
    for (int f = 1; f <= 15; ++f) {
      FirmQuarter& q = ds.fq[15 * (t - 1) + f];
      q = FirmQuarter{};
      q.code = f;
      q.quarter = t;
      double pos_sum[4] = {}, pos_n[4] = {}, prod_media[4] = {};
      for (const Row& r : ds.rows) {
        if (r.quarter != t || r.firm != f) continue;
        ++q.nprod;
        q.revenue += (r.q1 * r.p1 + r.q2 * r.p2) / 1.0e6;
        const double named[4] = {r.ads[1], r.ads[2], r.ads[3], std::max(0.0, r.ads[0] - r.ads[1] - r.ads[2] - r.ads[3])};
        for (int m = 0; m < 4; ++m) {
          prod_media[m] += named[m];
          if (r.kept && named[m] > 0) {
            pos_sum[m] += named[m];
            ++pos_n[m];
          }
        }
      }
      q.divisor = std::max(1, q.nprod);
      const bool advertiser = advertiser_of(f) > 0;
      const double rate = advertiser ? k.corp_rate_advertiser : k.corp_rate_other;
      const double median = advertiser ? k.corp_median_advertiser : k.corp_median_other;
      for (int m = 0; m < 3; ++m)
        if (rq.chance(rate)) q.media[m] = money(rq.lognormal(median, k.corp_log_sd));
      if (rq.chance(k.corp_other_media_rate)) q.media[3] = rq.lognormal(0.4 * median, k.corp_log_sd);
      q.total = money(q.media[0] + q.media[1] + q.media[2] + q.media[3]);
      for (int m = 0; m < 4; ++m) {
        const double norm = (pos_n[m] > 0 ? pos_sum[m] / pos_n[m] : 0.0) + k.corp_amount_offset;
        q.amount[m] = round_sig(norm * ds.deflator_read[t + 4], 5);
        q.vmain[m] = round_sig((prod_media[m] + q.media[m]) * k.vmain_dollars_per_unit, 5);
      }
    }
  // Edge: rows whose total lies below the three named media.
  for (int e = 0; e < k.edge_corp_radio_short; ++e) {
    FirmQuarter& q = ds.fq[15 * (3 + 6 * e - 1) + (e == 0 ? 2 : 9)];
    for (int m = 0; m < 3; ++m)
      if (q.media[m] == 0) q.media[m] = money(0.5 * k.corp_median_advertiser);
    q.media[3] = 0;
    q.total = money(0.9 * (q.media[0] + q.media[1] + q.media[2]));
  }

  // ---- Company revenues: a multiple of the slot's mean yearly product
  // revenue, growing steadily (company-wide revenue is smoother than the
  // revenue of the products in the sample).
  Rng rv(ds.seed, kRevenue);
  for (int s = 1; s <= dims::n_slot; ++s) {
    double mult = rv.uniform(k.revenue_multiple_min, k.revenue_multiple_max);
    for (int low : k.revenue_low_slots)
      if (s == low) mult = k.revenue_multiple_low;
    double mean_year = 0;
    for (const Row& r : ds.rows)
      if (firm_slot(r.firm) == s) mean_year += (r.q1 * r.p1 + r.q2 * r.p2) / 1.0e6 / 3.0;
    for (int y = 1; y <= 3; ++y) {
      const double v = round_dec(mult * mean_year * (1.0 + k.revenue_growth * (y - 2)) * ds.deflator[24 + y], 7);
      if (v >= 99999.0) throw std::logic_error("company revenue too large for its field");
      ds.revenue[s][y] = v;
    }
  }
}

}  // namespace synth
