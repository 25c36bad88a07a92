#include "qv_platform_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "qv_error_handling.h"
#include "qv_platform.h"
#include "qv_wait_deadline.h"

extern char** environ;

namespace QV {
namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollFirst{1};
constexpr std::chrono::milliseconds kPollLongest{16};

ProcessExit exitDecode(int status) {
  ProcessExit end;
  if (WIFSIGNALED(status)) {
    end.signalled = true;
    end.code = WTERMSIG(status);
  } else {
    end.code = WEXITSTATUS(status);
  }
  return end;
}

}  // namespace

int signalNumberGet(ProcessSignal signal) {
  switch (signal) {
    case ProcessSignal::Interrupt: return SIGINT;
    case ProcessSignal::Terminate: return SIGTERM;
    case ProcessSignal::Kill: return SIGKILL;
  }
  return SIGKILL;
}

int64_t processSpawn(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int error = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

bool processWait(int64_t pid, double timeoutMs, ProcessExit* end) {
  if (pid <= 0) {
    errno = ECHILD;
    return false;
  }
  const auto [unlimited, deadline] = waitLimitGet(timeoutMs);
  std::chrono::milliseconds step = kPollFirst;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(static_cast<pid_t>(pid), &status, unlimited ? 0 : WNOHANG);
    if (ended == static_cast<pid_t>(pid)) {
      if (end)
        *end = exitDecode(status);
      return true;
    }
    if (ended < 0 && errno != EINTR)
      return false;
    if (ended == 0) {
      // No way to wait for one child with a limit: look again until the deadline.
      const Clock::time_point now = Clock::now();
      if (now >= deadline)
        return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
      step = std::min(step * 2, kPollLongest);
    }
  }
}

bool processSignalSend(int64_t pid, ProcessSignal signal) {
  if (pid <= 0)
    return false;
  return ::kill(static_cast<pid_t>(pid), signalNumberGet(signal)) == 0;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  m_pid = processSpawn(program, arguments);
  if (m_pid < 0) {
    const int error = osErrorLast();
    QV_ERROR(ErrorCode::OsError, "Failed to start process '" + program + "': " + osErrorText(error));
  }
}

ChildProcess::~ChildProcess() {
  if (m_ended)
    return;
  processSignalSend(m_pid, ProcessSignal::Kill);
  processWait(m_pid, -1, nullptr);
}

bool ChildProcess::wait(double timeoutMs) {
  if (!m_ended)
    m_ended = processWait(m_pid, timeoutMs, &m_exit);
  return m_ended;
}

bool ChildProcess::signalSend(ProcessSignal signal) {
  // A collected child's id may already belong to another process.
  if (m_ended)
    return false;
  return processSignalSend(m_pid, signal);
}

}  // namespace Platform
}  // namespace QV
