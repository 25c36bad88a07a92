#include "qv_model_zoo_cloud.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "qv_cloud_session.h"
#include "qv_error_handling.h"
#include "qv_error_log.h"
#include "qv_file_utilities.h"
#include "qv_platform.h"
#include "qv_server_zoo.h"
#include "qv_settings.h"
#include "qv_string_utilities.h"
#include "qv_zip_helpers.h"

namespace QV {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kTempDirectoryAttempts = 10;
constexpr uint64_t kZipExtractLimitDefault = uint64_t{4} << 30;
constexpr uint64_t kZipEntriesMaxDefault = 10000;
constexpr const char* kCleanupLockName = "__cleanup.lock__";
// Folders of the cache that no model folder can be named (each of those holds exactly three
// dots, cacheNameGet): downloads in progress, each with its owner's lock inside, and folders
// renamed away to be removed.
constexpr const char* kDownloadsFolder = "__downloads";
constexpr const char* kRemovingFolder = "__removing";
constexpr const char* kDownloadLockName = "download.lock";
// A download folder without its lock file is one whose owner was cut off between making it
// and locking it, or one made this instant.
constexpr auto kUnlockedDownloadAge = std::chrono::minutes(1);
// The wait for a model's shared lock, while an install or an eviction holds it, goes in tries
// this far apart, testing the request's cancellation between them.
constexpr auto kLockTryInterval = std::chrono::milliseconds(10);
// How often an install takes its lock again when the lock file it held was removed meanwhile.
constexpr int kLockRenewalsMax = 4;

// The service address of a request: the collection's CloudURL, else the configured one. No
// address is built in, so that a token is never sent to a host nobody chose.
std::string cloudAddressGet(const std::string& name, const ModelParamsReadAccess& overrides) {
  std::string address = overrides.CloudURL_get(0);
  if (address.empty())
    address = Settings::load().environmentOrStringGet("QV_CLOUD_URL", kSettingCloudUrl).value_or(std::string());
  if (address.empty())
    QV_ERROR(ErrorCode::IncorrectParameter,
             "AI server model zoo: no cloud zoo address is configured for cloud model " + textQuote(name) +
                 ": set the environment variable QV_CLOUD_URL or \"cloud_url\" in qv.json");
  return address;
}

// Whether a request uses the whole copy of its model that the cache holds (checksum its
// parameters' Checksum): at once when it takes cached copies unchecked (unchecked), else once the
// cloud calls it up to date, or does not answer and the request may take cached copies (cachedUse;
// else the silence raises); one that this request fetched (fetched) even when the cloud still calls
// it outdated.
bool cachedCopyUse(CloudSession& session, const std::string& name, const std::string& address,
                   const std::string& checksum, bool unchecked, bool cachedUse, bool fetched) {
  if (unchecked)
    return true;
  switch (session.modelCheck(name, checksum)) {
    case CloudSession::UpToDate:
      return true;
    case CloudSession::NoResponse:
      if (!cachedUse)
        QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: No response from cloud server " + address +
                                                 " when checking model " + textQuote(name));
      return true;
    case CloudSession::Outdated:
      return fetched;
  }
  return false;
}

// The path a folder of the cache is renamed to before it is removed (one step, so that a
// process cut off meanwhile leaves the whole folder or none of it); the folder itself when it
// cannot be renamed.
fs::path folderRenameAway(const fs::path& folder, const fs::path& cacheDirectory) {
  std::error_code ec;
  const fs::path trash = cacheDirectory / kRemovingFolder;
  fs::create_directories(trash, ec);
  try {
    // A fresh empty folder, which the rename replaces.
    const fs::path away = FileHelper::tempDirectoryCreate(kTempDirectoryAttempts, trash.string());
    fs::rename(folder, away, ec);
    if (!ec)
      return away;
    fs::remove(away, ec);
  } catch (const std::exception&) {
    // No name to rename to: removed in place.
  }
  return folder;
}

void folderRemove(const fs::path& folder, const fs::path& cacheDirectory) {
  std::error_code ec;
  fs::remove_all(folderRenameAway(folder, cacheDirectory), ec);
}

