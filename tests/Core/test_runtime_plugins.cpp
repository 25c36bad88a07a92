// The plug-in loader: the highest version per prefix, the allowed list, load failures logged,
// tracing handed over to plug-ins, an unlistable directory, and plug-ins of another interface
// version or ABI refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "qv_relocated_test.h"
#include "qv_error_log.h"
#include "qv_platform.h"
#include "qv_runtime_plugins.h"
#include "qv_test_errors.h"
#include "qv_trace.h"

using QV::CoreRuntimePlugins;
using QV::RuntimeDeviceDescriptor;
using QVTest::pluginEventsOf;
using QVTest::pluginPathGet;

namespace {

std::vector<std::string> deviceTypesOf(const std::vector<RuntimeDeviceDescriptor>& descriptors) {
  std::vector<std::string> names;
  for (const RuntimeDeviceDescriptor& d : descriptors)
    names.push_back(d.nameGet());
  return names;
}

bool hostHasTraceGroup(const char* name) {
  const QVTrace::TraceGroupRegistry& registry = QVTrace::tracingFacilityGet()->registryGet();
  for (size_t i = 0; i < registry.groupCountGet(); ++i)
    if (std::strcmp(registry.groupGet(i).name, name) == 0)
      return true;
  return false;
}

std::string pluginsTraceFileRead() {
  QVTrace::TracingFacility* facility = QVTrace::tracingFacilityGet();
  facility->flush(true);
  return facility->traceFileRead(0, ~uint64_t{0});
}

}  // namespace

TEST(PluginVersionCompare, HigherVersionsSortFirstPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    bool aFirst;
  };
  const Case cases[] = {
      {"2025.3.0", "4.20.0", true},
      {"1.10", "1.9", true},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.0", "", true},             // the empty version sorts after every positive one
      {"", "-1", true},              // and before a negative one
      {"1.5abc", "1.5", false},      // reading stops at the first other character
      {"1.x", "1.0", false},         // a part without digits counts as 0
      {"+5", "0", false},            // only '-' may precede the digits
      {"1..2", "1.0.2", false},      // an empty part counts as 0
      {"2147483647", "0", true},
      {"2147483648", "0", false},    // outside the 32-bit range: 0
      {"-2147483648", "0", false},
      {"0", "-2147483648", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QV::pluginVersionCompare(c.a, c.b), c.aFirst) << "'" << c.a << "' before '" << c.b << "'";
    // Never both ways round: the order is strict.
    if (c.aFirst) {
      EXPECT_FALSE(QV::pluginVersionCompare(c.b, c.a)) << c.b << " / " << c.a;
    }
  }
}

// Highest version per prefix, prefixes in byte order, every version of a tflite prefix, the
// empty version last, and only the exact extension.
TEST(CoreRuntimePlugins, LoadsTheHighestVersionPerPrefixAndEveryTfliteVersion) {
  if (!QVTest::testRelocate({{"qv_fake_plugin", "QvFake--1.2.qvp"},
                             {"qv_fake_plugin", "QvFake--1.10.qvp"},
                             {"qv_fake_plugin", "Other.qvp"},
                             {"qv_fake_plugin", "Other--1.0.qvp"},
                             {"qv_fake_plugin", "Solo.qvp"},
                             {"qv_fake_plugin", "Caps--1.0.QVP"},
                             {"qv_fake_plugin", "Caps--1.0.qvp.bak"},
                             {"qv_fake_plugin", "Qv_tflite--1.0.qvp"},
                             {"qv_fake_plugin", "Qv_tflite--2.0.qvp"}}))
    return;
  CoreRuntimePlugins loader;
  const std::vector<RuntimeDeviceDescriptor> descriptors = loader.loadPlugins();
  EXPECT_EQ(deviceTypesOf(descriptors), (std::vector<std::string>{"FAKE/Other--1.0", "FAKE/QvFake--1.10",
                                                                  "FAKE/Qv_tflite--2.0", "FAKE/Qv_tflite--1.0",
                                                                  "FAKE/Solo"}));
  EXPECT_EQ(loader.librariesGet().size(), 5u);
  // Files that were not chosen were never even mapped.
  for (const char* stem : {"QvFake--1.2", "Other", "Caps--1.0"})
    EXPECT_TRUE(pluginEventsOf(stem).empty()) << stem;
  for (const RuntimeDeviceDescriptor& d : descriptors) {
    EXPECT_EQ(d.deviceCount, 1);
    EXPECT_NE(d.createRuntimeAgent, nullptr);
    EXPECT_NE(d.freeRuntimeAgent, nullptr);
    EXPECT_NE(d.getDeviceStatus, nullptr);
    EXPECT_NE(d.freeDeviceStatus, nullptr);
    EXPECT_NE(d.deviceCtrl, nullptr);
  }
  EXPECT_TRUE(QVTest::errorLogLinesRead().empty());

  loader.unloadPlugins();
  EXPECT_TRUE(loader.librariesGet().empty());
  EXPECT_FALSE(QVTest::moduleIsMapped(pluginPathGet("QvFake--1.10.qvp")));
}

