// The model-parameter collection: one JSON object per model (top-level members and the section
// arrays DEVICE, PRE_PROCESS, MODEL_PARAMETERS and POST_PROCESS) read through
// ModelParamsReadAccess and written through ModelParamsWriteAccess.
//
// Every parameter X of qv_model_parameters_table.h has four accessors:
//   X_defined(index)      stored at the index of its section, or its fall-back is defined there
//   X_get(index)          the stored value, else the fall-back's value, else the mandatory error,
//                         else the built-in default
//   X_getOr(def, index)   the same with the caller's default in place of the built-in one
//   X_set(value, index)   stores the value unless an equal one is stored; sets the dirty flag
// The index selects the element of the section array and is ignored at the top level. The
// accessors' names are kept as callers know them; not to be renamed.
//
// Nothing here is synchronised: each user keeps its own copy, and a copy read by several
// threads is not written after it was made.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_json_helpers.h"

namespace QV {

// Where a parameter lives: the root object or one of the section arrays.
enum class ModelParamsSection { Top, Device, PreProcess, ModelParameters, PostProcess };

// Named values of the flag columns of the parameter table.
namespace ModelParamsFlag {
constexpr bool Mandatory = true;
constexpr bool Optional = false;
constexpr bool Overridable = true;
constexpr bool Fixed = false;
constexpr bool Listed = true;
constexpr bool Unlisted = false;
}  // namespace ModelParamsFlag

// The most requests or tasks of one model in a row that EagerBatchSize can ask a device to prefer,
// for the agent cache and the plug-ins' task scheduling alike: a larger value is taken as this.
constexpr size_t kEagerBatchSizeMax = 80;

// The largest file LabelsPath may name: a label dictionary names a few thousand classes at most,
// and a file far larger is no dictionary, refused before it fills the memory (by the label
// dictionaries' loader, and by the local zoo's check of a model it is to serve).
constexpr uint64_t kLabelsFileSizeMax = 16 * 1024 * 1024;

// Value type of `Connections`: landmark name to the indices it connects to.
using ModelParamsIntListMap = std::map<std::string, std::vector<int>>;

namespace ModelParamsDetail {
template <typename T>
struct IsVector : std::false_type {};
template <typename U>
struct IsVector<std::vector<U>> : std::true_type {};
}  // namespace ModelParamsDetail

// Read layer: a view of a JSON value as a collection. Cheap to copy; must not outlive the JSON.
class ModelParamsReadAccess {
 public:
  // A fall-back accessor of the same kind, called with the caller's index.
  template <typename T>
  using ParamGetter = T (ModelParamsReadAccess::*)(size_t) const;
  using ParamDefinedCheck = bool (ModelParamsReadAccess::*)(size_t) const;

  explicit ModelParamsReadAccess(const nlohmann::json& cfg) : m_cfgRead(&cfg) {}

  // The whole JSON value being read.
  const nlohmann::json& jsonGet() const { return *m_cfgRead; }

  // "" for the top level, else the member name of the section array.
  static const std::string& sectionNameGet(ModelParamsSection section);

  // Stored at section[index][key] (the root's key for the top level), or else the fall-back's
  // answer for the same index. Only the low 32 bits of the index count, as a signed number, so
  // a negative index never lies inside a section.
  bool paramExist(const std::string& section, const std::string& key, size_t index,
                  ParamDefinedCheck fallback = &ModelParamsReadAccess::noFallback_defined) const;

  // The fall-back is asked first whenever the key is not stored (so its own default or chain
  // applies), then the mandatory rule, then the stored value or the default. A stored value of
  // the wrong JSON kind raises the JSON library's type error.
  template <typename T>
  T paramGet(const std::string& section, const std::string& key, bool mandatory, const T& defaultValue,
             size_t index, ParamGetter<T> fallback = &ModelParamsReadAccess::noFallback_get<T>) const;