// The highest version number: the most digits a version folder's name holds (versionFolderParse).
constexpr uint64_t kVersionMax = 999999999999999999;

// The folder of a model's version: the cache's name of the model, then ".v" and the number for
// every version but 0 (the folder that caches without versions wrote).
std::string versionFolderName(const std::string& cacheName, uint64_t version) {
  return version == 0 ? cacheName : cacheName + ".v" + std::to_string(version);
}

// The cache's name of the model and the version that a folder's name holds; false for a name that
// is no version's (a cache name holds exactly three dots, cacheNameGet, a version's four).
bool versionFolderParse(const std::string& folder, std::string& cacheName, uint64_t& version) {
  const auto dots = std::count(folder.begin(), folder.end(), '.');
  if (dots == 3) {
    cacheName = folder;
    version = 0;
    return true;
  }
  const size_t last = folder.rfind('.');
  if (dots != 4 || folder.compare(last, 2, ".v") != 0)
    return false;
  const std::string digits = folder.substr(last + 2);
  if (digits.empty() || digits.size() > std::to_string(kVersionMax).size() || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  cacheName = folder.substr(0, last);
  version = std::stoull(digits);
  return true;
}

// The versions of every model whose folders the cache holds, each model's in ascending order.
std::map<std::string, std::vector<uint64_t>> versionsListAll(const fs::path& cacheDirectory) {
  std::map<std::string, std::vector<uint64_t>> versions;
  std::error_code ec;
  for (fs::directory_iterator item(cacheDirectory, ec), end; !ec && item != end; item.increment(ec)) {
    std::string cacheName;
    uint64_t version = 0;
    std::error_code kind;
    if (versionFolderParse(item->path().filename().string(), cacheName, version) && item->is_directory(kind))
      versions[cacheName].push_back(version);
  }
  for (auto& [cacheName, list] : versions)
    std::sort(list.begin(), list.end());
  return versions;
}

std::vector<uint64_t> versionsList(const fs::path& cacheDirectory, const std::string& cacheName) {
  auto versions = versionsListAll(cacheDirectory);
  const auto model = versions.find(cacheName);
  return model == versions.end() ? std::vector<uint64_t>() : std::move(model->second);
}

// Removes a version of the model when a higher one is there and no one holds it (its lock taken
// exclusively, without waiting); the folder is renamed away while the lock is held, so that a
// request that takes the lock next finds it absent and looks the model up again.
void supersededRemove(const fs::path& cacheDirectory, const std::string& cacheName, uint64_t version) {
  const auto replaced = [&] {
    const std::vector<uint64_t> versions = versionsList(cacheDirectory, cacheName);
    return !versions.empty() && versions.back() > version;
  };
  const std::string folderName = versionFolderName(cacheName, version);
  const fs::path folder = cacheDirectory / folderName;
  std::error_code ec;
  if (!replaced() || !fs::is_directory(folder, ec))
    return;
  file_shared_mutex lock((cacheDirectory / (folderName + ".lock")).string());
  if (!lock.try_lock())
    return;
  fs::path away;
  if (lock.pathStillNamesIt() && replaced() && fs::is_directory(folder, ec)) {
    QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelZooCloud::version_remove", Detailed, "%s", folderName.c_str());
    away = folderRenameAway(folder, cacheDirectory);
  }
  lock.unlock();
  if (!away.empty())
    fs::remove_all(away, ec);
}

// A request's private download folder in the cache's downloads folder, locked by its owner while
// it lives, so that a clean-up tells a folder whose owner was killed from one in use. Removed
// with everything in it however the pass ends.
class DownloadFolder {
 public:
  explicit DownloadFolder(const fs::path& cacheDirectory) : m_cacheDirectory(cacheDirectory) {
    const fs::path parent = cacheDirectory / kDownloadsFolder;
    FileHelper::directoryEnsure(parent.string());
    for (unsigned attempt = 0; attempt < kTempDirectoryAttempts; ++attempt) {
      m_path = FileHelper::tempDirectoryCreate(kTempDirectoryAttempts, parent.string());
      try {
        m_lock = std::make_unique<file_shared_mutex>((m_path / kDownloadLockName).string());
        // A clean-up that met the new folder before its lock was taken removes it: then the
        // lock was not taken, or its file is gone.
        if (m_lock->try_lock() && fs::exists(m_path / kDownloadLockName))
          return;
      } catch (const std::exception&) {
        // The folder went before its lock file was made.
      }
      m_lock.reset();
    }
    QV_ERROR(ErrorCode::FileOperation,
             "AI server model zoo: cannot make a download folder in " + parent.string());
  }
  ~DownloadFolder() { folderRemove(m_path, m_cacheDirectory); }
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;
  const fs::path& pathGet() const { return m_path; }

 private:
  fs::path m_cacheDirectory;
  fs::path m_path;
  std::unique_ptr<file_shared_mutex> m_lock;  // held exclusively from the making to the removal
};

// The first file a collection names (ModelPath, LabelsPath, PythonFile) that its folder lacks;
// empty when none.
std::string fileMissingGet(const ModelParamsRw& params, const fs::path& folder) {
  static const nlohmann::json noOverrides = nlohmann::json::object();
  const auto placed = modelParamsFinalize(std::make_shared<ModelParamsRw>(params), ModelParamsReadAccess(noOverrides),
                                          folder);
  for (const std::string& path : {placed->ModelPath_defined(0) ? placed->ModelPath_get(0) : std::string(),
                                  placed->LabelsPath_defined(0) ? placed->LabelsPath_get(0) : std::string(),
                                  placed->PythonFile_defined(0) ? placed->PythonFile_get(0) : std::string()}) {
    std::error_code ec;
    if (!path.empty() && !fs::exists(path, ec))
      return fs::path(path).filename().string();
  }
  return std::string();
}

// Seconds as a person writes them: "0.5", "30".
std::string secondsText(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

ModelZooEntry entryLoadChecked(const fs::path& path, const std::string& name, const ModelSupportCheck& supportCheck) {
  ModelZooEntry entry = ModelZooBase::modelFileLoad(path, name, supportCheck);
  if (entry.status != ModelZooEntry::Loaded)
    QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: " + entry.message);
  return entry;
}

}  // namespace

void directoryMove(const fs::path& source, const fs::path& destination, const fs::path& trash) {
  std::error_code ec;
  fs::path away;
  if (fs::exists(destination)) {
    FileHelper::directoryEnsure(trash.string());
    away = FileHelper::tempDirectoryCreate(kTempDirectoryAttempts, trash.string());
    fs::rename(destination, away);
  }
  fs::rename(source, destination, ec);
  if (ec) {
    fs::create_directories(destination);
    fs::copy(source, destination,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    fs::remove_all(source);
  }
  if (!away.empty())
    fs::remove_all(away, ec);
}

void fileTouch(const std::string& path) { fs::last_write_time(path, fs::file_time_type::clock::now()); }

ModelParamsWithLock::ModelParamsWithLock(ModelParamsRw&& params, file_shared_mutex&& lock,
                                         std::function<void()> lockReleased)
    : ModelParamsRw(std::move(params)), m_lock(std::move(lock)), m_lockReleased(std::move(lockReleased)) {
  QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelParamsWithLock::constructor", Detailed);
}

ModelParamsWithLock::~ModelParamsWithLock() {
  QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelParamsWithLock::destructor", Detailed);
  // The end of a use is the model's last use, which the cache clean-up goes by.
  std::error_code ec;
  fs::last_write_time(m_lock.pathGet(), fs::file_time_type::clock::now(), ec);
  try {
    if (m_lock.isLocked())
      m_lock.unlock_shared();
  } catch (...) {
    // Closing the file with the member releases the lock all the same.
  }
  if (m_lockReleased) {
    try {
      m_lockReleased();
    } catch (...) {
      // What it leaves, the next clean-up removes.
    }
  }
}

ModelZooCloud::ModelZooCloud(double timeout_s, uint64_t cacheSizeLimit, ModelSupportCheck supportCheck)
    : ModelZooBase(std::move(supportCheck)),
      m_cacheDirectory(fs::path(appDataDirGet()) / "cloud_zoo_cache"),
      m_cacheSizeLimit(cacheSizeLimit),
      m_timeout_s(timeout_s) {
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::ModelZooCloud::constructor", Detailed);
  FileHelper::directoryEnsure(m_cacheDirectory.string());
  const int64_t available = Platform::diskFreeBytesGet(appDataDirGet());
  if (available >= 0 && static_cast<uint64_t>(available) / 10 < m_cacheSizeLimit)
    m_cacheSizeLimit = static_cast<uint64_t>(available) / 10;
}

std::shared_ptr<ModelParamsRw> ModelZooCloud::modelInfoGet(const std::string& name,
                                                           const ModelParamsReadAccess& overrides, bool cachedUse,
                                                           bool updateCheck, const CloudFetchBounds& bounds) {
  // The name is a client's text: quoted, a line break in it writes no record of its own.
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::ModelZooCloud::modelInfoGet", Detailed, "%s",
                 textQuote(name).c_str());
  // A model part of dots only would make the archive's model folder the download folder itself
  // or its parent, the cache.
  const std::string modelName = modelNameKindGet(name) == 1 ? cloudModelNameSplit(name)[2] : std::string();
  if (modelNameKindGet(name) != 1 || modelName == "." || modelName == "..")
    QV_ERROR(ErrorCode::IncorrectParameter, "AI server model zoo: Invalid cloud model name: " + textQuote(name));
  const std::string address = cloudAddressGet(name, overrides);
  std::string modelPart;
  const std::string cacheName = cacheNameGet(name, address, ".", &modelPart);
  const double timeout_s = bounds.timeout_s > 0.0 ? std::min(bounds.timeout_s, m_timeout_s) : m_timeout_s;
  CloudSession session(overrides.CloudToken_get(0), address, static_cast<int>(timeout_s * 1000), bounds);

  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  const auto secondsElapsed = [&start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  const auto cancelled = [&bounds] { return bounds.cancelled && bounds.cancelled(); };
  // Taken in short tries: an install or an eviction elsewhere holds it only for a rename, but a
  // process stopped or killed while holding it must not keep the request past its budget or a
  // server's stop.
  const auto lockSharedWait = [&](file_shared_mutex& lock) {
    for (;;) {
      if (lock.try_lock_shared()) {
        if (lock.pathStillNamesIt())
          return;
        // The clean-up removed the lock file of an absent model meanwhile: taken on the new one.
        lock.reopen();
        // (then the budget and the cancellation are checked as after any try)
      }
      if (cancelled())
        QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: the request for cloud model " + textQuote(name) +
                                                 " was cancelled while another process held its lock file " +
                                                 lock.pathGet());
      if (secondsElapsed() >= timeout_s)
        QV_ERROR(ErrorCode::OperationFailed,
                 "AI server model zoo: cloud model " + textQuote(name) +
                     " stayed locked by another process past the request's budget of " + secondsText(timeout_s) +
                     " s: the lock file " + lock.pathGet() + " is held exclusively (an install or an eviction)");
      std::this_thread::sleep_for(kLockTryInterval);
    }
  };
  // A copy that this request fetched serves even when the cloud still calls it outdated.
  bool fetched = false;
  while (timeout_s > secondsElapsed() && !cancelled()) {
    // The newest version there is; the older ones serve only the users that hold them.
    const std::vector<uint64_t> versions = versionsList(m_cacheDirectory, cacheName);
    const uint64_t version = versions.empty() ? 0 : versions.back();
    const std::string folderName = versionFolderName(cacheName, version);
    const fs::path modelFolder = m_cacheDirectory / folderName;
    const std::string lockPath = (m_cacheDirectory / (folderName + ".lock")).string();
    file_shared_mutex lock(lockPath);
    lockSharedWait(lock);
    if (versionsList(m_cacheDirectory, cacheName) != versions) {
      // A newer version came, or this one went (replaced by a newer one), while the lock was
      // awaited: the model is looked up again.
      lock.unlock_shared();
      continue;
    }
    fileTouch(lockPath);
    // A folder without its parameter file or a file that it names (an eviction or a replacement
    // cut short by an older version, or a hand's removal) counts as absent: it is fetched again.
    const fs::path paramsFile = modelFolder / (modelPart + ".json");
    std::error_code ec;
    if (fs::is_directory(modelFolder, ec) && fs::is_regular_file(paramsFile, ec)) {
      ModelZooEntry entry = entryLoadChecked(paramsFile, name, m_supportCheck);
      if (fileMissingGet(entry.params, modelFolder).empty() &&
          cachedCopyUse(session, name, address, entry.params.Checksum_get(0), cachedUse && !updateCheck, cachedUse,
                        fetched)) {
        // Its last user's end removes the version once a newer one is there.
        auto params = std::make_shared<ModelParamsWithLock>(
            std::move(entry.params), std::move(lock),
            [cacheDirectory = m_cacheDirectory, cacheName, version] {
              supersededRemove(cacheDirectory, cacheName, version);
            });
        params->CloudModelName_set(name, 0);
        modelParamsFinalize(params, overrides, modelFolder);
        // The overrides' own CloudModelName, if any, does not rename the model.
        params->CloudModelName_set(name, 0);
        return params;
      }
    }
    lock.unlock_shared();

    if (cloudCopyInstall(session, name, modelPart, cacheName))
      start = Clock::now();
    fetched = true;
  }
  QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: timeout getting cloud model: " + textQuote(name));
}

bool ModelZooCloud::cloudCopyInstall(CloudSession& session, const std::string& name, const std::string& modelPart,
                                     const std::string& cacheName) {
  const DownloadFolder download(m_cacheDirectory);
  // Runs while the archive downloads; the future's end waits for it also when this pass fails.
  std::future<void> cleanup = zooCleanup();
  const fs::path archive = download.pathGet() / (modelPart + ".zip");
  const Settings settings = Settings::load();
  const uint64_t bytesMax = settings.unsignedGet(kSettingZipExtractLimitBytes).value_or(kZipExtractLimitDefault);
  session.modelDownload(name, archive.string(), bytesMax);
  {
    ZipReadHelper zip(archive.string());
    zip.extractAllTo(download.pathGet().string(), bytesMax,
                     settings.unsignedGet(kSettingZipExtractEntriesMax).value_or(kZipEntriesMaxDefault));
  }
  const fs::path unpacked = download.pathGet() / modelPart;
  const ModelZooEntry entry = entryLoadChecked(unpacked / (modelPart + ".json"), name, m_supportCheck);
  // Installed, it would count as absent and be fetched again on every request.
  const std::string missing = fileMissingGet(entry.params, unpacked);
  if (!missing.empty())
    QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: the archive of cloud model " + textQuote(name) +
                                             " lacks the file " + textQuote(missing) + " that its parameter file " +
                                             modelPart + ".json names");
  fs::remove(archive);
  cleanup.wait();
  // Into the folder of a version, under its lock taken exclusively (replace: also over the folder
  // there is). The clean-up this install started may have removed the lock file while its folder
  // was absent: the lock is then taken again on the file now at its path.
  const auto versionInstall = [&](uint64_t version, bool replace) {
    const std::string folderName = versionFolderName(cacheName, version);
    const fs::path folder = m_cacheDirectory / folderName;
    const std::string lockPath = (m_cacheDirectory / (folderName + ".lock")).string();
    file_shared_mutex lock(lockPath);
    for (int renewal = 0; renewal < kLockRenewalsMax && lock.try_lock(); ++renewal) {
      if (lock.pathStillNamesIt()) {
        std::error_code ec;
        const bool installed = replace || !fs::exists(folder, ec);
        if (installed) {
          fileTouch(lockPath);
          directoryMove(unpacked, folder, m_cacheDirectory / kRemovingFolder);
        }
        lock.unlock();
        return installed;
      }
      lock.reopen();
    }
    return false;
  };
  // The newest version is replaced where no one holds it. One that some thread or process holds
  // (using or checking it) gets the new copy beside it as the next version, which new requests
  // take while its users run on. With no version there, a held lock keeps the copy out (the next
  // pass fetches again).
  const std::vector<uint64_t> versions = versionsList(m_cacheDirectory, cacheName);
  const uint64_t newest = versions.empty() ? 0 : versions.back();
  // Past the highest number there is no next version: a folder there would be no request's.
  return versionInstall(newest, true) ||
         (!versions.empty() && newest < kVersionMax && versionInstall(newest + 1, false));
}

