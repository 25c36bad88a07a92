// The plug-in exports, driven through a loaded plug-in as the host drives them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_env_override.h"
#include "qv_model_parameters.h"
#include "qv_plugin_test_support.h"
#include "qv_test_errors.h"

using namespace QV;
using QVTest::PluginLibrary;

namespace {

std::string fakePluginPath() { return QVTest::binDirGet() + "/qv_fake_async_plugin.so"; }

}  // namespace

// Two things are checked for each capacity: how many records are reported as written, and that the
// records behind them stay as they were.
TEST(PluginExports, DeviceTypesAreCopiedUpToTheCapacityWithTheAsyncFlags) {
  PluginLibrary plugin(fakePluginPath());
  ASSERT_TRUE(plugin.loaded());
  EXPECT_EQ(plugin.getNumberOfSupportedDeviceTypes(), 2);
  struct Case {
    size_t capacity;
    size_t written;
  };
  // The result is the smaller of the capacity and the two types the plug-in has: 1 cuts the list
  // short, 5 still gives 2.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{5, 2}}) {
    SCOPED_TRACE(c.capacity);
    // Six records exceed the largest capacity of 5, so a write past the reported count lands in
    // the vector and is seen.
    std::vector<RuntimeDeviceType> records(6);
    EXPECT_EQ(plugin.getSupportedDeviceTypes(records.data(), c.capacity), c.written);
    const RuntimeDeviceType expected[] = {{"FAKEAGENT", "FAKE", 2, 7}, {"FAKEAGENT", "OTHER", 1, 15}};
    for (size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(i);
      // With capacity 1, record 0 must be the first type and record 1 must still equal a default
      // one, although the plug-in has a second type to offer.
      const RuntimeDeviceType want = i < c.written ? expected[i] : RuntimeDeviceType{};
      EXPECT_EQ(records[i].agentType, want.agentType);
      EXPECT_EQ(records[i].deviceType, want.deviceType);
      EXPECT_EQ(records[i].deviceCount, want.deviceCount);
      EXPECT_EQ(records[i].flags, want.flags);
    }
  }
}

TEST(PluginExports, TextsAreCompactJsonAndFailuresLeaveTheExports) {
  PluginLibrary plugin(fakePluginPath());
  ASSERT_TRUE(plugin.loaded());
  EXPECT_EQ(plugin.textTake(plugin.getDeviceStatus("OTHER")), "[{\"@Index\":0,\"Name\":\"caf\xc3\xa9 0\"}]");
  EXPECT_EQ(plugin.textTake(plugin.getDeviceStatus("FAKE")),
            "[{\"@Index\":0,\"Name\":\"caf\xc3\xa9 0\"},{\"@Index\":1,\"Name\":\"caf\xc3\xa9 1\"}]");
  QVTest::expectRaise([&] { plugin.getDeviceStatus("NPU"); }, ErrorCode::IncorrectParameter,
                      "Unrecognized device type NPU");

  // A control call without a result gives the JSON text "null", not an empty string.
  EXPECT_EQ(plugin.textTake(plugin.deviceCtrl("{}")), "null");
  EXPECT_EQ(plugin.textTake(plugin.deviceCtrl("{\"op\":\"reset\"}")), "null");
  // The exception of the JSON library reaches the host with its own type. Column 2 is where
  // reading stops: 'n' could begin "null", but the 'o' after it cannot continue it.
  QVTest::expectRaise<nlohmann::json::parse_error>(
      [&] { plugin.deviceCtrl("not json"); },
      "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - invalid "
      "literal; last read: 'no'");

  // Both release functions have to accept a null pointer.
  plugin.freeDeviceStatus(nullptr);
  plugin.freeRuntimeAgent(nullptr);
}

