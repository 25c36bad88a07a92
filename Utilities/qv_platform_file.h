// Platform layer: whole-file advisory locks on lock files, and private directories.
// A lock belongs to the open file, not to the process: two handles on one file exclude each
// other even inside one process, and the system drops the lock when its handle is closed,
// also when the holding process dies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QV {
namespace Platform {

// A new directory inside parent that only this user may enter (mode 0700), named prefix and
// six random characters; empty on failure, with the cause in osErrorLast().
std::string privateDirectoryCreate(const std::string& parent, const std::string& prefix);

// A private directory (as privateDirectoryCreate makes it) owned for a scope: removed with
// whatever it still holds when the object goes.
class PrivateDirectory {
 public:
  PrivateDirectory() = default;
  ~PrivateDirectory();
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

  // Makes a new one; false on failure, with the cause in osErrorLast(). The one held before is
  // let go as it is, not removed: it is replaced only once it is gone.
  bool create(const std::string& parent, const std::string& prefix);
  // Removes the one held, with what it holds; none is held after.
  void remove();
  // Empty while none is held.
  const std::string& pathGet() const { return m_path; }

 private:
  std::string m_path;
};

// What tells one version of a file from another: device, inode, size and the times of the last
// change of its contents and of its inode, as one text ("absent" for a path that cannot be
// read). A file replaced by renaming gets a new inode; one rewritten in place a new change time,
// even when its modification time was put back (cp -p).
std::string fileIdentityGet(const std::string& path);

using FileHandle = int;
constexpr FileHandle kFileHandleInvalid = -1;

// Opens the lock file for reading and writing, creating it (mode 0666 less the umask) when
// missing. kFileHandleInvalid on failure, with the cause in osErrorLast().
FileHandle lockFileOpen(const std::string& path);

// Whether path names the very file the handle has open (the same device and inode): false once
// the file was removed or replaced at that path. A symbolic link in its last component is
// followed, as opening the path follows it, unless linkFollowed is false.
bool fileHandleNamesPath(FileHandle file, const std::string& path, bool linkFollowed = true);

// Like lockFileOpen, but creates the file readable by its owner only and refuses to follow a
// symbolic link in the last component.
FileHandle lockFilePrivateOpen(const std::string& path);

enum class FileLockResult {
  Granted,
  Busy,    // another holder prevents it; only returned for a try
  Failed,  // cause in osErrorLast()
};

// Locks the whole file, shared or exclusive; tryOnly returns Busy instead of waiting.
// A wait interrupted by a signal is resumed.
FileLockResult fileLockAcquire(FileHandle file, bool exclusive, bool tryOnly);

// Releases the lock held through this handle; false on failure, with the cause in osErrorLast().
bool fileLockRelease(FileHandle file);

// Closes the handle, which also releases its lock.
void fileHandleClose(FileHandle file);

// An exclusive lock on a file that its holder writes, held while the object lives. Log and
// trace files are kept locked while open, so that a second process of the same module sees
// them as busy and picks the next free name instead of moving them away.
class ExclusiveFileLock {
 public:
  ExclusiveFileLock() = default;
  ~ExclusiveFileLock() { release(); }
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // Takes the lock without waiting (a lock already held is released first). False when
  // another holder has it, when the file is missing (unless create, which makes it readable by
  // its owner only) or cannot be opened, or when the path was moved or replaced meanwhile.
  // A symbolic link in the last component is not followed.
  bool acquireTry(const std::string& path, bool create);
  void release();
  bool held() const { return m_file != kFileHandleInvalid; }
  // True when path (its last component not followed) names the locked file itself, not a file
  // that another holder made at the name after the locked one was deleted or moved.
  bool namesPath(const std::string& path) const;

  // The locked file itself, for its holder, who writes it through this handle and so never
  // opens its name again: the size in bytes (-1 when unknown), the mode set to owner-only, and
  // appending the bytes at the handle's position (false when not all were written).
  int64_t sizeGet() const;
  bool ownerOnlyMake();
  bool write(const char* data, size_t size);

 private:
  FileHandle m_file = kFileHandleInvalid;
};

}  // namespace Platform
}  // namespace QV
