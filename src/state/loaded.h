#pragma once
// Market, consumer and survey data filled once by the loaders and read-only
// afterwards.

#include <cstdint>

#include "state/dims.h"
#include "state/farray.h"

struct Loaded {
  // Deflator and household counts; quarter t uses row t + 4.
  FArray<double, dims::n_defl> deflator;
  FArray<int32_t, dims::n_defl> households;

  // Firm-quarter rows: row 15(t-1)+f is the f-th firm row of quarter t.
  FArray<double, dims::n_fq> firm_total_ads;  // units of 100000
  FArray<int32_t, dims::n_fq, 3> corp_ids;    // firm code, quarter, divisor
  FArray<double, dims::n_fq, 4> corp_media;
  FArray<double, dims::n_fq, 4> corp_amounts;

  // Product selection and the product table (kept products, market by market).
  FArray<int32_t, dims::n_obs> include_flag;
  // Firm code and quarter of every input row ("salesmain.txt" fields 4 and
  // 40), which line i of "admain.txt" repeats: both describe row i.
  FArray<int32_t, dims::n_obs> row_firm;
  FArray<int32_t, dims::n_obs> row_quarter;
  FArray<double, dims::n_prod> observed_shares;
  FArray<double, dims::n_prod> price;
  FArray<double, dims::n_prod> nonhome_price;
  FArray<int32_t, dims::n_prod> firm_id;
  FArray<int32_t, dims::n_prod> product_age;
  FArray<double, dims::n_prod> other_revenue_kept;
  FArray<int32_t, dims::n_mkt> kept_per_market;
  FArray<double, dims::n_prod, 13> x;
  FArray<double, dims::n_prod, 4> xnl;
  FArray<double, dims::n_prod, 5> w;

  // Product advertising.
  FArray<int32_t, dims::n_prod> ad_key_a;  // quarter
  FArray<int32_t, dims::n_prod> ad_key_b;  // firm code
  FArray<double, dims::n_prod> ad_firm_index;  // advertiser 0 to 9, held as a double
  FArray<double, dims::n_prod> ad_firm_total;
  FArray<double, dims::n_prod> size_per_800;
  FArray<double, dims::n_prod, 4> product_ads;
  FArray<double, dims::n_prod, 4> product_ads2;
  FArray<double, dims::n_mkt, 4> ad_price;

  // Simulated consumers: record 750(t-1)+i is consumer i of market t.
  FArray<double, dims::n_cps> cps_income;
  FArray<double, dims::n_cps, 14> cps_demog;
  FArray<double, dims::n_cps, 6> cps_demog_centered;

  // Survey respondents (records 6701 to 20100).
  FArray<double, dims::n_resp, 16> survey_demog;
  FArray<double, dims::n_resp, 6> survey_demog_centered;
  FArray<int32_t, dims::n_resp> brand_code;       // firm slot of the purchase, 0 or 16 for none
  FArray<int32_t, dims::n_resp, 4> media_answer;  // category 1 to 5, media in model order
  FArray<double, 4, 4> cutoffs;                   // (c, m): cut point c of medium m

  // Rows of the product table before market t: products o(t)+1 .. o(t)+n(t).
  int market_offset(int t) const {
    int o = 0;
    for (int s = 1; s < t; ++s) o += kept_per_market(s);
    return o;
  }
};

// The firm-quarter row whose advertising the advertising variable of a
// product of firm code `firm` in quarter `quarter` takes: the first row of
// that quarter and firm, 0 when there is none.
inline int corp_row(const Loaded& d, int32_t quarter, int32_t firm) {
  for (int l = 1; l <= dims::n_fq; ++l)
    if (d.corp_ids(l, 2) == quarter && d.corp_ids(l, 1) == firm) return l;
  return 0;
}

// Firm code to firm slot: 15 -> 14, 17 -> 15, survey code 100 -> 16, others unchanged.
inline int32_t firm_slot(int32_t code) {
  switch (code) {
    case 15: return 14;
    case 17: return 15;
    case 100: return 16;
    default: return code;
  }
}

// Firm code to advertiser number 1 to 9, 0 for a firm that is not an advertiser.
inline int32_t advertiser_of(int32_t code) {
  switch (code) {
    case 1: return 1;
    case 2: return 2;
    case 5: return 3;
    case 6: return 4;
    case 9: return 5;
    case 10: return 6;
    case 11: return 7;
    case 12: return 8;
    case 15: return 9;
    default: return 0;
  }
}
