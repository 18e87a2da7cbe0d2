// The GMM objective: the model steps in order, the concentrated linear
// coefficients, the 174 moments and their quadratic form in the weighting
// matrix, the penalty for a failed evaluation, and the residual files.

#include "model/objective.h"

#include <cmath>
#include <string>

#include "model/shares.h"
#include "parallel/parallel.h"
#include "textio/textio.h"

namespace {

using dims::n_prod;
using dims::n_resp;

// Every instrument matrix here has this many columns: z_xi and z_w are summed over p = 1..n_inst,
// and inv_xi and inv_w are n_inst by n_inst.
constexpr int n_inst = 30;  // demand, cost and survey-choice instruments
// The moment loop skips this slot. Its column of microres is still committed to ev and written to
// microres.txt.
constexpr int excluded_slot = 4;  // its survey-choice residuals enter no moment

// Results of the steps after the markups, kept apart until the evaluation is
// known to succeed: a failed one leaves the previous results in place.
MicroRes microres_new;
LinearCoef beta_new;
ProductVec xi_new, omega_new;
MomentVec moments_new;

// The K coefficients of one equation from its prepared matrices:
// out = inv_c (keep inv g), with g the instruments' sums against the
// left-hand side; keep inv g is formed row by row.
template <int K>
void equation_coefficients(const FArray<double, K, n_inst>& keep, const FArray<double, n_inst, n_inst>& inv,
                           const FArray<double, K, K>& inv_c, const double* g, double* out) {
  double b[K];
  // First stage, for each coefficient a: b(a) = sum over q of (row a of keep times inv, at column
  // q) times g(q). That row element is rebuilt for every q, so each a costs n_inst squared
  // multiplications.
  for (int a = 1; a <= K; ++a) {
    double s = 0.0;
    for (int q = 1; q <= n_inst; ++q) {
      double row = 0.0;
      for (int c = 1; c <= n_inst; ++c) row += keep(a, c) * inv(c, q);
      s += row * g[q - 1];
    }
    b[a - 1] = s;
  }
  // Second stage: out = inv_c b, a plain K by K product. K is keep's row count, so out must have
  // room for K values.
  for (int a = 1; a <= K; ++a) {
    double s = 0.0;
    for (int c = 1; c <= K; ++c) s += inv_c(a, c) * b[c - 1];
    out[a - 1] = s;
  }
}

}  // namespace

void linear_coefficients(const Instruments& inst, const Loaded& data, const ProductVec& delta,
                         const ProductVec& log_mc, LinearCoef& beta, ProductVec& xi,
                         ProductVec& omega) {
  // Two-stage least squares from the prepared matrices.
  double gd[n_inst], gc[n_inst];
  // Each gd(p) is column p of z_xi dotted with delta, and each gc(p) is column p of z_w dotted
  // with log_mc, summed over all products in order.
  for (int p = 1; p <= n_inst; ++p) {
    double sd = 0.0, sc = 0.0;
    for (int j = 1; j <= n_prod; ++j) {
      sd += inst.z_xi(j, p) * delta(j);
      sc += inst.z_w(j, p) * log_mc(j);
    }
    gd[p - 1] = sd;
    gc[p - 1] = sc;
  }
  // Demand coefficients fill beta(1..n_lin_d) and cost coefficients start at beta(n_lin_d + 1).
  // Writing through &beta(k) relies on beta's elements being contiguous.
  equation_coefficients(inst.x_zxi_keep, inst.inv_xi, inst.inv_c_demand, gd, &beta(1));
  equation_coefficients(inst.w_zw_keep, inst.inv_w, inst.inv_c_cost, gc, &beta(dims::n_lin_d + 1));

  // Demand and cost shocks.
  for (int j = 1; j <= n_prod; ++j) {
    // Each shock is its equation's residual: xi = delta - x beta_demand and omega = log_mc - w
    // beta_cost. The cost part of beta is read with the n_lin_d offset.
    double fd = 0.0, fc = 0.0;
    for (int c = 1; c <= dims::n_lin_d; ++c) fd += data.x(j, c) * beta(c);
    for (int c = 1; c <= dims::n_lin_c; ++c) fc += data.w(j, c) * beta(dims::n_lin_d + c);
    xi(j) = delta(j) - fd;
    omega(j) = log_mc(j) - fc;
  }
}

