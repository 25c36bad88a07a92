// Class label dictionaries: the process-wide cache of the models' label files, and the lookup
// of a class index in a dictionary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

namespace QV {

class ModelParamsReadAccess;

// A dictionary maps class indices, written in decimal, to label texts. Dictionaries are never
// changed after loading, so they are handed out shared and read without a lock.
using LabelDictionary = std::shared_ptr<const nlohmann::json>;

class ClassLabelsRegistry {
 public:
  ClassLabelsRegistry(const ClassLabelsRegistry&) = delete;
  ClassLabelsRegistry& operator=(const ClassLabelsRegistry&) = delete;

  static ClassLabelsRegistry& instance();

  // The dictionary named by the model's LabelsPath, loaded once per (path, checksum) while it
  // stays among the most recently used; an empty object for a model without labels. Never null.
  LabelDictionary dictionaryGet(const ModelParamsReadAccess& params);

  // Forgets every dictionary read: the next lookup reads its file again (a zoo's rescan, after
  // a label file changed in place). Dictionaries handed out stay valid.
  void clear();

 private:
  ClassLabelsRegistry() = default;

  using Entry = std::pair<std::string, LabelDictionary>;

  static constexpr size_t m_capacity = 100;

  // Held for a whole lookup, reading and parsing a missing file included.
  std::mutex m_mutex;
  std::list<Entry> m_entries;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
};

// The label of a class index: the dictionary's text under the index in decimal, or that decimal
// text itself when the dictionary (possibly null) holds no text there.
std::string labelGet(const LabelDictionary& labels, int32_t classIndex);

}  // namespace QV