TEST(CoreRuntimePlugins, AllowedListFiltersPrefixesBySubstringAndBrivaneGetsItsLoggerLevel) {
  if (!QVTest::testRelocate({{"qv_fake_plugin", "Tamsel--2025.3.0.qvp"}, {"qv_fake_plugin", "Brivane--4.20.0.qvp"}}))
    return;
  struct Case {
    const char* allowed;  // null: unset
    std::vector<std::string> loaded;
  };
  const Case cases[] = {
      {"Tamsel", {"FAKE/Tamsel--2025.3.0"}},
      {"Brivane,Tamsel", {"FAKE/Brivane--4.20.0", "FAKE/Tamsel--2025.3.0"}},
      {"xxTamselyyBrivanezz", {"FAKE/Brivane--4.20.0", "FAKE/Tamsel--2025.3.0"}},
      {"tamsel brivane", {}},
      {"", {}},
      {nullptr, {"FAKE/Brivane--4.20.0", "FAKE/Tamsel--2025.3.0"}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<QVTest::EnvOverride> allowed;
    if (c.allowed != nullptr)
      allowed = std::make_unique<QVTest::EnvOverride>("QV_PLUGINS_ALLOWED", c.allowed);
    CoreRuntimePlugins loader;
    EXPECT_EQ(deviceTypesOf(loader.loadPlugins()), c.loaded) << (c.allowed ? c.allowed : "(unset)");
  }
  EXPECT_NE(pluginsTraceFileRead().find("Skipping plugin as it is not allowed by QV_PLUGINS_ALLOWED:"), std::string::npos);
  // The first load of Tamsel came before any Brivane file; Brivane always found the level set.
  const std::vector<std::string> tamsel = pluginEventsOf("Tamsel--2025.3.0");
  ASSERT_FALSE(tamsel.empty());
  EXPECT_EQ(tamsel.front(), "mapped HAILORT_CONSOLE_LOGGER_LEVEL=unset");
  for (const std::string& event : pluginEventsOf("Brivane--4.20.0")) {
    if (event.rfind("mapped ", 0) == 0) {
      EXPECT_EQ(event, "mapped HAILORT_CONSOLE_LOGGER_LEVEL=critical");
    }
  }
}

// Every way a plug-in can fail to load: the error-log line, and nothing half-loaded behind it.
TEST(CoreRuntimePlugins, EachLoadFailureIsLoggedAndLeavesNoPluginHalfLoaded) {
  const std::string types = R"({"types": [{"agent": "FAKE", "device": "REPORTED", "count": 2}],
                                "enumerationError": "enumeration failed"})";
  if (!QVTest::testRelocate({{"qv_fake_plugin", "Broken--0.9.qvp"},
                             {"qv_fake_plugin", "Empty--1.0.qvp", R"({"types": []})"},
                             {"qv_fake_plugin_no_enumeration", "NoCount--1.0.qvp"},
                             {"qv_fake_plugin", "NoCount--0.5.qvp"},
                             {"qv_fake_plugin_partial", "Partial--1.0.qvp"},
                             {"qv_fake_plugin", "Throws--2.0.qvp", types},
                             {"qv_fake_plugin", "Throws--1.0.qvp"}}))
    return;
  // Not a library at all; its lower version loads instead.
  std::ofstream(pluginPathGet("Broken--1.0.qvp")) << "not a shared library";

  CoreRuntimePlugins loader;
  const std::vector<RuntimeDeviceDescriptor> descriptors = loader.loadPlugins();
  EXPECT_EQ(deviceTypesOf(descriptors),
            (std::vector<std::string>{"FAKE/Broken--0.9", "FAKE/Partial--1.0", "FAKE/Throws--1.0"}));
  // Broken--0.9, Empty, NoCount--1.0 (counts as loaded: its lower version stays away), Partial,
  // Throws--1.0.
  EXPECT_EQ(loader.librariesGet().size(), 5u);
  EXPECT_TRUE(pluginEventsOf("NoCount--0.5").empty());

  const std::vector<std::string> log = QVTest::errorLogLinesRead();
  ASSERT_EQ(log.size(), 7u) << ::testing::PrintToString(log);
  const std::string brokenPath = pluginPathGet("Broken--1.0.qvp");
  const std::string brokenHead = "Failed to load plugin library '" + brokenPath + "'; dlerror: '" + brokenPath + ": ";
  EXPECT_EQ(log[0].rfind(brokenHead, 0), 0u) << log[0];
  EXPECT_GT(log[0].size(), brokenHead.size() + 1) << "the loader's own text is missing";
  EXPECT_EQ(log[0].back(), '\'');
  EXPECT_EQ(log[1], "Runtime is installed on the system, but no devices were found for plugin " +
                        pluginPathGet("Empty--1.0.qvp"));
  EXPECT_EQ(log[2], "Failed to load function 'getNumberOfSupportedDeviceTypes' from plugin '" +
                        pluginPathGet("NoCount--1.0.qvp") + "'");
  EXPECT_EQ(log[3], "Failed to load function 'freeRuntimeAgent' from plugin '" + pluginPathGet("Partial--1.0.qvp") + "'");
  EXPECT_EQ(log[4], "Failed to load function 'freeDeviceStatus' from plugin '" + pluginPathGet("Partial--1.0.qvp") + "'");
  EXPECT_EQ(log[5], "Failed to load plugin " + pluginPathGet("Throws--2.0.qvp"));
  EXPECT_EQ(log[6], "enumeration failed");

  // The plug-in that failed after it was mapped was cleaned up and closed before its lower
  // version was tried, and none of its device types stayed behind.
  EXPECT_EQ(pluginEventsOf("Throws--2.0"),
            (std::vector<std::string>{"mapped HAILORT_CONSOLE_LOGGER_LEVEL=unset", "count", "runtime-start",
                                      "cleanup", "runtime-stop", "unmapped"}));
  EXPECT_FALSE(QVTest::moduleIsMapped(pluginPathGet("Throws--2.0.qvp")));
  EXPECT_TRUE(QVTest::moduleIsMapped(pluginPathGet("Throws--1.0.qvp")));

  const RuntimeDeviceDescriptor& partial = descriptors[1];
  EXPECT_NE(partial.createRuntimeAgent, nullptr);
  EXPECT_EQ(partial.freeRuntimeAgent, nullptr);
  EXPECT_NE(partial.getDeviceStatus, nullptr);
  EXPECT_EQ(partial.freeDeviceStatus, nullptr);
  EXPECT_EQ(partial.deviceCtrl, nullptr);

  loader.unloadPlugins();
  for (const char* file : {"Broken--0.9.qvp", "Empty--1.0.qvp", "NoCount--1.0.qvp", "Partial--1.0.qvp", "Throws--1.0.qvp"})
    EXPECT_FALSE(QVTest::moduleIsMapped(pluginPathGet(file))) << file;
}

