// Platform layer: a mutex shared by all processes of the user under one name, with the
// ownership rules the device locks and the plug-in cache lock rely on: the owner is a thread,
// the owning thread may take it again and must release it as often, only the owner can
// release it, and a holder that ends without releasing (thread or process) leaves it free for
// the next waiter.
//
// Across processes it is an exclusive lock on one lock file per name in the user's runtime
// directory ($XDG_RUNTIME_DIR, else a private "quorvan-<uid>" directory in the temporary
// directory, else "locks" in the application data folder: the first that can be used); the
// system drops that lock when a holding process dies. Inside the process a
// registry per name keeps the owning thread and the recursion depth; objects of one name in
// one module share it. Each module carries its own registry, so one name should be used from
// one module only. A forked child opens lock files of its own: its copies of the parent's
// mutexes are not for use (their owners, the core system and the plug-ins' runtimes, are each
// process's own), and its new ones exclude the parent as any other process.
#pragma once

#include <memory>
#include <string>

namespace QV {
namespace Platform {

class NamedMutex {
 public:
  // Opens the mutex of this name, creating it when no process has it yet. Names are mapped
  // one to one onto safe file names and never leave the runtime directory. Throws
  // std::runtime_error "Fail to create mutex '<name>': <system text>" when that fails
  // (an empty name, a name too long for a file name; "no lock folder can be used: ..." with each
  // folder and its reason).
  explicit NamedMutex(const std::string& name);
  // An ownership still held by a thread stays with it until it releases or ends.
  ~NamedMutex();

  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the mutex for the calling thread, waiting at most timeoutMs milliseconds (negative:
  // without limit, 0: only a try). true when taken, also when the previous holder died
  // holding it; false on time-out. Throws std::runtime_error
  // "Fail to acquire mutex '<name>': <system text>" when the system lock fails.
  bool wait(double timeoutMs);

  // Gives up one level of the calling thread's ownership; false when the calling thread does
  // not own the mutex.
  bool release();

  const std::string& nameGet() const { return m_name; }
  // The lock file that carries the mutex between processes.
  const std::string& filePathGet() const { return m_filePath; }

  struct State;

 private:
  std::string m_name;
  std::string m_filePath;
  std::shared_ptr<State> m_state;
};

// Holds a NamedMutex for a scope: waits on construction, releases on destruction when taken.
class NamedMutexLock {
 public:
  NamedMutexLock(NamedMutex& mutex, double timeoutMs) : m_mutex(mutex), m_owned(mutex.wait(timeoutMs)) {}
  ~NamedMutexLock() {
    if (m_owned)
      m_mutex.release();
  }

  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;

  bool ownsLock() const { return m_owned; }
  explicit operator bool() const { return m_owned; }

 private:
  NamedMutex& m_mutex;
  bool m_owned;
};

}  // namespace Platform
}  // namespace QV
