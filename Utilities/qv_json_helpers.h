// JSON access helpers: one way to address a value of a configuration, typed reads of mandatory
// and optional values, strict parsing, and the reading of {"success", "msg"} replies.
//
// A value is addressed by (configuration, section, index, key): an empty section means the top
// level (the index is ignored); otherwise the section is a top-level array and index selects
// the object whose member key is read. A value of the wrong JSON type surfaces as the JSON
// library's type error, not as QVException.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "qv_error_handling.h"

namespace QV {

// The addressed value, or nullptr when it is missing.
const nlohmann::json* jsonValueFind(const nlohmann::json& config, const std::string& section, int index,
                                    const std::string& key);

inline bool jsonKeyExists(const nlohmann::json& config, const std::string& section, int index,
                          const std::string& key) {
  return jsonValueFind(config, section, index, key) != nullptr;
}

// Raises the missing-parameter error (IncorrectParameter) at the given location.
[[noreturn]] void jsonMissingValueRaise(const char* filePath, const char* lineText, const char* functionSignature,
                                        const std::string& section, int index, const std::string& key);

// The addressed value converted to T; raises IncorrectParameter when it is missing.
template <typename T>
T jsonGetMandatoryValue(const nlohmann::json& config, const std::string& section, int index,
                        const std::string& key) {
  if (const nlohmann::json* value = jsonValueFind(config, section, index, key))
    return value->get<T>();
  jsonMissingValueRaise(__FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__, section, index, key);
}

// The addressed value converted to T, or a copy of the default when it is missing (a present
// value of the wrong type still raises the type error).
template <typename T>
T jsonGetOptionalValue(const nlohmann::json& config, const std::string& section, int index, const std::string& key,
                       const T& defaultValue) {
  if (const nlohmann::json* value = jsonValueFind(config, section, index, key))
    return value->get<T>();
  return defaultValue;
}

// A JSON number (or boolean) read as the integer type T the way the JSON library converts it
// (floating values truncate, integers of another width wrap, other kinds raise the library's
// type error), except that a floating value beyond T's range saturates and NaN gives 0: the
// library's plain cast of those is undefined, and such values arrive from remote peers.
template <typename T>
T jsonIntegerGet(const nlohmann::json& value) {
  static_assert(std::is_integral_v<T>, "an integer type");
  if (!value.is_number_float())
    return value.get<T>();
  const double number = value.get<double>();
  if (std::isnan(number))
    return 0;
  if (number <= static_cast<double>(std::numeric_limits<T>::min()))
    return std::numeric_limits<T>::min();
  // A 64-bit maximum rounds up to a power of two, which is itself out of range.
  if (number >= static_cast<double>(std::numeric_limits<T>::max()))
    return std::numeric_limits<T>::max();
  return static_cast<T>(number);
}

// Deepest nesting of arrays and objects that jsonParse accepts.
constexpr int kJsonNestingMax = 256;

// Strict parse of a whole text (no comments, nothing but white space after the value); a
// failure raises ParseError with the parser's message at the caller's location. A text that
// holds a NUL or nests deeper than kJsonNestingMax is refused the same way.
nlohmann::json jsonParse(const std::string& text, const char* filePath, const char* lineText,
                         const char* functionSignature);

// What parsing may build, not only the bytes it reads: every value (a scalar, a string, an array,
// an object, each member's name) takes one, so a text of 24 MiB of "{}," cannot become 800 MB of
// objects. One budget per reply; it serves every parse of that reply, the texts inside it too.
class JsonValueBudget {
 public:
  // what: the thing parsed, as a refusal names it ("the reply of AI server 'h:p' to ping").
  JsonValueBudget(size_t valuesMax, std::string what) : m_max(valuesMax), m_left(valuesMax), m_what(std::move(what)) {}
  JsonValueBudget(const JsonValueBudget&) = delete;
  JsonValueBudget& operator=(const JsonValueBudget&) = delete;

  // Takes one value; false once none is left.
  bool take() {
    if (m_left == 0)
      return false;
    --m_left;
    return true;
  }
  size_t maxGet() const { return m_max; }
  const std::string& whatGet() const { return m_what; }

 private:
  const size_t m_max;
  size_t m_left;
  const std::string m_what;
};

// jsonParse of the bytes [data, data + size), each value built drawing on the budget: a text that
// needs more raises ParseError "<what> holds more than <max> JSON values, the most the client
// builds from one reply" as soon as the parser meets the first value beyond, before building it.
nlohmann::json jsonParseBudgeted(const char* data, size_t size, JsonValueBudget& budget, const char* filePath,
                                 const char* lineText, const char* functionSignature);

// Strict decode of one whole MessagePack value. Bytes that hold none raise the JSON library's
// parse error; a value nested deeper than kJsonNestingMax is refused with ParseError before the
// decoder goes deeper, since the decoder itself takes one stack frame per level.
nlohmann::json msgpackParse(const uint8_t* data, size_t size);

class JsonHelper {
 public:
  JsonHelper() = delete;

  // The error text of a failed {"success": false, "msg": ...} reply ("unspecified error"
  // without "msg" or with an empty one); the empty text for a successful reply or anything that is not one. With
  // raise, a failed reply raises OperationFailed with "context: text" (or the text alone).
  static std::string errorCheck(const nlohmann::json& reply, const std::string& context, bool raise);
};

}  // namespace QV

// jsonParse at the calling site.
#define QV_JSON_PARSE(text) ::QV::jsonParse((text), __FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__)
#define QV_JSON_PARSE_BUDGETED(data, size, budget) \
  ::QV::jsonParseBudgeted((data), (size), (budget), __FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__)