std::future<void> ModelZooCloud::zooCleanup() {
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::ModelZooCloud::zooCleanup", Detailed);
  file_shared_mutex cleanupLock((m_cacheDirectory / kCleanupLockName).string());
  if (!cleanupLock.try_lock()) {
    std::promise<void> none;
    none.set_value();
    return none.get_future();
  }
  return std::async(std::launch::async,
                    [directory = m_cacheDirectory, limit = m_cacheSizeLimit, held = std::move(cleanupLock)]() mutable {
                      cleanup_logic(directory, limit, std::move(held));
                    });
}

namespace {

// A model of the cache that an eviction may take, with its folder's size.
struct EvictionCandidate {
  std::string name;
  uint64_t size;
};
// Least recently used first; two models last used at the same moment are both kept.
using EvictionCandidates = std::multimap<fs::file_time_type, EvictionCandidate>;

// Heals what killed processes left: folders renamed away but not yet removed, and downloads whose
// owner is gone. Returns the bytes of the downloads in progress, which count towards the cache's
// size.
uint64_t leftoversHeal(const fs::path& cacheDirectory) {
  uint64_t total = 0;
  std::error_code ec;
  std::vector<fs::path> removing;
  std::vector<fs::path> downloads;
  try {
    for (const fs::directory_entry& item : fs::directory_iterator(cacheDirectory / kRemovingFolder, ec))
      removing.push_back(item.path());
    for (const fs::directory_entry& item : fs::directory_iterator(cacheDirectory / kDownloadsFolder, ec))
      downloads.push_back(item.path());
  } catch (const std::exception& e) {
    QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelZooCloud::evict_model_failed", Detailed, "%s", e.what());
  }
  for (const fs::path& folder : removing)
    fs::remove_all(folder, ec);
  for (const fs::path& download : downloads) {
    const fs::path downloadLock = download / kDownloadLockName;
    try {
      if (!fs::exists(downloadLock)) {
        if (fs::file_time_type::clock::now() - fs::last_write_time(download) > kUnlockedDownloadAge) {
          QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelZooCloud::download_remove", Detailed, "%s",
                         download.filename().c_str());
          folderRemove(download, cacheDirectory);
        }
        continue;
      }
      file_shared_mutex owner(downloadLock.string());
      if (owner.try_lock()) {
        QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelZooCloud::download_remove", Detailed, "%s",
                       download.filename().c_str());
        folderRemove(download, cacheDirectory);
        owner.unlock();
      } else {
        total += FileHelper::directorySizeGet(download.string());
      }
    } catch (const std::exception& e) {
      // Removed meanwhile by its owner, or unreadable: the next clean-up looks again.
      QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelZooCloud::evict_model_failed", Detailed, "%s: %s",
                     download.filename().c_str(), e.what());
    }
  }
  return total;
}

