// The resource allocator: the device table with the built-in DUMMY type, device locks across
// processes, built-in and plug-in agents, status and device control, model support; and the base
// path's sources, the device-type patterns and the string splitting they are read with.
#include <gtest/gtest.h>

#include "qv_test_env.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core_test_support.h"
#include "qv_file_utilities.h"
#include "qv_lock_holder_client.h"
#include "qv_model_parameters.h"
#include "qv_relocated_test.h"
#include "qv_resource_allocator.h"
#include "qv_settings.h"
#include "qv_string_utilities.h"
#include "qv_test_errors.h"

using nlohmann::json;
using QV::CoreResourceAllocator;
using QV::DeviceTypeIndex;
using QV::ErrorCode;

namespace fs = std::filesystem;

namespace {

// Agent and device are joined by a dash here, while the table's own name has a slash: device 2
// gives qv_mutex_DUMMY-DUMMY_2. The tests use the name to reach the same mutex from a second
// process.
std::string dummyMutexName(int device) { return "qv_mutex_DUMMY-DUMMY_" + std::to_string(device); }

// Whether a second process can take the device mutex right now.
bool allocatorFreeForOtherProcess(int device) {
  // The try does not wait, so the answer describes this moment, and an exit code of 0 means that
  // the mutex was obtained. A separate process is asked because the locks are meant to hold
  // between processes.
  return QVTest::lockHolderRun({"mutex", dummyMutexName(device), "try", "0"}) == 0;
}

class ResourceAllocator : public ::testing::Test {
 protected:
  // Without plug-ins the built-in type is the table's only entry. The fixture's tests rely on
  // this: index 0 is DUMMY/DUMMY and 1 is the first index outside.
  QVTest::PluginsExcluded m_noPlugins;
};

}  // namespace

TEST_F(ResourceAllocator, TheTableEndsWithTheBuiltInTypeAndItsMutexes) {
  CoreResourceAllocator allocator(0);
  const auto& table = allocator.deviceTableGet();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.back().nameGet(), "DUMMY/DUMMY");
  EXPECT_EQ(table.back().deviceCount, 3);
  EXPECT_EQ(table.back().flags, QV::DummyDevice);
  // The built-in type has no creation function, although createRuntimeAgent delivers agents for
  // it; code that walks the table must expect null here.
  EXPECT_EQ(table.back().createRuntimeAgent, nullptr);
  // The mutex lists run parallel to the device table, one list for a type and one mutex for a
  // device, so the last list belongs to the built-in type.
  ASSERT_EQ(allocator.deviceMutexesGet().back().size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(allocator.deviceMutexesGet().back()[i].name, dummyMutexName(i));

  // The constructor's extra flags go to the built-in type.
  CoreResourceAllocator shared(3);
  // The argument is or-ed into the built-in type's flags and does not replace the DummyDevice
  // flag.
  EXPECT_EQ(shared.deviceTableGet().back().flags, QV::DummyDevice | 3u);
}

