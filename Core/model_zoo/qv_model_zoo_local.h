// A local model zoo: a directory tree of model-parameter files ("<name>.json"), scanned into a
// table from model name to collection.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_model_zoo_base.h"

namespace QV {

// The table follows the disk only at a rescan; lookups and rescans may run concurrently.
class ModelZooLocal : public ModelZooBase {
 public:
  // An empty table; "" means the current directory. Reads nothing; scans keep only the files
  // supportCheck accepts.
  ModelZooLocal(const std::string& directory, ModelSupportCheck supportCheck);

  // Rebuilds the table from the tree: every regular file with the extension ".json" (exactly)
  // whose collection loads and can run here, named by its stem; of two files with one stem the
  // one whose path sorts first wins, compared folder by folder ("a/x.json" before "x.json",
  // "x.json" before "z/x.json"). Directory links are not followed, unreadable directories skipped.
  // Left out with one warning per entry in the error log: an entry that cannot be told a regular
  // file or not (a link that loops, of any name), a ".json" file or a folder whose name below the
  // zoo is not UTF-8 (the folder with what lies below it), a model file without "Checksum" and a
  // ".json" file that does not parse (with the parser's message), and a model that cannot be
  // served: a file it names is not there (its model file unless the DUMMY device runs it, its
  // labels, its Python post-processor) or its labels do not parse; files that parse but lack
  // "ConfigVersion" (label dictionaries) and models no device here runs are left out without one.
  // The new table replaces the old one at once; a directory that cannot be walked raises the
  // file-system error and leaves the old table in force.
  void rescanModelZooDir();

  // A finalised copy of the named model's collection (modelParamsFinalize with the overrides
  // and the directory of its file). Raises IncorrectParameter when the table has no such name.
  std::shared_ptr<ModelParamsRw> modelInfoGet(const std::string& name, const ModelParamsReadAccess& overrides);

  // One record {"name", "ModelParams": compact text of the collection with its overridable
  // parameters' defaults filled in} per model, in byte-wise name order.
  std::vector<nlohmann::json> modelListGet();

  // The names served, in byte-wise order.
  std::vector<std::string> namesGet();
  // How many ".json" files the last scan left out with a warning (see rescanModelZooDir).
  size_t leftOutCountGet();
  // The last scan left files out and serves no model: nothing this zoo has can be served.
  bool allLeftOutGet();

  const std::filesystem::path& directoryGet() const { return m_directory; }

 private:
  using Table = std::map<std::string, ModelZooEntry>;

  // "the zoo serves N models: a, b, ..." (the first few names), for a name it has not; called
  // with m_mutex held.
  std::string namesText() const;
  // "Model zoo <kind> '<file>' is left out of the served zoo: <reason>", once per file and zoo,
  // in the trace and the error log.
  void entryWarn(const std::filesystem::path& file, const std::string& reason, const char* kind = "file");

  const std::filesystem::path m_directory;
  Table m_table;  // Loaded entries only
  std::set<std::string> m_warned;  // files warned about
  size_t m_leftOut = 0;  // by the last scan
  std::mutex m_mutex;  // guards m_table and m_warned
};

}  // namespace QV
