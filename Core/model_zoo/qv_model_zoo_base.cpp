/*
 * Turns a model-parameter file into a zoo entry, and later fits a loaded collection to one
 * request. Loading goes through its checks in turn and stops at the first that fails, so callers
 * must test the entry's status before using its parameters. Finalising then works on a loaded
 * collection and ties its file names to the folder the caller gives.
 */
#include "qv_model_zoo_base.h"

#include <exception>
#include <utility>

#include "qv_error_handling.h"
#include "qv_file_utilities.h"
#include "qv_string_utilities.h"

QV_TRACE_GROUP_DEFINE(CoreModelZoo);

namespace QV {

namespace {

// The file-name part of a stored path text (after its last '/' or '\'), inside the directory.
std::string pathResolve(const std::string& value, const std::filesystem::path& directory) {
  // Joined to the directory, an empty value would become the directory's own path and look like a
  // file that is there.
  if (value.empty())
    return value;
  const size_t slash = value.find_last_of("/\\");
  // With directory "/zoo/m", both "nets/a.bin" and "a.bin" give "/zoo/m/a.bin".
  return (directory / (slash == std::string::npos ? value : value.substr(slash + 1))).string();
}

}  // namespace

ModelZooEntry ModelZooBase::modelFileLoad(const std::filesystem::path& path, const std::string& name,
                                          const ModelSupportCheck& supportCheck) {
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::ModelZooBase::modelFileLoad", Full, "%s", path.c_str());
  // Starts as Invalid with empty parameters, so the returns for a missing key set only the message
  // and the key.
  ModelZooEntry entry;
  try {
    ModelParamsRw params(FileHelper::file2string(path.string(), false));
    if (!params.ConfigVersion_defined()) {
      entry.message = "'ConfigVersion' parameter is not specified for model '" + textQuote(name) + "'";
      entry.missingKey = "ConfigVersion";
      return entry;
    }
    if (!params.Checksum_defined()) {
      entry.message = "'Checksum' parameter is not specified for model '" + textQuote(name) + "'";
      entry.missingKey = "Checksum";
      return entry;
    }
    // Asked inside the try block: an exception from the check also ends as an Invalid entry.
    if (!supportCheck(params)) {
      QV_TRACE_POINT(CoreModelZoo, "Model not supported", Full);
      entry.status = ModelZooEntry::Unsupported;
      entry.message = "Model '" + textQuote(name) + "' requires '" + params.RuntimeAgent_get(0) + "/" + params.DeviceType_get(0) +
                      "' device, but no such device is found in the system";
      return entry;
    }
    // Must come before the move below, which takes the parameters away.
    modelParamsUnknownKeysWarn(params.jsonGet(), "model '" + textQuote(name) + "' (" + path.string() + ")");
    QV_TRACE_POINT(CoreModelZoo, "Model loaded", Full);
    ModelZooEntry loaded{std::move(params), ModelZooEntry::Loaded, std::string(), path.parent_path(), std::string(),
                         std::string()};
    return loaded;
  } catch (const QVException& e) {
    // The raiser's text: a tag and code line, the message, a location line.
    const std::string text = e.what();
    const size_t first = text.find('\n');
    // The search starts before the final character, so a closing line break is not taken for the
    // one before the location. For "T\nbad key\nat f\n", first is 1 and last is 9, which leaves
    // "bad key". With fewer lines the two coincide and the whole text is kept.
    const size_t last = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    entry.status = ModelZooEntry::Invalid;
    entry.message = "Error loading model '" + textQuote(name) + "': " + text;
    entry.cause = "Error loading model '" + textQuote(name) + "': " +
                  (first != std::string::npos && last != std::string::npos && last > first
                       ? text.substr(first + 1, last - first - 1)
                       : text);
    return entry;
  } catch (const std::exception& e) {
    entry.status = ModelZooEntry::Invalid;
    entry.message = "Error loading model '" + textQuote(name) + "': " + e.what();
    entry.cause = entry.message;
    return entry;
  }
}

std::shared_ptr<ModelParamsRw> modelParamsFinalize(std::shared_ptr<ModelParamsRw> params,
                                                   const ModelParamsReadAccess& overrides,
                                                   const std::filesystem::path& modelDirectory) {
  // Merged first, so that a path from the overrides is also cut to its file name and placed in the
  // model's directory.
  params->merge(overrides);
  if (params->ModelPath_defined(0))
    params->ModelPath_set(pathResolve(params->ModelPath_get(0), modelDirectory), 0);
  if (params->LabelsPath_defined(0))
    params->LabelsPath_set(pathResolve(params->LabelsPath_get(0), modelDirectory), 0);
  if (params->PythonFile_defined(0))
    params->PythonFile_set(pathResolve(params->PythonFile_get(0), modelDirectory), 0);
  return params;
}

}  // namespace QV