// The plug-in traces into the host's facility while loaded; at unload it is cleaned up, its
// groups leave the host's registry, and what it traced on the way out is written before its
// memory goes.
TEST(CoreRuntimePlugins, TracingIsHandedOverAndTakenBackAroundTheLoadedLifetime) {
  // The host's trace settings (read when the copy starts) give the plug-in's group a level.
  const std::string settings = QV::traceDirGet() + "qv_trace.ini";
  if (!QVTest::testIsRelocated()) {
    std::filesystem::create_directories(QV::traceDirGet());
    std::ofstream(settings) << "QvFakePlugin = Basic\n";
  }
  const bool relocated = QVTest::testRelocate({{"qv_fake_plugin", "QvFake--1.0.qvp"}});
  if (!relocated) {
    std::filesystem::remove(settings);
    return;
  }
  CoreRuntimePlugins loader;
  EXPECT_FALSE(hostHasTraceGroup("QvFakePlugin"));
  loader.loadPlugins();
  EXPECT_TRUE(hostHasTraceGroup("QvFakePlugin"));
  const std::string traced = pluginsTraceFileRead();
  EXPECT_NE(traced.find("Enabled trace groups from plugin 'QvFake--1.0':\n  QvFakePlugin                     = Basic\n"),
            std::string::npos)
      << traced;
  loader.unloadPlugins();
  EXPECT_FALSE(hostHasTraceGroup("QvFakePlugin"));
  EXPECT_FALSE(QVTest::moduleIsMapped(pluginPathGet("QvFake--1.0.qvp")));
  const std::vector<std::string> events = pluginEventsOf("QvFake--1.0");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "unmapped");
  EXPECT_NE(pluginsTraceFileRead().find("QvFakePlugin::cleanupPlugin"), std::string::npos);

  // Loading again maps the library anew.
  loader.loadPlugins();
  EXPECT_TRUE(QVTest::moduleIsMapped(pluginPathGet("QvFake--1.0.qvp")));
}

