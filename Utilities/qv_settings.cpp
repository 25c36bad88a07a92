/*
 * Finds and parses the JSON settings file, hands out its values with type and range checks, and
 * resolves the base directory from them. load() locates the file and passes its path to
 * fromFile(), which reads the text and passes it to fromText(); where no file is found, the result
 * is an empty object. The typed getters work alike: valueFind() looks the key up, an absent key
 * gives nullopt, and a value of the wrong type or range throws. What must outlive a call, namely
 * the warnings already given and the cached base path, sits in function-local statics.
 */
#include "qv_settings.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "qv_error_handling.h"
#include "qv_file_utilities.h"
#include "qv_platform.h"
#include "qv_string_utilities.h"
#include "qv_warned_once.h"

namespace QV {

namespace {

// A broken file is reported once per path and content, not at every load of a setting.
void brokenFileWarn(const std::string& path, const std::string& content, const std::string& reason) {
  static std::mutex mutex;
  static std::string lastWarned;
  // The whole content is part of the key, so an edit that leaves the file broken is reported
  // again.
  const std::string key = path + '\n' + content;
  {
    // The lock covers just the compare and the store; the warning is written after its release, so
    // logging does not hold up other threads.
    std::lock_guard<std::mutex> lock(mutex);
    if (key == lastWarned)
      return;
    lastWarned = key;
  }
  QV_WARNING(ErrorCode::ParseError, "Settings file " + path + " " + reason + "; its settings are ignored");
}

// A key the file holds that no setting has (a slip such as "cloud_ur"): named once per process
// with the nearest known key; a file of many made-up keys is reported for its first few.
void unknownKeysWarn(const std::string& path, const nlohmann::json& values) {
  static WarnedOnce warned(64);
  static const std::vector<std::string> known(std::begin(kSettingsKnown), std::end(kSettingsKnown));
  // Joined once, at the first call; it goes into the message when no known key is near enough to
  // suggest.
  static const std::string knownList = [] {
    std::string list;
    for (const char* key : kSettingsKnown) list += (list.empty() ? "" : ", ") + std::string(key);
    return list;
  }();
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) != known.end())
      continue;
    // With the path in the key, the same slip in two files counts as two.
    if (!warned.take(path + '\n' + it.key()))
      continue;
    // "cloud_ur" has 8 characters, so up to 8 / 3 = 2 edits are allowed; "cloud_url" is 1 away and
    // is suggested.
    const std::string nearest = textClosestGet(it.key(), known);
    QV_WARNING(ErrorCode::IncorrectParameter,
               "Settings file " + path + ": unknown setting '" + textQuote(it.key()) + "' is ignored" +
                   (nearest.empty() ? "; the known settings: " + knownList : " (did you mean '" + nearest + "'?)"));
  }
}

}  // namespace

std::string basePathGet() {
  namespace fs = std::filesystem;
  // A base_path that is not a string throws here instead of falling through to the environment
  // variable.
  if (const std::optional<std::string> path = Settings::load().stringGet(kSettingBasePath)) {
    std::error_code ec;
    // With an error_code, a check that fails answers false instead of throwing, and the next
    // source is tried.
    if (fs::exists(*path, ec))
      return FileHelper::trailingSlashAppend(*path);
  }
  if (Platform::envIsSet("qv_base_path")) {
    const std::string path = Platform::envGet("qv_base_path");
    std::error_code ec;
    if (fs::exists(path, ec))
      return FileHelper::trailingSlashAppend(path);
  }
  // Only the running system decides: no directory of the machine that built the module does.
  return FileHelper::trailingSlashAppend(fs::current_path().string());
}

const std::string& basePathCachedGet() {
  static std::mutex mutex;
  static std::atomic<bool> ready{false};
  static std::string path;
  // The acquire pairs with the release store below: a thread that reads true also sees the
  // finished path, without taking the lock.
  if (!ready.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(mutex);
    // Checked again under the lock, since another thread may have resolved the path while this one
    // waited.
    if (!ready.load(std::memory_order_relaxed)) {
      // If this throws, ready stays false and the next caller tries again.
      path = basePathGet();
      ready.store(true, std::memory_order_release);
    }
  }
  return path;
}

Settings Settings::load() {
  std::string path;
  if (!FileHelper::configFileLocate(&path))
    return Settings(std::string(), nlohmann::json::object());
  return fromFile(path);
}

Settings Settings::fromFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return Settings(std::string(), nlohmann::json::object());
  return fromText(path, FileHelper::file2string(path));
}

