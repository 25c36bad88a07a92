// Platform layer: an exclusive advisory lock on a file, held by the process that writes it.
// Log and trace files are kept locked while open, so that a second process of the same
// module sees them as busy and picks the next free name instead of moving them away.
#pragma once

#include <string>

namespace QV {
namespace Platform {

// Holds an exclusive lock on one file for as long as it lives (or until release).
class ExclusiveFileLock {
 public:
  ExclusiveFileLock() = default;
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // Takes the lock without waiting. False when another holder has it, when the file is
  // missing (and create is false) or cannot be opened, or when the path was moved or
  // replaced while the lock was taken. A lock already held is released first.
  bool acquireTry(const std::string& path, bool create);
  void release();
  bool held() const { return m_handle >= 0; }

 private:
  int m_handle = -1;
};

}  // namespace Platform
}  // namespace QV