TEST_F(ResourceAllocator, DeviceTypeIndexMatchesExactPairsAndDummyUnderAnyAgent) {
  CoreResourceAllocator allocator(0);
  struct Case {
    const char* agent;
    const char* device;
    size_t index;
  };
  // A pair that is not found yields the table's size, here 1, and no error. The device name DUMMY
  // matches whatever the agent, even an empty one, but "dummy" does not, and the agent name DUMMY
  // alone does not help: DUMMY/CPU is not found.
  const Case cases[] = {
      {"DUMMY", "DUMMY", 0}, {"OPENVINO", "DUMMY", 0}, {"K7R", "DUMMY", 0}, {"", "DUMMY", 0},
      {"DUMMY", "CPU", 1},   {"DUMMY", "dummy", 1},    {"OPENVINO", "CPU", 1}, {"dummy", "dummy", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(allocator.deviceTypeIndexGet(c.agent, c.device), c.index) << c.agent << "/" << c.device;
}

TEST_F(ResourceAllocator, IndexesOutsideTheTableAreRefused) {
  CoreResourceAllocator allocator(0);
  // This is the value deviceTypeIndexGet returns for an unknown pair, so a caller that passes it
  // on unchecked gets an exception and not a stray table entry.
  const DeviceTypeIndex outside(1);
  const std::string message = "CoreResourceAllocator: not supported device type 1";
  QVTest::expectRaise([&] { allocator.deviceTypeInfoGet(outside); }, ErrorCode::IncorrectParameter, message);
  // The function returns a raw pointer that the caller owns. The delete is there for the case that
  // no exception comes, so that the agent would not leak.
  QVTest::expectRaise([&] { delete allocator.createRuntimeAgent(outside, "m"); }, ErrorCode::IncorrectParameter,
                      message);
  QVTest::expectRaise([&] { allocator.deviceLock(outside, 1, 0); }, ErrorCode::IncorrectParameter, message);
  QVTest::expectRaise([&] { allocator.deviceUnlock(outside, 1); }, ErrorCode::IncorrectParameter, message);
}

TEST_F(ResourceAllocator, BuiltInAgentsFailOnlyForTheExactFailPath) {
  CoreResourceAllocator allocator(0);
  const DeviceTypeIndex dummy(0);
  QVTest::expectRaise([&] { delete allocator.createRuntimeAgent(dummy, "FAIL"); }, ErrorCode::SimulatedError,
                      "Simulated error");
  // Other case, a trailing space, an extension and the empty path are near misses: the comparison
  // is with the whole path, not with its beginning, and ignores nothing.
  for (const char* path : {"fail", "FAIL ", "FAIL.xml", ""}) {
    std::unique_ptr<QV::RuntimeAgentIf> agent(allocator.createRuntimeAgent(dummy, path));
    ASSERT_NE(agent, nullptr) << path;
    const json params = json::object();
    // An agent of the built-in type accepts parameters without a single section.
    agent->configure(QV::ModelParamsReadAccess(params));
  }
}

TEST_F(ResourceAllocator, ModeZeroLocksTheMaskedDevicesAcrossProcesses) {
  CoreResourceAllocator allocator(0);
  const DeviceTypeIndex dummy(0);
  // An empty mask succeeds without taking anything, even in the mode that locks.
  EXPECT_TRUE(allocator.deviceLock(dummy, 0, 0));
  // Bit n stands for device n. Mask 8 is bit 3, and the three devices have the numbers 0 to 2, so
  // the request is refused outright and does not run into a timeout.
  QVTest::expectRaise([&] { allocator.deviceLock(dummy, 8, 0); }, ErrorCode::IncorrectParameter,
                      "CoreResourceAllocator: device mask 8 specifies non existent devices");

  // Mask 5 is binary 101: devices 0 and 2 are taken and device 1 between them stays free.
  ASSERT_TRUE(allocator.deviceLock(dummy, 5, 0));
  EXPECT_FALSE(allocatorFreeForOtherProcess(0));
  EXPECT_TRUE(allocatorFreeForOtherProcess(1));
  EXPECT_FALSE(allocatorFreeForOtherProcess(2));
  allocator.deviceUnlock(dummy, 5);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(allocatorFreeForOtherProcess(i)) << i;

  // Unlocking bits beyond the devices is harmless.
  ASSERT_TRUE(allocator.deviceLock(dummy, 7, 0));
  // All 64 bits are set for three devices. Unlike deviceLock, deviceUnlock ignores the surplus
  // bits, so a caller may release everything without knowing the device count.
  allocator.deviceUnlock(dummy, ~uint64_t{0});
  EXPECT_TRUE(allocatorFreeForOtherProcess(1));
}

TEST_F(ResourceAllocator, ADeviceHeldByAnotherProcessTimesOutUntilThatProcessDies) {
  CoreResourceAllocator allocator(0);
  const DeviceTypeIndex dummy(0);
  // The mutex is held by another process, so the allocator has to wait for it as it would for a
  // second program using the same devices.
  auto holder = QVTest::lockHolderStart({"mutex", dummyMutexName(1), "hold"});
  ASSERT_NE(holder, nullptr);

  // Device 0 is taken, device 1 times out, and device 0 is given back.
  EXPECT_FALSE(allocator.deviceLock(dummy, 3, 100));
  EXPECT_TRUE(allocatorFreeForOtherProcess(0));

  // A holder that dies without releasing leaves the device to the next waiter.
  QVTest::lockHolderKill(*holder);
  ASSERT_TRUE(allocator.deviceLock(dummy, 3, 100));
  EXPECT_FALSE(allocatorFreeForOtherProcess(1));
  allocator.deviceUnlock(dummy, 3);
}

TEST_F(ResourceAllocator, OtherConcurrencyModesLockNothing) {
  // Only mode 0 locks devices between processes. The other modes answer true at once, which lets
  // callers use the same lock and unlock calls whatever the mode.
  for (const uint64_t mode : {1u, 2u, 3u}) {
    CoreResourceAllocator allocator(mode);
    const DeviceTypeIndex dummy(0);
    EXPECT_TRUE(allocator.deviceLock(dummy, 7, 0));
    // Not even the mask is checked: nothing is locked.
    EXPECT_TRUE(allocator.deviceLock(dummy, 8, 0));
    // Device 0 is in the mask just locked, yet another process can take it.
    EXPECT_TRUE(allocatorFreeForOtherProcess(0)) << mode;
    // The matching unlock has to be accepted as well, although there is nothing to give back.
    allocator.deviceUnlock(dummy, 7);
  }
}

TEST_F(ResourceAllocator, DestroyingTheAllocatorReleasesWhatItsThreadHolds) {
  {
    CoreResourceAllocator allocator(0);
    // Mask 2 is device 1. The allocator goes out of scope without an unlock, on the thread that
    // took the lock, and its destructor has to give the device back.
    ASSERT_TRUE(allocator.deviceLock(DeviceTypeIndex(0), 2, 0));
  }
  EXPECT_TRUE(allocatorFreeForOtherProcess(1));
}

// Every lock folder unusable: the runtime folder, the temporary one and the application data
// folder's, each a file.
TEST_F(ResourceAllocator, AMutexThatCannotBeMadeFailsTheConstruction) {
  const std::string notADirectory = QVTest::testRootGet() + "/not-a-directory";
  std::ofstream(notADirectory) << "file";
  // The folder name is appended without a slash, so the application data path must already end in
  // one. A plain file of that name keeps the folder from being made.
  const std::string locks = QV::appDataDirGet() + "locks";
  std::ofstream(locks) << "file";
  // The overrides last until the end of the test, so they are in force while the allocator is
  // constructed inside the lambda.
  QVTest::EnvOverride runtimeDir("XDG_RUNTIME_DIR", notADirectory);
  QVTest::EnvOverride tempDir("TMPDIR", notADirectory);
  // The folders are tried in this order, and the message lists each with its own reason, so a user
  // sees why none would do. Device 0 is named because its mutex is the first to be made. The
  // exception is a plain runtime_error, not one with an ErrorCode.
  QVTest::expectRaise<std::runtime_error>(
      [] { CoreResourceAllocator allocator(0); },
      "Fail to create mutex '" + dummyMutexName(0) + "': no lock folder can be used: '" + notADirectory +
          "/quorvan' (XDG_RUNTIME_DIR): Not a directory; '" + notADirectory + "/quorvan-" +
          std::to_string(::geteuid()) + "': Not a directory; '" + locks +
          "' (the application data folder): Not a directory");
  // The file must go, or it would keep later users of this data folder from making their lock
  // folder.
  std::filesystem::remove(locks);
}

TEST_F(ResourceAllocator, SystemInfoOfTheBuiltInTypeAlone) {
  CoreResourceAllocator allocator(0);
  // Devices of the built-in type show their index alone, without a Plugin entry. The comparison is
  // between parsed values, so the order of the keys does not matter.
  EXPECT_EQ(allocator.systemInfo(),
            json::parse(R"({"Software Version": "1.4.0",
                            "Devices": {"DUMMY/DUMMY": [{"@Index": 0}, {"@Index": 1}, {"@Index": 2}]}})"));
}

TEST_F(ResourceAllocator, DeviceControlWithoutTheDeviceTypeAnswersAndWarns) {
  CoreResourceAllocator allocator(0);
  // The log may already hold lines from before, so the test notes the count and looks only at what
  // is added.
  const size_t logged = QVTest::errorLogLinesRead().size();
  // What counts is an object with the key "args". An array, an object with the similar key "arg",
  // null and the bare string "args" get the same answer and no exception.
  for (const char* request : {"[1, 2]", "{}", R"({"arg": 1})", "null", R"("args")"})
    EXPECT_EQ(allocator.deviceCtrl(json::parse(request)), json::parse(R"({"status": "No valid args"})")) << request;
  EXPECT_EQ(QVTest::errorLogLinesRead().size(), logged) << "no warning for a request without args";

  // The request is well formed this time, but the table has no type that could take it: the
  // built-in one does not count as a device to control.
  EXPECT_EQ(allocator.deviceCtrl(json::parse(R"({"args": {"a": 1}})")),
            json::parse(R"({"status": "device not found"})"));
  const std::vector<std::string> log = QVTest::errorLogLinesRead();
  // This has to stop the test on failure, because the count below starts at an offset of that many
  // lines.
  ASSERT_GT(log.size(), logged);
  EXPECT_EQ(std::count(log.begin() + static_cast<std::ptrdiff_t>(logged), log.end(), R"({"status":"device not found"})"), 1)
      << ::testing::PrintToString(log);
}

// Plug-in device types in the system information and device control: every text handed out
// is released through the plug-in, also when it does not parse.
TEST(ResourceAllocatorWithPlugins, StatusAndControlGoThroughThePluginsAndReleaseTheirTexts) {
  // The control text is stored beside the fake plug-in and tells it which types to report, so one
  // library can play different plug-ins.
  const std::string control = R"({"types": [{"agent": "K7R", "device": "ZEPH1", "count": 2}]})";
  const std::string nullControl = R"({"types": [{"agent": "K7R", "device": "ZEPH1", "count": 1}],
                                      "controlText": "null"})";
  if (!QVTest::testRelocate({{"qv_fake_plugin", "Zeph--1.0.qvp", control},
                             {"qv_fake_plugin_partial", "Partial--1.0.qvp"}}))
    return;
  {
    CoreResourceAllocator allocator(0);
    // A plug-in's devices carry its file name without the extension, and a count of 2 gives
    // indexes 0 and 1.
    EXPECT_EQ(allocator.systemInfo(), json::parse(R"({"Software Version": "1.4.0", "Devices": {
        "K7R/ZEPH1": [{"@Index": 0, "Plugin": "Zeph--1.0"}, {"@Index": 1, "Plugin": "Zeph--1.0"}],
        "DUMMY/DUMMY": [{"@Index": 0}, {"@Index": 1}, {"@Index": 2}]}})"));
    // The partial plug-in cannot take its text back, so it is not asked for one.
    for (const std::string& event : QVTest::pluginEventsOf("Partial--1.0"))
      EXPECT_NE(event.rfind("status", 0), 0u) << event;

    // The plug-in gets the value of "args" as compact JSON text, not the whole request: the echo
    // comes back as a string with its quotes escaped and é unchanged. The reply is parsed and
    // placed under "response".
    EXPECT_EQ(allocator.deviceCtrl(json::parse(R"({"args": {"reset": true, "text": "é"}})")),
              json::parse(R"({"response": {"echo": "{\"reset\":true,\"text\":\"é\"}"}})"));
  }
  // The events are read after the allocator is gone, so they include what the plug-in did up to
  // its release.
  const std::vector<std::string> events = QVTest::pluginEventsOf("Zeph--1.0");
  // The status is asked once for the type, although the type has two devices.
  EXPECT_EQ(std::count(events.begin(), events.end(), "status ZEPH1"), 1) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "status-free"), 2) << "the status and the control reply";

  // A reply of JSON null, and one that does not parse (still released).
  std::ofstream(QVTest::pluginPathGet("Zeph--1.0.json")) << nullControl;
  {
    CoreResourceAllocator allocator(0);
    // The value 0 is still a valid argument, since only the presence of the key counts. A reply of
    // null is also passed on and not taken for a missing one.
    EXPECT_EQ(allocator.deviceCtrl(json::parse(R"({"args": 0})")), json::parse(R"({"response": null})"));
  }
  std::ofstream(QVTest::pluginPathGet("Zeph--1.0.json"))
      << R"({"types": [{"agent": "K7R", "device": "ZEPH1"}], "controlText": "{", "statusText": "no json"})";
  {
    CoreResourceAllocator allocator(0);
    // The text "{" is valid up to its end, so the parser complains at column 2, where a key should
    // follow. The parser's exception reaches the caller as a ParseError with its text unchanged.
    QVTest::expectRaise([&] { allocator.deviceCtrl(json::parse(R"({"args": 0})")); }, QV::ErrorCode::ParseError,
                        "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
                        "object key - unexpected end of input; expected string literal");
    QVTest::expectRaise([&] { allocator.systemInfo(); }, QV::ErrorCode::ParseError,
                        "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
                        "value - invalid literal; last read: 'no'");
  }
  const std::vector<std::string> after = QVTest::pluginEventsOf("Zeph--1.0");
  // Events add up over the three allocators: two from the first, one for the null reply, and one
  // each for the control and status texts that did not parse. Fewer than five would mean that a
  // parse error skipped the release.
  EXPECT_EQ(std::count(after.begin(), after.end(), "status-free"), 5);
}

