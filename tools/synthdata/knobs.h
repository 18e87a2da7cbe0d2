#pragma once
// Every tuning constant of the synthetic data set, in one place.
//
// The data set has to be plausible for the model's first evaluation at the
// start vector (all demand and consideration coefficients 1, the exposure
// coefficients of "upsilon.txt"): observed shares that the share inversion
// can reach, markups mostly below the prices (fewer than 40 non-positive
// markups and marginal costs), advertising terms mostly positive (fewer than
// 800 non-positive), and well-conditioned instrument cross products. When
// that evaluation fails on this data, tune here; each knob says what it
// shapes and which way it moves the evaluation.

namespace synth {

struct Knobs {
  // ---- Markets and product rows -------------------------------------------
  // Kept products per market vary by up to kept_spread around 2112 / 12 = 176
  // (the sum is restored to 2112 afterwards); dropped rows likewise around
  // 757 / 12. Each market must keep 1 to 223 products.
  int kept_spread = 14;
  int dropped_spread = 9;
  // Relative number of product rows of each firm code (1..15, then 17).
  // Larger firms have more products; codes 1, 2, 5, 6, 9, 10, 11, 12 and 15
  // are the advertisers.
  double firm_rows_weight[16] = {14, 12, 6, 5, 13, 11, 5, 4, 10, 9, 7, 6, 4, 3, 5, 8};
  // Every firm code gets at least this many rows in every quarter, one of
  // them kept.
  int firm_rows_min = 3;
  // A product model stays on the market from one quarter to the next with
  // this probability; models on the market in quarter 1 are up to
  // initial_age_max quarters old.
  double model_survival = 0.82;
  int initial_age_max = 8;

  // ---- Shares (home-channel quantity over 1000 x households of the year) ---
  // Kept rows: log10 share ~ N(mean, sd), clipped to [min, max]. The minimum
  // lies well above the selection threshold (about 1e-6) so that rounding the
  // quantity to whole units never crosses it; the maximum keeps each market's
  // inside shares well below 1 (they sum to a few percent). Larger shares with
  // strong taste heterogeneity raise markups.
  double log10_share_mean = -4.3;
  double log10_share_sd = 0.7;
  double share_kept_min = 1.6e-6;
  double share_kept_max = 8.0e-3;
  // Dropped rows: share uniform below share_dropped_max (well below the
  // threshold); a few sell nothing at all in the home channel.
  double share_dropped_max = 6.0e-7;
  // What the standard normal score behind a kept share is made of: the
  // firm's popularity, the model's appeal (both persistent), a decline with
  // age in quarters around age 4, and quarterly noise.
  double share_firm_weight = 0.45;
  double share_appeal_weight = 0.6;
  double share_age_slope = 0.06;
  double share_noise = 0.55;
  double dropped_zero_rate = 0.05;
  // Second channel: quantity a fraction of the home quantity, price close to
  // the home price.
  double nonhome_qty_min = 0.10;
  double nonhome_qty_max = 0.60;
  double nonhome_price_sd = 0.04;

  // ---- Product characteristics and prices ----------------------------------
  // Size measure (salesmain f7, admain f6): lognormal around size_median,
  // growing by size_growth per quarter of introduction. x column 2 is size /
  // 800 and enters the taste heterogeneity; keep it of order 1.
  double size_median = 620;
  double size_log_sd = 0.35;
  double size_growth = 0.045;
  int size_min = 120;
  int size_max = 4000;
  // Feature dummies f9, f10, f11 (their sum is x column 3, a nonlinear
  // characteristic: high values widen the taste spread and raise markups).
  double feature_rate[3] = {0.30, 0.20, 0.10};
  // Further characteristics, x columns 4..13: dummies (salesmain f12, f13,
  // f14, f17, f18, f21, f22, f24) with these rates, and two counts (f23 from
  // 0, f26 from 1, up to the given maxima). x column 4 is also nonlinear.
  double char_dummy_rate[8] = {0.40, 0.50, 0.30, 0.45, 0.25, 0.35, 0.20, 0.55};
  int char_count_max[2] = {3, 5};
  // Prices (low thousands): base times size elasticity times a premium per
  // feature, a firm premium, noise, and a decline per quarter of age.
  double price_base = 1500;
  double price_size_elasticity = 0.35;
  double price_feature_premium = 0.06;
  double price_firm_sd = 0.08;
  double price_noise_sd = 0.10;
  double price_decline = 0.02;
  double price_quarter_noise = 0.02;
  double price_min = 700;
  double price_max = 5500;

  // ---- Demographics (simulated consumers and survey respondents alike) ----
  // Dummy rates of the demographics of the exposure index. Young, white
  // collar, married with children (d7) enter the utilities' taste terms as
  // centred values; d8 + d9 + d10 and the income classes enter the
  // consideration base. Where two rates are given, the first applies to
  // the young (college, married, home owner) or to college graduates (white
  // collar).
  double young_rate = 0.30;
  double college_rate[2] = {0.30, 0.37};
  double children_cumulative[3] = {0.45, 0.70, 0.90};  // P(children <= 0, 1, 2)
  double white_collar_rate[2] = {0.60, 0.28};
  double married_rate[2] = {0.35, 0.65};
  double owner_rate[2] = {0.35, 0.70};
  double activity_rate[3] = {0.35, 0.30, 0.25};
  double d10_rate = 0.25;
  double d11_rates[3] = {0.40, 0.50, 0.30};  // d11 = a * (b + c), a, b, c dummies