// A damaged file in the plug-in folder costs only that file: copies cut short (which the loader
// would map beyond their end, and die of SIGBUS), a FIFO (on which it would wait for a writer for
// good) and a directory are skipped with a line naming each, and the good plug-in beside loads.
TEST(CoreRuntimePlugins, ADamagedFileCostsOnlyItselfAndTheGoodPluginBesideLoads) {
  if (!QVTest::testRelocate({{"qv_fake_plugin", "Good--1.0.qvp"}}))
    return;
  namespace fs = std::filesystem;
  const std::string good = pluginPathGet("Good--1.0.qvp");
  const std::string cut = pluginPathGet("Cut--1.0.qvp");
  const std::string fifo = pluginPathGet("Pipe--1.0.qvp");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(pluginPathGet("Folder--1.0.qvp"));
  const auto line = [](const std::string& path, const std::string& reason) {
    return "Failed to load plugin library '" + path + "'; dlerror: '" + path + ": " + reason + "'";
  };
  struct Case {
    uintmax_t size;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {100, "the file ends at byte 100, before the end of its program headers at byte "},
      {1024, "the file ends at byte 1024, before the end of segment "},
      {300000, "the file ends at byte 300000, before the end of segment "},
  };
  for (const Case& c : cases) {
    fs::copy_file(good, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, c.size);
    const size_t before = QVTest::errorLogLinesRead().size();
    CoreRuntimePlugins loader;
    EXPECT_EQ(deviceTypesOf(loader.loadPlugins()), std::vector<std::string>{"FAKE/Good--1.0"}) << c.size;
    std::vector<std::string> log = QVTest::errorLogLinesRead();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
    // Plug-ins in the byte order of their prefixes: Cut, Folder, Good, Pipe.
    EXPECT_EQ(log[0].rfind(line(cut, c.reason).substr(0, line(cut, c.reason).size() - 1), 0), 0u) << log[0];
    EXPECT_NE(log[0].find(" (a truncated copy)'"), std::string::npos) << log[0];
    EXPECT_EQ(log[1], line(pluginPathGet("Folder--1.0.qvp"), "not a regular file"));
    EXPECT_EQ(log[2], line(fifo, "not a regular file"));
    loader.unloadPlugins();
  }
}

