/*
 * Keeps a plug-in's cache directory within a byte limit. The constructor fixes the path and the
 * mutex name from one checked name; lock and unlock wrap that mutex. cacheDirGet measures the
 * directory and, only when it is over the limit, removes files by age, oldest write first. It
 * takes no lock itself, so the caller has to hold one around the call.
 */
#include "qv_plugin_cache_manager.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "qv_error_handling.h"
#include "qv_error_log.h"
#include "qv_file_utilities.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(QVPluginCacheManager);

namespace {

// Checked before the mutex exists: the name becomes part of its name and of a path.
const std::string& cacheNameChecked(const std::string& name) {
  // Needs its own test: all_of is true for an empty range.
  if (name.empty())
    QV_ERROR(ErrorCode::IncorrectParameter, "Input cache dir name must not be empty");
  // Explicit ranges keep the result independent of the locale and reject dots and separators, so
  // "../x" cannot leave the data folder.
  const bool valid = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!valid)
    QV_ERROR(ErrorCode::IncorrectParameter, "Input cache dir name " + name + " needs to be alphanumeric / underscores");
  return name;
}

struct CacheFile {
  std::filesystem::path path;
  std::filesystem::file_time_type lastWrite;
};

}  // namespace

// Members initialise in declaration order, so cacheDir must stay declared ahead of cacheMutex for
// the check to come first.
PluginCacheManager::PluginCacheManager(const std::string& name, uint64_t maxSize, double lockTimeoutMs)
    : cacheDir(std::filesystem::path(appDataDirGet()) / cacheNameChecked(name)),
      maxSize(maxSize),
      cacheMutex("qv_plugin_cache_lk_" + name),
      lockTimeoutMs(lockTimeoutMs) {}

void PluginCacheManager::lock() {
  // The wait is counted in whole milliseconds.
  const double timeout = lockTimeoutMs < 0.0 ? -1.0 : std::trunc(lockTimeoutMs);
  // A limit of 0.5 waits 0 ms, while -0.5 becomes -1 by its sign; truncation alone would turn it
  // into zero.
  if (cacheMutex.wait(timeout))
    return;
  std::ostringstream message;
  message << "Failed to lock '" << cacheDir << "' cache mutex for " << lockTimeoutMs << " ms";
  QV_ERROR(ErrorCode::Timeout, message.str());
}

void PluginCacheManager::unlock() { cacheMutex.release(); }

std::filesystem::path PluginCacheManager::cacheDirGet() {
  FileHelper::directoryEnsure(cacheDir.string());
  uint64_t size = FileHelper::directorySizeGet(cacheDir.string());
  if (size <= maxSize)
    return cacheDir;

  QV_TRACE_SCOPE(QVPluginCacheManager, "QVPluginCacheManager::CacheEviction", Basic);
  std::vector<CacheFile> files;
  for (const auto& entry : std::filesystem::directory_iterator(cacheDir)) {
    // Links were not counted in the size, so removing one would free nothing.
    if (entry.is_symlink() || !entry.is_regular_file())
      continue;
    files.push_back({entry.path(), entry.last_write_time()});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const CacheFile& a, const CacheFile& b) { return a.lastWrite < b.lastWrite; });
  for (const CacheFile& file : files) {
    QV_TRACE_POINT(QVPluginCacheManager, "QVPluginCacheManager::CacheEvictionKick", Full, "Evicted: %s",
                   file.path.filename().string().c_str());
    // Read before the removal, since afterwards there is no file to measure.
    const uint64_t fileSize = std::filesystem::file_size(file.path);
    std::filesystem::remove(file.path);
    // The minimum stops the unsigned total from wrapping if a file grew after the measurement.
    // With maxSize 100 and size 130, removing files of 20 and 25 gives 110, then 85, and the loop
    // ends.
    size -= std::min(size, fileSize);
    if (size <= maxSize)
      break;
  }
  return cacheDir;
}

}  // namespace QV
