// Trace groups: one integer level variable per tracing component, registered by name with
// the tracing facility's registry, which also holds the settings read from "qv_trace.ini".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>

namespace QVTrace {

// Levels are compared as unsigned 32-bit values: a negative group level enables everything.
enum class TraceLevel : int32_t {
  None = 0,
  Basic = 1,
  Detailed = 2,
  Full = 3,
};

// "Basic", "Detailed", "Full"; every other value reads "None".
const char* traceLevelText(int level);

// Whether a record of the given level is written for a group at groupLevel.
inline bool traceLevelReaches(int groupLevel, TraceLevel level) {
  return static_cast<uint32_t>(groupLevel) >= static_cast<uint32_t>(level);
}

// A group's level variable: read by every thread that traces, written by trace_manage and at
// registration from another, so it is atomic; relaxed, as a record a moment late or early is
// no fault.
using TraceGroupLevel = std::atomic<int>;

inline bool traceLevelReaches(const TraceGroupLevel& groupLevel, TraceLevel level) {
  return traceLevelReaches(groupLevel.load(std::memory_order_relaxed), level);
}

// One registry slot; both pointers belong to the module that owns the group.
struct TraceGroup {
  TraceGroupLevel* level;
  const char* name;
};

class TraceGroupRegistry {
 public:
  static constexpr size_t kGroupsMax = 1000;
  static constexpr size_t kEntriesMax = 1000;
  static constexpr size_t kEntryNameSize = 64;  // NUL included

  struct ConfiguredEntry {
    TraceLevel level;
    char name[kEntryNameSize];
  };

  TraceGroupRegistry();
  TraceGroupRegistry(const TraceGroupRegistry&) = delete;
  TraceGroupRegistry& operator=(const TraceGroupRegistry&) = delete;

  // Adds a group (the settings file is read at the first registration) and returns its level,
  // which it also stores into *level when the settings name the group. Beyond the slot limit
  // nothing is stored and the variable's current value is returned.
  int groupRegister(TraceGroupLevel* level, const char* name);

  // Removes the slot holding this variable and name (the last slot takes its place); used
  // when a plug-in that joined this registry is detached. False when no slot matches.
  bool groupUnregister(TraceGroupLevel* level, const char* name);

  // Reads qv_trace.ini from the trace directory into the configured entries and options
  // (configTextTake of its text; none, or one that cannot be read, is an empty text).
  void configLoad();
  // The settings file's text into the configured entries and options: lines it cannot take are
  // logged and skipped, at most kEntriesMax groups are kept, an empty text sets none.
  void configTextTake(std::string text);

  // Header of a new trace file: start time, enabled groups, options and the line format.
  void headerWrite(std::ostream& out) const;

  size_t groupCountGet() const { return static_cast<size_t>(m_groupCount.load(std::memory_order_acquire)); }
  TraceGroup groupGet(size_t index) const { return m_groups[index]; }

  // 0: settings not read yet; -1: read, no group entry; n > 0: n entries.
  int64_t configuredCountGet() const { return m_configuredCount; }
  const ConfiguredEntry& configuredEntryGet(size_t index) const { return m_configured[index]; }

  bool statisticsEnabled() const { return m_statisticsEnabled; }
  bool immediateFlushEnabled() const { return m_immediateFlushEnabled; }
  bool jsonOutputEnabled() const { return m_jsonOutputEnabled; }

 private:
  bool m_statisticsEnabled = false;      // __TraceStatisticsEnable
  bool m_immediateFlushEnabled = false;  // __TraceImmediateFlush
  bool m_jsonOutputEnabled = false;      // __TraceToStdout
  // Read by tracing threads (trace file header, trace management) while the plug-in loader
  // adds and removes slots: the slot is stored before the count that publishes it.
  std::atomic<uint64_t> m_groupCount{0};
  TraceGroup m_groups[kGroupsMax];
  ConfiguredEntry m_configured[kEntriesMax];
  int64_t m_configuredCount = 0;
};

}  // namespace QVTrace