// A plug-in whose loading misbehaves (its constructors end the process, with status 0 too, or
// crash after printing) costs only itself: the trial's "loaded" is its answer, never an exit
// status; the log names each, quotes what the trial printed last and the name of a needed library
// holding a line break, and the good plug-in beside loads.
TEST(CoreRuntimePlugins, APluginWhoseLoadingMisbehavesCostsOnlyItselfAndTheLogQuotesItsTexts) {
  if (!QVTest::testRelocate(
          {{"qv_fake_plugin", "Good--1.0.qvp"},
           {"qv_fake_plugin", "Exits--1.0.qvp", R"({"onLoad": {"then": "exit0"}})"},
           {"qv_fake_plugin", "Crashes--1.0.qvp",
            R"({"onLoad": {"stderr": "one\ntwo\nthree\nfour\nfive: \"last\"\tline\n", "then": "crash"}})"},
           {"qv_fake_plugin", "Needs--1.0.qvp"}}))
    return;
  // The copy needs a library whose name holds a line break (its name patched in place).
  const std::string needs = pluginPathGet("Needs--1.0.qvp");
  std::string bytes;
  {
    std::ifstream in(needs, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string needed("libgcc_s.so.1\0", 14);
  const size_t at = bytes.find(needed);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, needed.size(), std::string("lib\ngcc_s.so1\0", 14));
  std::ofstream(needs, std::ios::binary | std::ios::trunc) << bytes;

  CoreRuntimePlugins loader;
  EXPECT_EQ(deviceTypesOf(loader.loadPlugins()), std::vector<std::string>{"FAKE/Good--1.0"});
  const auto line = [](const std::string& path, const std::string& reason) {
    return "Failed to load plugin library '" + path + "'; dlerror: '" + path + ": " + reason + "'";
  };
  const std::string crashes = pluginPathGet("Crashes--1.0.qvp");
  const std::string exits = pluginPathGet("Exits--1.0.qvp");
  const std::vector<std::string> log = QVTest::errorLogLinesRead();
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  // Prefixes in byte order: Crashes, Exits, Good, Needs.
  EXPECT_EQ(log[0], line(crashes,
                         "loading it in a trial process ended that process with signal 11 (SIGSEGV) (a damaged file); "
                         "its last lines of standard error: \"two\\nthree\\nfour\\nfive: \\\"last\\\"\\tline\""));
  EXPECT_EQ(log[1], line(exits,
                         "loading it in a trial process ended that process with exit code 0 before the load returned "
                         "(a damaged file, or code of the library that ends the process)"));
  EXPECT_EQ(log[2], "Failed to load plugin library '" + needs +
                        "'; dlerror: 'lib\\ngcc_s.so1: cannot open shared object file: No such file or directory'");
  // Only the good one was mapped here; the others only in their trial processes.
  for (const char* stem : {"Crashes--1.0", "Exits--1.0", "Needs--1.0"})
    EXPECT_TRUE(pluginEventsOf(stem).empty()) << stem;
}

