#include "qv_platform_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace QV {
namespace Platform {

namespace {

FileHandle openRetried(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kFileHandleInvalid : fd;
}

}  // namespace

FileHandle lockFileOpen(const std::string& path) { return openRetried(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666); }

FileHandle lockFilePrivateOpen(const std::string& path) {
  return openRetried(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

FileLockResult fileLockAcquire(FileHandle file, bool exclusive, bool tryOnly) {
  // flock rather than fcntl record locks: fcntl locks belong to the process, so a second
  // handle in the same process would silently share the first one's lock.
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (tryOnly ? LOCK_NB : 0);
  for (;;) {
    if (::flock(file, operation) == 0)
      return FileLockResult::Granted;
    if (errno == EINTR)
      continue;
    if (tryOnly && errno == EWOULDBLOCK)
      return FileLockResult::Busy;
    return FileLockResult::Failed;
  }
}

bool fileLockRelease(FileHandle file) { return ::flock(file, LOCK_UN) == 0; }

void fileHandleClose(FileHandle file) {
  if (file != kFileHandleInvalid)
    ::close(file);
}

}  // namespace Platform
}  // namespace QV