  // ---- Households and incomes ----------------------------------------------
  // Household counts in thousands for 1995..2000 (rows 25-27 are the market
  // sizes of the three sample years, rows t+4 the market size in the
  // advertising condition).
  int households_by_year[6] = {98990, 99627, 101018, 102528, 103874, 104705};
  // Price index by year 1995..2000 (quarters spread around it).
  double deflator_by_year[6] = {0.98154, 0.99627, 1.01018, 1.02528, 1.04210, 1.06513};
  double deflator_quarter_step = 0.0035;
  // Incomes (real dollars): lognormal around income_median with premiums for
  // college and white-collar, plus a small group of very low incomes (below
  // some prices: those consumers cannot buy the dearer products). A lower
  // harmonic mean of incomes lowers the markups.
  double income_median = 36000;
  double income_log_sd = 0.65;
  double income_college = 0.25;
  double income_white_collar = 0.20;
  double income_low_rate = 0.02;
  double income_low_min = 1500;
  double income_low_max = 6000;
  double income_max = 600000;

  // ---- Product advertising ($ millions per quarter) ------------------------
  // Share of products that advertise at all, for advertisers and others.
  double advertise_rate_advertiser = 0.80;
  double advertise_rate_other = 0.35;
  // Zero rates by medium among advertising products (newspaper, magazine,
  // television), and the rate of a positive radio-and-other amount.
  double medium_zero_rate[3] = {0.40, 0.45, 0.70};
  double other_media_rate = 0.50;
  // Amount: median times lognormal noise times (share / 1e-4) to the
  // elasticity; non-advertisers spend a fraction. The advertising variable
  // is these amounts over the firm-quarter normalisers, so it stays of
  // order 1; larger amounts push the consideration probabilities up.
  double ad_median = 0.25;
  double ad_log_sd = 1.0;
  double ad_share_elasticity = 0.3;
  double ad_other_firm_factor = 0.4;
  double ad_other_media_factor = 0.4;
  // Dropped rows advertise at this fraction of the normal rate.
  double ad_dropped_factor = 0.3;

  // ---- Firm-quarter rows ----------------------------------------------------
  // Corporate (firm-level) advertising by medium, $ millions: positive with
  // the given rate, lognormal around the median.
  double corp_rate_advertiser = 0.70;
  double corp_rate_other = 0.20;
  double corp_median_advertiser = 1.0;
  double corp_median_other = 0.3;
  double corp_log_sd = 0.8;
  double corp_other_media_rate = 0.5;
  // Normaliser of the advertising variable (corp.txt fields 8-11): the
  // firm's mean positive product amount in the medium plus this offset.
  double corp_amount_offset = 0.5;
  // Firm-level totals in "vmain.txt" are in dollars. The loader turns them
  // into units of $100000, which enter the advertising index of an
  // advertiser's products through its group effect: larger totals push
  // their consideration probabilities to the cap of 0.99999.
  double vmain_dollars_per_unit = 1.0e6;
  // Company-wide annual revenue as a multiple of the slot's mean yearly
  // product revenue, growing by revenue_growth a year; the listed slots get
  // a multiple below a quarter's share, so their revenue residual is mostly
  // 0. The residual (in $ millions) enters the advertising condition's
  // constant, which keeps the advertising terms positive.
  double revenue_growth = 0.05;
  double revenue_multiple_min = 1.1;
  double revenue_multiple_max = 3.0;
  double revenue_multiple_low = 0.2;
  int revenue_low_slots[2] = {7, 13};

  // ---- Advertising prices (adprice.txt; television below 10 for F4.2) -----
  double adprice_base[4] = {4.2, 5.5, 6.8, 2.4};
  double adprice_trend = 0.01;
  double adprice_noise = 0.03;

  // ---- Media exposure and the survey ---------------------------------------
  // Exposure coefficients: a fixed pattern per medium scaled so that the
  // mean exposure index over the respondents is exposure_mean (the
  // coefficient of the constant is -1). The index enters the consideration
  // probabilities as (kappa + index) times the advertising variable: a
  // negative index lowers them. Answers follow the ordered probit with unit
  // noise; the cut points are the 80/60/40/20 percent quantiles of the
  // latent use, so every answer category holds about a fifth.
  double exposure_mean = 0.3;
  double exposure_pattern[4][11] = {
      // d1 young, d2 college, d3 children, d4 white collar, d5 income <= 60k,
      // d6 income >= 100k, d7 married with children, d8 home owner,
      // d9 activities 0-3, d10 d11 other
      {-0.40, 0.50, -0.10, 0.30, -0.20, 0.40, 0.10, 0.50, 0.30, 0.20, 0.10},   // newspaper
      {0.30, 0.40, 0.05, 0.35, -0.15, 0.50, -0.10, 0.10, 0.45, -0.20, 0.30},   // magazine
      {0.20, -0.30, 0.25, -0.20, 0.40, -0.30, 0.35, 0.20, 0.10, 0.30, -0.15},  // television
      {0.45, 0.10, 0.15, 0.05, 0.10, 0.10, 0.05, -0.20, 0.20, 0.45, 0.25},     // radio and other
  };
  // Purchases: probability of a purchase rises with income; among purchases
  // a fraction names an unlisted brand (code 100); the rest follow the
  // firms' sales. A few respondents carry code 16 (no such firm).
  double purchase_rate = 0.38;
  double purchase_income_slope = 0.6;
  double purchase_other_brand = 0.08;
  int purchase_code16_count = 4;

  // ---- Edge situations (how many of each) ---------------------------------
  int edge_corp_radio_short = 2;   // firm-quarter rows whose total is below its three media
  int edge_ads_over_total = 3;     // kept products whose three media exceed their total
  int edge_cps_other_year = 5;     // consumer records with year code 98
  int edge_quint_stray = 6;        // respondents with a stray 2, with several 1s, with all zeros (each)
};

inline constexpr Knobs knobs{};

}  // namespace synth