TEST(ResourceAllocatorWithPlugins, ControlOfATypeWhosePluginHasNoDeviceControlIsRefused) {
  // The partial plug-in is installed under the full one's name and reports a type of its own, so
  // the table has a device type but no function to control it.
  if (!QVTest::testRelocate({{"qv_fake_plugin_partial", "Zeph--1.0.qvp", R"({"types": [{"agent": "K7R", "device": "ZEPH1"}]})"}}))
    return;
  CoreResourceAllocator allocator(0);
  EXPECT_EQ(allocator.deviceCtrl(json::parse(R"({"args": {}})")),
            json::parse(R"({"status": "device control not supported"})"));
  // Without freeRuntimeAgent its agents are the built-in kind: the plug-in is never asked.
  std::unique_ptr<QV::RuntimeAgentIf> agent(allocator.createRuntimeAgent(DeviceTypeIndex(0), "model"));
  ASSERT_NE(agent, nullptr);
  const std::vector<std::string> events = QVTest::pluginEventsOf("Zeph--1.0");
  EXPECT_EQ(std::count(events.begin(), events.end(), "create model"), 0);
  // The answer to the caller also goes to the error log as a compact JSON line, which is looked
  // for as a whole line.
  bool warned = false;
  for (const std::string& line : QVTest::errorLogLinesRead())
    warned = warned || line == R"({"status":"device control not supported"})";
  EXPECT_TRUE(warned);
}

