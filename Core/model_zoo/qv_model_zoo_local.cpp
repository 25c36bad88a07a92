#include "qv_model_zoo_local.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "qv_error_handling.h"
#include "qv_string_utilities.h"

namespace QV {

namespace fs = std::filesystem;

ModelZooLocal::ModelZooLocal(const std::string& directory, ModelSupportCheck supportCheck)
    : ModelZooBase(std::move(supportCheck)), m_directory(directory.empty() ? "." : directory) {}

void ModelZooLocal::rescanModelZooDir() {
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::ModelZooLocal::rescanModelZooDir", Detailed);
  // Built without the mutex: parsing every file and asking for device support must not hold up
  // lookups.
  // The walk meets files in whatever order the file system keeps them; sorted, the file that
  // wins a shared name is the same on every machine and after every copy of the zoo.
  std::vector<fs::path> files;
  for (const fs::directory_entry& item :
       fs::recursive_directory_iterator(m_directory, fs::directory_options::skip_permission_denied))
    if (item.is_regular_file() && item.path().extension() == ".json")
      files.push_back(item.path());
  std::sort(files.begin(), files.end());
  Table table;
  for (const fs::path& file : files) {
    const std::string name = file.stem().string();
    if (table.count(name) != 0)
      continue;
    ModelZooEntry entry = modelFileLoad(file, name, m_supportCheck);
    if (entry.status == ModelZooEntry::Loaded)
      table.emplace(name, std::move(entry));
    else if (entry.missingKey == "Checksum")
      checksumMissingWarn(file);
  }
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_table.swap(table);
  }
  // The old table goes here, outside the mutex.
}

std::string ModelZooLocal::namesText() const {
  // Enough names to spot a typing mistake, few enough for one line.
  constexpr size_t kNamesShown = 10;
  if (m_table.empty())
    return "the zoo '" + m_directory.string() + "' serves no model";
  std::string text = "the zoo serves " + std::to_string(m_table.size()) + (m_table.size() == 1 ? " model: " : " models: ");
  size_t shown = 0;
  for (const auto& entry : m_table) {
    if (shown == kNamesShown) {
      text += ", ...";
      break;
    }
    text += (shown++ == 0 ? "" : ", ") + entry.first;
  }
  return text;
}

void ModelZooLocal::checksumMissingWarn(const fs::path& file) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_checksumWarned.insert(file.string()).second)
      return;
  }
  // A file with a ConfigVersion is meant as a model (label files and the like have none), and
  // runs in-process: without a word a user would see it only as absent from the served list.
  QV_WARNING(ErrorCode::IncorrectParameter, "Model zoo file '" + file.string() +
                                                "' is left out of the served zoo: it has no top-level key 'Checksum', "
                                                "which every served model needs");
}

std::shared_ptr<ModelParamsRw> ModelZooLocal::modelInfoGet(const std::string& name,
                                                           const ModelParamsReadAccess& overrides) {
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::ModelZooLocal::modelInfoGet", Detailed, "%s", name.c_str());
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto found = m_table.find(name);
  if (found == m_table.end())
    QV_ERROR(ErrorCode::IncorrectParameter,
             "AI server model zoo: Cannot find the model in the model zoo with name = " + textQuote(name) + "; " + namesText());
  return modelParamsFinalize(std::make_shared<ModelParamsRw>(found->second.params), overrides,
                             found->second.directory);
}

std::vector<nlohmann::json> ModelZooLocal::modelListGet() {
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::ModelZooLocal::modelListGet", Detailed);
  std::lock_guard<std::mutex> guard(m_mutex);
  std::vector<nlohmann::json> list;
  list.reserve(m_table.size());
  for (const auto& [name, entry] : m_table)
    if (entry.status == ModelZooEntry::Loaded)
      list.push_back({{"name", name}, {"ModelParams", entry.params.defaultsFill().dump()}});
  return list;
}

}  // namespace QV