Settings Settings::fromText(const std::string& path, const std::string& content) {
  // The false turns parse exceptions off: malformed text, an empty file included, comes back as a
  // discarded value.
  nlohmann::json values = nlohmann::json::parse(content, nullptr, false);
  if (values.is_discarded()) {
    brokenFileWarn(path, content, "is not valid JSON");
    // The replacement keeps m_values an object, which the key lookup in valueFind() relies on.
    values = nlohmann::json::object();
  } else if (!values.is_object()) {
    brokenFileWarn(path, content, std::string("holds a JSON ") + values.type_name() + ", not an object");
    values = nlohmann::json::object();
  } else {
    unknownKeysWarn(path, values);
  }
  return Settings(path, std::move(values));
}

bool Settings::contains(const std::string& key) const { return valueFind(key) != nullptr; }

// The pointer leads into m_values and is valid as long as this object is unchanged. A key holding
// JSON null is found too, so the getters treat it as a wrong type, not as absent.
const nlohmann::json* Settings::valueFind(const std::string& key) const {
  const auto found = m_values.find(key);
  return found == m_values.end() ? nullptr : &*found;
}

void Settings::typeErrorRaise(const std::string& key, const std::string& problem) const {
  throw nlohmann::json::type_error::create(302, "setting \"" + key + "\" of " + m_path + " " + problem, nullptr);
}

void Settings::rangeErrorRaise(const std::string& key, const nlohmann::json& value, const std::string& minimum,
                               const std::string& maximum) const {
  throw nlohmann::json::out_of_range::create(
      406, "setting \"" + key + "\" of " + m_path + " is " + value.dump() + ", outside " + minimum + " to " + maximum,
      nullptr);
}

std::optional<std::string> Settings::stringGet(const std::string& key) const {
  const nlohmann::json* value = valueFind(key);
  if (value == nullptr)
    return std::nullopt;
  if (!value->is_string())
    typeErrorRaise(key, std::string("must be a string, but is ") + value->type_name());
  return value->get<std::string>();
}

std::optional<int64_t> Settings::integerGet(const std::string& key, int64_t minimum, int64_t maximum) const {
  const nlohmann::json* value = valueFind(key);
  if (value == nullptr)
    return std::nullopt;
  // True for signed and unsigned JSON integers; 1.0 is a floating-point number and is refused.
  if (!value->is_number_integer())
    typeErrorRaise(key, std::string("must be an integer, but is ") + value->type_name());
  // Unsigned values above the signed range are outside every range a caller can give.
  const bool fitsSigned = !value->is_number_unsigned() ||
                          value->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // fitsSigned must be tested first: 9223372036854775808 read as int64_t would turn negative and
  // pass the default range.
  if (!fitsSigned || value->get<int64_t>() < minimum || value->get<int64_t>() > maximum)
    rangeErrorRaise(key, *value, std::to_string(minimum), std::to_string(maximum));
  return value->get<int64_t>();
}

std::optional<uint64_t> Settings::unsignedGet(const std::string& key, uint64_t maximum) const {
  const nlohmann::json* value = valueFind(key);
  if (value == nullptr)
    return std::nullopt;
  if (!value->is_number_integer())
    typeErrorRaise(key, std::string("must be an integer, but is ") + value->type_name());
  // A negative count would wrap around to a huge one.
  const bool negative = !value->is_number_unsigned() && value->get<int64_t>() < 0;
  // The sign is tested first: -1 read as uint64_t is 18446744073709551615, which the default
  // maximum would let through.
  if (negative || value->get<uint64_t>() > maximum)
    rangeErrorRaise(key, *value, "0", std::to_string(maximum));
  return value->get<uint64_t>();
}

std::optional<std::vector<std::string>> Settings::stringListGet(const std::string& key) const {
  const nlohmann::json* value = valueFind(key);
  if (value == nullptr)
    return std::nullopt;
  if (!value->is_array())
    typeErrorRaise(key, std::string("must be an array of strings, but is ") + value->type_name());
  std::vector<std::string> strings;
  strings.reserve(value->size());
  for (const nlohmann::json& element : *value) {
    // Each earlier element was pushed, so strings.size() is the index of this one: ["a", 5] is
    // reported at element 1.
    if (!element.is_string())
      typeErrorRaise(key, "must be an array of strings, but element " + std::to_string(strings.size()) + " is " +
                              element.type_name());
    strings.push_back(element.get<std::string>());
  }
  return strings;
}

std::optional<std::string> Settings::environmentOrStringGet(const std::string& variable,
                                                            const std::string& key) const {
  const std::string value = Platform::envGet(variable);
  // An empty variable counts as unset. When the variable wins, the key is not looked at, so a
  // wrong type there goes unreported.
  if (!value.empty())
    return value;
  return stringGet(key);
}

}  // namespace QV