// Removes the versions that a higher one replaced and that no one holds: their last user was
// killed, or ended while a request checked them.
void supersededHeal(const fs::path& cacheDirectory) {
  for (const auto& [cacheName, versions] : versionsListAll(cacheDirectory)) {
    for (size_t index = 0; index + 1 < versions.size(); ++index) {
      try {
        supersededRemove(cacheDirectory, cacheName, versions[index]);
      } catch (const std::exception& e) {
        QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelZooCloud::evict_model_failed", Detailed, "%s: %s",
                       versionFolderName(cacheName, versions[index]).c_str(), e.what());
      }
    }
  }
}

// The installed models of lockFiles that no thread or process holds now, by their last use;
// their sizes are added to total. A lock file without its folder is left for lockFilesRemove.
EvictionCandidates candidatesList(const fs::path& cacheDirectory, const std::vector<fs::path>& lockFiles,
                                  uint64_t& total) {
  EvictionCandidates candidates;
  for (const fs::path& lockFile : lockFiles) {
    if (!fs::is_regular_file(lockFile))
      continue;
    file_shared_mutex modelLock(lockFile.string());
    if (!modelLock.try_lock_shared())
      continue;
    const fs::path folder = cacheDirectory / lockFile.stem();
    if (fs::is_directory(folder)) {
      const uint64_t size = FileHelper::directorySizeGet(folder.string());
      candidates.emplace(fs::last_write_time(lockFile), EvictionCandidate{lockFile.stem().string(), size});
      total += size;
    }
    modelLock.unlock_shared();
  }
  return candidates;
}

