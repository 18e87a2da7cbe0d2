// Cost of the demand side of one evaluation on a full-size data set: the
// share inversion (the drawing one at the start vector from the logit warm
// start, and later ones from the kept warm start), its parts (per market
// preparation, one contraction step, the derivative matrices), and the
// media-exposure step, each on one thread and on every core (the last
// argument is the thread count; every core is omp_get_num_procs()). Run it
// from a data directory (the synthetic one made by the tests, for example);
// the loaders read there by bare name and write their derived files there.
// Flush-to-zero is on, as in the estimation run.
//
// Before the benchmarks it prints the contraction steps of every market for
// the drawing inversion and for a later one.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "estimation/estim.h"
#include "model/model.h"
#include "model/shares.h"
#include "numlib/numlib.h"
#include "state/instruments.h"
#include "support.h"

namespace {

// The instruments stay zero: the demand side does not read them.
struct Setup : support::SharedDataSet<Setup> {
  std::unique_ptr<ProductVec> delta = std::make_unique<ProductVec>();
  std::unique_ptr<MediaRes> mediares = std::make_unique<MediaRes>();
  ParamVec theta{};
  ProductVec logit{};      // the logit warm start
  ProductVec converged{};  // the warm start after the drawing inversion
};

Setup* setup() {
  static Setup* s = [] {
    if (!support::holds_files({"salesmain.txt", "nu.txt"})) return static_cast<Setup*>(nullptr);
    auto* s = new Setup;
    s->load_data_set(".", false);
    read_start_vector("upsilon.txt", s->theta);
    logit_warm_start(*s->data, *s->ev);
    s->logit = s->ev->expdelta_keep;
    media_residuals(s->md(), *s->ev, &s->theta(31), *s->mediares);
    s->ev->draw_flag = 1;
    invert_shares(s->md(), *s->ev, &s->theta(1), *s->delta);
    s->ev->draw_flag = 0;
    s->converged = s->ev->expdelta_keep;
    return s;
  }();
  return s;
}

bool ready(benchmark::State& state) {
  return support::need_data(state, setup(), "salesmain.txt, nu.txt");
}

// The benchmark's thread count (its argument `arg`) for its lifetime.
struct Threads {
  int saved = omp_get_max_threads();
  Threads(benchmark::State& state, int arg) {
    const int n = int(state.range(arg));
    omp_set_num_threads(n);
    state.counters["threads"] = double(n);
  }
  ~Threads() { omp_set_num_threads(saved); }
};

// One thread, every core, and the powers of two between (the scaling),
// after the benchmark's own arguments.
std::vector<int64_t> thread_counts() {
  std::vector<int64_t> n;
  for (int64_t t = 1; t < omp_get_num_procs(); t *= 2) n.push_back(t);
  n.push_back(omp_get_num_procs());
  return n;
}

int total_steps() {
  int n = 0;
  for (int t = 0; t < dims::n_mkt; ++t) n += demand::last_inversion().steps[t];
  return n;
}

// The first inversion of a run: draws and stores the sets, from the logit
// warm start, at the start vector.
void BM_drawing_inversion(benchmark::State& state) {
  if (!ready(state)) return;
  Threads threads(state, 0);
  Setup& s = *setup();
  for (auto _ : state) {
    state.PauseTiming();
    s.ev->expdelta_keep = s.logit;
    s.ev->draw_flag = 1;
    state.ResumeTiming();
    invert_shares(s.md(), *s.ev, &s.theta(1), *s.delta);
  }
  s.ev->draw_flag = 0;
  state.counters["steps"] = total_steps();
}

// A later inversion, from the converged warm start, at parameters moved by
// the given factor (per mille) from the start vector.
void BM_later_inversion(benchmark::State& state) {
  if (!ready(state)) return;
  Threads threads(state, 1);
  Setup& s = *setup();
  ParamVec th = s.theta;
  for (int k = 1; k <= 30; ++k) th(k) *= 1.0 + 1e-3 * double(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    s.ev->expdelta_keep = s.converged;
    state.ResumeTiming();
    invert_shares(s.md(), *s.ev, &th(1), *s.delta);
  }
  state.counters["steps"] = total_steps();
}

// The per-market work of an evaluation that does not depend on the mean
// utilities (all 12 markets).
void BM_prepare_markets(benchmark::State& state) {
  if (!ready(state)) return;
  Threads threads(state, 0);
  Setup& s = *setup();
  for (auto _ : state)
    for (int t = 1; t <= dims::n_mkt; ++t)
      demand::prepare_market(s.md(), *s.ev, &s.theta(1), t, demand::serial_work());
}

// Market t prepared at the start vector, and the converged exp(delta) of its
// products in ed.
demand::MarketWork& prepared_market(Setup& s, int t, double* ed) {
  demand::MarketWork& mw = demand::serial_work();
  demand::prepare_market(s.md(), *s.ev, &s.theta(1), t, mw);
  for (int k = 0; k < mw.n; ++k) ed[k] = s.converged(mw.o + k + 1);
  return mw;
}

// One contraction step of market t (after its preparation).
void BM_contraction_step(benchmark::State& state) {
  if (!ready(state)) return;
  Threads threads(state, 1);
  Setup& s = *setup();
  double ed[dims::max_prod_mkt], sh[dims::max_prod_mkt];
  demand::MarketWork& mw = prepared_market(s, int(state.range(0)), ed);
  for (auto _ : state) {
    demand::share_pass(mw, ed, sh);
    benchmark::DoNotOptimize(sh);
  }
  state.counters["products"] = mw.n;
  double considered = 0;
  for (int e = 0; e < demand::n_sim * demand::MarketWork::padded; ++e) considered += mw.in_c[e];
  state.counters["considered"] = considered / demand::n_sim;
}

// The derivative matrices of market t, once per evaluation (after a share
// pass).
void BM_derivative_matrices(benchmark::State& state) {
  if (!ready(state)) return;
  Threads threads(state, 1);
  Setup& s = *setup();
  double ed[dims::max_prod_mkt], sh[dims::max_prod_mkt];
  demand::MarketWork& mw = prepared_market(s, int(state.range(0)), ed);
  demand::share_pass(mw, ed, sh);
  for (auto _ : state) demand::derivative_pass(s.md(), *s.ev, mw);
}

void BM_media_residuals(benchmark::State& state) {
  if (!ready(state)) return;
  Threads threads(state, 0);
  Setup& s = *setup();
  for (auto _ : state) media_residuals(s.md(), *s.ev, &s.theta(31), *s.mediares);
}

BENCHMARK(BM_drawing_inversion)->ArgsProduct({thread_counts()})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_later_inversion)->ArgsProduct({{0, 1, 10}, thread_counts()})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_prepare_markets)->ArgsProduct({thread_counts()})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_contraction_step)
    ->ArgsProduct({benchmark::CreateDenseRange(1, 12, 1), thread_counts()})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_derivative_matrices)->ArgsProduct({{1, 8}, thread_counts()})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_media_residuals)->ArgsProduct({thread_counts()})->Unit(benchmark::kMillisecond);

// Steps per market of the drawing inversion and of a later one at the start
// vector, with their wall-clock times.
void print_steps() {
  Setup* s = setup();
  if (!s) return;
  auto run = [&](const char* what, int draw, const ProductVec& start) {
    s->ev->expdelta_keep = start;
    s->ev->draw_flag = draw;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = invert_shares(s->md(), *s->ev, &s->theta(1), *s->delta);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-34s %s %8.1f ms, steps:", what, ok ? "ok    " : "FAILED", ms);
    for (int t = 0; t < dims::n_mkt; ++t) std::printf(" %d", demand::last_inversion().steps[t]);
    std::printf(" (total %d)\n", total_steps());
    s->ev->draw_flag = 0;
  };
  run("drawing inversion, logit start", 1, s->logit);
  run("later inversion, converged start", 0, s->converged);
  std::printf("products per market:");
  for (int t = 1; t <= dims::n_mkt; ++t) std::printf(" %d", s->data->kept_per_market(t));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  numlib::set_flush_to_zero();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  print_steps();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