TEST(BasePath, SettingsFileThenEnvironmentThenCurrentDirectory) {
  const std::string root = QVTest::scratchDirectoryMake();
  const std::string work = root + "/work";
  const std::string models = root + "/models";
  const std::string other = root + "/other";
  for (const std::string& d : {work, models, other})
    fs::create_directories(d);
  QVTest::CurrentDirectory cwd(work);
  // The expected value is what the system reports as the current directory and not the path used
  // to get there, since the two can differ where a symbolic link is involved.
  const std::string current = QV::FileHelper::trailingSlashAppend(fs::current_path().string());

  struct Case {
    const char* settings;  // null: no qv.json
    const char* env;       // null: unset
    std::string expected;
  };
  const std::string modelsSetting = R"({"base_path": ")" + models + R"("})";
  // A source that cannot be used gives way to the next: a settings file that is missing, does not
  // parse, is not an object or names a folder that does not exist leads to the environment
  // variable, and an unusable variable leads to the current directory. Results end in a slash even
  // where the source had none.
  const Case cases[] = {
      {nullptr, nullptr, current},
      {modelsSetting.c_str(), nullptr, models + "/"},
      {modelsSetting.c_str(), other.c_str(), models + "/"},
      {R"({"base_path": "/does/not/exist"})", other.c_str(), other + "/"},
      {R"({"base_path": "/does/not/exist"})", "/does/not/exist/either", current},
      {"{not json", nullptr, current},
      {"[1]", other.c_str(), other + "/"},
      {nullptr, other.c_str(), other + "/"},
  };
  for (const Case& c : cases) {
    // Removed first, so that a case without settings does not see the file of the case before.
    fs::remove(work + "/qv.json");
    if (c.settings != nullptr)
      std::ofstream(work + "/qv.json") << c.settings;
    // Created only for cases that set the variable, and destroyed at the end of the round, so the
    // value does not carry over into the next case.
    std::unique_ptr<QVTest::EnvOverride> env;
    if (c.env != nullptr)
      env = std::make_unique<QVTest::EnvOverride>("qv_base_path", c.env);
    EXPECT_EQ(QV::basePathGet(), c.expected) << (c.settings ? c.settings : "(none)") << " / "
                                             << (c.env ? c.env : "(unset)");
  }

  // A value of the wrong type is not passed over like an unreadable file: it raises an error that
  // names the setting and the file, even though the current directory could have served.
  std::ofstream(work + "/qv.json") << R"({"base_path": 7})";
  QVTest::expectRaise<json::type_error>(
      [&] { QV::basePathGet(); },
      "[json.exception.type_error.302] setting \"base_path\" of " + work + "/qv.json must be a string, but is number");
  fs::remove(work + "/qv.json");
}

