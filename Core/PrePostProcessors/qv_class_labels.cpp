#include "qv_class_labels.h"

#include "qv_checks.h"
#include "qv_file_utilities.h"
#include "qv_json_helpers.h"
#include "qv_model_parameters.h"

namespace QV {

ClassLabelsRegistry& ClassLabelsRegistry::instance() {
  static ClassLabelsRegistry registry;
  return registry;
}

LabelDictionary ClassLabelsRegistry::dictionaryGet(const ModelParamsReadAccess& params) {
  const std::string path = params.LabelsPath_get(0);
  if (path.empty())
    return std::make_shared<const nlohmann::json>(nlohmann::json::object());

  std::lock_guard<std::mutex> lock(m_mutex);
  // The checksum tells apart two models that name the same file with different content. A NUL,
  // which no path holds, separates the two, so that no path and checksum pair reads as another.
  std::string key = path;
  key += '\0';
  if (params.Checksum_defined(0))
    key += params.Checksum_get(0);

  const auto found = m_index.find(key);
  if (found != m_index.end()) {
    m_entries.splice(m_entries.begin(), m_entries, found->second);
    return found->second->second;
  }

  // Nothing is inserted until the file has been read, parsed and found to be an object.
  nlohmann::json dict = QV_JSON_PARSE(FileHelper::file2string(path, false, kLabelsFileSizeMax));
  QV_CHECK(dict.is_object());
  auto shared = std::make_shared<const nlohmann::json>(std::move(dict));
  m_entries.emplace_front(key, shared);
  m_index[key] = m_entries.begin();
  if (m_entries.size() > m_capacity) {
    m_index.erase(m_entries.back().first);
    m_entries.pop_back();
  }
  return shared;
}

void ClassLabelsRegistry::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_index.clear();
  m_entries.clear();
}

std::string labelGet(const LabelDictionary& labels, int32_t classIndex) {
  std::string text = std::to_string(classIndex);
  if (labels && labels->is_object()) {
    const auto found = labels->find(text);
    if (found != labels->end() && found->is_string())
      return found->get<std::string>();
  }
  return text;
}

}  // namespace QV
