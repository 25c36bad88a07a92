// The cloud model zoo: models named organisation/zoo/model, downloaded from the cloud service
// into a disk cache shared by every process of the user, and handed out locked against
// replacement and eviction while they are in use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "qv_file_lock.h"
#include "qv_model_zoo_base.h"

namespace QV {

class CloudSession;

// A cloud model's collection that holds a shared lock on the model's lock file while it lives:
// no process replaces or evicts the cached folder its files lie in meanwhile. Its end counts as
// the model's last use.
class ModelParamsWithLock : public ModelParamsRw {
 public:
  // lock must hold the shared lock. lockReleased, when given, runs once the lock is released
  // (it never raises): the last user of a version that a newer one replaced removes its folder.
  ModelParamsWithLock(ModelParamsRw&& params, file_shared_mutex&& lock,
                      std::function<void()> lockReleased = std::function<void()>());
  ~ModelParamsWithLock();

 private:
  file_shared_mutex m_lock;
  std::function<void()> m_lockReleased;
};

class ModelZooCloud : public ModelZooBase {
 public:
  // timeout_s is the budget of one model request and the base of its HTTP time-outs. The cache
  // folder ("cloud_zoo_cache" in the application data folder) is made when missing; the size
  // limit is lowered to a tenth of the space left on its volume when that is less. A model that
  // supportCheck refuses is not handed out.
  ModelZooCloud(double timeout_s, uint64_t cacheSizeLimit, ModelSupportCheck supportCheck);

  // The collection of a cloud model, from the cache when it is there and allowed, else
  // downloaded and installed first (a cached folder without its parameter file or a file that it
  // names counts as absent). The wait for the model's lock, while another process installs or
  // evicts it, ends with the request's budget or its cancellation, raising. cachedUse: a cached copy may serve when the cloud does not
  // answer; updateCheck: ask the cloud whether the cached copy is current (without it and with
  // cachedUse a cached copy serves without any traffic). The result carries CloudModelName and
  // file paths inside the cache folder. bounds may shorten the request's time (never beyond the
  // zoo's own), its calls and end it early.
  std::shared_ptr<ModelParamsRw> modelInfoGet(const std::string& name, const ModelParamsReadAccess& overrides,
                                              bool cachedUse, bool updateCheck,
                                              const CloudFetchBounds& bounds = CloudFetchBounds());

  // A model's versions: a new one that comes while the one in its folder is in use is installed
  // beside it, in the folder named as the cache names it plus ".v" and its number, with a lock
  // file of its own; requests take the highest number there is. Version 0 is the folder without
  // a suffix. A version below the highest goes when no one holds it: at its last user's end, or
  // at a clean-up.

  // Starts a clean-up of the cache on a thread of its own unless one runs already in any process
  // of the user; the result is ready when the started clean-up has ended, at once when none was
  // started. Its destruction waits for the clean-up.
  std::future<void> zooCleanup();

  // Removes what killed processes left (downloads whose owner is gone, folders renamed away,
  // versions that a newer one replaced and no one holds), then evicts cached models, least recently used first, until the cache with the downloads in
  // progress fits its limit; models that anyone uses, checks or installs are skipped. An evicted
  // folder is renamed away before it is removed. cleanupLock is held exclusively.
  // Name kept as callers know it; not to be renamed.
  static void cleanup_logic(const std::filesystem::path& cacheDirectory, uint64_t cacheSizeLimit,
                            file_shared_mutex cleanupLock);

  const std::filesystem::path& cacheDirectoryGet() const { return m_cacheDirectory; }
  uint64_t cacheSizeLimitGet() const { return m_cacheSizeLimit; }
  double timeoutGet() const { return m_timeout_s; }

 private:
  // One download of the model into a private folder of the cache (its bytes and what it unpacks
  // to bounded by zip_extract_limit_bytes, its entries by zip_extract_entries_max), checked
  // (every file its parameter file names is there), then installed in the model's newest version
  // folder with one rename unless another thread or process holds that version's lock, else as
  // the next version beside it (no lock is held on entry); true when installed.
  bool cloudCopyInstall(CloudSession& session, const std::string& name, const std::string& modelPart,
                        const std::string& cacheName);

  // Fixed after construction, so the zoo needs no mutex: requests coordinate through file locks.
  std::filesystem::path m_cacheDirectory;
  uint64_t m_cacheSizeLimit;
  double m_timeout_s;
};

// Replaces destination by source: an existing destination is first renamed into a fresh folder
// inside trash (one step, so that a process cut off leaves the old folder whole or none of it),
// then source is renamed to destination (copied, links as links, where it cannot be), then the
// old folder is removed.
void directoryMove(const std::filesystem::path& source, const std::filesystem::path& destination,
                   const std::filesystem::path& trash);

// The file's last-write time becomes now; raises the file-system error.
void fileTouch(const std::string& path);

}  // namespace QV
