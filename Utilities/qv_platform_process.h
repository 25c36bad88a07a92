// Platform layer: child processes: start with arguments, wait with a time-out, send a signal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QV {
namespace Platform {

enum class ProcessSignal {
  Interrupt,
  Terminate,
  Kill,  // cannot be caught: the process ends at once
};

// The system's number of a signal, as ProcessExit::code reports it.
int signalNumberGet(ProcessSignal signal);

// How a process ended: by exit (code is its exit status) or by a signal (code is the signal's
// number).
struct ProcessExit {
  bool signalled = false;
  int code = 0;
};

// Starts program (looked up in PATH when it holds no '/') with the given arguments; the
// program is its own first argument. The child gets this process's environment and current
// directory, and none of its files (every handle of ours is closed on exec). The child's id,
// or -1 with the cause in osErrorLast().
int64_t processSpawn(const std::string& program, const std::vector<std::string>& arguments);

// How a child is started beyond its program and arguments.
struct SpawnOptions {
  // "NAME=value" entries added to (or replacing in) the inherited environment; the environment
  // is where a secret goes, since any user can read a command line.
  std::vector<std::string> environment;
  // Closes every descriptor above standard error in the child, also those that some library of
  // this process opened without close-on-exec.
  bool closeInherited = true;
  // Starts the child as the leader of a process group of its own. A ChildProcess then ends the
  // whole group with its child, whichever way the child ends, so that nothing the child started
  // lives on after it.
  bool groupOwn = false;
};
int64_t processSpawn(const std::string& program, const std::vector<std::string>& arguments,
                     const SpawnOptions& options);

// Waits at most timeoutMs milliseconds (negative: without limit, 0: only a look) for a child
// started by processSpawn to end, and collects it. true when it ended, with end (may be
// null) filled in; false on time-out, or when pid is no child of ours (osErrorLast() ECHILD).
bool processWait(int64_t pid, double timeoutMs, ProcessExit* end);

// Sends the signal; false when the process does not exist or may not be signalled.
bool processSignalSend(int64_t pid, ProcessSignal signal);

// A handle as a poll takes it, beside sockets.
using PollHandle = int;
constexpr PollHandle kPollHandleNone = -1;

// A child process owned for a scope: one that still runs when the object goes is killed and
// collected, so none is left behind (with SpawnOptions::groupOwn, nor anything in its group).
class ChildProcess {
 public:
  // Raises OsError "Failed to start process '<program>': <system text>" when it cannot start.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const SpawnOptions& options = SpawnOptions{});
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int64_t pidGet() const { return m_pid; }
  // true once the child has ended; exitGet() then tells how.
  bool wait(double timeoutMs);
  bool hasEnded() const { return m_ended; }
  const ProcessExit& exitGet() const { return m_exit; }
  // false when the child has already been collected. Signals go through the process's pidfd
  // where the system has them, so they can never reach a later process with the same id.
  bool signalSend(ProcessSignal signal);
  // Kills the child and collects it; nothing when it has already ended.
  void kill();
  // true while the child runs; a child found ended is collected.
  bool isRunning();
  // What a poll beside other handles (the system's, or 0MQ's beside its sockets) finds readable
  // once the child has ended: a wait for a reply then also ends with the process that was to
  // give it. kPollHandleNone once the child is collected, or where the system cannot watch one.
  PollHandle endPollHandleGet() const { return m_ended ? kPollHandleNone : m_pidfd; }

 private:
  int64_t m_pid = -1;
  int m_pidfd = -1;
  bool m_groupOwn = false;
  bool m_ended = false;
  ProcessExit m_exit;
};

}  // namespace Platform
}  // namespace QV
