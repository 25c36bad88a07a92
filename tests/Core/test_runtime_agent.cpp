// The runtime-agent interface: task information, output containers moved across threads, the
// defaults of an agent that only configures, and plug-in agents made and freed through their
// plug-in.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_test_support.h"
#include "qv_core_thread_marks.h"
#include "qv_model_parameters.h"
#include "qv_platform.h"
#include "qv_plugin_interface.h"
#include "qv_relocated_test.h"
#include "qv_resource_allocator.h"
#include "qv_test_errors.h"

using nlohmann::json;
using QV::RuntimeAgentIf;

namespace {

// Only configure is overridden, so each other call made on this agent reaches the implementation
// that RuntimeAgentIf itself supplies.
class ConfigureOnlyAgent : public RuntimeAgentIf {
 public:
  void configure(const QV::ModelParamsReadAccess&) override {}
};

// An output container as an agent makes it: one aligned block holding the tensor data.
RuntimeAgentIf::TensorContainer containerMake(uint8_t fill) {
  RuntimeAgentIf::TensorContainer c;
  // Both tensors fill the block exactly: 32 one-byte elements take bytes 0 to 31, and 8 four-byte
  // integers take bytes 32 to 63. A change to either shape must change this size and the second
  // tensor's offset too.
  c.bufferSize = 64;
  c.bufferAlignment = 64;
  // The buffer member is the block's one owner; the tensors below get raw pointers into it and
  // must not be used after it is released.
  c.buffer.reset(QV::Platform::alignedAlloc(c.bufferSize, c.bufferAlignment));
  std::memset(c.buffer.get(), fill, c.bufferSize);
  c.tensors.emplace_back(0, "a", std::vector<size_t>{32}, QV::QV_UINT8, QV::QuantParams{}, c.buffer.get());
  c.tensors.emplace_back(1, "b", std::vector<size_t>{8}, QV::QV_INT32, QV::QuantParams{},
                         static_cast<char*>(c.buffer.get()) + 32);
  return c;
}

}  // namespace

TEST(RuntimeAgentInterface, TaskInformationStartsEmpty) {
  const RuntimeAgentIf::TaskInfo info;
  // Unset is -1 and not 0, because 0 is a frame number that jobs really use.
  EXPECT_EQ(info.frame, -1);
  EXPECT_EQ(info.job, -1);
  EXPECT_EQ(info.context, 0);
  EXPECT_TRUE(info.statistics.is_null());
  EXPECT_TRUE(info.error.empty());
}

TEST(RuntimeAgentInterface, ContainerMovesAcrossThreadsWithItsBlockAndFreesItOnce) {
  // The explicit launch policy matters: without it the library may defer the lambda and run it
  // inside get(), on this same thread, and nothing would cross threads.
  RuntimeAgentIf::TensorContainer made = std::async(std::launch::async, [] { return containerMake(9); }).get();
  const void* block = made.buffer.get();
  RuntimeAgentIf::TensorContainer moved = std::move(made);
  // A source that kept its pointer would release the block a second time when it is destroyed.
  EXPECT_EQ(made.buffer.get(), nullptr);
  EXPECT_EQ(moved.buffer.get(), block);
  ASSERT_EQ(moved.tensors.size(), 2u);
  EXPECT_TRUE(moved.tensors[0].dataNotOwned);
  // Moving the container leaves the heap block where it was, so the tensors' raw pointers stay
  // valid without being adjusted.
  EXPECT_EQ(moved.tensors[0].data, block);
  // Element 7 is the last integer, bytes 60 to 63 of the block. All four bytes hold 9, so the
  // expected value is the same in either byte order.
  EXPECT_EQ(moved.tensors[1].dataGet<int32_t>()[7], 0x09090909);
  // Destroyed on yet another thread; the sanitizers see a second release or a stale read.
  std::thread([c = std::move(moved)]() mutable {
    EXPECT_EQ(c.tensors[0].dataGet<uint8_t>()[31], 9);
    // Taking the block out of the capture makes this local its last owner, so the release happens
    // here, as the lambda returns.
    RuntimeAgentIf::TensorContainer last = std::move(c);
  }).join();
}

