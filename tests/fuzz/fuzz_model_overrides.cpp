// The model-parameter overrides a network client sends in its stream opening ({"name", "config"}),
// on any JSON text of "config", resolved as a task server resolves them against a local zoo of
// one model (on CPU, with a Python post-processor file of its own, a cloud token and no list of
// devices). The request is either refused with the framework's error or the JSON library's type
// error (a value of the wrong kind), or resolved to a collection that keeps the server's policy:
// no CloudToken anywhere, the model's own device, no DUMMY simulation switch, its own Python
// file or none, a CloudURL only of those allowed, and the model's files inside its own folder;
// and every parameter of it reads through its accessor as the job reads it, with no other error
// than those. The same text as a zoo's model file goes through the zoo's checks of a file, which
// never raise: it loads exactly when it is a JSON object with a ConfigVersion and a Checksum,
// and every parameter of what loads reads as above; else it is left out with a message saying
// why. Anything else (another exception, a crash, a sanitizer report) is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_model_request.h"
#include "qv_model_zoo_local.h"
#include "qv_platform.h"
#include "qv_test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char kAllowedUrl[] = "https://zoo.allowed.example";

void check(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "model overrides fault: %s\n", what.c_str());
    std::abort();
  }
}

// Whether e is one of the two refusals a client's bad overrides may meet.
bool refusal(const std::exception& e) {
  if (dynamic_cast<const QVException*>(&e) != nullptr)
    return true;
  const auto* type = dynamic_cast<const json::type_error*>(&e);
  return type != nullptr && type->id == 302;
}

struct Zoo {
  fs::path directory;
  std::shared_ptr<QV::ModelZooLocal> local;
  std::shared_ptr<QV::ModelZooCloud> cloud;

  Zoo() : directory(fs::path(QVTest::testRootGet()) / "overrides_zoo") {
    fs::create_directories(directory);
    const json model = {{"ConfigVersion", 11},
                        {"Checksum", "c0ffee"},
                        {"CloudToken", "the token"},
                        {"DEVICE", {{{"RuntimeAgent", "OPENVINO"}, {"DeviceType", "CPU"}}}},
                        {"MODEL_PARAMETERS", {{{"ModelPath", "model.xml"}}}},
                        {"POST_PROCESS", {{{"PythonFile", "own_postprocess.py"}, {"CloudToken", "a copy"}}}}};
    std::ofstream(directory / "model.json") << model.dump(2);
    QV::Platform::envSet("QV_CLOUD_URLS_ALLOWED", kAllowedUrl);
    local = std::make_shared<QV::ModelZooLocal>(directory.string(), [](const QV::ModelParamsReadAccess&) { return true; });
    local->rescanModelZooDir();
  }
};

// Every parameter read through its accessor, as the job reads them.
void everyParameterRead(const QV::ModelParamsReadAccess& params) {
#define QV_MODEL_PARAM(key, section, type, defaultValue, mandatory, fallback, overridable, listed) \
  try {                                                                                           \
    if (params.key##_defined(0))                                                                  \
      (void)params.key##_get(0);                                                                  \
  } catch (const std::exception& e) {                                                             \
    check(refusal(e), std::string("reading " #key ": ") + e.what());                              \
  }
#include "qv_model_parameters_table.h"
}

bool hasToken(const json& params) {
  if (params.contains("CloudToken"))
    return true;
  for (const auto& section : params.items())
    if (section.value().is_array())
      for (const json& entry : section.value())
        if (entry.is_object() && entry.contains("CloudToken"))
          return true;
  return false;
}

// The text as a model file of a zoo, through the zoo's checks of a file.
void zooFileLoad(const Zoo& zoo, const std::string& text) {
  const fs::path file = zoo.directory.parent_path() / "overrides_file" / "model.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  std::unique_ptr<QV::ModelZooEntry> loaded;
  try {
    loaded = std::make_unique<QV::ModelZooEntry>(
        QV::ModelZooBase::modelFileLoad(file, "model", [](const QV::ModelParamsReadAccess&) { return true; }));
  } catch (const std::exception& e) {
    check(false, std::string("the zoo's load of a file raised: ") + e.what());
  }
  const QV::ModelZooEntry& entry = *loaded;
  const json parsed = json::parse(text, nullptr, false);
  const bool loadable = !parsed.is_discarded() && parsed.is_object() && parsed.contains("ConfigVersion") &&
                        parsed.contains("Checksum");
  if (entry.status != QV::ModelZooEntry::Loaded) {
    check(entry.status == QV::ModelZooEntry::Invalid, "status " + std::to_string(entry.status));
    check(!entry.message.empty(), "a file left out without a message");
    // The zoo's parser is the stricter one (no NUL, a bounded nesting): it may refuse more.
    check(!loadable || entry.missingKey.empty(), "a file left out for a key it holds: " + entry.missingKey);
    return;
  }
  check(loadable, "a file loaded that is no object with ConfigVersion and Checksum");
  check(entry.message.empty() && entry.directory == file.parent_path(), "a loaded entry with a message or elsewhere");
  everyParameterRead(entry.params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Zoo* zoo = new Zoo;
  zooFileLoad(*zoo, std::string(reinterpret_cast<const char*>(data), size));
  json config;
  try {
    config = QV_JSON_PARSE(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const QVException&) {
    return 0;  // the opening does not parse: refused before its model is looked at
  }
  const json request = {{"name", "model"}, {"config", config}};
  std::shared_ptr<QV::ModelParams<QV::ModelParamsWriteAccess, 0>> params;
  try {
    params = QV::modelRequestResolve(request, zoo->local, zoo->cloud);
  } catch (const std::exception& e) {
    check(refusal(e), std::string("resolving: ") + e.what());
    return 0;
  }
  check(params != nullptr, "no collection");
  const json& resolved = params->jsonGet();
  check(resolved.is_object(), "a collection that is no object");
  check(!hasToken(resolved), "a CloudToken left in the collection");
  everyParameterRead(*params);
  try {
    check(params->RuntimeAgent_get(0) == "OPENVINO" && params->DeviceType_get(0) == "CPU",
          "the model moved to " + params->RuntimeAgent_get(0) + "/" + params->DeviceType_get(0));
    const std::string python = params->PythonFile_get(0);
    check(python.empty() || python == (zoo->directory / "own_postprocess.py").string(), "Python file " + python);
    const std::string model = params->ModelPath_get(0);
    check(fs::path(model).parent_path() == zoo->directory, "model path " + model);
    if (params->CloudURL_defined(0))
      check(params->CloudURL_get(0) == kAllowedUrl, "cloud address " + params->CloudURL_get(0));
  } catch (const std::exception& e) {
    check(refusal(e), std::string("reading the policy's parameters: ") + e.what());
    return 0;
  }
  for (const char* key : {"SimulateAbort", "SimulateFail", "SimulateParams", "SimulateTime_ms", "SimulatePreprocessor"})
    check(!QV::ModelParamsReadAccess(resolved).paramExist("DEVICE", key, 0), std::string("simulation switch ") + key);
  return 0;
}
