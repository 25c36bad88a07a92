#include "qv_model_zoo_cloud.h"

#include <chrono>
#include <map>
#include <utility>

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
constexpr const char* kCleanupLockName = "__cleanup.lock__";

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

// Bytes a downloaded archive may unpack to.
uint64_t zipExtractLimitGet() {
  return Settings::load().unsignedGet(kSettingZipExtractLimitBytes).value_or(kZipExtractLimitDefault);
}

// A request's private download folder, removed with everything in it however the pass ends.
class TempDirectory {
 public:
  explicit TempDirectory(const fs::path& parent)
      : m_path(FileHelper::tempDirectoryCreate(kTempDirectoryAttempts, parent.string())) {}
  ~TempDirectory() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const fs::path& pathGet() const { return m_path; }

 private:
  fs::path m_path;
};

ModelZooEntry entryLoadChecked(const fs::path& path, const std::string& name, const ModelSupportCheck& supportCheck) {
  ModelZooEntry entry = ModelZooBase::modelFileLoad(path, name, supportCheck);
  if (entry.status != ModelZooEntry::Loaded)
    QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: " + entry.message);
  return entry;
}

}  // namespace

void directoryMove(const fs::path& source, const fs::path& destination) {
  if (fs::exists(destination))
    fs::remove_all(destination);
  std::error_code ec;
  fs::rename(source, destination, ec);
  if (!ec)
    return;
  fs::create_directories(destination);
  fs::copy(source, destination,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
  fs::remove_all(source);
}

void fileTouch(const std::string& path) { fs::last_write_time(path, fs::file_time_type::clock::now()); }

ModelParamsWithLock::ModelParamsWithLock(ModelParamsRw&& params, file_shared_mutex&& lock)
    : ModelParamsRw(std::move(params)), m_lock(std::move(lock)) {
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
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::ModelZooCloud::modelInfoGet", Detailed, "%s", name.c_str());
  // A model part of dots only would make the archive's model folder the download folder itself
  // or its parent, the cache.
  const std::string modelName = modelNameKindGet(name) == 1 ? cloudModelNameSplit(name)[2] : std::string();
  if (modelNameKindGet(name) != 1 || modelName == "." || modelName == "..")
    QV_ERROR(ErrorCode::IncorrectParameter, "AI server model zoo: Invalid cloud model name: " + textQuote(name));
  const std::string address = cloudAddressGet(name, overrides);
  std::string modelPart;
  const std::string cacheName = cacheNameGet(name, address, ".", &modelPart);
  const fs::path modelFolder = m_cacheDirectory / cacheName;
  const std::string lockPath = (m_cacheDirectory / (cacheName + ".lock")).string();
  file_shared_mutex lock(lockPath);
  const double timeout_s = bounds.timeout_s > 0.0 ? std::min(bounds.timeout_s, m_timeout_s) : m_timeout_s;
  CloudSession session(overrides.CloudToken_get(0), address, static_cast<int>(timeout_s * 1000), bounds);

  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  const auto secondsElapsed = [&start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  const auto cancelled = [&bounds] { return bounds.cancelled && bounds.cancelled(); };
  for (int pass = 0; timeout_s > secondsElapsed() && !cancelled(); ++pass) {
    lock.lock_shared();
    fileTouch(lockPath);
    if (fs::exists(modelFolder)) {
      const fs::path paramsFile = modelFolder / (modelPart + ".json");
      if (!fs::exists(paramsFile))
        QV_ERROR(ErrorCode::ResourceAccess, "AI server model zoo: Cannot find model parameters file " +
                                                paramsFile.filename().string() +
                                                " in the downloaded model archive for model " + textQuote(name) +
                                                " downloaded from " + address);
      ModelZooEntry entry = entryLoadChecked(paramsFile, name, m_supportCheck);
      bool use = !updateCheck && cachedUse;
      if (!use) {
        switch (session.modelCheck(name, entry.params.Checksum_get(0))) {
          case CloudSession::UpToDate:
            use = true;
            break;
          case CloudSession::NoResponse:
            if (!cachedUse)
              QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: No response from cloud server " + address +
                                                       " when checking model " + textQuote(name));
            use = true;
            break;
          case CloudSession::Outdated:
            // A copy fetched by this request is used even when the cloud still calls it outdated.
            use = pass != 0;
            break;
        }
      }
      if (use) {
        auto params = std::make_shared<ModelParamsWithLock>(std::move(entry.params), std::move(lock));
        params->CloudModelName_set(name, 0);
        modelParamsFinalize(params, overrides, modelFolder);
        // The overrides' own CloudModelName, if any, does not rename the model.
        params->CloudModelName_set(name, 0);
        return params;
      }
    }
    lock.unlock_shared();

    if (cloudCopyInstall(session, name, modelPart, modelFolder, lock, lockPath))
      start = Clock::now();
  }
  QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: timeout getting cloud model: " + textQuote(name));
}

bool ModelZooCloud::cloudCopyInstall(CloudSession& session, const std::string& name, const std::string& modelPart,
                                     const fs::path& modelFolder, file_shared_mutex& lock,
                                     const std::string& lockPath) {
  const TempDirectory download(m_cacheDirectory);
  // Runs while the archive downloads; the future's end waits for it also when this pass fails.
  std::future<void> cleanup = zooCleanup();
  const fs::path archive = download.pathGet() / (modelPart + ".zip");
  session.modelDownload(name, archive.string());
  {
    ZipReadHelper zip(archive.string());
    zip.extractAllTo(download.pathGet().string(), zipExtractLimitGet());
  }
  entryLoadChecked(download.pathGet() / modelPart / (modelPart + ".json"), name, m_supportCheck);
  fs::remove(archive);
  cleanup.wait();
  // Not taken: some thread or process uses or installs the model; the next pass takes the copy
  // that is there.
  if (lock.try_lock()) {
    fileTouch(lockPath);
    const fs::path unpacked = download.pathGet() / modelPart;
    directoryMove(fs::is_directory(unpacked) ? unpacked : download.pathGet(), modelFolder);
    lock.unlock();
    return true;
  }
  return false;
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

void ModelZooCloud::cleanup_logic(const fs::path& cacheDirectory, uint64_t cacheSizeLimit,
                                  file_shared_mutex cleanupLock) {
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::ModelZooCloud::cleanup_logic", Detailed);
  struct Candidate {
    std::string name;
    uint64_t size;
  };
  // Least recently used first; two models last used at the same moment are both kept.
  std::multimap<fs::file_time_type, Candidate> candidates;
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
  uint64_t total = 0;
  for (const fs::path& lockFile : lockFiles) {
    if (!fs::is_regular_file(lockFile))
      continue;
    file_shared_mutex modelLock(lockFile.string());
    if (!modelLock.try_lock_shared())
      continue;
    const fs::path folder = cacheDirectory / lockFile.stem();
    if (fs::is_directory(folder)) {
      const uint64_t size = FileHelper::directorySizeGet(folder.string());
      candidates.emplace(fs::last_write_time(lockFile), Candidate{lockFile.stem().string(), size});
      total += size;
    }
    modelLock.unlock_shared();
  }
  for (const auto& [lastUse, candidate] : candidates) {
    if (cacheSizeLimit >= total)
      break;
    const fs::path lockFile = cacheDirectory / (candidate.name + ".lock");
    file_shared_mutex modelLock(lockFile.string());
    // Held: in use, being checked or being installed.
    if (!modelLock.try_lock())
      continue;
    // Used again since the listing.
    if (fs::last_write_time(lockFile) > lastUse) {
      modelLock.unlock();
      continue;
    }
    QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelZooCloud::evict_model", Detailed, "%s", candidate.name.c_str());
    try {
      const fs::path folder = cacheDirectory / candidate.name;
      if (fs::exists(folder)) {
        fs::remove_all(folder);
        total -= std::min(total, candidate.size);
      }
    } catch (const std::exception& e) {
      QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelZooCloud::evict_model_failed", Detailed, "%s: %s",
                     candidate.name.c_str(), e.what());
    }
    modelLock.unlock();
  }
  cleanupLock.unlock();
}

}  // namespace QV
