// The test programs' main: GoogleTest's, with one rule added. When a global
// test environment's SetUp or a suite's SetUpTestSuite fails, GoogleTest
// reports the tests it cannot run as skipped, and CTest counts a test whose
// output marks a skip as skipped, not failed: a damaged shared data set
// would pass unnoticed. Here each such test fails, naming the set-up, so that
// the set-up's failure (printed above it) fails the run.

#include <gtest/gtest.h>

namespace {

class FailWhenSetUpFailed : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    // Failures outside every suite: a global environment's SetUp.
    if (unit.ad_hoc_test_result().Failed()) {
      ADD_FAILURE() << "the global set-up failed (a test environment's SetUp; its message stands above), so "
                       "this test cannot run";
      return;
    }
    const ::testing::TestSuite* suite = unit.current_test_suite();
    if (suite && suite->ad_hoc_test_result().Failed())
      ADD_FAILURE() << "the set-up of suite " << test.test_suite_name()
                    << " failed (SetUpTestSuite; its message stands above), so this test cannot run";
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailWhenSetUpFailed);
  return RUN_ALL_TESTS();
}