TEST(DeviceTypeListMatch, PatternsMatchAgentAndDevice) {
  struct Case {
    const char* agent;
    const char* device;
    const char* list;
    bool matches;
  };
  // A list is cut into pieces and a piece into agent and device. In "/ ; ,OPENVINO/CPU" the first
  // piece has neither and is skipped, and the second matches. An empty list matches nothing here,
  // whereas deviceTypeValidate lets any pair through when a model has no list.
  const Case cases[] = {
      {"OPENVINO", "CPU", "OPENVINO/*, HAILORT/HAILO8", true},
      {"OPENVINO", "GPU", "OPENVINO/*, HAILORT/HAILO8", true},
      {"HAILORT", "HAILO8", "OPENVINO/*, HAILORT/HAILO8", true},
      {"HAILORT", "HAILO8L", "OPENVINO/*, HAILORT/HAILO8", false},
      {"HAILORT", "HAILO8L", "HAILORT", true},          // an agent alone: any of its devices
      {"OPENVINO", "CPU", "*/CPU", true},
      {"HAILORT", "CPU", "*/CPU", true},
      {"OPENVINO", "GPU", "*/CPU", false},
      {"OPENVINO", "GPU", "OPENVINO/GPU;HAILORT/*", true},
      {"HAILORT", "X", "OPENVINO/GPU;HAILORT/*", true},
      {"OPENVINO", "CPU", "openvino/cpu", false},       // case-sensitive
      {"OPENVINO", "CPU", "/", false},                  // a piece of only "/" is ignored
      {"OPENVINO", "CPU", "/ ; ,OPENVINO/CPU", true},
      {"OPENVINO", "CPU", "OPENVINO/CPU/extra", true},  // further parts are ignored
      {"OPENVINO", "CPU", "", false},
      {"OPENVINO", "CPU", "*", true},
  };
  for (const Case& c : cases) {
    const auto match = QV::deviceTypeListMatch(c.agent, c.device, c.list);
    const std::pair<std::string, std::string> expected =
        c.matches ? std::make_pair(std::string(c.agent), std::string(c.device)) : std::make_pair(std::string(), std::string());
    EXPECT_EQ(match, expected) << c.agent << "/" << c.device << " in '" << c.list << "'";
  }
}

