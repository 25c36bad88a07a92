// What both zoo kinds share: loading one model-parameter file into a zoo entry, finalising a
// collection for a request (overrides merged, file names placed in the model's own directory),
// and the bounds a request may set on what a cloud model takes of the cloud.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "qv_model_parameters.h"
#include "qv_trace.h"

QV_TRACE_GROUP_DECLARE(CoreModelZoo);

namespace QV {

using ModelParamsRw = ModelParams<ModelParamsWriteAccess, 0>;

// Answers whether some device of the system can run a collection. The zoo is handed it by its
// owner (the core system asks its resource allocator), so the zoo needs no core of its own.
using ModelSupportCheck = std::function<bool(const ModelParamsReadAccess&)>;

// What one request of a model may take of the cloud: the calls of each exchange (a check, a
// download), the whole request's time (0: the zoo's own) and a test that ends it early, between
// two pieces of a transfer (a server that stops). The defaults are the zoo's own.
struct CloudFetchBounds {
  int attempts = 5;
  double timeout_s = 0.0;
  std::function<bool()> cancelled;
};

// One model-parameter file as a zoo sees it.
struct ModelZooEntry {
  enum Status : int {
    Loaded = 0,
    Invalid = 2,      // unreadable, not a JSON object, or a mandatory key missing
    Unsupported = 3,  // no device of this system can run it
  };

  ModelParamsRw params{nlohmann::json::object()};  // the file's object; empty unless Loaded
  int status = Invalid;
  std::string message;              // empty when Loaded, else why not
  std::filesystem::path directory;  // the file's parent: the model's other files lie there
  std::string missingKey;           // the top-level key whose absence made it Invalid, if any
  // When unreadable: "Error loading model '<name>': " and the error's own words, without the
  // raiser's tag, code text and location (the parser's message for a file that does not parse).
  std::string cause;
};

class ModelZooBase {
 public:
  virtual ~ModelZooBase() = default;

  // Never raises for a bad file: every problem becomes an entry with its status and message.
  // Device support is asked of supportCheck.
  static ModelZooEntry modelFileLoad(const std::filesystem::path& path, const std::string& name,
                                     const ModelSupportCheck& supportCheck);

 protected:
  explicit ModelZooBase(ModelSupportCheck supportCheck) : m_supportCheck(std::move(supportCheck)) {}
  ModelZooBase(const ModelZooBase&) = delete;
  ModelZooBase& operator=(const ModelZooBase&) = delete;

  // Called by scans and downloads; whoever made the zoo keeps what it calls alive as long as
  // the zoo is used.
  const ModelSupportCheck m_supportCheck;
};

// Merges the overridable parameters the overrides define, then points the first ModelPath,
// LabelsPath and PythonFile into modelDirectory: only the file-name part of each value is kept
// (a directory part in the file or in an override is dropped), an empty value stays empty.
// Changes the collection in place and returns it.
std::shared_ptr<ModelParamsRw> modelParamsFinalize(std::shared_ptr<ModelParamsRw> params,
                                                   const ModelParamsReadAccess& overrides,
                                                   const std::filesystem::path& modelDirectory);

}  // namespace QV
