#include "estimation/estim.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "model/objective.h"
#include "numlib/minimize.h"
#include "textio/textio.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

const std::string results_dir = "results";
std::string result_path(const char* name) { return results_dir + "/" + name; }

// A line to standard error: something the run meets and goes on from.
void warn(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "warning: %s\n", text.c_str());
  std::fflush(stderr);
}

// Work arrays of the warm start.
ProductVec outside_share;
ProductVec delta_init;

}  // namespace

void note_failure(const EvalState& ev, EvalFailure& first) {
  if (ev.error_flag == 1 && first.kind == EvalFailure::Kind::none) first = ev.failure;
}

void read_start_vector(const char* path, ParamVec& theta) {
  static const textio::Format fmt("(E15.7,12(1X,E15.7))");
  FArray<double, 4, 13> upsilon_est;
  {
    textio::InFile in(path);
    for (int r = 1; r <= 4; ++r) {
      auto rec = in.record(fmt);
      for (int c = 1; c <= 13; ++c) upsilon_est(r, c) = rec.d();
    }
  }
  for (int r = 1; r <= 4; ++r) upsilon_est(r, 12) = -1.0;

  theta.fill(1.0);
  // The file holds magazine, newspaper, television, radio and other; the
  // model order newspaper, magazine, television, radio and other takes rows
  // 2, 1, 3, 4.
  static constexpr int row_of_medium[4] = {2, 1, 3, 4};
  for (int m = 1; m <= 4; ++m)
    for (int c = 1; c <= 12; ++c) theta(30 + 12 * (m - 1) + c) = upsilon_est(row_of_medium[m - 1], c);
}

void logit_warm_start(const Loaded& data, EvalState& ev) {
  outside_share.fill(0.0);
  int offset = 0;
  for (int t = 1; t <= dims::n_mkt; ++t) {
    const int n = data.kept_per_market(t);
    double inside = 0.0;
    for (int k = 1; k <= n; ++k) inside += data.observed_shares(offset + k);
    for (int k = 1; k <= n; ++k) outside_share(offset + k) = 1.0 - inside;
    offset += n;
  }
  for (int j = 1; j <= dims::n_prod; ++j) {
    delta_init(j) = std::log(data.observed_shares(j)) - std::log(outside_share(j));
    ev.expdelta_keep(j) = std::exp(delta_init(j));
  }
}

// Both set files are formatted in blocks side by side (4 million lines for
// the sets), written in order.
void write_consider_sets(const EvalState& ev, textio::OutFile& out) {
  static const textio::Format fmt("(1X,I9)");
  out.in_blocks(dims::n_cons, [&](int64_t first, int64_t last, textio::TextBuffer& text) {
    for (int i = int(first) + 1; i <= int(last); ++i)
      for (int k = 1; k <= dims::max_prod_mkt; ++k)
        for (int t = 1; t <= dims::n_mkt; ++t) {
          auto rec = text.record(fmt);
          rec << ev.consider_sets(i, k, t, 1) << ev.consider_sets(i, k, t, 2);
        }
  });
}

void write_set_probs(const EvalState& ev, textio::OutFile& out) {
  static const textio::Format fmt("(1X,E15.7)");
  // Row n = i + 750(t - 1), from 0.
  out.in_blocks(int64_t(dims::n_mkt) * dims::n_cons, [&](int64_t first, int64_t last, textio::TextBuffer& text) {
    for (int64_t n = first; n < last; ++n) {
      const int t = int(n / dims::n_cons) + 1, i = int(n % dims::n_cons) + 1;
      auto rec = text.record(fmt);
      rec << ev.consider_set_prob(i, t, 1) << ev.consider_set_prob(i, t, 2);
    }
  });
}

void read_parms(const char* path, ParamVec& theta) {
  static const textio::Format fmt("(1X,E15.7)");
  textio::InFile in(path);
  for (int j = 1; j <= dims::n_theta; ++j) {
    auto rec = in.record(fmt);
    theta(j) = rec.d();
  }
}

void read_results_parms(EstimState& est) {
  std::error_code ec;
  const auto status = std::filesystem::status(results_dir, ec);
  if (status.type() == std::filesystem::file_type::not_found)
    throw textio::InputError(results_dir, 0,
                             "the results folder is missing (it must exist in the data directory and hold "
                             "parms.txt)");
  if (ec) throw textio::InputError(results_dir, 0, "cannot be examined: " + ec.message());
  if (!std::filesystem::is_directory(status))
    throw textio::InputError(results_dir, 0,
                             "not a folder; the results folder must be a folder in the data directory that "
                             "holds parms.txt");
  read_parms(result_path("parms.txt").c_str(), est.parms);
}

void write_values(const char* path, const double* v, int n) {
  static const textio::Format fmt("(1X,E15.7)");
  textio::OutFile out(path);
  for (int j = 0; j < n; ++j) {
    auto rec = out.record(fmt);
    rec << v[j];
  }
  out.close();
}

void estim_prepare(const Loaded& data, EvalState& ev, EstimState& est) {
  // Start vector, kept before any evaluation.
  read_start_vector("upsilon.txt", est.theta);
  ev.theta_start = est.theta;

  // Flags; sets and probabilities cleared so that entries the first
  // evaluation leaves alone are written as 0.
  ev.use_proposal = 1;
  ev.error_flag = 0;
  ev.write_flag = 1;
  ev.draw_flag = 0;
  ev.consider_sets.fill(0);
  ev.consider_set_prob.fill(0.0);
  ev.consider_set_logprob.fill(0.0);

  // Warm start of the share inversion.
  logit_warm_start(data, ev);
  est.first_failure = EvalFailure{};
}