  // 1 for the top level or a missing section; otherwise the JSON size of the section's value
  // (elements of an array, members of an object, 0 for null, 1 for anything else).
  size_t sectionSizeGet(const std::string& section) const;

  // A copy of the JSON with every overridable parameter that is not stored written out with its
  // fall-back's value or its default. Missing sections become empty arrays.
  nlohmann::json defaultsFill() const;

  // Empty when ConfigVersion lies in the supported range, else the message naming the model;
  // with raise the message is raised (VersionNotSupported) instead of returned.
  std::string versionCheck(bool raise) const;

  // Shape of input idx: InputShape when stored and not empty, else built from InputN, InputH,
  // InputW, InputC (with their fall-backs) in NHWC order; rank 0 keeps only the known ones.
  std::vector<size_t> modelShapeGet(size_t idx, size_t rank) const;

  // Display name for messages: CloudModelName, else the file stem of ModelPath, else empty.
  // Never raises.
  std::string modelNameGet() const;

  // Declared here and defined once in qv_model_parameters.cpp from the same rows: hundreds of
  // inline accessors would otherwise be compiled again in every file that reads a parameter.
#define QV_MODEL_PARAM(key, section, type, defaultValue, mandatory, fallback, overridable, listed) \
  bool key##_defined(size_t index = 0) const;                                                     \
  type key##_get(size_t index = 0) const;                                                         \
  type key##_getOr(const type& callerDefault, size_t index = 0) const;
#include "qv_model_parameters_table.h"

 protected:
  // The JSON key of each parameter, made once.
#define QV_MODEL_PARAM(key, section, type, defaultValue, mandatory, fallback, overridable, listed) \
  static const std::string& key##_key();
#include "qv_model_parameters_table.h"

  // Markers for a parameter without fall-back: the cores compare against their addresses and
  // never call them.
  template <typename T>
  T noFallback_get(size_t) const {
    return T();
  }
  bool noFallback_defined(size_t) const { return false; }

  const nlohmann::json* m_cfgRead;

 private:
  // Indices are addressed as 32-bit signed numbers, like the JSON access helpers take them.
  static int indexNarrow(size_t index) { return static_cast<int>(static_cast<int32_t>(index)); }
};

// Write layer: adds the writable view and the dirty flag.
class ModelParamsWriteAccess : public ModelParamsReadAccess {
 public:
  explicit ModelParamsWriteAccess(nlohmann::json& cfg) : ModelParamsReadAccess(cfg), m_cfgWrite(&cfg) {}
  ModelParamsWriteAccess(const ModelParamsWriteAccess&) = delete;
  ModelParamsWriteAccess& operator=(const ModelParamsWriteAccess&) = delete;

  // True once a write added or changed a stored value; only the holder clears it.
  bool dirtyGet() const { return m_dirty; }
  void dirtySet(bool dirty) { m_dirty = dirty; }

  // Takes the other value's JSON in place of this collection's own, leaving the dirty flag: views
  // of this collection see the new value.
  void jsonReplace(const nlohmann::json& cfg) { *m_cfgWrite = cfg; }

  // Writes section[index][key] (creating a missing or null section as an array, padding it with
  // nulls and turning a null element into an object), unless the stored value, converted to T,
  // equals the new one. A stored value of another JSON kind raises the type error and nothing
  // is written.
  template <typename T>
  ModelParamsWriteAccess& paramSet(const std::string& section, const std::string& key, const T& value,
                                   size_t index);

  // Copies every overridable parameter that the other collection defines at index 0 into this
  // one: PRE_PROCESS ones for every input both collections have, the others at index 0.
  ModelParamsWriteAccess& merge(ModelParamsReadAccess other);

#define QV_MODEL_PARAM(key, section, type, defaultValue, mandatory, fallback, overridable, listed) \
  ModelParamsWriteAccess& key##_set(const type& value, size_t index = 0);
#include "qv_model_parameters_table.h"

