#include "qv_model_zoo_local.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "qv_error_handling.h"
#include "qv_file_utilities.h"
#include "qv_model_parameters.h"
#include "qv_string_utilities.h"

namespace QV {

namespace fs = std::filesystem;

ModelZooLocal::ModelZooLocal(const std::string& directory, ModelSupportCheck supportCheck)
    : ModelZooBase(std::move(supportCheck)), m_directory(directory.empty() ? "." : directory) {}

namespace {

bool utf8Valid(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size())
      return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are no UTF-8.
    static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < minimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// Why a loaded model cannot be served from its folder: a file it names that is not there (its
// model file, unless the DUMMY device runs it, which reads none; its labels; its Python
// post-processor) or a labels file that does not parse as an object. Empty when it can be served.
std::string unservableCauseGet(const ModelParamsRw& params, const fs::path& folder) {
  static const nlohmann::json noOverrides = nlohmann::json::object();
  const auto placed = modelParamsFinalize(std::make_shared<ModelParamsRw>(params), ModelParamsReadAccess(noOverrides),
                                          folder);
  const bool dummy = placed->DeviceType_get(0) == "DUMMY";
  const std::pair<const char*, std::string> named[] = {
      {"ModelPath", !dummy && placed->ModelPath_defined(0) ? placed->ModelPath_get(0) : std::string()},
      {"LabelsPath", placed->LabelsPath_defined(0) ? placed->LabelsPath_get(0) : std::string()},
      {"PythonFile", !dummy && placed->PythonFile_defined(0) ? placed->PythonFile_get(0) : std::string()}};
  for (const auto& [key, path] : named) {
    std::error_code ec;
    if (path.empty())
      continue;
    if (!fs::is_regular_file(path, ec))
      return std::string("the file '") + path + "' that its " + key + " names is not there";
    if (std::string(key) != "LabelsPath")
      continue;
    // Read as the label dictionaries' loader reads it: a file past its bound is never read whole.
    const uint64_t size = fs::file_size(path, ec);
    if (!ec && size > kLabelsFileSizeMax)
      return std::string("its labels file '") + path + "' holds " + std::to_string(size) + " bytes, more than the " +
             std::to_string(kLabelsFileSizeMax) + " a labels file may hold";
    try {
      if (!nlohmann::json::parse(FileHelper::file2string(path, false, kLabelsFileSizeMax)).is_object())
        return std::string("its labels file '") + path + "' holds no JSON object";
    } catch (const std::exception& e) {
      return std::string("its labels file '") + path + "' does not parse: " + e.what();
    }
  }
  return std::string();
}

}  // namespace

void ModelZooLocal::rescanModelZooDir() {
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::ModelZooLocal::rescanModelZooDir", Detailed);
  // Built without the mutex: parsing every file and asking for device support must not hold up
  // lookups.
  // The walk meets files in whatever order the file system keeps them; sorted, the file that
  // wins a shared name is the same on every machine and after every copy of the zoo.
  // One odd entry costs the zoo only that entry: a link that loops or cannot be resolved, or a
  // name that is not UTF-8 (no reply could carry it), is left out with one line in the error log.
  std::vector<fs::path> files;
  fs::recursive_directory_iterator walk(m_directory, fs::directory_options::skip_permission_denied);
  for (; walk != fs::recursive_directory_iterator(); ) {
    const fs::directory_entry& item = *walk;
    const std::string relative = item.path().lexically_relative(m_directory).string();
    std::error_code ec;
    if (!utf8Valid(relative)) {
      // Said of a folder once, not of every file below it, and of ".json" files: other files were
      // never models.
      if (item.is_directory(ec) && !item.is_symlink(ec)) {
        walk.disable_recursion_pending();
        entryWarn(item.path(), "its name is not valid UTF-8", "folder");
      } else if (item.path().extension() == ".json") {
        entryWarn(item.path(), "its name is not valid UTF-8");
      }
    } else {
      // A link that loops, of any name, once made the whole scan fail.
      const bool regular = item.is_regular_file(ec);
      if (ec)
        entryWarn(item.path(), ec.message());
      else if (regular && item.path().extension() == ".json")
        files.push_back(item.path());
    }
    walk.increment(ec);
    if (ec)
      throw fs::filesystem_error("cannot walk the model zoo", m_directory, ec);
  }
  std::sort(files.begin(), files.end());
  Table table;
  size_t leftOut = 0;
  for (const fs::path& file : files) {
    const std::string name = file.stem().string();
    if (table.count(name) != 0)
      continue;
    ModelZooEntry entry = modelFileLoad(file, name, m_supportCheck);
    std::string cause;
    if (entry.status == ModelZooEntry::Loaded)
      cause = unservableCauseGet(entry.params, entry.directory);
    else if (entry.missingKey == "Checksum")
      cause = "it has no top-level key 'Checksum', which every served model needs";
    else if (entry.status == ModelZooEntry::Invalid && entry.missingKey.empty())
      cause = entry.cause;
    if (entry.status == ModelZooEntry::Loaded && cause.empty()) {
      table.emplace(name, std::move(entry));
    } else if (!cause.empty()) {
      entryWarn(file, cause);
      ++leftOut;
    }
  }
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_table.swap(table);
    m_leftOut = leftOut;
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

void ModelZooLocal::entryWarn(const fs::path& file, const std::string& reason, const char* kind) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_warned.insert(file.string()).second)
      return;
  }
  // Without a word a user would see the file only as absent from the served list. The name is
  // written as its bytes come (a name that is not UTF-8 included): the log is a byte file.
  QV_WARNING(ErrorCode::IncorrectParameter,
             std::string("Model zoo ") + kind + " '" + file.string() + "' is left out of the served zoo: " + reason);
}

std::shared_ptr<ModelParamsRw> ModelZooLocal::modelInfoGet(const std::string& name,
                                                           const ModelParamsReadAccess& overrides) {
  // The name is a client's text: quoted, a line break in it writes no record of its own.
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::ModelZooLocal::modelInfoGet", Detailed, "%s",
                 textQuote(name).c_str());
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

size_t ModelZooLocal::leftOutCountGet() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_leftOut;
}

bool ModelZooLocal::allLeftOutGet() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_table.empty() && m_leftOut > 0;
}

std::vector<std::string> ModelZooLocal::namesGet() {
  std::lock_guard<std::mutex> guard(m_mutex);
  std::vector<std::string> names;
  names.reserve(m_table.size());
  for (const auto& entry : m_table)
    names.push_back(entry.first);
  return names;
}

}  // namespace QV
