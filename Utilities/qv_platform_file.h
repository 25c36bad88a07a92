// Platform layer: whole-file advisory locks on lock files.
// A lock belongs to the open file, not to the process: two handles on one file exclude each
// other even inside one process, and the system drops the lock when its handle is closed,
// also when the holding process dies.
#pragma once

#include <string>

namespace QV {
namespace Platform {

using FileHandle = int;
constexpr FileHandle kFileHandleInvalid = -1;

// Opens the lock file for reading and writing, creating it (mode 0666 less the umask) when
// missing. kFileHandleInvalid on failure, with the cause in osErrorLast().
FileHandle lockFileOpen(const std::string& path);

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

}  // namespace Platform
}  // namespace QV
