// The test programs' main: a test whose global or suite set-up failed fails,
// and nothing in the output marks it as skipped (CTest would count it as
// skipped, not failed). Run on harness_probe, a program that fails its
// set-up on request.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support.h"

TEST(TestMain, FailedSetUpFailsEveryTestWithoutASkip) {
  const std::string probe = std::string(BINARY_DIR) + "/tests/harness_probe";
  support::ScratchDir dir;
  for (const char* what : {"environment", "suite"}) {
    SCOPED_TRACE(what);
    const int status = std::system(("PROBE_FAIL=" + std::string(what) + " " + probe + " >out.txt 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    const std::string out = support::read_bytes("out.txt");
    EXPECT_NE(out.find("[  FAILED  ] Probe.First"), std::string::npos) << out;
    EXPECT_NE(out.find("[  FAILED  ] Probe.Second"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("the probe's ") + what), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
  }
  const int status = std::system((probe + " >out.txt 2>&1").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << support::read_bytes("out.txt");
}