// A plug-in whose loading hangs is skipped once the trial's bound has passed, named with the
// bound and what it printed; the trial process is gone.
TEST(CoreRuntimePlugins, APluginWhoseLoadingHangsIsSkippedAfterTheTrialsBound) {
  if (!QVTest::testRelocate(
          {{"qv_fake_plugin", "Hangs--1.0.qvp", R"({"onLoad": {"stderr": "about to wait\n", "then": "hang"}})"}}))
    return;
  const std::string hangs = pluginPathGet("Hangs--1.0.qvp");
  std::string text;
  EXPECT_EQ(QV::Platform::libraryOpen(hangs, &text, 1500.0), nullptr);
  EXPECT_EQ(text, hangs + ": loading it in a trial process did not return within 1500 ms (code of the library "
                          "that hangs while it loads), so it is skipped; its last lines of standard error: "
                          "\"about to wait\"");
  // The trial process that mapped it (the one line of events.txt, "<process id> <stem> mapped ...")
  // is gone, reaped.
  const std::vector<std::string> lines =
      QVTest::linesRead((std::filesystem::path(QVTest::binDirGet()) / "events.txt").string());
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  const pid_t trial = static_cast<pid_t>(std::stol(lines[0]));
  EXPECT_NE(trial, static_cast<pid_t>(QV::Platform::processIdGet()));
  EXPECT_EQ(::kill(trial, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A plug-in whose loading starts a process that keeps what it inherited (the trial's pipes among
// them) and then crashes is named by its signal at once, not after the trial's bound, and what it
// started is gone with the trial.
TEST(CoreRuntimePlugins, APluginWhoseLoadingForksAndCrashesIsNamedAtOnceAndLeavesNoProcess) {
  if (!QVTest::testRelocate(
          {{"qv_fake_plugin", "Forks--1.0.qvp", R"({"onLoad": {"fork": true, "then": "crash"}})"}}))
    return;
  const std::string forks = pluginPathGet("Forks--1.0.qvp");
  std::string text;
  EXPECT_EQ(QV::Platform::libraryOpen(forks, &text, 20000.0), nullptr);
  EXPECT_EQ(text, forks + ": loading it in a trial process ended that process with signal 11 (SIGSEGV) (a damaged "
                          "file)");
  // "<process id> Forks--1.0 forked" of the process it started, which is gone (bounded wait).
  const std::string events = (std::filesystem::path(QVTest::binDirGet()) / "events.txt").string();
  pid_t forked = 0;
  for (int i = 0; i < 500 && forked == 0; ++i) {
    for (const std::string& line : QVTest::linesRead(events))
      if (line.size() > 7 && line.compare(line.size() - 7, 7, " forked") == 0)
        forked = static_cast<pid_t>(std::stol(line));
    if (forked == 0)
      ::usleep(10000);
  }
  ASSERT_NE(forked, 0) << ::testing::PrintToString(QVTest::linesRead(events));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Ended: no such process, or only its exit status left for whoever adopted it.
    std::ifstream stat("/proc/" + std::to_string(forked) + "/stat");
    std::string fields((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name = fields.rfind(") ");
    gone = !stat || (name != std::string::npos && fields.compare(name + 2, 1, "Z") == 0);
    if (!gone)
      ::usleep(10000);
  }
  EXPECT_TRUE(gone) << forked;
  if (!gone)
    ::kill(forked, SIGKILL);
}

TEST(CoreRuntimePlugins, ADirectoryThatCannotBeListedRaisesAndLeavesNothingLoaded) {
  if (!QVTest::testRelocate({{"qv_fake_plugin", "QvFake--1.0.qvp"}}))
    return;
  namespace fs = std::filesystem;
  // The running copy's directory goes away under it, and comes back empty.
  const fs::path directory = QVTest::binDirGet();
  fs::remove_all(directory);
  CoreRuntimePlugins loader;
  QVTest::expectRaise<fs::filesystem_error>(
      [&] { loader.loadPlugins(); },
      "filesystem error: directory iterator cannot open directory: No such file or directory [" + directory.string() + "]");
  EXPECT_TRUE(loader.librariesGet().empty());
  fs::create_directories(directory);
  std::ofstream(directory / ".qv_relocated_ran") << "ran";
  EXPECT_TRUE(loader.loadPlugins().empty());
}

// A plug-in built against another boundary is refused before anything of it runs but its two
// probes, with the reason naming the file; the next lower version of its prefix is tried.
TEST(CoreRuntimePlugins, PluginOfAnotherInterfaceVersionOrAbiIsRefusedBeforeItsFirstCall) {
  if (!QVTest::testRelocate({{"qv_fake_plugin_other_interface", "Probe--2.0.qvp"},
                             {"qv_fake_plugin", "Probe--1.0.qvp"},
                             {"qv_fake_plugin_other_abi", "Abi--1.0.qvp"},
                             {"qv_fake_plugin_unprobed", "Old--1.0.qvp"}}))
    return;
  CoreRuntimePlugins loader;
  EXPECT_EQ(deviceTypesOf(loader.loadPlugins()), std::vector<std::string>{"FAKE/Probe--1.0"});
  EXPECT_EQ(loader.librariesGet().size(), 1u);

  const std::string version = std::to_string(QV::kPluginInterfaceVersion);
  const std::string abi = std::to_string(QV::kPluginCxxAbi);
  const std::string otherAbi = QV::kPluginCxxAbi == 0 ? "1" : "0";
  const std::string abiPath = pluginPathGet("Abi--1.0.qvp");
  const std::string oldPath = pluginPathGet("Old--1.0.qvp");
  const std::string probePath = pluginPathGet("Probe--2.0.qvp");
  EXPECT_EQ(QVTest::errorLogLinesRead(),
            (std::vector<std::string>{
                "Failed to load plugin " + abiPath,
                "Plugin '" + abiPath + "' was built with _GLIBCXX_USE_CXX11_ABI=" + otherAbi +
                    "; this core is built with _GLIBCXX_USE_CXX11_ABI=" + abi,
                "Failed to load plugin " + oldPath,
                "Plugin '" + oldPath +
                    "' does not report its interface version (export pluginInterfaceVersionGet); this core needs "
                    "version " + version,
                "Failed to load plugin " + probePath,
                "Plugin '" + probePath + "' was built for interface version " +
                    std::to_string(QV::kPluginInterfaceVersion + 1) + "; this core needs version " + version,
            }));

  // Mapped (its static initialisers ran), probed, unmapped: no runtime, no clean-up.
  const std::string mapped = "mapped HAILORT_CONSOLE_LOGGER_LEVEL=unset";
  EXPECT_EQ(pluginEventsOf("Probe--2.0"), (std::vector<std::string>{mapped, "interface-version", "unmapped"}));
  EXPECT_EQ(pluginEventsOf("Abi--1.0"), (std::vector<std::string>{mapped, "abi", "unmapped"}));
  EXPECT_EQ(pluginEventsOf("Old--1.0"), (std::vector<std::string>{mapped, "unmapped"}));
  for (const std::string& path : {abiPath, oldPath, probePath})
    EXPECT_FALSE(QVTest::moduleIsMapped(path)) << path;
}
