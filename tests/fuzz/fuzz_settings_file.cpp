// The application settings file (qv.json) on any content: read as the file's text, every key
// the reader is asked for, by every getter, gives nothing when the text is no JSON object or
// lacks the key, else the value the text holds (an integer within the getter's range, a string,
// an array of strings), or refuses it the one way documented: a type_error (302) or out_of_range
// (406) that names the file and the key. Anything else (another exception, a value the text
// does not hold, a crash, a sanitizer report) is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_settings.h"
#include "qv_test_env.h"

namespace {

using nlohmann::json;

const char kPath[] = "/fuzz/qv.json";

void check(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "settings file fault: %s\n", what.c_str());
    std::abort();
  }
}

// Runs one getter; true when it gave a value, false when nothing or the documented refusal.
bool documented(const std::string& key, const std::function<bool()>& get) {
  try {
    return get();
  } catch (const json::type_error& e) {
    check(e.id == 302, "type error " + std::to_string(e.id) + " for " + key);
    check(std::string(e.what()).find(kPath) != std::string::npos, "a type error that names no file");
    check(std::string(e.what()).find('"' + key + '"') != std::string::npos, "a type error that names no key");
  } catch (const json::out_of_range& e) {
    check(e.id == 406, "range error " + std::to_string(e.id) + " for " + key);
    check(std::string(e.what()).find(kPath) != std::string::npos, "a range error that names no file");
    check(std::string(e.what()).find('"' + key + '"') != std::string::npos, "a range error that names no key");
  } catch (const std::exception& e) {
    check(false, std::string("unexpected error: ") + e.what());
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The warnings' error log lies below the run's own folder.
  static const std::string& root = QVTest::testRootGet();
  (void)root;
  const std::string content(reinterpret_cast<const char*>(data), size);
  const QV::Settings settings = QV::Settings::fromText(kPath, content);
  json parsed = json::parse(content, nullptr, false);
  const bool object = !parsed.is_discarded() && parsed.is_object();
  if (!object)
    parsed = json::object();

  // The known keys, and those the text holds (the first few).
  std::vector<std::string> keys(std::begin(QV::kSettingsKnown), std::end(QV::kSettingsKnown));
  for (auto it = parsed.begin(); it != parsed.end() && keys.size() < 16; ++it)
    keys.push_back(it.key());
  for (const std::string& key : keys) {
    const auto found = parsed.find(key);
    const bool held = found != parsed.end();
    check(settings.contains(key) == held, "contains differs from the text for " + key);
    const json value = held ? *found : json();
    bool any = false;
    any |= documented(key, [&] {
      const auto got = settings.stringGet(key);
      check(!got || (value.is_string() && *got == value.get<std::string>()), "a string the text does not hold");
      return got.has_value();
    });
    any |= documented(key, [&] {
      const auto got = settings.integerGet(key, -1000, 1000);
      check(!got || (value.is_number_integer() && *got == value.get<int64_t>() && *got >= -1000 && *got <= 1000),
            "an integer the text does not hold, or out of range");
      return got.has_value();
    });
    any |= documented(key, [&] {
      const auto got = settings.integerGet(key);
      check(!got || (value.is_number_integer() && *got == value.get<int64_t>() &&
                     (!value.is_number_unsigned() || value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))),
            "an integer the text does not hold");
      return got.has_value();
    });
    any |= documented(key, [&] {
      const auto got = settings.unsignedGet(key, 1u << 20);
      check(!got || (value.is_number_integer() && *got == value.get<uint64_t>() && *got <= (1u << 20) &&
                     (value.is_number_unsigned() || value.get<int64_t>() >= 0)),
            "a count the text does not hold, or out of range");
      return got.has_value();
    });
    any |= documented(key, [&] {
      const auto got = settings.stringListGet(key);
      check(!got || (value.is_array() && got->size() == value.size()), "a list the text does not hold");
      if (got)
        for (size_t i = 0; i < got->size(); ++i)
          check(value[i].is_string() && (*got)[i] == value[i].get<std::string>(), "a list element the text does not hold");
      return got.has_value();
    });
    check(held || !any, "a value for a key the text does not hold: " + key);
  }
  return 0;
}
