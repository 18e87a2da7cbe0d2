// Cost of one objective evaluation on a full-size data set: the first
// (drawing) evaluation at the start vector from the logit warm start, a later
// evaluation at a nearby point, and the steps of a later evaluation one by
// one (media residuals, share inversion, markups, survey step, moments), each
// on one thread and on every core (the argument is the thread count; every
// core is omp_get_num_procs(), OMP_NUM_THREADS does not change it). Run it
// from a data directory (the synthetic one made by the tests, for example);
// result lists go to its results/ subdirectory. Flush-to-zero is on, as in
// the estimation run.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "estimation/estim.h"
#include "model/model.h"
#include "model/objective.h"
#include "numlib/numlib.h"
#include "state/instruments.h"
#include "support.h"

namespace {

struct Setup : support::SharedDataSet<Setup>, support::NearPoints {  // points near the start vector
  std::unique_ptr<MicroRes> microres = std::make_unique<MicroRes>();
  ParamVec start{};
  ProductVec logit{};
};

Setup* setup() {
  static Setup* s = [] {
    if (!support::holds_files({"salesmain.txt", "microinstr.txt"})) return static_cast<Setup*>(nullptr);
    numlib::set_flush_to_zero();
    std::filesystem::create_directories("results");
    auto* s = new Setup;
    s->load_data_set(".");
    read_start_vector("upsilon.txt", s->start);
    s->around(s->start);
    EvalState& ev = *s->ev;
    ev.theta_start = s->start;
    ev.use_proposal = 1;
    ev.write_flag = 0;
    logit_warm_start(*s->data, ev);
    s->logit = ev.expdelta_keep;
    ev.draw_flag = 1;
    const double f = objective(s->md(), ev, s->start.data());
    ev.draw_flag = 0;
    std::printf("start-vector evaluation: F = %.10g, error flag %d\n", f, ev.error_flag);
    return s;
  }();
  return s;
}

bool ready(benchmark::State& state) {
  return support::need_data(state, setup(), "salesmain.txt, microinstr.txt");
}

// The benchmark's thread count (its argument) for its lifetime.
struct Threads {
  int saved = omp_get_max_threads();
  explicit Threads(benchmark::State& state) {
    omp_set_num_threads(int(state.range(0)));
    state.counters["threads"] = double(state.range(0));
  }
  ~Threads() { omp_set_num_threads(saved); }
};

// One thread, every core, and the powers of two between (the scaling).
void thread_counts(benchmark::internal::Benchmark* b) {
  for (int t = 1; t < omp_get_num_procs(); t *= 2) b->Arg(t);
  b->Arg(omp_get_num_procs());
}

void BM_first_evaluation(benchmark::State& state) {
  if (!ready(state)) return;
  Threads threads(state);
  Setup& s = *setup();
  for (auto _ : state) {
    state.PauseTiming();
    s.ev->expdelta_keep = s.logit;
    s.ev->draw_flag = 1;
    state.ResumeTiming();
    benchmark::DoNotOptimize(objective(s.md(), *s.ev, s.start.data()));
    s.ev->draw_flag = 0;
  }
}

void BM_later_evaluation(benchmark::State& state) {
  if (!ready(state)) return;
  Threads threads(state);
  Setup& s = *setup();
  for (auto _ : state) benchmark::DoNotOptimize(objective(s.md(), *s.ev, s.next_point()));
}

// The steps of a later evaluation, each after a whole evaluation at the
// other nearby point has left the state an evaluation leaves.
void BM_step_media(benchmark::State& state) {
  if (!ready(state)) return;
  Threads threads(state);
  Setup& s = *setup();
  for (auto _ : state) media_residuals(s.md(), *s.ev, s.next_point() + 30, s.ev->mediares);
}

void BM_step_inversion(benchmark::State& state) {
  if (!ready(state)) return;
  Threads threads(state);
  Setup& s = *setup();
  for (auto _ : state) {
    state.PauseTiming();
    const double* th = s.next_point();
    objective(s.md(), *s.ev, s.next_point());
    media_residuals(s.md(), *s.ev, th + 30, s.ev->mediares);
    state.ResumeTiming();
    benchmark::DoNotOptimize(invert_shares(s.md(), *s.ev, th, s.ev->delta));
  }
}

void BM_step_markups(benchmark::State& state) {
  if (!ready(state)) return;
  Threads threads(state);
  Setup& s = *setup();
  objective(s.md(), *s.ev, s.next_point());
  const double* th = s.near[0].data();
  for (auto _ : state) markups_ad_residuals(s.md(), *s.ev, th, s.ev->marginal_cost, s.ev->adres);
}

void BM_step_survey(benchmark::State& state) {
  if (!ready(state)) return;
  Threads threads(state);
  Setup& s = *setup();
  objective(s.md(), *s.ev, s.next_point());
  const double* th = s.near[0].data();
  for (auto _ : state) survey_residuals(s.md(), *s.ev, th, *s.microres);
}

void BM_step_moments(benchmark::State& state) {
  if (!ready(state)) return;
  Threads threads(state);
  Setup& s = *setup();
  EvalState& ev = *s.ev;
  objective(s.md(), ev, s.next_point());
  LinearCoef beta;
  ProductVec xi, omega;
  MomentVec moments;
  for (auto _ : state)
    benchmark::DoNotOptimize(gmm_value(*s.inst, *s.data, ev.delta, ev.log_mc, ev.adres, ev.microres,
                                       ev.mediares, beta, xi, omega, moments));
}

}  // namespace

BENCHMARK(BM_first_evaluation)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_later_evaluation)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_step_media)->Apply(thread_counts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_step_inversion)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_step_markups)->Apply(thread_counts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_step_survey)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_step_moments)->Apply(thread_counts)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