double gmm_value(const Instruments& inst, const Loaded& data, const ProductVec& delta,
                 const ProductVec& log_mc, const AdRes& adres, const MicroRes& microres,
                 const MediaRes& mediares, LinearCoef& beta, ProductVec& xi, ProductVec& omega,
                 MomentVec& moments) {
  // This writes beta, xi and omega first; the cost and demand moment blocks below read xi and
  // omega from it.
  linear_coefficients(inst, data, delta, log_mc, beta, xi, omega);

  // Moments, plain sums over the observations of each block, each formed
  // whole by one thread (moments side by side).
  parallel::region([&] {
#pragma omp for schedule(static, 1)
    // With schedule(static, 1), one thread forms each moment's whole sum in a fixed order, so the
    // moments do not depend on the thread count. The block is chosen by comparing i with the
    // moment_block starts, which must increase from demand through media.
    for (int i = 1; i <= dims::n_mom; ++i) {
      double s = 0.0;
      if (i < moment_block::cost) {
        const int p = i - moment_block::demand + 1;
        for (int j = 1; j <= n_prod; ++j) s += inst.z_xi(j, p) * xi(j);
      } else if (i < moment_block::ad) {
        const int p = i - moment_block::cost + 1;
        for (int j = 1; j <= n_prod; ++j) s += inst.z_w(j, p) * omega(j);
      } else if (i < moment_block::micro) {
        // The q-th advertising moment sums over all four media and all products.
        const int q = i - moment_block::ad + 1;
        for (int m = 1; m <= 4; ++m)
          for (int j = 1; j <= n_prod; ++j) s += inst.zad_instr(j, m, q) * adres(j, m);
      } else if (i < moment_block::media) {
        const int q = i - moment_block::micro + 1;
        for (int sl = 1; sl <= dims::n_slot; ++sl) {
          if (sl == excluded_slot) continue;
          // Respondents run fastest in both micro_instr and microres, so each slot's column is a
          // contiguous run of n_resp values read through plain pointers.
          const double* z = &inst.micro_instr(1, sl, q);
          const double* e = &microres(1, sl);
          for (int r = 0; r < n_resp; ++r) s += z[r] * e[r];
        }
      } else {
        // Media moments are medium-major, n_demog per medium. With n_demog = 12, offset 13 past
        // moment_block::media gives m = 13/12 + 1 = 2 and q = 13%12 + 1 = 2.
        const int m = (i - moment_block::media) / dims::n_demog + 1;
        const int q = (i - moment_block::media) % dims::n_demog + 1;
        for (int c = 1; c <= dims::n_cat; ++c) {
          const double* z = &inst.probit_resid(1, c, q, m);
          const double* e = &mediares(1, m, c);
          for (int r = 0; r < n_resp; ++r) s += z[r] * e[r];
        }
      }
      moments(i) = s;
    }
  });

  // Quadratic form.
  double f = 0.0;
  // f = m' W m over the full weighting matrix, summing both triangles; no symmetry is used.
  for (int i = 1; i <= dims::n_mom; ++i) {
    double s = 0.0;
    for (int k = 1; k <= dims::n_mom; ++k) s += inst.weight_matrix(i, k) * moments(k);
    f += moments(i) * s;
  }
  return f;
}

void write_residual_files(const ProductVec& omega, const ProductVec& xi, const AdRes& adres,
                          const MicroRes& microres, const MediaRes& mediares) {
  // The formats are built once on first use. Each gives a leading blank and E15.7 per value, with
  // 1, 4, 15 or 5 values per record.
  static const textio::Format f1("(1X,E15.7)");
  static const textio::Format f4("(4(1X,E15.7))");
  static const textio::Format f15("(15(1X,E15.7))");
  static const textio::Format f5("(5(1X,E15.7))");
  static const char* const media_files[4] = {"mediaresnp.txt", "mediaresmag.txt",
                                             "mediarestv.txt", "mediaresrad.txt"};
  const std::string dir = "results/";

  // All eight files are opened before any record is written, and each is closed explicitly once
  // its data are out.
  textio::OutFile f_omega(dir + "omega.txt");
  textio::OutFile f_xi(dir + "xi.txt");
  textio::OutFile f_ad(dir + "adres.txt");
  textio::OutFile f_micro(dir + "microres.txt");
  textio::OutFile f_np(dir + media_files[0]);
  textio::OutFile f_mag(dir + media_files[1]);
  textio::OutFile f_tv(dir + media_files[2]);
  textio::OutFile f_rad(dir + media_files[3]);
  textio::OutFile* const f_media[4] = {&f_np, &f_mag, &f_tv, &f_rad};

  for (int j = 1; j <= n_prod; ++j) {
    f_omega.record(f1) << omega(j);
    f_xi.record(f1) << xi(j);
  }
  f_omega.close();
  f_xi.close();

  for (int j = 1; j <= n_prod; ++j) {
    auto rec = f_ad.record(f4);
    for (int m = 1; m <= 4; ++m) rec << adres(j, m);
  }
  f_ad.close();

  // Records are written respondent by respondent: one microres record of n_slot values, then a
  // five-category record in each medium's file. The braces end the micro record before the media
  // records are formed.
  for (int r = 1; r <= n_resp; ++r) {
    {
      auto rec = f_micro.record(f15);
      for (int s = 1; s <= dims::n_slot; ++s) rec << microres(r, s);
    }
    for (int m = 1; m <= 4; ++m) {
      auto rec = f_media[m - 1]->record(f5);
      for (int c = 1; c <= dims::n_cat; ++c) rec << mediares(r, m, c);
    }
  }
  f_micro.close();
  for (auto* f : f_media) f->close();
}

