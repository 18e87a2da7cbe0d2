// The test programs' main: GoogleTest's, with one rule added. When a suite's
// SetUpTestSuite fails, GoogleTest reports the suite's tests as skipped, and
// CTest counts a test whose output marks a skip as skipped, not failed: a
// damaged shared data set would pass unnoticed. Here each such test fails,
// naming the suite, so that the set-up's failure (printed above it) fails
// the run.

#include <gtest/gtest.h>

namespace {

class FailWhenSuiteSetUpFailed : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (suite && suite->ad_hoc_test_result().Failed())
      ADD_FAILURE() << "the set-up of suite " << test.test_suite_name()
                    << " failed (SetUpTestSuite; its message stands above), so this test cannot run";
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailWhenSuiteSetUpFailed);
  return RUN_ALL_TESTS();
}
