// A test program whose set-up fails on purpose, for test_harness: with
// PROBE_FAIL=environment its global environment's SetUp fails, with
// PROBE_FAIL=suite the SetUpTestSuite of its one suite. Its two tests pass
// when they run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

bool failing(const char* what) {
  const char* v = std::getenv("PROBE_FAIL");
  return v && std::string(v) == what;
}

class Probed : public ::testing::Environment {
  void SetUp() override {
    if (failing("environment")) FAIL() << "the probe's environment failed";
  }
};
const auto* const probed = ::testing::AddGlobalTestEnvironment(new Probed);

class Probe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (failing("suite")) FAIL() << "the probe's suite set-up failed";
  }
};

}  // namespace

TEST_F(Probe, First) { SUCCEED(); }
TEST_F(Probe, Second) { SUCCEED(); }
