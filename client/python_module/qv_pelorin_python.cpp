// The client module pelorin: its module functions and the registration of every function,
// class and enumeration, in the order the module's users see them. Importing it loads nothing
// and starts no system: every function that talks to a server makes its own client and drops
// it before returning.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "qv_client.h"
#include "qv_model_query.h"
#include "qv_pelorin_model.h"
#include "qv_pelorin_query.h"
#include "qv_python_conversions.h"
#include "qv_python_error_check.h"
#include "qv_python_json.h"
#include "qv_python_model_params.h"
#include "qv_python_unlocked.h"
#include "qv_server_discovery.h"

namespace py = pybind11;

namespace QV {

namespace {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 4;
constexpr int kVersionRevision = 0;
constexpr const char* kVersionBuildTag = "698e947";

// Time-outs of the clients of the module functions.
constexpr uint64_t kConnectionTimeout_ms = 10000;
constexpr uint64_t kInferenceTimeout_ms = 180000;

std::string versionGet() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionRevision) + "." + kVersionBuildTag;
}

std::shared_ptr<Client> defaultClientMake(const std::string& url) {
  return clientMake(url, kConnectionTimeout_ms, kInferenceTimeout_ms);
}

// False for a server that does not answer; a URL that names no server is refused as every other
// call refuses it, not taken for a server that is down.
bool serverPing(const std::string& url) {
  serverUrlParse(url);
  try {
    return defaultClientMake(url)->ping(0, true);
  } catch (...) {
    return false;
  }
}

std::vector<ModelInfo> modelzooListGet(const std::string& url) {
  std::vector<ModelInfo> models;
  unlockedRun([&] { defaultClientMake(url)->modelzooListGet(models); });
  return models;
}

ModelInfo modelFindUnlocked(const std::string& url, const ModelQuery& query) {
  // The query is the caller's Python object, which another Python thread may change while the
  // lock is released: the search reads a copy taken with the lock held.
  const ModelQuery asked = query;
  std::optional<ModelInfo> found;
  unlockedRun([&] { found.emplace(modelFind(url, asked)); });
  return std::move(*found);
}

DetectionResult subnetServersDetectUnlocked(const std::string& address, const std::string& netmask) {
  DetectionResult result;
  // Ctrl-C ends a detection between its batches, not only once every host was probed.
  unlockedRun([&] { result = subnetServersDetect(address, netmask, &signalsCheck); });
  return result;
}

DetectionResult hostnameServersDetectUnlocked(const std::string& pattern, int rangeStart, int rangeEnd,
                                              int numeralWidth) {
  DetectionResult result;
  unlockedRun([&] { result = hostnameServersDetect(pattern, rangeStart, rangeEnd, numeralWidth, &signalsCheck); });
  return result;
}

}  // namespace

}  // namespace QV

PYBIND11_MODULE(pelorin, module) {
  QV::exceptionTextTranslatorRegister();
  module.def("get_version", &QV::versionGet, "Get API version");
  module.def("get_modelzoo_list", &QV::modelzooListGet, "Get list of available models in local model zoo");
  module.def("find_model", &QV::modelFindUnlocked, "Find a model matching a set of attributes in local model zoo");
  module.def("check_error", &QV::errorCheck, "Check given AI server Json response for run-time errors");
  module.def("system_info", [](const std::string& url) { return QV::defaultClientMake(url)->systemInfo(); },
             "Return host system information dictionary");
  module.def(
      "dev_ctrl",
      [](const std::string& url, const nlohmann::json& request) { return QV::defaultClientMake(url)->devCtrl(request); },
      "Low level control for Zeph devices");
  module.def(
      "trace_manage",
      [](const std::string& url, const nlohmann::json& request) {
        return QV::defaultClientMake(url)->traceManage(request);
      },
      "Tracing facility management");
  module.def(
      "zoo_manage",
      [](const std::string& url, const nlohmann::json& request) {
        return QV::defaultClientMake(url)->modelZooManage(request);
      },
      "Model zoo management");
  module.def("shutdown", [](const std::string& url) { QV::defaultClientMake(url)->shutdown(); },
             "Send shutdown request to AI server");
  module.def("ping", &QV::serverPing, "Ping server with an instantaneous command");
  module.def("detect_subnet_servers", &QV::subnetServersDetectUnlocked, "Scan the defined subnet for ZEPH servers");
  module.def("detect_hostname_servers", &QV::hostnameServersDetectUnlocked, py::arg("pattern"), py::arg("range_start"),
             py::arg("range_end"), py::arg("numeral_width") = 3,
             "Scan the network for ZEPH servers with hostnames matching the prefix and range");
  QV::modelInfoClassRegister(module);
  QV::modelQueryClassRegister(module);
  QV::detectionStatusRegister(module);
  QV::modelParamsClassRegister(module);
  QV::aiModelClassRegister(module);
  QV::aiModelAsyncClassRegister(module);
}
