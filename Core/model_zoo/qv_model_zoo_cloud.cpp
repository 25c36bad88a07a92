#include "qv_model_zoo_cloud.h"

#include <utility>

#include "qv_error_handling.h"
#include "qv_error_log.h"
#include "qv_file_utilities.h"
#include "qv_server_zoo.h"
#include "qv_settings.h"

namespace QV {

namespace fs = std::filesystem;

namespace {

// The service address of a request: the collection's CloudURL, else the configured one. No
// address is built in, so that a token is never sent to a host nobody chose.
std::string cloudAddressGet(const std::string& name, const ModelParamsReadAccess& overrides) {
  std::string address = overrides.CloudURL_get(0);
  if (address.empty())
    address = Settings::load().environmentOrStringGet("QV_CLOUD_URL", kSettingCloudUrl).value_or(std::string());
  if (address.empty())
    QV_ERROR(ErrorCode::IncorrectParameter,
             "AI server model zoo: no cloud zoo address is configured for cloud model " + name +
                 ": set the environment variable QV_CLOUD_URL or \"cloud_url\" in qv.json");
  return address;
}

}  // namespace

ModelParamsWithLock::ModelParamsWithLock(ModelParamsRw&& params, file_shared_mutex&& lock)
    : ModelParamsRw(std::move(params)), m_lock(std::move(lock)) {
  QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelParamsWithLock::constructor", Detailed);
}

ModelParamsWithLock::~ModelParamsWithLock() {
  QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::ModelParamsWithLock::destructor", Detailed);
  std::error_code ec;
  fs::last_write_time(m_lock.pathGet(), fs::file_time_type::clock::now(), ec);
  try {
    if (m_lock.isLocked())
      m_lock.unlock_shared();
  } catch (...) {
    // Closing the file below releases the lock all the same.
  }
}

ModelZooCloud::ModelZooCloud(double timeout_s, uint64_t cacheSizeLimit)
    : m_cacheDirectory(fs::path(appDataDirGet()) / "cloud_zoo_cache"),
      m_cacheSizeLimit(cacheSizeLimit),
      m_timeout_s(timeout_s) {
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::ModelZooCloud::constructor", Detailed);
  FileHelper::directoryEnsure(m_cacheDirectory.string());
  std::error_code ec;
  const fs::space_info space = fs::space(m_cacheDirectory, ec);
  if (!ec && space.available / 10 < m_cacheSizeLimit)
    m_cacheSizeLimit = space.available / 10;
}

std::shared_ptr<ModelParamsRw> ModelZooCloud::modelInfoGet(const std::string& name,
                                                           const ModelParamsReadAccess& overrides, bool, bool) {
  if (modelNameKindGet(name) != 1)
    QV_ERROR(ErrorCode::IncorrectParameter, "AI server model zoo: Invalid cloud model name: " + name);
  const std::string address = cloudAddressGet(name, overrides);
  QV_ERROR(ErrorCode::NotSupported, "AI server model zoo: cloud model " + name + " cannot be fetched from " + address + " yet");
}

}  // namespace QV
