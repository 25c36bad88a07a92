// A second module built from the same foundation (the fixture module) keeps its own trace
// settings, error log and facility, traces into this program's facility while handed over,
// and still leaves the process when unloaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "qv_env_override.h"
#include "qv_error_log.h"
#include "qv_test_env.h"
#include "qv_trace_test_support.h"

namespace fs = std::filesystem;
using QVTest::FixtureModule;
using QVTest::TraceSettingsFile;

namespace {

const std::string kFooter = "\n--------------end of trace--------------\n";

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(TraceModules, ModuleReadsTheSettingsWhenItRegistersItsGroup) {
  TraceSettingsFile settings("fixturemodule = detailed\nOther = full\n");
  FixtureModule module;
  ASSERT_TRUE(module.loaded()) << dlerror();
  EXPECT_EQ(*module.groupLevel(), 2);
  QVTrace::TracingFacility* own = module.facilityManage(nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, manageTracingFacility(nullptr));  // its own copy, not this program's
  const QVTrace::TraceGroupRegistry& registry = own->registryGet();
  ASSERT_EQ(registry.groupCountGet(), 1u);
  EXPECT_STREQ(registry.groupGet(0).name, "FixtureModule");
  EXPECT_EQ(registry.groupGet(0).level, module.groupLevel());
  EXPECT_EQ(registry.configuredCountGet(), 2);
}

TEST(TraceModules, ModuleRaisesIntoItsOwnLogWhichStartsOncePerLoad) {
  const std::string log = QV::traceDirGet() + "qv_log.qv_fixture_module.txt";
  const std::string backup = QV::traceDirGet() + "qv_log.qv_fixture_module.bak";
  fs::remove(log);
  fs::remove(backup);
  static const std::regex entry(
      R"(Started: (\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})\n -{40}\n)"
      R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n)"
      R"(\[ERROR\]Incorrect value\nfirst\nqv_fixture_module\.cpp: \d+ \[fixtureErrorRaise\]\n)");
  {
    FixtureModule module;
    ASSERT_TRUE(module.loaded());
    EXPECT_FALSE(fs::exists(log));  // opened by the first write, not at load
    const std::string text = module.errorRaise("first");
    EXPECT_EQ(module.logPath(), log);
    const std::string content = QVTest::fileRead(log);
    EXPECT_TRUE(std::regex_match(content, entry)) << content;
    EXPECT_TRUE(endsWith(content, text));
    // Not in this program's log.
    EXPECT_FALSE(contains(QVTest::fileRead(QV::ErrorLog::instance().fileNameGet()), "\nfirst\n"));
  }
  {
    FixtureModule module;
    module.errorRaise("second");
    const std::string content = QVTest::fileRead(log);
    EXPECT_TRUE(contains(content, "\nsecond\n"));
    EXPECT_FALSE(contains(content, "\nfirst\n"));
    EXPECT_TRUE(std::regex_match(QVTest::fileRead(backup), entry));  // the previous load's log
  }
}

TEST(TraceModules, LogThatCannotBeOpenedIsNotRetriedAndErrorsStillRaise) {
  const std::string root = QVTest::testRootGet() + "/broken-appdata";
  fs::remove_all(root);
  fs::create_directories(root + "/Quorvan");
  { std::ofstream(root + "/Quorvan/traces") << "a file where the directory belongs"; }
  std::string first;
  std::string second;
  {
    auto appData = std::make_unique<QVTest::EnvOverride>("APPDATA", root);
    FixtureModule module;
    first = module.errorRaise("lost");
    appData.reset();
    second = module.errorRaise("still lost");
  }
  EXPECT_EQ(first.rfind("[ERROR]Incorrect value\nlost\nqv_fixture_module.cpp: ", 0), 0u) << first;
  EXPECT_EQ(second.rfind("[ERROR]Incorrect value\nstill lost\n", 0), 0u) << second;
  // The opening is not tried again after the folder became usable.
  EXPECT_FALSE(contains(QVTest::fileRead(QV::traceDirGet() + "qv_log.qv_fixture_module.txt"), "still lost"));
}

TEST(TraceModules, HandedOverModuleTracesIntoTheHostUntilTakenBackAndThenUnloads) {
  TraceSettingsFile settings("__TraceStatisticsEnable = yes\nFixtureModule = basic\n");
  auto host = std::make_unique<QVTest::TestFacility>();
  QVTrace::TraceGroupLevel hostGroup{0};
  QVTest::settingsApply(*host, &hostGroup, "Host");
  FixtureModule module;
  ASSERT_TRUE(module.loaded());
  ASSERT_EQ(*module.groupLevel(), 1);

  QVTrace::TracingFacility* own = module.facilityManage(host.get());
  ASSERT_NE(own, host.get());
  EXPECT_EQ(module.facilityManage(nullptr), host.get());
  // As the plug-in loader does: the module's group joins the host's registry.
  EXPECT_EQ(host->registryGet().groupRegister(module.groupLevel(), own->registryGet().groupGet(0).name), 1);

  module.trace("attached");
  const std::string raised = module.errorRaise("raised while attached");
  module.traceFlush();  // the module's code flushes the host's facility
  const std::string hostFile = host->traceFileRead(0, ~uint64_t{0});
  EXPECT_TRUE(contains(hostFile, "] AA [1] / FixtureModule::trace: attached\n")) << hostFile;
  EXPECT_TRUE(contains(hostFile, "] AA [1]  - FixtureModule::trace::point\n")) << hostFile;
  EXPECT_TRUE(std::regex_search(hostFile, std::regex(R"(\] AA \[1\] \\ FixtureModule::trace  <-- \d+\.\d usec\n)")));
  EXPECT_TRUE(contains(hostFile, "] AA [0] - Incorrect value: raised while attached (qv_fixture_module.cpp: "));
  // The error itself goes to the module's own log.
  EXPECT_TRUE(contains(QVTest::fileRead(module.logPath()), "\nraised while attached\n"));
  EXPECT_TRUE(contains(raised, "\nraised while attached\n"));

  // Taken back: the first clear returns the host's, the second the module's own.
  EXPECT_EQ(module.facilityManage(QVTrace::facilityOverrideClear()), host.get());
  EXPECT_EQ(module.facilityManage(QVTrace::facilityOverrideClear()), own);
  EXPECT_TRUE(host->registryGet().groupUnregister(module.groupLevel(), "FixtureModule"));
  module.trace("detached");
  module.traceFlush();
  const std::string ownPath = own->traceFileNameGet();
  EXPECT_TRUE(contains(QVTest::fileRead(ownPath), "/ FixtureModule::trace: detached\n"));
  EXPECT_FALSE(contains(host->traceFileRead(0, ~uint64_t{0}), "detached"));

  // Unloading stops the module's writer and closes its file, and the module leaves.
  const std::string modulePath = module.pathGet();
  ASSERT_TRUE(module.unload());
  EXPECT_FALSE(QVTest::moduleIsMapped(modulePath));
  EXPECT_TRUE(endsWith(QVTest::fileRead(ownPath), kFooter));

  // The host's statistics still name the module's records, although their texts are unmapped.
  host->flush(true);
  const std::string hostPath = host->traceFileNameGet();
  host.reset();
  const std::string closed = QVTest::fileRead(hostPath);
  const size_t statistics = closed.find("--------------Statistics--------------");
  ASSERT_NE(statistics, std::string::npos);
  EXPECT_TRUE(std::regex_search(closed.substr(statistics),
                                std::regex(R"(\nFixtureModule::trace = \[\d+\.\d < \d+\.\d/1 < \d+\.\d\] usec\n)")))
      << closed.substr(statistics);
}
