#include "qv_platform_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace QV {
namespace Platform {

ExclusiveFileLock::~ExclusiveFileLock() { release(); }

bool ExclusiveFileLock::acquireTry(const std::string& path, bool create) {
  release();
  const int flags = O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = open(path.c_str(), flags, 0600);
  if (fd < 0)
    return false;
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return false;
  }
  // The name may have been moved to a backup between open and flock: the lock then guards
  // the wrong file, and whoever owns the name now is not excluded.
  struct stat opened {};
  struct stat named {};
  if (fstat(fd, &opened) != 0 || stat(path.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    close(fd);
    return false;
  }
  m_handle = fd;
  return true;
}

void ExclusiveFileLock::release() {
  if (m_handle >= 0) {
    close(m_handle);  // closing the only descriptor drops the flock
    m_handle = -1;
  }
}

}  // namespace Platform
}  // namespace QV
