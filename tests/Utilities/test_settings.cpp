// The settings file reader: where it looks, typed values, wrong types and ranges, broken files
// and the environment variables that come first.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_env_override.h"
#include "qv_error_log.h"
#include "qv_platform.h"
#include "qv_settings.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using QV::Settings;

namespace {

// A fresh current directory, with a qv.json holding `content` unless it is null.
class SettingsDirectory {
 public:
  // Null content leaves the directory without a file, while an empty string creates an empty
  // qv.json; the tests for absent and for broken files rely on that difference.
  explicit SettingsDirectory(const std::string& name, const char* content = nullptr)
      : m_directory(fs::path(QVTest::testRootGet()) / ("settings-" + name)) {
    // Clears what an earlier run left, since a stale qv.json would be found by a test that expects
    // none.
    fs::remove_all(m_directory);
    fs::create_directories(m_directory);
    if (content != nullptr)
      std::ofstream(m_directory / "qv.json", std::ios::binary) << content;
    // Made last, and through a pointer, because the directory must exist and its file be written
    // before it becomes the current one.
    m_cwd = std::make_unique<QVTest::CurrentDirectory>(m_directory.string());
  }
  // Built from the current directory rather than from m_directory, as the tests compare it with
  // the path Settings reports. It is right only while this object's directory is the current one.
  std::string filePath() const { return (fs::current_path() / "qv.json").string(); }

 private:
  fs::path m_directory;
  std::unique_ptr<QVTest::CurrentDirectory> m_cwd;
};

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The part must not be empty,
// because the search moves on by its length.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

std::string errorLogText() { return QVTest::fileRead(QV::ErrorLog::instance().fileNameGet()); }

}  // namespace

// Absence shows as nullopt from each getter and as an empty path, not as an error, and the same
// holds for fromFile given a path that does not exist.
TEST(Settings, WithoutAFileEverySettingIsAbsent) {
  SettingsDirectory directory("none");
  const Settings settings = Settings::load();
  EXPECT_EQ(settings.pathGet(), "");
  EXPECT_FALSE(settings.contains(QV::kSettingBasePath));
  EXPECT_EQ(settings.stringGet(QV::kSettingBasePath), std::nullopt);
  EXPECT_EQ(settings.integerGet("n"), std::nullopt);
  EXPECT_EQ(settings.unsignedGet(QV::kSettingCacheMemoryBytes), std::nullopt);
  EXPECT_EQ(settings.stringListGet("hosts"), std::nullopt);
  EXPECT_EQ(Settings::fromFile(fs::current_path().string() + "/absent.json").pathGet(), "");
}

TEST(Settings, TypedValues) {
  // The values sit at edges: an empty string and an empty list, which must differ from an absent
  // key, a zero, and the largest unsigned 64-bit number, which a signed or floating-point step
  // would spoil.
  SettingsDirectory directory("values", R"({"base_path": "/models", "empty": "", "offset": -12,
      "cache_memory_bytes": 18446744073709551615, "zero": 0, "hosts": ["a", "b:80"], "none": []})");
  const Settings settings = Settings::load();
  EXPECT_EQ(settings.pathGet(), directory.filePath());
  EXPECT_EQ(settings.stringGet("base_path"), "/models");
  EXPECT_EQ(settings.stringGet("empty"), "");
  EXPECT_EQ(settings.integerGet("offset"), -12);
  // Both bounds are inclusive, so a range of the single value -12 still accepts -12.
  EXPECT_EQ(settings.integerGet("offset", -12, -12), -12);
  EXPECT_EQ(settings.integerGet("zero", 0, 0), 0);
  EXPECT_EQ(settings.unsignedGet("cache_memory_bytes"), UINT64_MAX);
  // The optional argument of unsignedGet is a maximum, also inclusive; 0 allows just 0.
  EXPECT_EQ(settings.unsignedGet("zero", 0), 0u);
  EXPECT_EQ(settings.stringListGet("hosts"), (std::vector<std::string>{"a", "b:80"}));
  EXPECT_EQ(settings.stringListGet("none"), std::vector<std::string>());
  EXPECT_TRUE(settings.contains("none"));
  EXPECT_FALSE(settings.contains("other"));
  EXPECT_EQ(settings.stringGet("other"), std::nullopt);
  // Keys are matched exactly.
  EXPECT_EQ(settings.stringGet("Base_Path"), std::nullopt);
}