TEST(RuntimeAgentInterface, DefaultsRunNothingAndNeverCallBack) {
  ConfigureOnlyAgent agent;
  std::vector<QV::BasicTensor> inputs;
  inputs.emplace_back(0, "in", std::vector<size_t>{4}, QV::QV_FLT, QV::QuantParams{});
  json statistics = json::object();
  EXPECT_TRUE(agent.forward(inputs, &statistics).empty());
  EXPECT_EQ(statistics, json::object());

  // The lambda's captured copy raises the count to 2 for as long as any copy of the callback
  // lives. A count of 1 after the call therefore shows that the agent kept none for later.
  auto token = std::make_shared<int>(0);
  bool called = false;
  RuntimeAgentIf::TaskInfo info;
  const json params = json::object();
  agent.forwardAsync(inputs, info, QV::ModelParamsReadAccess(params),
                     [token, &called](RuntimeAgentIf::TensorContainer&&, RuntimeAgentIf::TaskInfo&&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(token.use_count(), 1) << "the callback was destroyed";
  // There is no result to check; the test only needs this call to return without throwing.
  agent.jobFinish(3);
}

// The adapter over a plug-in's agent: made and freed through the plug-in exactly once; the
// plug-in's callback thread runs the caller's callback marked.
TEST(RuntimeAgentExternal, PluginAgentsAreMadeAndFreedThroughTheirPlugin) {
  // A false return means this process is not the relocated copy holding the plug-in, so the body
  // below runs only in that copy.
  if (!QVTest::testRelocate({{"qv_fake_plugin", "Fake--1.0.qvp"}}))
    return;
  // Declared before the agent, so that on every way out of the test the agent is destroyed first.
  QV::CoreResourceAllocator allocator(0);
  const QV::DeviceTypeIndex fake(0);
  // An assertion that stops the test, since all the creations below rely on type index 0 being the
  // plug-in's.
  ASSERT_EQ(allocator.deviceTableGet()[0].nameGet(), "FAKE/Fake--1.0");

  // The model name steers the fake plug-in. A null agent becomes an OperationFailed error naming
  // the device, while an exception thrown during creation arrives with its own type and text. The
  // delete only matters if a creation unexpectedly succeeds.
  QVTest::expectRaise([&] { delete allocator.createRuntimeAgent(fake, "NULL"); }, QV::ErrorCode::OperationFailed,
                      "Fail to create runtime agent for device FAKE/Fake--1.0");
  QVTest::expectRaise<std::runtime_error>([&] { delete allocator.createRuntimeAgent(fake, "THROW"); },
                                          "agent creation failed");

  std::unique_ptr<RuntimeAgentIf> agent(allocator.createRuntimeAgent(fake, "model.bin"));
  const json params = json::parse(R"({"DEVICE": [{"DeviceMask": 1}]})");
  agent->configure(QV::ModelParamsReadAccess(params));
  // The callback runs on another thread and holds this promise by reference; waiting on its future
  // keeps the promise alive until the value is set.
  std::promise<std::string> delivered;
  std::vector<QV::BasicTensor> inputs;
  RuntimeAgentIf::TaskInfo info;
  info.frame = 4;
  agent->forwardAsync(inputs, info, QV::ModelParamsReadAccess(params),
                      [&delivered](RuntimeAgentIf::TensorContainer&& outputs, RuntimeAgentIf::TaskInfo&& task) {
                        // The mark has to be read inside the callback, because it belongs to the
                        // running thread; the test's own thread is checked to be unmarked
                        // afterwards.
                        delivered.set_value(std::string(QV::coreThreadIsMarked() ? "marked" : "unmarked") +
                                            " frame=" + std::to_string(task.frame) +
                                            " outputs=" + std::to_string(outputs.tensors.size()));
                      });
  EXPECT_EQ(delivered.get_future().get(), "marked frame=4 outputs=1");
  EXPECT_FALSE(QV::coreThreadIsMarked());
  agent->jobFinish(2);
  // Freed explicitly, so that the "free" event is already recorded when the events are read.
  agent.reset();

  const std::vector<std::string> events = QVTest::pluginEventsOf("Fake--1.0");
  // Three creations but a single "free": the null and the throwing creation left no agent to give
  // back.
  const std::vector<std::string> expected = {"create NULL",  "create THROW", "create model.bin",
                                             "configure model.bin mask=1", "forwardAsync", "callback",
                                             "jobFinish 2", "free"};
  std::vector<std::string> agentEvents;
  // Keeps only events about agents, in their recorded order, so that whatever else the plug-in
  // records does not affect the comparison. A match of rfind at position 0 is a prefix test.
  for (const std::string& event : events)
    if (event.rfind("create", 0) == 0 || event.rfind("configure", 0) == 0 || event == "forwardAsync" ||
        event == "callback" || event.rfind("jobFinish", 0) == 0 || event == "free")
      agentEvents.push_back(event);
  EXPECT_EQ(agentEvents, expected);
}
