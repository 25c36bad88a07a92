// Shared pieces of the core's tests: keeping stray plug-ins out of in-process tests, and reading
// what the fake plug-ins, the error log and the process report.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qv_env_override.h"
#include "qv_error_log.h"
#include "qv_platform.h"
#include "qv_test_env.h"
#include "qv_test_wait.h"

namespace QVTest {

// Plug-ins that lie beside the test executable (real ones, once built) stay out of a test that
// runs in the test process: no file-name prefix occurs in "/".
class PluginsExcluded {
 public:
  PluginsExcluded() : m_env("QV_PLUGINS_ALLOWED", "/") {}

 private:
  EnvOverride m_env;
};

// A new, empty directory below the test root, which goes with the run (relocated copies share
// the root, so the name carries the process id).
inline std::string scratchDirectoryMake() {
  static int count = 0;
  const std::filesystem::path directory =
      std::filesystem::path(testRootGet()) /
      ("scratch-" + std::to_string(QV::Platform::processIdGet()) + "-" + std::to_string(++count));
  std::filesystem::create_directories(directory);
  return directory.string();
}

inline std::vector<std::string> linesRead(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// What the fake plug-ins beside the (relocated) test recorded in this process, one
// "<stem> <event>" per line (the loader's trial loads, each in a child of its own, are left out).
inline std::vector<std::string> pluginEventsRead() {
  const std::string own = std::to_string(QV::Platform::processIdGet()) + " ";
  std::vector<std::string> events;
  for (const std::string& line : linesRead((std::filesystem::path(binDirGet()) / "events.txt").string()))
    if (line.compare(0, own.size(), own) == 0)
      events.push_back(line.substr(own.size()));
  return events;
}

// The events of one copy, without its stem.
inline std::vector<std::string> pluginEventsOf(const std::string& stem) {
  std::vector<std::string> events;
  for (const std::string& line : pluginEventsRead())
    if (line.compare(0, stem.size() + 1, stem + " ") == 0)
      events.push_back(line.substr(stem.size() + 1));
  return events;
}

// The lines of this process's error log after its "Started:" header (whose time text brings its
// own line break).
inline std::vector<std::string> errorLogLinesRead() {
  std::vector<std::string> lines = linesRead(QV::ErrorLog::instance().fileNameGet());
  if (!lines.empty() && lines.front().rfind("Started: ", 0) == 0)
    lines.erase(lines.begin());
  if (!lines.empty() && lines.front().rfind(" ---", 0) == 0)
    lines.erase(lines.begin());
  return lines;
}

// Names of the process's threads.
inline std::vector<std::string> threadNamesGet() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

inline size_t threadCountNamed(const std::string& name) {
  const std::vector<std::string> names = threadNamesGet();
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// The count of threads named name once it is count, or the last count seen when limitMs passed
// first. A thread names itself once it runs, and a joined thread's entry under /proc/self/task
// can outlive the join by a moment: a count read once races the kernel both ways.
inline size_t threadCountNamedAwait(const std::string& name, size_t count, double limitMs = 5000.0) {
  size_t seen = 0;
  conditionAwait([&] { return (seen = threadCountNamed(name)) == count; }, limitMs);
  return seen;
}

inline std::string pluginPathGet(const std::string& fileName) {
  return (std::filesystem::path(binDirGet()) / fileName).string();
}

}  // namespace QVTest