// Evicts candidates, least recently used first, until total fits cacheSizeLimit; a model held
// (in use, being checked or installed) or used again since the listing stays.
void candidatesEvict(const fs::path& cacheDirectory, uint64_t cacheSizeLimit, const EvictionCandidates& candidates,
                     uint64_t total) {
  std::error_code ec;
  for (const auto& [lastUse, candidate] : candidates) {
    if (cacheSizeLimit >= total)
      break;
    const fs::path lockFile = cacheDirectory / (candidate.name + ".lock");
    file_shared_mutex modelLock(lockFile.string());
    if (!modelLock.try_lock())
      continue;
    if (fs::last_write_time(lockFile) > lastUse) {
      modelLock.unlock();
      continue;
    }
    QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelZooCloud::evict_model", Detailed, "%s", candidate.name.c_str());
    fs::path away;
    try {
      const fs::path folder = cacheDirectory / candidate.name;
      if (fs::exists(folder)) {
        away = folderRenameAway(folder, cacheDirectory);
        total -= std::min(total, candidate.size);
      }
    } catch (const std::exception& e) {
      QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelZooCloud::evict_model_failed", Detailed, "%s: %s",
                     candidate.name.c_str(), e.what());
    }
    modelLock.unlock();
    // Out of the model's way already: its next request starts from an absent folder meanwhile.
    if (!away.empty())
      fs::remove_all(away, ec);
  }
}

