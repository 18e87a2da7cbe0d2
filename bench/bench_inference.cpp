// Cost of the inference routines on a full-size data set, single thread,
// after the driver's set-up (start vector, warm start, first evaluation):
// one call of the per-observation contributions in each mode, a later
// objective evaluation, the rows alone (without the model steps), the
// weighting update from the first evaluation's residual files, and the
// 79672 by 84 cross product of the score's Jacobian. At the end it prints an
// estimate of one score_opg call, which costs 84 objective evaluations, 85
// contribution evaluations (the base and 30 in the demand-side mode, 48 with
// the media rows, 6 advertising only) and the cross product. Run it from a
// data directory (the synthetic one made by the tests, for example); result
// files go to its results/ subdirectory.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "estimation/contributions.h"
#include "estimation/estim.h"
#include "estimation/score.h"
#include "instruments/update_weight.h"
#include "numlib/numlib.h"
#include "state/instruments.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Setup : support::SharedDataSet<Setup>, support::NearPoints {  // points near the start vector
  std::unique_ptr<Instruments> inst_copy = std::make_unique<Instruments>();
  std::unique_ptr<EstimState> est = std::make_unique<EstimState>();
  std::unique_ptr<ObsRows> rows = std::make_unique<ObsRows>();
};

Setup* setup() {
  static Setup* s = [] {
    if (!support::holds_files({"salesmain.txt", "microinstr.txt"})) return static_cast<Setup*>(nullptr);
    numlib::set_flush_to_zero();
    std::filesystem::create_directories("results");
    auto* s = new Setup;
    s->load_data_set(".");
    estim_prepare(*s->data, *s->ev, *s->est);
    first_evaluation(s->md(), *s->ev, *s->est);
    std::printf("first evaluation: F = %.10g, error flag %d\n", s->est->fval, s->ev->error_flag);
    s->around(s->est->theta);
    return s;
  }();
  return s;
}

bool ready(benchmark::State& state) {
  return support::need_data(state, setup(), "salesmain.txt, microinstr.txt");
}

// Mean seconds per iteration of each benchmark, for the estimate at the end.
std::map<std::string, double> mean_seconds;

template <class F>
void timed(benchmark::State& state, const char* name, F body) {
  double total = 0.0;
  long n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    body();
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    ++n;
  }
  if (n > 0) mean_seconds[name] = total / n;
}

void BM_objective_later(benchmark::State& state) {
  if (!ready(state)) return;
  Setup& s = *setup();
  timed(state, "objective", [&] { benchmark::DoNotOptimize(objective(s.md(), *s.ev, s.next_point())); });
}

void BM_contributions(benchmark::State& state) {
  if (!ready(state)) return;
  Setup& s = *setup();
  const int32_t ad_only = int32_t(state.range(0)), with_media = int32_t(state.range(1));
  const char* name = ad_only ? "ad_only" : with_media ? "with_media" : "demand_side";
  state.SetLabel(name);
  timed(state, name, [&] {
    observation_contributions(s.md(), *s.ev, ad_only, with_media, s.next_point(), *s.rows);
    s.ev->error_flag = 0;
  });
}

// The rows alone, from the residuals the objective left: the observations'
// vectors and their quadratic forms, without the model steps.
void BM_rows_only(benchmark::State& state) {
  if (!ready(state)) return;
  Setup& s = *setup();
  EvalState& ev = *s.ev;
  timed(state, "rows", [&] {
    demand_side_rows(s.md(), ev.delta, ev.log_mc, ev.adres, ev.microres, *s.rows);
    media_rows(s.md(), ev.mediares, *s.rows);
  });
}

void BM_update_weight(benchmark::State& state) {
  if (!ready(state)) return;
  Setup& s = *setup();
  timed(state, "update", [&] {
    *s.inst_copy = *s.inst;
    update_weight_matrix(*s.inst_copy);
  });
}

void BM_opg_cross_product(benchmark::State& state) {
  static ScoreJacobian jac;
  for (int k = 1; k <= dims::n_theta; ++k)
    for (int i = 1; i <= n_obs_rows; ++i) jac(i, k) = double((i * 31 + k * 17) % 97) - 48.0;
  static OpgMatrix opg;
  timed(state, "cross_product",
        [&] { obs_cross_product(jac.data(), n_obs_rows, n_obs_rows, dims::n_theta, opg.data()); });
}

}  // namespace

BENCHMARK(BM_objective_later)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_contributions)->Args({0, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_rows_only)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_update_weight)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_opg_cross_product)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* parts[] = {"objective", "demand_side", "with_media", "ad_only", "cross_product"};
  for (const char* p : parts)
    if (!mean_seconds.count(p)) return 0;  // a filtered run: no estimate
  const double t = 84 * mean_seconds["objective"] + 31 * mean_seconds["demand_side"] +
                   48 * mean_seconds["with_media"] + 6 * mean_seconds["ad_only"] +
                   mean_seconds["cross_product"];
  std::printf("estimated score_opg: %.1f s (84 objective, 31 demand-side, 48 with-media and 6 "
              "advertising-only contribution evaluations, one cross product)\n",
              t);
  return 0;
}
