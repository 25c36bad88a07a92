#include "qv_trace_groups.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "qv_error_log.h"
#include "qv_string_utilities.h"

namespace QVTrace {

const char* traceLevelText(int level) {
  switch (level) {
    case 1: return "Basic";
    case 2: return "Detailed";
    case 3: return "Full";
    default: return "None";
  }
}

TraceGroupRegistry::TraceGroupRegistry() : m_groups{}, m_configured{} {}

int TraceGroupRegistry::groupRegister(int* level, const char* name) {
  const uint64_t count = m_groupCount.load(std::memory_order_relaxed);
  if (count >= kGroupsMax)
    return *level;
  m_groups[count] = TraceGroup{level, name};
  if (m_configuredCount == 0)
    configLoad();
  for (int64_t i = 0; i < m_configuredCount; ++i) {
    if (QV::asciiEqualNoCase(name, m_configured[i].name)) {
      *level = static_cast<int>(m_configured[i].level);
      break;
    }
  }
  m_groupCount.store(count + 1, std::memory_order_release);
  return *level;
}

bool TraceGroupRegistry::groupUnregister(int* level, const char* name) {
  const uint64_t count = m_groupCount.load(std::memory_order_relaxed);
  for (uint64_t i = 0; i < count; ++i) {
    if (m_groups[i].level == level && std::strcmp(m_groups[i].name, name) == 0) {
      // Readers that still see the old count read the last slot at its old place or here:
      // both hold a live group until the count drops.
      m_groups[i] = m_groups[count - 1];
      m_groupCount.store(count - 1, std::memory_order_release);
      return true;
    }
  }
  return false;
}

void TraceGroupRegistry::configLoad() {
  std::ifstream in;
  try {
    in.open(QV::traceDirGet() + "qv_trace.ini");
  } catch (const std::exception&) {
    // no settings directory: same as no file
  }
  if (!in.is_open()) {
    m_configuredCount = -1;
    return;
  }
  int64_t entries = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.size() < 2)
      continue;
    if (line[0] == '#' || line[0] == ';' || (line[0] == '/' && line[1] == '/'))
      continue;
    const size_t equal = line.find('=');
    if (equal == std::string::npos)
      continue;
    const std::string key = QV::blanksTrim(line.substr(0, equal));
    const std::string value = QV::asciiLower(QV::blanksTrim(line.substr(equal + 1)));
    const bool yes = value == "yes" || value == "true" || value == "1";
    if (key == "__TraceStatisticsEnable") {
      m_statisticsEnabled = yes;
      continue;
    }
    if (key == "__TraceImmediateFlush") {
      m_immediateFlushEnabled = yes;
      continue;
    }
    if (key == "__TraceToStdout") {
      m_jsonOutputEnabled = yes;
      continue;
    }
    if (static_cast<size_t>(entries) >= kEntriesMax)
      continue;  // the table is full: further group lines are ignored
    ConfiguredEntry& entry = m_configured[entries++];
    std::memset(entry.name, 0, sizeof(entry.name));
    std::memcpy(entry.name, key.data(), std::min(key.size(), kEntryNameSize - 1));
    entry.level = value == "basic"      ? TraceLevel::Basic
                  : value == "detailed" ? TraceLevel::Detailed
                  : value == "full"     ? TraceLevel::Full
                                        : TraceLevel::None;
  }
  m_configuredCount = entries > 0 ? entries : -1;
}

void TraceGroupRegistry::headerWrite(std::ostream& out) const {
  out << "----------------------------------------\n";
  out << "Started: " << QV::timeStringGet() << "\n";
  out << "Enabled trace groups:\n";
  bool listed = false;
  const size_t count = groupCountGet();
  for (size_t i = 0; i < count; ++i) {
    const TraceGroup group = m_groups[i];
    if (*group.level == 0)
      continue;
    char line[160];
    std::snprintf(line, sizeof(line), "  %-32s = %s\n", group.name, traceLevelText(*group.level));
    out << line;
    listed = true;
  }
  out << (listed ? "\n" : "  <none>\n\n");
  if (m_statisticsEnabled)
    out << "Trace statistics enabled\n";
  if (m_immediateFlushEnabled)
    out << "Immediate flush enabled (NOTE: this option degrades performance)\n";
  out << "\n\nLine format:\n"
      << "[<Timestamp, us>:<delta, us] <thread ID> [<level>] <type> <name>: <message> <-- <duration, usec>\n"
      << "* in first position means timing of this trace point is distorted by forced file flush\n\n";
}

}  // namespace QVTrace
