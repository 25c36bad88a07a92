#include "qv_platform_process.h"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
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

int pidfdOpen(int64_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

bool pidfdSignalSend(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)signal;
  errno = ENOSYS;
  return false;
#endif
}

// The inherited environment with the given entries added, each replacing one of the same name.
std::vector<std::string> environmentMerge(const std::vector<std::string>& additions) {
  std::vector<std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    const size_t nameLength = equals ? static_cast<size_t>(equals - *entry) : std::strlen(*entry);
    bool replaced = false;
    for (const std::string& addition : additions)
      replaced = replaced || (addition.size() > nameLength && addition.compare(0, nameLength, *entry, nameLength) == 0 &&
                              addition[nameLength] == '=');
    if (!replaced)
      merged.emplace_back(*entry);
  }
  merged.insert(merged.end(), additions.begin(), additions.end());
  return merged;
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
  SpawnOptions options;
  options.closeInherited = false;
  return processSpawn(program, arguments, options);
}

int64_t processSpawn(const std::string& program, const std::vector<std::string>& arguments,
                     const SpawnOptions& options) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const std::vector<std::string> environment = environmentMerge(options.environment);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& entry : environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.closeInherited)
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.groupOwn) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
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

namespace {

// Waits at most timeoutMs milliseconds (negative: without limit) for a child to end without
// collecting it, so that its id still names it (and its process group) afterwards.
bool processEndWait(int64_t pid, double timeoutMs) {
  const auto [unlimited, deadline] = waitLimitGet(timeoutMs);
  std::chrono::milliseconds step = kPollFirst;
  for (;;) {
    siginfo_t info{};
    const int options = WEXITED | WNOWAIT | (unlimited ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) {
      if (info.si_pid != 0)
        return true;
    } else if (errno != EINTR) {
      return true;  // no child of ours: nothing is left to wait for
    }
    const Clock::time_point now = Clock::now();
    if (!unlimited && now >= deadline)
      return false;
    if (!unlimited) {
      std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
      step = std::min(step * 2, kPollLongest);
    }
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const SpawnOptions& options)
    : m_groupOwn(options.groupOwn) {
  m_pid = processSpawn(program, arguments, options);
  if (m_pid < 0) {
    const int error = osErrorLast();
    QV_ERROR(ErrorCode::OsError, "Failed to start process '" + program + "': " + osErrorText(error));
  }
  // Opened before anyone can collect the child, so the descriptor names this very process.
  m_pidfd = pidfdOpen(m_pid);
  if (m_pidfd >= 0)
    ::fcntl(m_pidfd, F_SETFD, FD_CLOEXEC);
}

ChildProcess::~ChildProcess() {
  kill();
  if (m_pidfd >= 0)
    ::close(m_pidfd);
}

void ChildProcess::kill() {
  if (m_ended)
    return;
  // Uncollected, the child's id still names its group.
  if (m_groupOwn)
    ::killpg(static_cast<pid_t>(m_pid), SIGKILL);
  signalSend(ProcessSignal::Kill);
  wait(-1);
}

bool ChildProcess::isRunning() {
  return !wait(0);
}

bool ChildProcess::wait(double timeoutMs) {
  if (m_ended)
    return true;
  if (m_groupOwn) {
    // The group goes with its leader, before the leader's id is given back to the system.
    if (!processEndWait(m_pid, timeoutMs))
      return false;
    ::killpg(static_cast<pid_t>(m_pid), SIGKILL);
    timeoutMs = -1;
  }
  m_ended = processWait(m_pid, timeoutMs, &m_exit);
  return m_ended;
}

bool ChildProcess::signalSend(ProcessSignal signal) {
  // A collected child's id may already belong to another process.
  if (m_ended)
    return false;
  if (m_pidfd >= 0)
    return pidfdSignalSend(m_pidfd, signalNumberGet(signal));
  // Without a pidfd the id is still safe: an uncollected child keeps it.
  return processSignalSend(m_pid, signal);
}

}  // namespace Platform
}  // namespace QV