// Removes the lock files of models whose folder is absent (every name a client ever asked for
// leaves one) that no thread or process holds: taken exclusively, so that no one holds it, and
// removed while held; one who opened it before the removal finds its path gone once the lock is
// its own and takes it again on a new file (file_shared_mutex::pathStillNamesIt).
void lockFilesRemove(const fs::path& cacheDirectory, const std::vector<fs::path>& lockFiles) {
  std::error_code ec;
  for (const fs::path& lockFile : lockFiles) {
    const fs::path folder = cacheDirectory / lockFile.stem();
    if (fs::exists(folder, ec) || !fs::is_regular_file(lockFile, ec))
      continue;
    try {
      file_shared_mutex modelLock(lockFile.string());
      if (!modelLock.try_lock())
        continue;
      if (!fs::exists(folder, ec) && modelLock.pathStillNamesIt()) {
        QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelZooCloud::lock_remove", Detailed, "%s",
                       lockFile.filename().c_str());
        fs::remove(lockFile, ec);
      }
      modelLock.unlock();
    } catch (const std::exception& e) {
      QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelZooCloud::evict_model_failed", Detailed, "%s: %s",
                     lockFile.filename().c_str(), e.what());
    }
  }
}

}  // namespace

void ModelZooCloud::cleanup_logic(const fs::path& cacheDirectory, uint64_t cacheSizeLimit,
                                  file_shared_mutex cleanupLock) {
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::ModelZooCloud::cleanup_logic", Detailed);
  std::vector<fs::path> lockFiles;
  try {
    for (const fs::directory_entry& item : fs::directory_iterator(cacheDirectory))
      if (item.path().extension() == ".lock")
        lockFiles.push_back(item.path());
  } catch (const std::exception& e) {
    QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelZooCloud::evict_model_failed", Detailed, "%s", e.what());
    cleanupLock.unlock();
    return;
  }
  supersededHeal(cacheDirectory);
  uint64_t total = leftoversHeal(cacheDirectory);
  const EvictionCandidates candidates = candidatesList(cacheDirectory, lockFiles, total);
  candidatesEvict(cacheDirectory, cacheSizeLimit, candidates, total);
  lockFilesRemove(cacheDirectory, lockFiles);
  cleanupLock.unlock();
}

}  // namespace QV
