// The platform layer's child processes: arguments and exit status, waits that time out,
// signals, no child left behind, and a missing program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_error_handling.h"
#include "qv_platform_process.h"
#include "qv_test_errors.h"

using QV::Platform::ChildProcess;
using QV::Platform::ProcessSignal;

TEST(ChildProcess, ArgumentsArriveUnsplitAndExitStatusIsReported) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  // The shell exits with the number of arguments it got, or 9 when $1 differs from "a b".
  const std::string script = "[ \"$1\" = 'a b' ] || exit 9; exit $#";
  const Case cases[] = {
      {{"-c", script, "sh", "a b"}, 1},
      {{"-c", script, "sh", "a b", "", "*"}, 3},
      {{"-c", script, "sh", "a", "b"}, 9},
  };
  for (const Case& c : cases) {
    ChildProcess child("sh", c.arguments);
    ASSERT_TRUE(child.wait(10000));
    EXPECT_FALSE(child.exitGet().signalled);
    EXPECT_EQ(child.exitGet().code, c.status);
    EXPECT_TRUE(child.hasEnded());
  }
}

TEST(ChildProcess, WaitTimesOutAndSignalEndsIt) {
  const ProcessSignal signals[] = {ProcessSignal::Kill, ProcessSignal::Terminate};
  for (const ProcessSignal signal : signals) {
    ChildProcess child("sleep", {"30"});
    EXPECT_GT(child.pidGet(), 0);
    EXPECT_FALSE(child.wait(0));
    EXPECT_FALSE(child.wait(20));
    ASSERT_TRUE(child.signalSend(signal));
    ASSERT_TRUE(child.wait(10000));
    EXPECT_TRUE(child.exitGet().signalled);
    EXPECT_EQ(child.exitGet().code, QV::Platform::signalNumberGet(signal));
    // Collected: its id is no longer ours to signal.
    EXPECT_FALSE(child.signalSend(signal));
  }
}

TEST(ChildProcess, NoEndHandleIsPolledOnceTheChildIsCollected) {
  ChildProcess child("sh", {"-c", "exit 0"});
  ASSERT_TRUE(child.wait(10000));
  // The handle is closed only with the object, but after the collection it names nothing.
  EXPECT_EQ(child.endPollHandleGet(), QV::Platform::kPollHandleNone);
}

TEST(ChildProcess, DestructionLeavesNoChildBehind) {
  int64_t pid;
  {
    ChildProcess child("sleep", {"30"});
    pid = child.pidGet();
  }
  // Killed and collected: no longer a child of ours, not even a zombie.
  EXPECT_FALSE(QV::Platform::processWait(pid, 0, nullptr));
}

TEST(ChildProcess, MissingProgramRaisesOsError) {
  QVTest::expectRaise([] { ChildProcess child("/nonexistent/qv-program", {}); }, QV::ErrorCode::OsError,
                      "Failed to start process '/nonexistent/qv-program': No such file or directory");
}
