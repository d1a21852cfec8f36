// The test harness's own control of child processes: no signal ever goes to
// a process that is not a running child of the test (kill with a pid <= 0
// signals a process group or, as root, every process on the machine), and a
// child that outlives its time is killed and reported as timed out.
#include "process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

using namespace testing_support;

TEST(ChildProcess, NoSignalWithoutARunningChild) {
  Child none;
  EXPECT_FALSE(none.started());
  EXPECT_NONFATAL_FAILURE(none.signal(SIGKILL), "not running");

  Child ended([] { _exit(3); });
  ASSERT_TRUE(ended.started());
  RunResult result;
  ended.finish(10, &result);
  EXPECT_EQ(result.status, 3);
  // Reaped: its pid may belong to another process by now.
  EXPECT_NONFATAL_FAILURE(ended.signal(SIGKILL), "not running");
}

TEST(ChildProcess, OutlivingTheTimeoutIsKilled) {
  RunOptions options;
  options.timeout_seconds = 0.2;
  RunResult r = run_program("/bin/sleep", {"sleep", "60"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);

  Child child([] {
    pause();
    _exit(0);
  });
  ASSERT_TRUE(child.started());
  EXPECT_FALSE(child.ends_within(0.1));
  EXPECT_TRUE(child.signal(SIGTERM));
  EXPECT_TRUE(child.ends_within(10));
  RunResult result;
  child.finish(0, &result);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.term_signal, SIGTERM);
}