void first_evaluation(const ModelData& md, EvalState& ev, EstimState& est, ObjectiveFn fn) {
  // Draws and stores the consideration sets, freezes the survey proposal and
  // writes the residual files unless it fails.
  ev.draw_flag = 1;
  est.fval = fn(md, ev, est.theta.data());
  ev.draw_flag = 0;
}

void estim(const ModelData& md, EvalState& ev, EstimState& est, ObjectiveFn fn,
           EstimStats* stats) {
  EstimStats local;
  EstimStats& st = stats ? *stats : local;

  // 1. Result files, in the folder that the start-up found, opened without
  // touching their contents (created empty when missing).
  textio::OutFile parmestimates(result_path("parmestimates.txt"), textio::Replace::append);
  textio::OutFile thetalinear(result_path("thetalinear.txt"), textio::Replace::append);
  textio::OutFile log_placeholder(result_path("log.txt"), textio::Replace::append);
  textio::OutFile directvec(result_path("directvec.txt"), textio::Replace::append);
  textio::OutFile intchset_placeholder(result_path("intchset.txt"), textio::Replace::append);
  textio::OutFile intphir_placeholder(result_path("intphir.txt"), textio::Replace::append);

  // 2-5. Start vector, flags, cleared sets, warm start.
  estim_prepare(md.data, ev, est);

  // 6. First evaluation.
  auto t0 = Clock::now();
  first_evaluation(md, ev, est, fn);
  st.first_seconds = seconds_since(t0);

  note_failure(ev, est.first_failure);
  if (ev.error_flag == 1)
    warn("the evaluation at the start vector failed: " + failure_cause(ev.failure));

  // 7. The stored sets and probabilities, complete on disk (each replaces its
  // previous file whole) before anything else can stop the run.
  t0 = Clock::now();
  intchset_placeholder.close();
  intphir_placeholder.close();
  textio::OutFile intchset(result_path("intchset.txt"));
  write_consider_sets(ev, intchset);
  intchset.close();
  textio::OutFile intphir(result_path("intphir.txt"));
  write_set_probs(ev, intphir);
  intphir.close();
  st.files_seconds = seconds_since(t0);

  // 8. The point of "parms.txt" (read at start-up): evaluated and printed; no
  // search starts there.
  est.theta = est.parms;
  t0 = Clock::now();
  est.fval = fn(md, ev, est.theta.data());
  st.parms_seconds = seconds_since(t0);
  note_failure(ev, est.first_failure);
  textio::FreeLine starting;
  starting << "starting objective function value" << " " << est.fval;
  textio::print_line(starting);
  log_placeholder.close();
  textio::OutFile log(result_path("log.txt"), textio::Replace::at_open);
  log.line(starting.str());
  log.flush();
  textio::FreeLine value;
  value << "objective function value" << " " << est.fval;
  textio::print_line(value);

  // 9. Simplex search from the start vector. Its initial simplex takes the
  // shared stream as the last evaluation left it.
  objective_fcn fcn(md, ev, fn, &est.first_failure);
  double fvalue = 0.0;
  t0 = Clock::now();
  numlib::DUMPOL(fcn, dims::n_theta, ev.theta_start.data(), 0.0, 0.1, 400, est.theta.data(),
                 fvalue, &st.simplex);
  st.simplex_seconds = seconds_since(t0);
  st.simplex_evaluations = fcn.count();
  st.simplex_value = fvalue;

  // 10. Quasi-Newton search from the start vector again; its result replaces
  // the simplex result.
  FArray<double, dims::n_theta> xscale;
  xscale.fill(1.0);
  const double fscale = 1.0;
  int32_t iparam[7] = {0, 0, 0, 0, 0, 0, 0};
  double rparam[7] = {0, 0, 0, 0, 0, 0, 0};
  t0 = Clock::now();
  numlib::DUMINF(fcn, dims::n_theta, ev.theta_start.data(), xscale.data(), fscale, iparam, rparam,
                 est.theta.data(), fvalue, objective_fdigit, &st.quasi_newton);
  st.quasi_newton_seconds = seconds_since(t0);
  st.quasi_newton_evaluations = fcn.count() - st.simplex_evaluations;
  st.quasi_newton_value = fvalue;

  // 11. A search that ends at the penalty has no estimate to offer: the run
  // stops without "converged" and leaves "parms.txt" and "thlinear.txt" as
  // they were. Nothing else of either search's outcome is examined.
  if (fvalue == objective_penalty)
    throw EstimationFailed(
        "the search ended at the penalty value 1e15, so no estimates are written; the first "
        "failed evaluation: " +
        failure_cause(est.first_failure));
  textio::print_line(textio::FreeLine() << "converged");

  // 12. Estimates and the linear coefficients of the last evaluation, each
  // replacing its previous file whole.
  write_values(result_path("parms.txt").c_str(), est.theta.data(), dims::n_theta);
  write_values(result_path("thlinear.txt").c_str(), ev.beta_linear.data(), dims::n_lin);
  log.close();
  parmestimates.close();
  thetalinear.close();
  directvec.close();
}
