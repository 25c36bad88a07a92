// A directory under the application data folder in which a runtime-agent plug-in lets its device
// library keep files between runs (compiled models), bounded in size. Processes running the same
// plug-in trim it one at a time under a named mutex shared by all of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "qv_platform_named_mutex.h"

namespace QV {

class PluginCacheManager {
 public:
  // name: the directory's name, also part of the mutex name "qv_plugin_cache_lk_" + name; only
  // ASCII letters, digits and underscores, and not empty (the empty name would make the
  // application data folder itself the cache and expose its files to trimming).
  // maxSize: bytes the cache directory is trimmed to. lockTimeoutMs: how long lock() waits;
  // negative waits without limit.
  PluginCacheManager(const std::string& name, uint64_t maxSize, double lockTimeoutMs);

  PluginCacheManager(const PluginCacheManager&) = delete;
  PluginCacheManager& operator=(const PluginCacheManager&) = delete;

  // Lockable pair for a scope guard. lock() raises Timeout when another thread or process keeps
  // the mutex longer than the time-out; a mutex left by a holder that died counts as taken.
  void lock();
  void unlock();

  // With the lock held: creates the directory when missing, deletes the oldest files directly
  // inside it until its total size (subdirectories included) is within the limit, and returns
  // it. Files in subdirectories count but are never deleted. File-system failures propagate as
  // std::filesystem::filesystem_error; files deleted before the failure stay deleted.
  std::filesystem::path cacheDirGet();

 private:
  std::filesystem::path cacheDir;
  uint64_t maxSize;
  Platform::NamedMutex cacheMutex;
  double lockTimeoutMs;
};

}  // namespace QV
