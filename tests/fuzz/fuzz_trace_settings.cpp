// The trace settings file (qv_trace.ini) on any text it may hold: read into a fresh registry, it
// either sets nothing (count -1) or from 1 to kEntriesMax group entries, each a NUL-terminated
// name that the text holds as a line's key (cut to the entry's size) with one of the four
// levels; a group registered under an entry's name, in any case, takes the first such entry's
// level. Nothing raises: a line the reader cannot take is logged and skipped. Anything else (an
// exception, a crash, a sanitizer report) is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qv_string_utilities.h"
#include "qv_test_env.h"
#include "qv_trace_groups.h"

namespace {

using QVTrace::TraceGroupRegistry;

void check(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "trace settings fault: %s\n", what.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The error log, which takes the lines refused, lies below the run's own folder.
  static const std::string& root = QVTest::testRootGet();
  (void)root;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto registry = std::make_unique<TraceGroupRegistry>();
  try {
    registry->configTextTake(text);
  } catch (...) {
    check(false, "the reader raised");
  }
  const int64_t count = registry->configuredCountGet();
  check(count == -1 || (count >= 1 && count <= static_cast<int64_t>(TraceGroupRegistry::kEntriesMax)),
        "entry count " + std::to_string(count));
  for (int64_t i = 0; i < count; ++i) {
    const TraceGroupRegistry::ConfiguredEntry& entry = registry->configuredEntryGet(static_cast<size_t>(i));
    const size_t length = strnlen(entry.name, TraceGroupRegistry::kEntryNameSize);
    check(length < TraceGroupRegistry::kEntryNameSize, "an entry's name is not terminated");
    const int level = static_cast<int>(entry.level);
    check(level >= 0 && level <= 3, "level " + std::to_string(level));
    // A key is the text before a line's '=', blanks trimmed: its (cut) name stands in the text.
    check(text.find(std::string(entry.name, length)) != std::string::npos, "a name the text does not hold");
  }
  // The first entry's name, registered in lower case, takes the level of the first entry that
  // matches it without regard to case.
  if (count > 0) {
    const std::string name = QV::asciiLower(registry->configuredEntryGet(0).name);
    int expected = 0;
    for (int64_t i = 0; i < count; ++i)
      if (QV::asciiEqualNoCase(name, registry->configuredEntryGet(static_cast<size_t>(i)).name)) {
        expected = static_cast<int>(registry->configuredEntryGet(static_cast<size_t>(i)).level);
        break;
      }
    QVTrace::TraceGroupLevel level{-7};
    const int got = registry->groupRegister(&level, name.c_str());
    check(got == expected && level.load() == expected, "a group registered by an entry's name has another level");
  }
  return 0;
}
