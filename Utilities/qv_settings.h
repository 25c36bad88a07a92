// The settings file qv.json, read in one place: a JSON object of optional settings, looked for
// beside the process executable, else in the current directory (FileHelper::configFileLocate);
// and the base path it sets, which relative model and Python files resolve against (basePathGet,
// and basePathCachedGet, resolved once per process).
//
//   const Settings settings = Settings::load();   // reads the file now
//   std::optional<std::string> base = settings.stringGet(kSettingBasePath);
//   std::optional<uint64_t> budget = settings.unsignedGet(kSettingCacheMemoryBytes);
//   std::optional<int64_t> offset = settings.integerGet("some_offset", -10, 10);
//   std::optional<std::vector<std::string>> hosts = settings.stringListGet("some_list");
//   std::optional<std::string> url = Settings::load().environmentOrStringGet("QV_SOME_URL", "some_url");
//
// Rules every reader shares:
// - No file, or a key the file does not hold: the getter gives nothing, and the caller applies
//   its default.
// - A file that is not a JSON object (malformed text, or an array, a number...): reported as a
//   warning (a trace point and a line of the error log, once per file content) and read as an
//   empty object, so every key falls back to its default. A file that exists but cannot be
//   read raises FileRead.
// - A key of the wrong type (null included) raises nlohmann::json::type_error (302), and an
//   integer outside the caller's range nlohmann::json::out_of_range (406), both naming the file
//   and the key: a setting that is present is never silently ignored.
// - The file is read anew by every load(): a changed file takes effect at the next load. Callers
//   that need a value often keep it.
//
// - A key that is none of the settings below is reported once per process (a warning in the
//   error log naming the file, the key and the nearest known key) and otherwise ignored.
//
// A new setting: add its key constant below with what it means (and to kSettingsKnown), read it where it is used with
// the getter of its type (or environmentOrStringGet when an environment variable overrides it),
// and describe it in the README's section on qv.json.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace QV {

// The directory below which relative model paths are looked up (string); the environment
// variable qv_base_path comes after it.
inline constexpr const char* kSettingBasePath = "base_path";
// The memory budget of the agent cache in bytes (unsigned integer).
inline constexpr const char* kSettingCacheMemoryBytes = "cache_memory_bytes";
// The address of the cloud model zoo service (string); the environment variable QV_CLOUD_URL
// comes before it. No address is built in.
inline constexpr const char* kSettingCloudUrl = "cloud_url";
// The most bytes a downloaded cloud model archive may hold and unpack to (unsigned integer; 4 GiB).
inline constexpr const char* kSettingZipExtractLimitBytes = "zip_extract_limit_bytes";
// The most entries (files and folders) a downloaded cloud model archive may hold (unsigned
// integer; 10000).
inline constexpr const char* kSettingZipExtractEntriesMax = "zip_extract_entries_max";
// The cloud zoo addresses a task server's network clients may name as CloudURL (array of
// strings); the environment variable QV_CLOUD_URLS_ALLOWED (comma-separated) comes before it.
inline constexpr const char* kSettingCloudUrlsAllowed = "cloud_urls_allowed";

// Every key the settings file may hold.
inline constexpr const char* kSettingsKnown[] = {kSettingBasePath,         kSettingCacheMemoryBytes,
                                                 kSettingCloudUrl,         kSettingZipExtractLimitBytes,
                                                 kSettingZipExtractEntriesMax, kSettingCloudUrlsAllowed};

// Base directory of relative model paths and Python post-processor files, ending in "/":
// "base_path" of the settings file, else the environment variable qv_base_path, else the
// current directory (each of the first two only when the directory exists). Reads the file at
// every call.
std::string basePathGet();

// basePathGet's answer as the process first met it: resolved by the first caller under one
// process-wide lock and only read afterwards, so the runtime core's model paths and the Python
// post-processor's files resolve against one directory, and no frame reads qv.json.
const std::string& basePathCachedGet();

class Settings {
 public:
  // Reads the settings file where it is found; empty settings without one.
  static Settings load();
  // Reads the settings file at `path`; empty settings when it does not exist.
  static Settings fromFile(const std::string& path);
  // The settings of a file's content as fromFile reads them; path names the file in the
  // warnings and errors.
  static Settings fromText(const std::string& path, const std::string& content);

  // The file read, empty when there was none.
  const std::string& pathGet() const { return m_path; }
  // True when the file holds `key`, whatever its value.
  bool contains(const std::string& key) const;

  std::optional<std::string> stringGet(const std::string& key) const;
  // A JSON integer (not a floating-point number, not a boolean) from `minimum` to `maximum`.
  std::optional<int64_t> integerGet(const std::string& key, int64_t minimum = std::numeric_limits<int64_t>::min(),
                                    int64_t maximum = std::numeric_limits<int64_t>::max()) const;
  // A JSON integer from 0 to `maximum`: byte counts and other sizes.
  std::optional<uint64_t> unsignedGet(const std::string& key,
                                      uint64_t maximum = std::numeric_limits<uint64_t>::max()) const;
  // A JSON array whose elements are all strings.
  std::optional<std::vector<std::string>> stringListGet(const std::string& key) const;

  // The environment variable `variable` when it is set and not empty, else the string setting
  // `key`.
  std::optional<std::string> environmentOrStringGet(const std::string& variable, const std::string& key) const;

 private:
  Settings(std::string path, nlohmann::json values) : m_path(std::move(path)), m_values(std::move(values)) {}
  const nlohmann::json* valueFind(const std::string& key) const;
  [[noreturn]] void typeErrorRaise(const std::string& key, const std::string& problem) const;
  [[noreturn]] void rangeErrorRaise(const std::string& key, const nlohmann::json& value, const std::string& minimum,
                                    const std::string& maximum) const;

  std::string m_path;
  nlohmann::json m_values;  // always an object
};

}  // namespace QV