// A setting that is present but unusable is an error naming the file and the key, never
// silently the default.
TEST(Settings, WrongTypesAndRangesRaise) {
  // Each key holds a value that is valid JSON but unusable for the getter that reads it below. A
  // present null is a wrong type too and does not count as absent.
  SettingsDirectory directory("wrong", R"({"text": 7, "null": null, "fraction": 1.5, "flag": true,
      "negative": -1, "big": 18446744073709551615, "five": 5, "list": "a", "mixed": ["a", 2]})");
  const Settings settings = Settings::load();
  // The messages must contain the same path text that Settings reports, so it is taken while the
  // directory is current.
  const std::string file = directory.filePath();
  struct Case {
    const char* what;
    std::function<void()> read;
    bool typeError;  // else out of range
    std::string message;
  } cases[] = {
      {"number as string", [&] { settings.stringGet("text"); }, true,
       "[json.exception.type_error.302] setting \"text\" of " + file + " must be a string, but is number"},
      {"null as string", [&] { settings.stringGet("null"); }, true,
       "[json.exception.type_error.302] setting \"null\" of " + file + " must be a string, but is null"},
      {"fraction as integer", [&] { settings.integerGet("fraction"); }, true,
       "[json.exception.type_error.302] setting \"fraction\" of " + file + " must be an integer, but is number"},
      {"boolean as unsigned", [&] { settings.unsignedGet("flag"); }, true,
       "[json.exception.type_error.302] setting \"flag\" of " + file + " must be an integer, but is boolean"},
      {"string as list", [&] { settings.stringListGet("list"); }, true,
       "[json.exception.type_error.302] setting \"list\" of " + file +
           " must be an array of strings, but is string"},
      {"number in list", [&] { settings.stringListGet("mixed"); }, true,
       "[json.exception.type_error.302] setting \"mixed\" of " + file +
           " must be an array of strings, but element 1 is number"},
      {"negative as unsigned", [&] { settings.unsignedGet("negative"); }, false,
       "[json.exception.out_of_range.406] setting \"negative\" of " + file +
           " is -1, outside 0 to 18446744073709551615"},
      {"above the maximum", [&] { settings.unsignedGet("five", 4); }, false,
       "[json.exception.out_of_range.406] setting \"five\" of " + file + " is 5, outside 0 to 4"},
      {"below the minimum", [&] { settings.integerGet("negative", 0, 10); }, false,
       "[json.exception.out_of_range.406] setting \"negative\" of " + file + " is -1, outside 0 to 10"},
      {"beyond a signed integer", [&] { settings.integerGet("big"); }, false,
       "[json.exception.out_of_range.406] setting \"big\" of " + file +
           " is 18446744073709551615, outside -9223372036854775808 to 9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Wrong types and bad ranges raise different exception classes. For example, -1 read as
    // unsigned is out of range, as it is an integer, while 1.5 read as an integer is a type error;
    // the message calls both kinds of number just "number".
    if (c.typeError)
      QVTest::expectRaise<json::type_error>(c.read, c.message);
    else
      QVTest::expectRaise<json::out_of_range>(c.read, c.message);
  }
}

// A file that is not a JSON object counts as no settings, with one warning per file content.
TEST(Settings, BrokenFileIsWarnedAboutOnceAndReadsAsEmpty) {
  struct Case {
    const char* name;
    const char* content;
    std::string reason;
  } cases[] = {
      {"malformed", "{\"base_path\": \"/m\"", "is not valid JSON"},
      {"empty", "", "is not valid JSON"},
      {"array", "[\"base_path\"]", "holds a JSON array, not an object"},
      {"number", "7", "holds a JSON number, not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory, so its warning carries its own path and is counted apart
    // from those of the other cases.
    SettingsDirectory directory(std::string("broken-") + c.name, c.content);
    const std::string warning = "Settings file " + directory.filePath() + " " + c.reason + "; its settings are ignored";
    // The second load meets the same content and must add no warning, yet it still reports the
    // path and reads as empty.
    for (int load = 0; load < 2; ++load) {
      const Settings settings = Settings::load();
      EXPECT_EQ(settings.pathGet(), directory.filePath());
      EXPECT_EQ(settings.stringGet("base_path"), std::nullopt);
      EXPECT_FALSE(settings.contains("base_path"));
    }
    // The log gathers the messages of other cases as well, so the full warning text is counted
    // rather than the lines of the log.
    EXPECT_EQ(occurrences(errorLogText(), warning), 1u);
  }
}

TEST(Settings, EnvironmentComesFirst) {
  SettingsDirectory directory("environment", R"({"url": "http://127.0.0.1:1/file", "number": 3})");
  // Loaded before the variable is set: environmentOrStringGet looks at the environment at each
  // call, so one Settings object serves all the steps below.
  const Settings settings = Settings::load();
  const char* variable = "QV_TEST_SETTINGS_URL";
  {
    // The override lasts for this block only, so the later steps start without it.
    QVTest::EnvOverride set(variable, "http://127.0.0.1:2/env");
    EXPECT_EQ(settings.environmentOrStringGet(variable, "url"), "http://127.0.0.1:2/env");
    // The variable wins also over a setting of the wrong type.
    EXPECT_EQ(settings.environmentOrStringGet(variable, "number"), "http://127.0.0.1:2/env");
  }
  {
    // An empty variable counts as unset.
    QVTest::EnvOverride empty(variable, "");
    EXPECT_EQ(settings.environmentOrStringGet(variable, "url"), "http://127.0.0.1:1/file");
  }
  // The checks below mean something only if the variable is really unset; otherwise they would
  // read the environment instead of the file.
  ASSERT_FALSE(QV::Platform::envIsSet(variable));
  EXPECT_EQ(settings.environmentOrStringGet(variable, "url"), "http://127.0.0.1:1/file");
  EXPECT_EQ(settings.environmentOrStringGet(variable, "absent"), std::nullopt);
  // Without the variable the setting itself is read, so the number that was passed over above now
  // raises.
  QVTest::expectRaise<json::type_error>(
      [&] { settings.environmentOrStringGet(variable, "number"); },
      "[json.exception.type_error.302] setting \"number\" of "
      "" + directory.filePath() + " must be a string, but is number");
}

// Every load reads the file anew.
TEST(Settings, AChangedFileTakesEffectAtTheNextLoad) {
  SettingsDirectory directory("changed", R"({"base_path": "/first"})");
  EXPECT_EQ(Settings::load().stringGet("base_path"), "/first");
  // The temporary stream is closed at the end of the statement, so the new text is in the file
  // before the next load.
  std::ofstream(directory.filePath(), std::ios::binary | std::ios::trunc) << R"({"base_path": "/second"})";
  EXPECT_EQ(Settings::load().stringGet("base_path"), "/second");
  fs::remove(directory.filePath());
  // Once the file is gone the setting is absent again; the value of the earlier load is not kept.
  EXPECT_EQ(Settings::load().stringGet("base_path"), std::nullopt);
}