 protected:
  nlohmann::json* m_cfgWrite;
  bool m_dirty = false;
};

// The collection: owns its JSON; both views always point at the object's own m_cfg, and the
// dirty flag starts false in every new object, copies included. Variant is always 0.
template <class Access, int Variant>
class ModelParams : public Access {
 public:
  // Parses the text; it must hold a JSON object.
  explicit ModelParams(const std::string& text);
  explicit ModelParams(const char* text) : ModelParams(std::string(text)) {}
  // Takes the value as it is, without the object check.
  explicit ModelParams(nlohmann::json cfg) : Access(m_cfg), m_cfg(std::move(cfg)) {}

  ModelParams(const ModelParams& other) : Access(m_cfg), m_cfg(other.m_cfg) {}
  // Leaves the source's JSON null.
  ModelParams(ModelParams&& other) noexcept : Access(m_cfg), m_cfg(std::move(other.m_cfg)) {}
  // Assignment would have to decide what happens to the dirty flag; nobody needs it.
  ModelParams& operator=(const ModelParams&) = delete;
  ModelParams& operator=(ModelParams&&) = delete;

 private:
  nlohmann::json m_cfg;
};

extern template class ModelParams<ModelParamsWriteAccess, 0>;
extern template class ModelParams<ModelParamsReadAccess, 0>;

// ---- templates of the cores ----

namespace ModelParamsDetail {
// A number read back compares after conversion to T, so a stored 3.7 equals a new int 3. JSON
// values use the library's inequality, under which NaN against a number is not unequal.
template <typename T>
bool valuesEqual(const T& stored, const T& value) {
  return stored == value;
}
inline bool valuesEqual(const nlohmann::json& stored, const nlohmann::json& value) { return !(stored != value); }

// Whether a stored number lies in the range of the integer type T once its fraction is dropped
// (the library's conversion would wrap it silently); vectors and maps of integers element by
// element. Values of other kinds pass: the conversion itself refuses them.
template <typename T>
bool valueFits(const nlohmann::json& stored) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (stored.is_number_unsigned())
      return stored.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (stored.is_number_integer()) {
      const int64_t number = stored.get<int64_t>();
      if (number < 0)
        return std::is_signed_v<T> && number >= static_cast<int64_t>(std::numeric_limits<T>::min());
      return static_cast<uint64_t>(number) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    }
    if (stored.is_number_float()) {
      const double number = std::trunc(stored.get<double>());
      // max / 2 + 1, doubled, is the power of two just past max, exact as a double.
      const double end = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
      return number >= static_cast<double>(std::numeric_limits<T>::min()) && number < end;
    }
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    // A double beyond float's range would read as infinity.
    return !stored.is_number_float() || std::fabs(stored.get<double>()) <= std::numeric_limits<float>::max() ||
           !std::isfinite(stored.get<double>());
  } else if constexpr (IsVector<T>::value) {
    if (stored.is_array())
      for (const nlohmann::json& element : stored)
        if (!valueFits<typename T::value_type>(element))
          return false;
    return true;
  } else if constexpr (std::is_same_v<T, ModelParamsIntListMap>) {
    if (stored.is_object())
      for (const auto& member : stored.items())
        if (!valueFits<std::vector<int>>(member.value()))
          return false;
    return true;
  } else {
    return true;
  }
}

// True when a value to be stored holds a number that is not finite (itself or an element),
// which `found` receives. NaN and infinity have no JSON form: they would be stored as null,
// which no reader takes.
template <typename T>
bool valueNonFiniteFind(const T& value, double& found) {
  if constexpr (std::is_floating_point_v<T>) {
    found = static_cast<double>(value);
    return !std::isfinite(value);
  } else if constexpr (IsVector<T>::value) {
    for (const auto& element : value)
      if (valueNonFiniteFind(element, found))
        return true;
    return false;
  } else {
    return false;
  }
}

