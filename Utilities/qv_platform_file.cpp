/*
 * Creates private temporary directories, opens files for locking, takes flock locks on them and
 * tells whether a path still names the file behind a descriptor. ExclusiveFileLock builds on the
 * free functions: acquireTry opens, locks and then compares descriptor with path before it keeps
 * the handle, and the other methods work on that handle until release closes it. Failures come
 * back as return values, not as exceptions raised here.
 */
#include "qv_platform_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace QV {
namespace Platform {

namespace {

// The mode counts only when O_CREAT makes the file, and the umask still narrows it; an existing
// file keeps its permissions.
FileHandle openRetried(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kFileHandleInvalid : fd;
}

}  // namespace

std::string privateDirectoryCreate(const std::string& parent, const std::string& prefix) {
  const std::string pattern = parent + "/" + prefix + "XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated buffer rather
  // than the const string.
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  // mkdtemp makes the directory with mode 0700, whatever the umask.
  return ::mkdtemp(path.data()) == nullptr ? std::string() : std::string(path.data());
}

PrivateDirectory::~PrivateDirectory() { remove(); }

void PrivateDirectory::remove() {
  std::error_code ignored;  // a directory that cannot be removed stays behind
  if (!m_path.empty())
    std::filesystem::remove_all(m_path, ignored);
  // Forgetting the path even after a failed removal makes a second call, such as the destructor's,
  // do nothing.
  m_path.clear();
}

bool PrivateDirectory::create(const std::string& parent, const std::string& prefix) {
  std::string made = privateDirectoryCreate(parent, prefix);
  if (made.empty())
    return false;
  m_path = std::move(made);
  return true;
}

FileHandle lockFileOpen(const std::string& path) { return openRetried(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666); }

// Device and inode together identify a file, so a renamed or replaced path gives false. Without
// linkFollowed a symbolic link at the path is compared as itself and does not match the file it
// points to.
bool fileHandleNamesPath(FileHandle file, const std::string& path, bool linkFollowed) {
  struct stat opened {};
  struct stat named {};
  const int found = linkFollowed ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
  return file != kFileHandleInvalid && ::fstat(file, &opened) == 0 && found == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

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
    // Only a non-blocking request can end as Busy; without tryOnly the call waits in flock until
    // the lock is granted or fails.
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

bool ExclusiveFileLock::acquireTry(const std::string& path, bool create) {
  // A flock lock belongs to the open file, so a lock still held here on the same path would refuse
  // the new handle. A failed attempt therefore leaves no lock held.
  release();
  const FileHandle file =
      create ? lockFilePrivateOpen(path) : openRetried(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (file == kFileHandleInvalid)
    return false;
  if (fileLockAcquire(file, true, true) != FileLockResult::Granted) {
    fileHandleClose(file);
    return false;
  }
  // The name may have been moved to a backup between open and flock: the lock then guards
  // the wrong file, and whoever owns the name now is not excluded.
  struct stat opened {};
  struct stat named {};
  if (::fstat(file, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    fileHandleClose(file);
    return false;
  }
  m_file = file;
  return true;
}

bool ExclusiveFileLock::namesPath(const std::string& path) const {
  return fileHandleNamesPath(m_file, path, false);
}

int64_t ExclusiveFileLock::sizeGet() const {
  struct stat status {};
  if (m_file == kFileHandleInvalid || ::fstat(m_file, &status) != 0)
    return -1;
  return static_cast<int64_t>(status.st_size);
}

// Needed for a file that already existed, since the 0600 given at opening applies only to a new
// one.
bool ExclusiveFileLock::ownerOnlyMake() { return m_file != kFileHandleInvalid && ::fchmod(m_file, 0600) == 0; }

// Writes at the handle's current position. A lock acquired without create holds a read-only
// descriptor, so writing data through it returns false.
bool ExclusiveFileLock::write(const char* data, size_t size) {
  if (m_file == kFileHandleInvalid)
    return false;
  while (size > 0) {
    const ssize_t written = ::write(m_file, data, size);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    // One call may take only part of the data: if 4096 of 10000 bytes are written, the next round
    // offers the remaining 5904. A failure later on leaves the earlier part in the file.
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

void ExclusiveFileLock::release() {
  fileHandleClose(m_file);  // closing the only handle drops the lock
  m_file = kFileHandleInvalid;
}

// Meant for comparing for equality: nanoseconds are not zero-padded, so 5 s and 7 ns reads "5.7".
// The change time shows a rewrite even where size and modification time were kept. Any stat
// failure, not just a missing file, gives "absent".
std::string fileIdentityGet(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return "absent";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
         std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

}  // namespace Platform
}  // namespace QV
