#include "qv_trace_groups.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "qv_error_log.h"
#include "qv_file_utilities.h"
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

int TraceGroupRegistry::groupRegister(TraceGroupLevel* level, const char* name) {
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

bool TraceGroupRegistry::groupUnregister(TraceGroupLevel* level, const char* name) {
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

namespace {

// The settings file is a few lines; one beyond this is no settings file.
constexpr uint64_t kSettingsFileSizeMax = 64 * 1024;

// A line of the settings file the reader cannot take, or the file itself, in the error log:
// written there directly, as the raiser's trace point could reach the facility being built.
void settingsRefusalLog(const std::string& text) {
  try {
    if (!QV::ErrorLog::isGone())
      QV::ErrorLog::instance().messageWrite(QV::timeStringGet() + "[WARNING]Trace settings\n" + text + "\n\n");
  } catch (...) {
    // No log to write to: the settings are taken as far as they could be read either way.
  }
}

// The text of the settings file, through the file utility that reads only a regular file of a
// bounded size; empty when there is none or it cannot be read (then logged).
std::string settingsTextRead() {
  std::string path;
  try {
    path = QV::traceDirGet() + "qv_trace.ini";
  } catch (const std::exception&) {
    return std::string();  // no settings directory: same as no file
  }
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status))
    return std::string();
  // Checked here too, as the utility's refusal would go through the raiser.
  const std::filesystem::file_status target = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(target)) {
    settingsRefusalLog("The trace settings file " + path + " is not read: not a regular file");
    return std::string();
  }
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kSettingsFileSizeMax) {
    settingsRefusalLog("The trace settings file " + path + " is not read: larger than " +
                       std::to_string(kSettingsFileSizeMax) + " bytes");
    return std::string();
  }
  try {
    return QV::FileHelper::file2string(path, true, kSettingsFileSizeMax);
  } catch (const std::exception& e) {
    settingsRefusalLog("The trace settings file " + path + " is not read: " + e.what());
    return std::string();
  }
}

bool levelWordKnown(const std::string& value) {
  return value.empty() || value == "none" || value == "basic" || value == "detailed" || value == "full";
}

}  // namespace

void TraceGroupRegistry::configLoad() { configTextTake(settingsTextRead()); }

void TraceGroupRegistry::configTextTake(std::string text) {
  if (text.empty()) {
    m_configuredCount = -1;
    return;
  }
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    text.erase(0, 3);  // the UTF-8 byte-order mark some editors write
  if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0) {
    settingsRefusalLog("The trace settings file qv_trace.ini is not read: it is written in UTF-16, and is read as UTF-8 only");
    m_configuredCount = -1;
    return;
  }
  std::istringstream in(text);
  int64_t entries = 0;
  int64_t lineNumber = 0;
  int64_t firstDropped = 0;  // the line of the first group the full table left out
  std::string line;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.size() < 2)
      continue;
    if (line[0] == '#' || line[0] == ';' || (line[0] == '/' && line[1] == '/'))
      continue;
    const size_t equal = line.find('=');
    if (equal == std::string::npos) {
      settingsRefusalLog("qv_trace.ini line " + std::to_string(lineNumber) + " is not read: no '=' in \"" +
                         QV::textQuote(line) + "\"");
      continue;
    }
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
    if (!levelWordKnown(value))
      settingsRefusalLog("qv_trace.ini line " + std::to_string(lineNumber) + ": the level \"" + QV::textQuote(value) +
                         "\" is none of None, Basic, Detailed, Full; the group's level is None");
    if (static_cast<size_t>(entries) >= kEntriesMax) {
      if (firstDropped == 0)
        firstDropped = lineNumber;
      continue;  // the table is full: further group lines are ignored
    }
    ConfiguredEntry& entry = m_configured[entries++];
    std::memset(entry.name, 0, sizeof(entry.name));
    std::memcpy(entry.name, key.data(), std::min(key.size(), kEntryNameSize - 1));
    entry.level = value == "basic"      ? TraceLevel::Basic
                  : value == "detailed" ? TraceLevel::Detailed
                  : value == "full"     ? TraceLevel::Full
                                        : TraceLevel::None;
  }
  if (firstDropped != 0)
    settingsRefusalLog("qv_trace.ini line " + std::to_string(firstDropped) +
                       " and the group lines after it are not read: the file sets at most " +
                       std::to_string(kEntriesMax) + " groups");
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
    const int level = group.level->load(std::memory_order_relaxed);
    if (level == 0)
      continue;
    char line[160];
    std::snprintf(line, sizeof(line), "  %-32s = %s\n", group.name, traceLevelText(level));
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