// Raises IncorrectParameter naming the parameter, its place and the number that is not finite.
[[noreturn]] void valueNotFiniteRefuse(const std::string& section, const std::string& key, size_t index,
                                       double value);

// Raise IncorrectParameter naming the parameter, its place and the stored value.
[[noreturn]] void valueRangeRefuse(const std::string& section, const std::string& key, size_t index,
                                   const nlohmann::json& stored);
// Raises the library's type error again, its text prefixed with the parameter and its place.
[[noreturn]] void typeErrorRethrow(const std::string& section, const std::string& key, size_t index,
                                   const nlohmann::json::type_error& error);

// A device mask is a bit pattern, which callers also write as a negative number: -1 (all ones)
// names every device.
inline bool bitPatternIs(const std::string& key, const nlohmann::json& stored) {
  return key == "DeviceMask" && stored.is_number_integer() && !stored.is_number_unsigned();
}

template <typename T>
T storedValueGet(const nlohmann::json& stored, const std::string& section, const std::string& key, size_t index) {
  if (!valueFits<T>(stored) && !bitPatternIs(key, stored))
    valueRangeRefuse(section, key, index, stored);
  try {
    return stored.get<T>();
  } catch (const nlohmann::json::type_error& error) {
    typeErrorRethrow(section, key, index, error);
  }
}
}  // namespace ModelParamsDetail

template <typename T>
T ModelParamsReadAccess::paramGet(const std::string& section, const std::string& key, bool mandatory,
                                  const T& defaultValue, size_t index, ParamGetter<T> fallback) const {
  if (const nlohmann::json* stored = jsonValueFind(*m_cfgRead, section, indexNarrow(index), key))
    return ModelParamsDetail::storedValueGet<T>(*stored, section, key, static_cast<size_t>(indexNarrow(index)));
  if (fallback != &ModelParamsReadAccess::noFallback_get<T>)
    return (this->*fallback)(index);
  if (mandatory)  // raises the missing-parameter error
    return jsonGetMandatoryValue<T>(*m_cfgRead, section, indexNarrow(index), key);
  return defaultValue;
}

template <typename T>
ModelParamsWriteAccess& ModelParamsWriteAccess::paramSet(const std::string& section, const std::string& key,
                                                         const T& value, size_t index) {
  if (double found = 0.0; ModelParamsDetail::valueNonFiniteFind(value, found))
    ModelParamsDetail::valueNotFiniteRefuse(section, key, index, found);
  nlohmann::json& target = section.empty() ? *m_cfgWrite : (*m_cfgWrite)[section][index];
  if (target.is_object()) {
    auto it = target.find(key);
    // A stored value out of the type's range equals nothing: the new value replaces it.
    if (it != target.end() && (ModelParamsDetail::valueFits<T>(*it) || ModelParamsDetail::bitPatternIs(key, *it)) &&
        ModelParamsDetail::valuesEqual(it->template get<T>(), value))
      return *this;
  }
  target[key] = nlohmann::json(value);
  m_dirty = true;
  return *this;
}

// The keys of a collection that no parameter of their place has (a slip such as
// "OutputConfThreshhold"), each as a text naming its place and the nearest known key: "'Key'", or
// "'Key' in section 'SECTION[ i ]'", then " (did you mean 'Known'?)" when one is near. Such keys
// stay in the collection: a stored file with extra keys still loads.
std::vector<std::string> modelParamsUnknownKeysGet(const nlohmann::json& collection);
// Writes a warning to the error log for each unknown key of the collection, naming whose it is,
// once per process for each text (the first kUnknownKeysWarnedMax texts; a client's stream of
// made-up keys grows no set and no log past them).
constexpr size_t kUnknownKeysWarnedMax = 256;
void modelParamsUnknownKeysWarn(const nlohmann::json& collection, const std::string& whose);

}  // namespace QV