TEST(StringSplit, PiecesBetweenSeparatorsWithoutEmptyOnes) {
  struct Case {
    const char* text;
    const char* separators;
    std::vector<std::string> pieces;
  };
  // The separators are a set of single characters, not one delimiter string, so ",; " cuts at each
  // of the three. In ",,a,," the cuts leave four empty pieces, which are dropped, and "a". Without
  // separators the text stays whole, but an empty text still gives no piece.
  const Case cases[] = {
      {"a,b;c d", ",; ", {"a", "b", "c", "d"}},
      {",,a,,", ",", {"a"}},
      {"", ",", {}},
      {"abc", "", {"abc"}},
      {"", "", {}},
      {"a/b/", "/", {"a", "b"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QV::stringSplit(c.text, c.separators), c.pieces) << "'" << c.text << "'";
}

TEST_F(ResourceAllocator, ModelSupportNeedsADevicePresentOrListed) {
  CoreResourceAllocator allocator(0);
  struct Case {
    const char* device;  // the DEVICE entry
    bool supported;
  };
  // A model is supported if its own pair is in the table or if its list matches a type there. The
  // last case is stricter than deviceTypeIndexGet: OPENVINO/DUMMY has an index, yet here the agent
  // must match too. The list "DUMMY/CPU" fails because the agent fits but the device does not.
  const Case cases[] = {
      {R"({})", false},  // the default OpenVINO CPU is not in the table
      {R"({"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"})", true},
      {R"({"RuntimeAgent": "OPENVINO", "DeviceType": "CPU", "SupportedDeviceTypes": "DUMMY"})", true},
      {R"({"RuntimeAgent": "OPENVINO", "DeviceType": "CPU", "SupportedDeviceTypes": "*"})", true},
      {R"({"RuntimeAgent": "OPENVINO", "DeviceType": "CPU", "SupportedDeviceTypes": "DUMMY/CPU"})", false},
      {R"({"RuntimeAgent": "OPENVINO", "DeviceType": "DUMMY"})", false},
  };
  for (const Case& c : cases) {
    // Only the device section is given, so the check has to work without a model path, which
    // deviceTypeValidate needs for its refusal.
    const json params = {{"DEVICE", json::array({json::parse(c.device)})}};
    EXPECT_EQ(allocator.modelSupportCheck(QV::ModelParamsReadAccess(params)), c.supported) << c.device;
  }
}
