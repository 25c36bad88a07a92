/*
 * Turns the rows of the parameter table into code: accessors for single JSON keys, and the bodies
 * that fill in defaults, merge two collections and list unknown keys. A read runs from X_get
 * through X_getOr to paramGet, which returns the stored value or calls the fall-back's own X_get,
 * so a chain resolves by recursion with the same index. A write runs from X_set to paramSet and
 * changes the JSON that the read view points at, so later reads see it at once. Filling, merging,
 * the version check and the shape and name lookups go through these accessors and so follow
 * fall-backs; the unknown-key search walks the raw JSON instead.
 */
#include "qv_model_parameters.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_string_utilities.h"
#include "qv_warned_once.h"

namespace QV {

namespace {

// ConfigVersion range this software reads.
constexpr int kConfigVersionOldest = 1;
// Both ends are inclusive: versionCheck accepts 1 and 13, and complains about 0 and 14.
constexpr int kConfigVersionCurrent = 13;

const std::string& preProcessName() { return ModelParamsReadAccess::sectionNameGet(ModelParamsSection::PreProcess); }

// Drops the directory and only the last extension: "zoo/net.v2.json" gives "net.v2".
std::string fileStemGet(const std::string& path) { return std::filesystem::path(path).stem().string(); }

}  // namespace

namespace ModelParamsDetail {

namespace {

// "parameter 'key'", with " in section 'SECTION[ index ]'" below the top level.
std::string parameterPlaceText(const std::string& section, const std::string& key, size_t index) {
  std::string text = "parameter '" + key + "'";
  if (!section.empty())
    text += " in section '" + section + "[ " + std::to_string(index) + " ]'";
  return text;
}

}  // namespace

void valueRangeRefuse(const std::string& section, const std::string& key, size_t index,
                      const nlohmann::json& stored) {
  // The stored JSON is printed before any conversion, so the message shows the number as it stands
  // in the collection. For a vector parameter the whole array is printed, not just the element
  // that does not fit.
  QV_ERROR(ErrorCode::IncorrectParameter, "Incorrect JSON configuration: " + parameterPlaceText(section, key, index) +
                                              " has value " + stored.dump() + ", which is out of its range");
}

void valueNotFiniteRefuse(const std::string& section, const std::string& key, size_t index, double value) {
  // NaN has to be tested first: it compares false with 0, so the sign test alone would call it
  // "-inf".
  const std::string text = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
  QV_ERROR(ErrorCode::IncorrectParameter, "Incorrect value: " + parameterPlaceText(section, key, index) +
                                              " cannot take " + text + ": its values are finite numbers");
}

void typeErrorRethrow(const std::string& section, const std::string& key, size_t index,
                      const nlohmann::json::type_error& error) {
  // The library's text starts with its own tag, which the new error writes again.
  std::string text = error.what();
  // Only a text that begins with the library's tag is cut, up to and including the first "] ".
  // With "[json.exception.type_error.302] type must be number", what remains is "type must be
  // number"; a text without the tag is kept whole.
  const size_t tagEnd = text.find("] ");
  if (text.rfind("[json.exception.", 0) == 0 && tagEnd != std::string::npos)
    text.erase(0, tagEnd + 2);
  // The id is passed on, so a handler that tells type errors apart by number still works after the
  // place has been added.
  throw nlohmann::json::type_error::create(error.id, parameterPlaceText(section, key, index) + ": " + text, nullptr);
}

}  // namespace ModelParamsDetail

// The base class is initialised before m_cfg exists, which works because the views only store its
// address. Nothing may read through them until m_cfg has been built from the parsed text.
template <class Access, int Variant>
ModelParams<Access, Variant>::ModelParams(const std::string& text) : Access(m_cfg), m_cfg(QV_JSON_PARSE(text)) {
  // Valid JSON is not enough: "[1]" parses but is refused here, because top-level parameters are
  // members of the root.
  QV_CHECK(m_cfg.is_object(), "ModelParams must be initialized with string containing json object");
}

// The header declares these two instantiations extern, and the text constructor's body is visible
// only here. Another Access or Variant used with that constructor needs its own line, or it will
// not link.
template class ModelParams<ModelParamsWriteAccess, 0>;
template class ModelParams<ModelParamsReadAccess, 0>;

// The accessors of every parameter (declared in the header from the same rows).
#define QV_MODEL_PARAM(key, section, type, defaultValue, mandatory, fallback, overridable, listed)               \
  const std::string& ModelParamsReadAccess::key##_key() {                                                       \
    static const std::string name(#key);                                                                        \
    return name;                                                                                                \
  }                                                                                                             \
  bool ModelParamsReadAccess::key##_defined(size_t index) const {                                               \
    return paramExist(sectionNameGet(ModelParamsSection::section), key##_key(), index,                          \
                      &ModelParamsReadAccess::fallback##_defined);                                              \
  }                                                                                                             \
  type ModelParamsReadAccess::key##_get(size_t index) const { return key##_getOr(type(defaultValue), index); }  \
  type ModelParamsReadAccess::key##_getOr(const type& callerDefault, size_t index) const {                      \
    return paramGet<type>(sectionNameGet(ModelParamsSection::section), key##_key(), ModelParamsFlag::mandatory, \
                          callerDefault, index, &ModelParamsReadAccess::fallback##_get);                        \
  }                                                                                                             \
  ModelParamsWriteAccess& ModelParamsWriteAccess::key##_set(const type& value, size_t index) {                  \
    return paramSet<type>(sectionNameGet(ModelParamsSection::section), key##_key(), value, index);              \
  }
#include "qv_model_parameters_table.h"

// Returns references to function statics, so callers may keep them. The empty name for Top is what
// the accessors and helpers test to address the root instead of a section array.
const std::string& ModelParamsReadAccess::sectionNameGet(ModelParamsSection section) {
  static const std::string top;
  static const std::string device("DEVICE");
  static const std::string preProcess("PRE_PROCESS");
  static const std::string modelParameters("MODEL_PARAMETERS");
  static const std::string postProcess("POST_PROCESS");
  switch (section) {
    case ModelParamsSection::Device:
      return device;
    case ModelParamsSection::PreProcess:
      return preProcess;
    case ModelParamsSection::ModelParameters:
      return modelParameters;
    case ModelParamsSection::PostProcess:
      return postProcess;
    case ModelParamsSection::Top:
      break;
  }
  return top;
}

bool ModelParamsReadAccess::paramExist(const std::string& section, const std::string& key, size_t index,
                                       ParamDefinedCheck fallback) const {
  // A stored key settles the answer before any fall-back is asked, in the same order as paramGet.
  if (jsonKeyExists(*m_cfgRead, section, indexNarrow(index), key))
    return true;
  // The fall-back gets the caller's full index and may ask its own fall-back in turn. Nothing here
  // stops a loop, so the fall-backs in the table must never lead back to the parameter they
  // started from.
  return fallback != &ModelParamsReadAccess::noFallback_defined && (this->*fallback)(index);
}

size_t ModelParamsReadAccess::sectionSizeGet(const std::string& section) const {
  if (section.empty() || !m_cfgRead->is_object())
    return 1;
  auto it = m_cfgRead->find(section);
  // A missing section counts as 1, but a stored empty array counts as 0. merge depends on this: it
  // writes input 0 into a collection without PRE_PROCESS, and no input into one whose PRE_PROCESS
  // is [].
  return it == m_cfgRead->end() ? 1 : it->size();
}

namespace {

// Writes one overridable parameter into the filled copy wherever it is missing: the value the
// collection answers through its fall-back, else the built-in default. Reading the collection
// rather than the copy is what makes the fall-back chain visible here.
template <typename T>
void defaultFill(const ModelParamsReadAccess& params, nlohmann::json& out, const std::string& section,
                 const std::string& key, const T& defaultValue, ModelParamsReadAccess::ParamDefinedCheck defined,
                 ModelParamsReadAccess::ParamGetter<T> getter) {
  // Definedness is asked before the getter because the getter of a mandatory parameter raises when
  // nothing is found. Here such a parameter gets its built-in default instead.
  auto valueGet = [&](size_t index) {
    return (params.*defined)(index) ? nlohmann::json((params.*getter)(index)) : nlohmann::json(defaultValue);
  };
  if (section.empty()) {
    if (!out.contains(key))
      out[key] = valueGet(0);
    return;
  }
  // The new array has no elements, so the loop below adds nothing: a collection without inputs
  // gains the section but no invented entry.
  if (!out.contains(section))
    out[section] = nlohmann::json::array();
  nlohmann::json& entries = out[section];
  if (entries.is_array()) {
    // Filling never changes the number of entries, so index i means the same entry in the copy and
    // in the collection. A key missing from entry 1 therefore takes its fall-back's value for
    // input 1.
    for (size_t i = 0; i < entries.size(); ++i) {
      // A null entry lacks every key and becomes an object at the first assignment.
      nlohmann::json& entry = entries[i];
      if (!entry.contains(key))
        entry[key] = valueGet(i);
    }
  } else if (entries.is_object() && !entries.contains(key)) {
    // A section stored as a plain object is filled like a single entry, with values asked at index
    // 0. A section that is neither array nor object is left as it is.
    entries[key] = valueGet(0);
  }
}

}  // namespace

nlohmann::json ModelParamsReadAccess::defaultsFill() const {
  // Rows write to this copy but read from the untouched collection, so their order in the table
  // does not matter: a default written by one row is never mistaken for a stored value by another.
  nlohmann::json out = *m_cfgRead;
// The row's overridable column becomes the name of a constant, so a Fixed row does nothing at run
// time. Its call is still compiled, so the type of such a row must convert to JSON too.
#define QV_MODEL_PARAM(key, section, type, defaultValue, mandatory, fallback, overridable, listed)          \
  if (ModelParamsFlag::overridable)                                                                        \
    defaultFill<type>(*this, out, sectionNameGet(ModelParamsSection::section), key##_key(), type(defaultValue), \
                      &ModelParamsReadAccess::key##_defined, &ModelParamsReadAccess::key##_get);
#include "qv_model_parameters_table.h"
  return out;
}

namespace {

template <typename T>
void parameterMerge(ModelParamsWriteAccess& params, const ModelParamsReadAccess& other, ModelParamsSection section,
                    const T& defaultValue, ModelParamsReadAccess::ParamDefinedCheck defined,
                    T (ModelParamsReadAccess::*getOr)(const T&, size_t) const,
                    ModelParamsWriteAccess& (ModelParamsWriteAccess::*setter)(const T&, size_t)) {
  // Definedness is asked at index 0 only, fall-backs included.
  if (!(other.*defined)(0))
    return;
  // Outside PRE_PROCESS only entry 0 is copied, even if the section holds more. The setter creates
  // a missing section and leaves the dirty flag alone when the value is already equal.
  if (section != ModelParamsSection::PreProcess) {
    (params.*setter)((other.*getOr)(defaultValue, 0), 0);
    return;
  }
  // Inputs beyond the shorter of the two sections are left alone.
  const size_t count = std::min(params.sectionSizeGet(preProcessName()), other.sectionSizeGet(preProcessName()));
  // With 3 inputs here and 2 in the other collection, inputs 0 and 1 are written. An input where
  // the other collection stores nothing still gets a write, of the fall-back's answer or the
  // default, because only index 0 was tested. The count stays steady from row to row: a missing
  // section counts as 1 and has one element after the first write.
  for (size_t i = 0; i < count; ++i)
    (params.*setter)((other.*getOr)(defaultValue, i), i);
}

}  // namespace

// The argument is a view, so passing it by value copies a pointer and not the JSON. Rows are
// applied one by one with no rollback: if a stored value of the wrong kind raises the type error,
// the rows before it stay merged.
ModelParamsWriteAccess& ModelParamsWriteAccess::merge(ModelParamsReadAccess other) {
#define QV_MODEL_PARAM(key, section, type, defaultValue, mandatory, fallback, overridable, listed)      \
  if (ModelParamsFlag::overridable)                                                                    \
    parameterMerge<type>(*this, other, ModelParamsSection::section, type(defaultValue),                \
                         &ModelParamsReadAccess::key##_defined, &ModelParamsReadAccess::key##_getOr, \
                         &ModelParamsWriteAccess::key##_set);
#include "qv_model_parameters_table.h"
  return *this;
}

std::string ModelParamsReadAccess::versionCheck(bool raise) const {
  const std::string name = ModelPath_defined(0) ? fileStemGet(ModelPath_get(0)) : std::string("unknown");
  const int version = ConfigVersion_get(0);
  std::string message;
  if (version < kConfigVersionOldest)
    message = "The version " + std::to_string(version) + " of '" + name +
              "' model parameter collection is TOO OLD and is not supported by the current version of Quorvan "
              "framework software. The model version should be at least " +
              std::to_string(kConfigVersionOldest) + ". Please upgrade your model zoo";
  else if (version > kConfigVersionCurrent)
    message = "The version " + std::to_string(version) + " of '" + name +
              "' model parameter collection is NEWER than the current version " +
              std::to_string(kConfigVersionCurrent) +
              " of Quorvan framework software. Please upgrade your installation of Quorvan framework software";
  // An empty message means the version is in range, so raise has no effect then. Without raise,
  // the caller must look at the returned text to notice a mismatch.
  if (raise && !message.empty())
    QV_ERROR(ErrorCode::VersionNotSupported, message);
  return message;
}

std::vector<size_t> ModelParamsReadAccess::modelShapeGet(size_t idx, size_t rank) const {
  // An InputShape that is defined but empty counts as not given and falls through to the separate
  // dimensions.
  if (InputShape_defined(idx)) {
    std::vector<size_t> shape = InputShape_get(idx);
    if (!shape.empty()) {
      // Rank 0 means the caller accepts any length. Otherwise a different length raises an error
      // and is neither padded nor cut.
      if (rank != 0 && shape.size() != rank)
        QV_ERROR(ErrorCode::IncorrectParameter, "The input shape parameter InputShape for input #" +
                                                    std::to_string(idx) + " must have " + std::to_string(rank) +
                                                    " elements, while it has " + std::to_string(shape.size()));
      return shape;
    }
  }
  // A dimension that is not defined reads as 0 (the end of every chain), so "known" is simply
  // "greater than 0".
  const int nhwc[] = {InputN_get(idx), InputH_get(idx), InputW_get(idx), InputC_get(idx)};
  std::vector<size_t> shape;
  if (rank > 0) {
    // Unknown dimensions stay 1, so the result has exactly rank elements. With N=1, H=224, W=224
    // and C unknown, rank 4 gives {1, 224, 224, 1}, rank 5 adds another trailing 1, and rank 2
    // keeps only {1, 224}.
    shape.assign(rank, 1);
    for (size_t position = 0; position < 4 && position < rank; ++position)
      if (nhwc[position] > 0)
        shape[position] = static_cast<size_t>(nhwc[position]);
    return shape;
  }
  // Unknown dimensions are left out, so a position no longer tells which dimension it holds: N=1
  // and C=10 alone give {1, 10}. The result is empty when none is known.
  for (int value : nhwc)
    if (value > 0)
      shape.push_back(static_cast<size_t>(value));
  return shape;
}

std::string ModelParamsReadAccess::modelNameGet() const {
  // One try covers both sources, so a CloudModelName of the wrong JSON kind yields an empty name
  // and ModelPath is not tried. An empty CloudModelName does move on to ModelPath.
  try {
    if (CloudModelName_defined(0)) {
      std::string name = CloudModelName_get(0);
      if (!name.empty())
        return name;
    }
    if (ModelPath_defined(0)) {
      const std::string path = ModelPath_get(0);
      if (!path.empty())
        return fileStemGet(path);
    }
  } catch (...) {
    // A name only decorates messages; a collection that cannot give one gets none.
  }
  return std::string();
}

std::vector<std::string> modelParamsUnknownKeysGet(const nlohmann::json& collection) {
  // Built once, on the first call, and kept for the process. The empty key holds the top-level
  // names and each other key the names of one section.
  static const std::map<std::string, std::vector<std::string>> known = [] {
    std::map<std::string, std::vector<std::string>> keys;
    // Section names join the top-level list so that a misspelt section name can be answered with
    // the right one.
    for (const ModelParamsSection section : {ModelParamsSection::Device, ModelParamsSection::PreProcess,
                                             ModelParamsSection::ModelParameters, ModelParamsSection::PostProcess})
      keys[std::string()].push_back(ModelParamsReadAccess::sectionNameGet(section));
#define QV_MODEL_PARAM(key, section, type, defaultValue, mandatory, fallback, overridable, listed) \
  keys[ModelParamsReadAccess::sectionNameGet(ModelParamsSection::section)].push_back(#key);
#include "qv_model_parameters_table.h"
    return keys;
  }();
  std::vector<std::string> unknown;
  if (!collection.is_object())
    return unknown;
  // The nearest key of the key's own place first, else of another place (a key put in the wrong
  // section), named with its section.
  const auto keyCheck = [&unknown](const std::string& key, const std::vector<std::string>& keys,
                                   const std::string& place) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end())
      return;
    std::string text = "'" + textQuote(key) + "'" + place;
    std::string nearest = textClosestGet(key, keys);
    if (!nearest.empty()) {
      text += " (did you mean '" + nearest + "'?)";
    } else {
      // Places are tried in the map's order, the top level first and then the sections by name.
      // The first one with a near key wins, even if a later one has a closer match.
      for (const auto& [section, sectionKeys] : known) {
        // The key's own place is recognised by address, which works because keys always refers to
        // a list inside known. It was already searched above, so it is skipped; for other places
        // the test also stores the match in nearest.
        if (&sectionKeys == &keys || (nearest = textClosestGet(key, sectionKeys)).empty())
          continue;
        text += " (did you mean '" + nearest + "'" + (section.empty() ? std::string(" at the top level")
                                                                     : " in section '" + section + "'") + "?)";
        break;
      }
    }
    unknown.push_back(std::move(text));
  };
  const std::vector<std::string>& topKeys = known.at(std::string());
  for (auto it = collection.begin(); it != collection.end(); ++it) {
    const auto section = known.find(it.key());
    // An empty key must be caught here: it would otherwise find the top-level list in known and be
    // taken for a section.
    if (it.key().empty() || section == known.end()) {
      keyCheck(it.key(), topKeys, "");
      continue;
    }
    // Only objects inside a section array are searched. A section or entry of another kind is
    // passed over without a report, as this function looks at names and not at structure.
    if (!it.value().is_array())
      continue;
    for (size_t index = 0; index < it.value().size(); ++index) {
      const nlohmann::json& entry = it.value()[index];
      if (!entry.is_object())
        continue;
      for (auto item = entry.begin(); item != entry.end(); ++item)
        keyCheck(item.key(), section->second, " in section '" + it.key() + "[ " + std::to_string(index) + " ]'");
    }
  }
  return unknown;
}

void modelParamsUnknownKeysWarn(const nlohmann::json& collection, const std::string& whose) {
  static WarnedOnce warned(kUnknownKeysWarnedMax);
  for (const std::string& key : modelParamsUnknownKeysGet(collection)) {
    // The text holds the key and its place but not whose collection it is. The same slip in a
    // second model is therefore not logged again, while the same key at inputs 0 and 1 counts as
    // two texts.
    if (!warned.take(key))
      continue;
    QV_WARNING(ErrorCode::IncorrectParameter,
               "Unknown model parameter " + key + " of " + whose + ": no parameter has that name, so it is ignored");
  }
}

}  // namespace QV
