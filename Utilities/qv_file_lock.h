// Reader/writer lock shared between processes, held on a lock file. The cloud model zoo keeps
// one lock file per cached model: users of a model hold it shared, the downloader and the
// cache cleaner take it exclusively, so a model in use by any process is neither replaced
// nor evicted.
#pragma once

#include <string>

#include "qv_platform_file.h"

namespace QV {

// Meets the standard Lockable and SharedLockable requirements, so the standard guards can
// hold it. Each object has its own handle: two objects on one file exclude each other inside
// one process as well as across processes. Not recursive, and one object is not meant for
// concurrent use by several threads.
// Name kept as callers know it, as are do_lock and do_unlock; not to be renamed.
class file_shared_mutex {
 public:
  // Opens or creates the lock file; raises FileOperation when it cannot.
  explicit file_shared_mutex(const std::string& path);
  // Closes the handle, which lets the system drop any lock it holds; the file stays.
  ~file_shared_mutex();

  file_shared_mutex(const file_shared_mutex&) = delete;
  file_shared_mutex& operator=(const file_shared_mutex&) = delete;
  // The source is left moved-from: without path, lock or handle; locking it raises.
  file_shared_mutex(file_shared_mutex&& other) noexcept;
  file_shared_mutex& operator=(file_shared_mutex&& other) noexcept;

  // Takes the lock; false only when tryOnly is set and another holder prevents it.
  bool do_lock(bool exclusive, bool tryOnly);
  // Releases the lock this object holds, shared or exclusive.
  void do_unlock();

  void lock() { do_lock(true, false); }
  bool try_lock() { return do_lock(true, true); }
  void unlock() { do_unlock(); }
  void lock_shared() { do_lock(false, false); }
  bool try_lock_shared() { return do_lock(false, true); }
  void unlock_shared() { do_unlock(); }

  const std::string& pathGet() const { return m_path; }
  bool isLocked() const { return m_locked; }

  // Whether the lock file's path still names the file this object has open. A lock file that its
  // remover deletes while holding it exclusively (no one else holding it) may still be open here:
  // a lock taken on it then excludes no one who opens the path anew, so a holder that finds it
  // gone takes the lock again on a new object (reopen).
  bool pathStillNamesIt() const;
  // Opens the path anew, giving up this object's handle and any lock it held.
  void reopen();

 private:
  std::string m_path;
  bool m_locked = false;
  Platform::FileHandle m_file = Platform::kFileHandleInvalid;
};

}  // namespace QV
