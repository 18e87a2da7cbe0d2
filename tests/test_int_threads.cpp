// The whole evaluation on the synthetic data set gives the same bits on one
// thread and on three: the driver's first evaluation at the start vector
// (draw call, residual files written) with the two set files written after
// it, a later evaluation at a moved point, and the per-observation
// contributions there. Compared: both values, every array of the evaluation
// state, every file in results/ (residual files, set files, markup lists),
// the contributions' rows and the shared stream's state.

#include <gtest/gtest.h>
#include <omp.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "estimation/contributions.h"
#include "estimation/estim.h"
#include "model/model.h"
#include "numlib/fpmode.h"
#include "numlib/random.h"
#include "state/instruments.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

using support::InDir;

// What one run leaves.
struct RunResults {
  double f_start = 0.0, f_later = 0.0;
  std::unique_ptr<EvalState> ev;
  std::unique_ptr<ObsRows> rows = std::make_unique<ObsRows>();
  std::map<std::string, std::string> files;  // results/: name -> bytes
  int32_t stream = 0;
};

class ThreadsOnData : public ::testing::Test, protected support::SharedDataSet<ThreadsOnData> {
 protected:
  static void SetUpTestSuite() {
    numlib::set_flush_to_zero();
    load_data_set(TESTDATA_DIR);
    loaded = std::make_unique<EvalState>(*ev);
  }
  static void TearDownTestSuite() {
    loaded.reset();
    free_data_set();
  }

  // The run on `threads` threads, in a fresh directory whose inputs link to
  // the data set, from the state the loaders and the instrument builder left.
  static RunResults run(int threads) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    const fs::path dir = support::fresh_dir("threads_int_" + std::to_string(threads), true);
    support::link_inputs(TESTDATA_DIR, dir);
    RunResults r;
    {
      InDir cd(dir);
      *ev = *loaded;
      EstimState est;
      estim_prepare(*data, *ev, est);
      first_evaluation(md(), *ev, est);
      r.f_start = est.fval;
      {
        textio::OutFile sets("results/intchset.txt");
        write_consider_sets(*ev, sets);
        sets.close();
        textio::OutFile probs("results/intphir.txt");
        write_set_probs(*ev, probs);
        probs.close();
      }
      ParamVec later = est.theta;
      for (int k = 1; k <= dims::n_theta; ++k) later(k) *= 1.0 + 2e-3 * ((k % 5) - 2);
      r.f_later = objective(md(), *ev, later.data());
      observation_contributions(md(), *ev, 0, 1, later.data(), *r.rows);
      r.stream = numlib::RNGET();
    }
    r.ev = std::make_unique<EvalState>(*ev);
    for (const auto& e : fs::directory_iterator(dir / "results"))
      r.files[e.path().filename().string()] = support::read_bytes(e.path());
    fs::remove_all(dir);
    omp_set_num_threads(saved);
    return r;
  }

  static std::unique_ptr<EvalState> loaded;
};
std::unique_ptr<EvalState> ThreadsOnData::loaded;

template <class A>
::testing::AssertionResult same_bytes(const A& a, const A& b) {
  if (std::memcmp(&a, &b, sizeof(A)) == 0) return ::testing::AssertionSuccess();
  const auto* pa = reinterpret_cast<const unsigned char*>(&a);
  const auto* pb = reinterpret_cast<const unsigned char*>(&b);
  std::size_t at = 0;
  while (pa[at] == pb[at]) ++at;
  return ::testing::AssertionFailure() << "first difference at byte " << at;
}

TEST_F(ThreadsOnData, OneAndThreeThreadsGiveTheSameBits) {
  const RunResults one = run(1), three = run(3);
  const EvalState &a = *one.ev, &b = *three.ev;
  ASSERT_EQ(a.error_flag, 0) << "the later evaluation should succeed";

  EXPECT_EQ(std::bit_cast<uint64_t>(one.f_start), std::bit_cast<uint64_t>(three.f_start))
      << one.f_start << " vs " << three.f_start;
  EXPECT_EQ(std::bit_cast<uint64_t>(one.f_later), std::bit_cast<uint64_t>(three.f_later))
      << one.f_later << " vs " << three.f_later;
  EXPECT_LT(one.f_start, 1e15);
  EXPECT_LT(one.f_later, 1e15);
  EXPECT_EQ(one.stream, three.stream);
  EXPECT_TRUE(same_bytes(*one.rows, *three.rows)) << "contributions";

  // Every member of the evaluation state (the sizes add up to the whole, so
  // a member added later must be listed here).
#define SAME(m) EXPECT_TRUE(same_bytes(a.m, b.m)) << #m
  SAME(theta_start);
  SAME(error_flag);
  SAME(draw_flag);
  SAME(write_flag);
  SAME(use_proposal);
  SAME(expdelta_keep);
  SAME(expdelta);
  SAME(expdelta_obj);
  SAME(delta);
  SAME(consider_sets);
  SAME(consider_set_prob);
  SAME(consider_set_logprob);
  SAME(media_exposure_sim);
  SAME(media_exposure_resp);
  SAME(zad4);
  SAME(zc);
  SAME(ad_index);
  SAME(dz);
  SAME(predicted_shares);
  SAME(price_jacobian);
  SAME(ad_jacobian);
  SAME(frozen_index);
  SAME(frozen_ads);
  SAME(mediares);
  SAME(marginal_cost);
  SAME(adres);
  SAME(markup);
  SAME(log_mc);
  SAME(microres);
  SAME(beta_linear);
  SAME(xi);
  SAME(omega);
  SAME(moments);
  SAME(failure);
  SAME(contraction_limit_reported);
#undef SAME
  constexpr std::size_t listed =
      sizeof(a.theta_start) + 4 * sizeof(int32_t) + 4 * sizeof(a.expdelta) +
      sizeof(a.consider_sets) + 2 * sizeof(a.consider_set_prob) + sizeof(a.media_exposure_sim) +
      sizeof(a.media_exposure_resp) + 3 * sizeof(a.zad4) + sizeof(a.ad_index) +
      sizeof(a.predicted_shares) + sizeof(a.price_jacobian) + sizeof(a.ad_jacobian) +
      sizeof(a.frozen_index) + sizeof(a.frozen_ads) + sizeof(a.mediares) +
      sizeof(a.marginal_cost) + sizeof(a.adres) + 2 * sizeof(a.markup) + sizeof(a.microres) +
      sizeof(a.beta_linear) + 2 * sizeof(a.xi) + sizeof(a.moments) + sizeof(a.failure) +
      sizeof(a.contraction_limit_reported);
  constexpr std::size_t align = alignof(EvalState);
  static_assert((listed + align - 1) / align * align == sizeof(EvalState),
                "every member of EvalState is compared");

  // Every result file, byte for byte.
  for (const char* f : {"omega.txt", "xi.txt", "adres.txt", "microres.txt", "mediaresnp.txt",
                        "mediaresmag.txt", "mediarestv.txt", "mediaresrad.txt", "markuplow.txt",
                        "markuphigh.txt", "hnegative.txt", "intchset.txt", "intphir.txt"})
    EXPECT_TRUE(one.files.count(f)) << f << " was not written";
  EXPECT_EQ(one.files.size(), three.files.size());
  for (const auto& [name, bytes] : one.files) {
    ASSERT_TRUE(three.files.count(name)) << name;
    EXPECT_TRUE(bytes == three.files.at(name)) << name << " differs";
  }
}

}  // namespace