std::string failure_cause(const EvalFailure& f) {
  using Kind = EvalFailure::Kind;
  const auto n = [](int v) { return std::to_string(v); };
  switch (f.kind) {
    case Kind::inversion:
      // An inversion failure reads as non-convergence exactly when its steps equal the contraction
      // limit. Any smaller count means the zero-share or not-a-number stop at that step.
      if (f.steps == demand::max_contraction_steps)
        return "the share inversion of market " + n(f.market) + " did not converge in " +
               n(f.steps) + " contraction steps";
      return "the share inversion of market " + n(f.market) + " met a simulated share of 0 or " +
             "a change that is not a number at contraction step " + n(f.steps);
    case Kind::markups:
      return "the markup step found " + n(f.low_markups) + " markups (limit " +
             n(max_low_markups) + "), " + n(f.low_costs) + " marginal costs (limit " +
             n(max_low_costs) + ") and " + n(f.low_ad_terms) + " advertising terms (limit " +
             n(max_low_ad_terms) + ") not positive";
    case Kind::not_finite:
      return "the objective value is not a finite number";
    case Kind::none:
      break;
  }
  // Reached only for Kind::none.
  return "no cause recorded";
}

double objective(const ModelData& md, EvalState& ev, const double* theta84) {
  // th30 holds theta elements 1..30 (demand) and g48 holds elements 31..78 (media exposure).
  // Elements 79..84 reach the advertising conditions only through theta84 in markups_ad_residuals.
  double th30[30], g48[48];
  for (int k = 0; k < 30; ++k) th30[k] = theta84[k];
  for (int k = 0; k < 48; ++k) g48[k] = theta84[30 + k];

  // Must run before the inversion, whose consumer preparation reads the ev.media_exposure_sim
  // filled here.
  media_residuals(md, ev, g48, ev.mediares);

  // A market whose inversion failed ends the evaluation before the supply side.
  if (!invert_shares(md, ev, th30, ev.delta)) {
    const demand::InversionReport& rep = demand::last_inversion();
    // invert_shares returned false only after marking some market failed, so this scan stops at
    // the first failed market.
    int t = 1;
    while (!rep.failed[t - 1]) ++t;
    ev.failure = EvalFailure{EvalFailure::Kind::inversion, t, rep.steps[t - 1]};
    ev.error_flag = 1;
    return objective_penalty;
  }
  for (int j = 1; j <= n_prod; ++j) ev.expdelta_obj(j) = std::exp(ev.delta(j));

  markups_ad_residuals(md, ev, theta84, ev.marginal_cost, ev.adres);
  // log_mc is formed before the error check. Costs repaired to 1e-6 stay positive, so the
  // logarithms of repaired products are finite.
  for (int j = 1; j <= n_prod; ++j) ev.log_mc(j) = std::log(ev.marginal_cost(j));
  // markups_ad_residuals clears error_flag first, so a 1 here means one of its counts reached its
  // limit.
  if (ev.error_flag == 1) return objective_penalty;

  survey_residuals(md, ev, th30, microres_new);
  const double f = gmm_value(md.inst, md.data, ev.delta, ev.log_mc, ev.adres, microres_new,
                             ev.mediares, beta_new, xi_new, omega_new, moments_new);

  // A value that is not a finite number fails the evaluation like the markup step.
  if (!std::isfinite(f)) {
    ev.failure = EvalFailure{EvalFailure::Kind::not_finite};
    ev.error_flag = 1;
    return objective_penalty;
  }
  // This is the commit point: only an evaluation that passed every check replaces ev's survey
  // residuals, coefficients, shocks and moments.
  ev.microres = microres_new;
  ev.beta_linear = beta_new;
  ev.xi = xi_new;
  ev.omega = omega_new;
  ev.moments = moments_new;

  // Files are written once per request and only after success. Clearing the flag keeps later
  // evaluations from writing until it is set again.
  if (ev.write_flag == 1) {
    write_residual_files(ev.omega, ev.xi, ev.adres, ev.microres, ev.mediares);
    ev.write_flag = 0;
  }
  return f;
}
