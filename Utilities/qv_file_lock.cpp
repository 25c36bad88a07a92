/*
 * Keeps one open file handle together with a flag that tells whether a lock is held through it.
 * The public lock calls end in do_lock and do_unlock, which check flag and handle before asking
 * the platform layer. Misuse raises IncorrectApiUsage and a failed system call FileOperation.
 * Moves carry path, flag and handle together, and reopen is built on the move assignment.
 */
#include "qv_file_lock.h"

#include <utility>

#include "qv_error_handling.h"

namespace QV {

file_shared_mutex::file_shared_mutex(const std::string& path) : m_path(path) {
  m_file = Platform::lockFileOpen(m_path);
  if (m_file == Platform::kFileHandleInvalid)
    QV_ERROR(ErrorCode::FileOperation, "Failed to open lock file: " + m_path);
}

file_shared_mutex::~file_shared_mutex() { Platform::fileHandleClose(m_file); }

file_shared_mutex::file_shared_mutex(file_shared_mutex&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_locked(std::exchange(other.m_locked, false)),
      m_file(std::exchange(other.m_file, Platform::kFileHandleInvalid)) {
  // A moved-from string has an unspecified value, so the path is emptied explicitly.
  other.m_path.clear();
}

file_shared_mutex& file_shared_mutex::operator=(file_shared_mutex&& other) noexcept {
  if (this != &other) {
    // Closing our own handle first gives up whatever lock this object held.
    Platform::fileHandleClose(m_file);
    m_path = std::move(other.m_path);
    other.m_path.clear();
    m_locked = std::exchange(other.m_locked, false);
    m_file = std::exchange(other.m_file, Platform::kFileHandleInvalid);
  }
  return *this;
}

bool file_shared_mutex::do_lock(bool exclusive, bool tryOnly) {
  if (m_locked)
    QV_ERROR(ErrorCode::IncorrectApiUsage, "Attempting to acquire lock when already locked: " + m_path);
  if (m_file == Platform::kFileHandleInvalid)
    QV_ERROR(ErrorCode::IncorrectApiUsage,
             "Attempting to lock with invalid file handle (moved-from object?): " + m_path);

  switch (Platform::fileLockAcquire(m_file, exclusive, tryOnly)) {
    case Platform::FileLockResult::Granted:
      // Set only once the lock is granted, so after a busy or failed attempt the object can try
      // again.
      m_locked = true;
      return true;
    case Platform::FileLockResult::Busy:
      return false;
    case Platform::FileLockResult::Failed:
      break;
  }
  QV_ERROR(ErrorCode::FileOperation, "Error locking file: " + m_path);
}

bool file_shared_mutex::pathStillNamesIt() const {
  return Platform::fileHandleNamesPath(m_file, m_path);
}

// The new object is constructed before the assignment closes the old handle, so when opening fails
// the exception leaves this object's handle and lock as they were. On success the object comes out
// unlocked.
void file_shared_mutex::reopen() {
  *this = file_shared_mutex(std::string(m_path));
}

void file_shared_mutex::do_unlock() {
  if (!m_locked)
    QV_ERROR(ErrorCode::IncorrectApiUsage, "Attempting to unlock when not locked: " + m_path);
  if (m_file == Platform::kFileHandleInvalid)
    QV_ERROR(ErrorCode::IncorrectApiUsage,
             "Attempting to unlock with invalid file handle (moved-from object?): " + m_path);
  if (!Platform::fileLockRelease(m_file))
    QV_ERROR(ErrorCode::FileOperation, "Error unlocking file: " + m_path);
  // Reached only after a successful release; when that fails, isLocked stays true.
  m_locked = false;
}

}  // namespace QV