TEST(PluginExports, RuntimeIsMadeOnFirstUseAndAgainAfterCleanup) {
  PluginLibrary plugin(fakePluginPath());
  ASSERT_TRUE(plugin.loaded());
  const auto creations = plugin.symbol<int (*)()>("fakeRuntimeCreationsGet");
  ASSERT_NE(creations, nullptr);
  // Later counts are compared with this value, so the test does not need the counter to start at
  // zero.
  const int before = creations();  // loading started nothing
  {
    // Bound to this block, so that the calls after it start up normally.
    QVTest::EnvOverride failing("QV_FAKE_ASYNC_FAIL", "1");
    QVTest::expectRaise([&] { plugin.getNumberOfSupportedDeviceTypes(); }, ErrorCode::OperationFailed,
                        "Fake start-up failed");
    // The failed start-up left no runtime: the next call starts again.
    QVTest::expectRaise([&] { plugin.getNumberOfSupportedDeviceTypes(); }, ErrorCode::OperationFailed,
                        "Fake start-up failed");
    // A failed start-up counts as a creation too, so two failures add 2.
    EXPECT_EQ(creations(), before + 2);
  }
  EXPECT_EQ(plugin.getNumberOfSupportedDeviceTypes(), 2);
  EXPECT_EQ(plugin.getNumberOfSupportedDeviceTypes(), 2);
  // Of the two successful calls only the first makes a runtime: 2 failures and 1 success give 3.
  EXPECT_EQ(creations(), before + 3);
  plugin.cleanupPlugin();
  EXPECT_EQ(plugin.textTake(plugin.deviceCtrl("{}")), "null");
  // After the cleanup a different export, the control call, is the one that makes the fourth
  // runtime.
  EXPECT_EQ(creations(), before + 4);
}

TEST(PluginExports, AgentRunsFramesOnPluginThreadsAndIsFreedByThePlugin) {
  PluginLibrary plugin(fakePluginPath());
  ASSERT_TRUE(plugin.loaded());
  const std::string modelPath = QVTest::testRootGet() + "/fake_model.bin";
  // The temporary stream closes the file at the end of the statement, so the model is complete
  // before its path is handed over.
  std::ofstream(modelPath) << "weights";
  RuntimeAgentIf* agent = plugin.createRuntimeAgent(modelPath.c_str());
  ASSERT_NE(agent, nullptr);
  // The mask 2 has only bit 1 set. The output of each frame is expected to hold the value 1.
  const ModelParams<ModelParamsReadAccess, 0> params(
      nlohmann::json{{"DEVICE", {{{"DeviceType", "FAKE"}, {"DeviceMask", 2}}}}});
  agent->configure(params);
  QVTest::ResultCollector results;
  for (int frame = 0; frame < 3; ++frame) {
    std::vector<BasicTensor> inputs;
    // The inputs stay empty; the frame number is what the results are looked up by afterwards.
    RuntimeAgentIf::TaskInfo info;
    info.frame = frame;
    agent->forwardAsync(inputs, info, params, results.callbackMake());
  }
  // Results come through callbacks after forwardAsync has been called, so the test waits for all
  // three before it looks at them.
  ASSERT_TRUE(results.await(3));
  for (int frame = 0; frame < 3; ++frame) {
    // Exactly one result per frame; the assertion also protects the access to element 0 below.
    ASSERT_EQ(results.of(frame).size(), 1u);
    EXPECT_EQ(results.of(frame)[0].info.error, "");
    EXPECT_EQ(*results.of(frame)[0].outputs.tensors.at(0).dataGet<int32_t>(), 1);
  }
  agent->jobFinish(0);
  // The agent goes back through the plug-in's own export and is not deleted here, because the
  // library that made it also has to destroy it. The jobs are finished first.
  plugin.freeRuntimeAgent(agent);
}

// std::string, std::function and exceptions cross the boundary: host and plug-in must agree on
// the C++ library's string ABI.
TEST(PluginExports, PluginUsesTheHostsStringAbi) {
  PluginLibrary plugin(fakePluginPath());
  ASSERT_TRUE(plugin.loaded());
  const auto abi = plugin.symbol<int (*)()>("pluginCxxAbiGet");
  ASSERT_NE(abi, nullptr);
  // The macro is fixed when code is compiled. In libstdc++ its values 0 and 1 stand for two
  // std::string types with different layouts, so the test's own value must equal the one the
  // plug-in returns.
  EXPECT_EQ(abi(), _GLIBCXX_USE_CXX11_ABI);
}
