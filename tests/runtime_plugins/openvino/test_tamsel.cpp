// The OpenVINO plug-in, loaded and driven through the plug-in boundary as the core drives it, on
// the real CPU device with generated models; and its completion callback on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openvino/openvino.hpp>

#include "Tamsel.h"
#include "qv_resource_allocator.h"
#include "qv_error_log.h"
#include "qv_lock_holder_client.h"
#include "qv_plugin_test_support.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"
#include "qv_test_wait.h"

using namespace QV;
using QVTest::DeliveredResult;
using QVTest::PluginLibrary;
using QVTest::ResultCollector;
using Params = ModelParams<ModelParamsReadAccess, 0>;
namespace fs = std::filesystem;

namespace {

const std::string& tamselModelsDir() {
  static const std::string dir = QVTest::modelsGenerate({"all"});
  return dir;
}

std::string tamselModel(const std::string& name) { return tamselModelsDir() + "/" + name; }

std::string pluginPath() { return QVTest::binDirGet() + "/" + QV_TEST_TAMSEL_FILE; }

fs::path compiledModelCacheDir() { return fs::path(appDataDirGet()) / "openvino_cache"; }

// The plug-in keeps an error log of its own, named after its file.
std::string pluginLogPath() {
  return traceDirGet() + "qv_log." + fs::path(QV_TEST_TAMSEL_FILE).stem().string() + ".txt";
}

Params tamselParamsMake(const nlohmann::json& device = nlohmann::json::object()) {
  return Params(nlohmann::json{{"DEVICE", nlohmann::json::array({device})}});
}

template <typename T>
BasicTensor tensorMake(std::vector<size_t> shape, const std::vector<T>& values, int32_t id = 0) {
  BasicTensor tensor(id, "input", shape, QVTypeOf<T>::value, QuantParams{});
  std::memcpy(tensor.data, values.data(), values.size() * sizeof(T));
  return tensor;
}

std::vector<float> floatsOf(const BasicTensor& tensor) {
  const float* data = tensor.dataGet<float>();
  return data ? std::vector<float>(data, data + tensor.linearSize) : std::vector<float>();
}

struct AgentFree {
  const PluginLibrary* plugin;
  void operator()(RuntimeAgentIf* agent) const { plugin->freeRuntimeAgent(agent); }
};
using AgentPtr = std::unique_ptr<RuntimeAgentIf, AgentFree>;

std::set<fs::path> filesIn(const fs::path& dir) {
  std::set<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files.insert(entry.path());
  return files;
}

// The first output of one frame of {0, 1, 2, 3} through the plug-in on the named model.
std::vector<float> pluginFrameRun(const PluginLibrary& plugin, const std::string& model) {
  const Params params = tamselParamsMake();
  AgentPtr agent(plugin.createRuntimeAgent(tamselModel(model).c_str()), AgentFree{&plugin});
  agent->configure(params);
  ResultCollector results;
  std::vector<BasicTensor> inputs;
  inputs.push_back(tensorMake<float>({1, 4}, {0, 1, 2, 3}));
  RuntimeAgentIf::TaskInfo info;
  info.frame = 0;
  agent->forwardAsync(inputs, info, params, results.callbackMake());
  if (!results.await(1))
    return {};
  const DeliveredResult& result = results.of(0).at(0);
  EXPECT_EQ(result.info.error, "");
  return result.outputs.tensors.empty() ? std::vector<float>() : floatsOf(result.outputs.tensors[0]);
}

class TamselTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tamselModelsDir().empty());
    ASSERT_TRUE(plugin.loaded());
  }

  // An agent configured with params, freed through the plug-in.
  AgentPtr agentMake(const std::string& path, const Params& params) {
    AgentPtr agent(plugin.createRuntimeAgent(path.c_str()), AgentFree{&plugin});
    agent->configure(params);
    return agent;
  }

  // Runs one frame and returns what its callback delivered.
  DeliveredResult frameRun(RuntimeAgentIf& agent, const Params& params, std::vector<BasicTensor> inputs,
                           int frame = 0) {
    ResultCollector results;
    RuntimeAgentIf::TaskInfo info;
    info.frame = frame;
    info.job = 1;
    agent.forwardAsync(inputs, info, params, results.callbackMake());
    EXPECT_TRUE(results.await(1));
    if (results.total() != 1 || results.of(frame).size() != 1) {
      ADD_FAILURE() << "frame " << frame << " was not delivered once";
      return {};
    }
    return std::move(results.of(frame)[0]);
  }

  PluginLibrary plugin{pluginPath()};
};

}  // namespace

TEST_F(TamselTest, ReportsTheCpuDeviceAndItsStatus) {
  const int count = plugin.getNumberOfSupportedDeviceTypes();
  ASSERT_GE(count, 1);
  std::vector<RuntimeDeviceType> records(count);
  ASSERT_EQ(plugin.getSupportedDeviceTypes(records.data(), records.size()), static_cast<size_t>(count));
  EXPECT_EQ(records[0].agentType, "OPENVINO");
  EXPECT_EQ(records[0].deviceType, "CPU");
  EXPECT_EQ(records[0].deviceCount, 1);
  EXPECT_EQ(records[0].flags, 7u);
  const std::set<std::string> known{"CPU", "GPU", "NPU", "MYRIAD"};
  for (const RuntimeDeviceType& record : records) {
    EXPECT_EQ(known.count(record.deviceType), 1u) << record.deviceType;
    EXPECT_GE(record.deviceCount, 1);
  }

  const std::string text = plugin.textTake(plugin.getDeviceStatus("CPU"));
  EXPECT_EQ(text.rfind("[{\"@Index\":0,", 0), 0u) << text;
  const nlohmann::json status = nlohmann::json::parse(text);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["VERSION"], ov::get_openvino_version().buildNumber);
  EXPECT_TRUE(status[0]["FULL_DEVICE_NAME"].is_string());
  EXPECT_EQ(status[0]["PERFORMANCE_HINT"], "LATENCY");
  EXPECT_FALSE(status[0].contains("SUPPORTED_PROPERTIES"));

  // No NPU on this machine: not offered, so its status is refused.
  if (std::none_of(records.begin(), records.end(), [](const RuntimeDeviceType& r) { return r.deviceType == "NPU"; })) {
    QVTest::expectRaise([&] { plugin.getDeviceStatus("NPU"); }, ErrorCode::IncorrectParameter,
                        "Unrecognized device type NPU");
  }
  EXPECT_EQ(plugin.textTake(plugin.deviceCtrl("{}")), "null");
}

// OpenVINO gives a type with a single device (the CPU) the empty id: such a device is named by
// its bare type, which is how OpenVINO itself names it.
TEST(TamselDevices, ConcreteNamesJoinTypeAndIdUnlessTheIdIsEmpty) {
  struct Case {
    const char* type;
    const char* id;
    const char* name;
  };
  const Case cases[] = {
      {"CPU", "", "CPU"}, {"GPU", "0", "GPU.0"}, {"GPU", "1", "GPU.1"}, {"NPU", "", "NPU"}, {"MYRIAD", "2.1", "MYRIAD.2.1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(concreteDeviceNameMake(c.type, c.id), c.name) << c.type << " '" << c.id << "'";

  ov::Core core("");
  const std::vector<std::string> cpus = availableDevicesGet(core, "CPU");
  ASSERT_EQ(cpus.size(), 1u);
  EXPECT_EQ(cpus[0], "CPU");
  const auto known = core.get_available_devices();
  EXPECT_NE(std::find(known.begin(), known.end(), cpus[0]), known.end()) << "OpenVINO's own name";
}

// Fixed-size outputs land in one aligned block owned by the frame's container, in model order,
// with ids after the inputs'.
TEST_F(TamselTest, StaticOutputsShareOneAlignedBlockWithIdsAfterTheInputs) {
  struct Case {
    std::string file;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"two_outputs.xml", {"1", "2"}},
      {"two_outputs.onnx", {"plus_one", "total"}},
      {"named_outputs.xml", {"plus_one", "total"}},
      {"two_outputs.blob", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Params params = tamselParamsMake();
    AgentPtr agent = agentMake(tamselModel(c.file), params);
    std::vector<BasicTensor> inputs;
    inputs.push_back(tensorMake<float>({1, 4}, {1, 2, 3, 4}));
    DeliveredResult result = frameRun(*agent, params, std::move(inputs));
    ASSERT_EQ(result.info.error, "");
    RuntimeAgentIf::TensorContainer outputs = std::move(result.outputs);  // moving keeps the views valid
    ASSERT_EQ(outputs.tensors.size(), 2u);
    ASSERT_NE(outputs.buffer, nullptr);
    EXPECT_EQ(outputs.bufferSize, 20u);
    EXPECT_EQ(outputs.bufferAlignment, 8u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(outputs.buffer.get()) % 8, 0u);
    const BasicTensor& plusOne = outputs.tensors[0];
    const BasicTensor& total = outputs.tensors[1];
    EXPECT_EQ(plusOne.id, 1);
    EXPECT_EQ(total.id, 2);
    if (!c.names.empty()) {
      EXPECT_EQ(plusOne.name, c.names[0]);
      EXPECT_EQ(total.name, c.names[1]);
    }
    EXPECT_EQ(plusOne.shape, (std::vector<size_t>{1, 4}));
    EXPECT_EQ(total.shape, (std::vector<size_t>{1, 1}));
    EXPECT_TRUE(plusOne.dataNotOwned);
    EXPECT_TRUE(total.dataNotOwned);
    EXPECT_EQ(plusOne.data, outputs.buffer.get());
    EXPECT_EQ(total.data, static_cast<char*>(outputs.buffer.get()) + 16);
    EXPECT_EQ(floatsOf(plusOne), (std::vector<float>{2, 3, 4, 5}));
    EXPECT_EQ(floatsOf(total), (std::vector<float>{10}));
    EXPECT_TRUE(result.info.statistics.contains("CoreInferenceStart_ms"));
  }
}

TEST_F(TamselTest, DynamicOutputsAreCopiedIntoOwnedTensors) {
  const Params params = tamselParamsMake();
  AgentPtr agent = agentMake(tamselModel("dynamic_output.xml"), params);
  for (size_t rows : {1, 3}) {
    SCOPED_TRACE(rows);
    std::vector<float> values(rows * 4);
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<float>(i);
    std::vector<BasicTensor> inputs;
    inputs.push_back(tensorMake<float>({rows, 4}, values));
    DeliveredResult result = frameRun(*agent, params, std::move(inputs), static_cast<int>(rows));
    ASSERT_EQ(result.info.error, "");
    EXPECT_EQ(result.outputs.buffer, nullptr);
    ASSERT_EQ(result.outputs.tensors.size(), 1u);
    const BasicTensor& doubled = result.outputs.tensors[0];
    EXPECT_EQ(doubled.id, 1);
    EXPECT_FALSE(doubled.dataNotOwned);
    EXPECT_EQ(doubled.shape, (std::vector<size_t>{rows, 4}));
    for (float& v : values)
      v *= 2;
    EXPECT_EQ(floatsOf(doubled), values);
  }
}

TEST_F(TamselTest, Uint8InputsRunAndOtherModelsRunInTurn) {
  const Params params = tamselParamsMake();
  AgentPtr uint8Agent = agentMake(tamselModel("uint8_input.xml"), params);
  std::vector<BasicTensor> inputs;
  inputs.push_back(tensorMake<uint8_t>({1, 4}, {2, 4, 6, 255}));
  DeliveredResult result = frameRun(*uint8Agent, params, std::move(inputs));
  ASSERT_EQ(result.info.error, "");
  EXPECT_EQ(floatsOf(result.outputs.tensors.at(0)), (std::vector<float>{1, 2, 3, 127.5f}));

  // Eleven models used in turn on one device, then the first again: each frame runs its own model.
  std::vector<AgentPtr> agents;
  for (int k = 0; k < 11; ++k)
    agents.push_back(agentMake(tamselModel("lru_" + std::to_string(k) + ".xml"), params));
  for (int k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1}) {
    SCOPED_TRACE(k);
    std::vector<BasicTensor> frame;
    frame.push_back(tensorMake<float>({1, 4}, {0, 1, 2, 3}));
    DeliveredResult out = frameRun(*agents[k], params, std::move(frame));
    ASSERT_EQ(out.info.error, "");
    const float f = static_cast<float>(k);
    EXPECT_EQ(floatsOf(out.outputs.tensors.at(0)), (std::vector<float>{f, f + 1, f + 2, f + 3}));
  }
}

// Every failure of a frame comes back as the frame's error text with an empty container; the
// device goes on with the next frame.
TEST_F(TamselTest, FrameFailuresArriveAsErrorResults) {
  struct Case {
    const char* label;
    std::string file;
    nlohmann::json device;
    std::vector<QVType> inputTypes;
    std::vector<size_t> shape;
    std::string message;  // of the framework error text; empty: OpenVINO's own text
  };
  const Case cases[] = {
      {"two inputs for a one-input model", "two_outputs.xml", {}, {QV_FLT, QV_FLT}, {1, 4},
       "Tamsel: Input tensor count 2 does not match model expected input count 1"},
      {"no input", "two_outputs.xml", {}, {}, {1, 4},
       "Tamsel: Input tensor count 0 does not match model expected input count 1"},
      {"uint8 for a float input", "two_outputs.xml", {}, {QV_UINT8}, {1, 4},
       "Tamsel: Input QV Tensor type QV_UINT8 does not match OpenVINO expected input type QV_FLT"},
      {"float for a uint8 input", "uint8_input.xml", {}, {QV_FLT}, {1, 4},
       "Tamsel: Input QV Tensor type QV_FLT does not match OpenVINO expected input type QV_UINT8"},
      {"half-precision output", "half_output.xml", {}, {QV_FLT}, {1, 4},
       "OpenVINO Model Context Manager: Unsupported Element Type in toQvType: f16"},
      {"zero streams", "two_outputs.xml", {{"ExtraDeviceParams", {{"OPENVINO_NUM_STREAMS", 0}}}}, {QV_FLT}, {1, 4},
       "OpenVINO Model Context Manager: OPENVINO_NUM_STREAMS must be >= 1"},
      {"pinning as text", "two_outputs.xml", {{"ExtraDeviceParams", {{"OPENVINO_ENABLE_CPU_PINNING", "true"}}}},
       {QV_FLT}, {1, 4}, "OpenVINO Model Context Manager: Invalid type for OPENVINO_ENABLE_CPU_PINNING (must be boolean)"},
      {"fractional threads", "two_outputs.xml", {{"ExtraDeviceParams", {{"OPENVINO_INFERENCE_NUM_THREADS", 1.5}}}},
       {QV_FLT}, {1, 4},
       "OpenVINO Model Context Manager: Invalid type for OPENVINO_INFERENCE_NUM_THREADS (must be integer)"},
      {"a device mask without a CPU device", "two_outputs.xml", {{"DeviceMask", 2}}, {QV_FLT}, {1, 4},
       "No running device handler of type CPU matches device mask 0x2"},
      {"a shape the model does not take", "two_outputs.xml", {}, {QV_FLT}, {1, 5}, ""},
  };
  int frame = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Params params = tamselParamsMake(c.device.is_object() ? c.device : nlohmann::json::object());
    AgentPtr agent = agentMake(tamselModel(c.file), params);
    std::vector<BasicTensor> inputs;
    for (QVType type : c.inputTypes)
      inputs.emplace_back(0, "input", c.shape, type, QuantParams{});
    DeliveredResult result = frameRun(*agent, params, std::move(inputs), frame++);
    ASSERT_NE(result.info.error, "");
    if (!c.message.empty()) {
      EXPECT_EQ(QVTest::errorTextMessage(result.info.error), c.message) << result.info.error;
    }
    EXPECT_TRUE(result.outputs.tensors.empty());
    EXPECT_EQ(result.outputs.buffer, nullptr);
  }
  // The device still runs good frames.
  const Params params = tamselParamsMake();
  AgentPtr agent = agentMake(tamselModel("two_outputs.xml"), params);
  std::vector<BasicTensor> inputs;
  inputs.push_back(tensorMake<float>({1, 4}, {0, 0, 0, 0}));
  EXPECT_EQ(frameRun(*agent, params, std::move(inputs)).info.error, "");
}

TEST_F(TamselTest, ModelThatCannotBeReadFailsConfigureAndEveryFrame) {
  const std::string missing = tamselModelsDir() + "/absent.xml";
  const Params params = tamselParamsMake();
  AgentPtr agent(plugin.createRuntimeAgent(missing.c_str()), AgentFree{&plugin});
  QVTest::expectRaise([&] { agent->configure(params); }, ErrorCode::FileRead, "Error reading file " + missing);
  std::vector<BasicTensor> inputs;
  inputs.push_back(tensorMake<float>({1, 4}, {0, 0, 0, 0}));
  const DeliveredResult result = frameRun(*agent, params, std::move(inputs));
  EXPECT_NE(result.info.error.find("Failed to compile " + missing + " for device CPU."), std::string::npos)
      << result.info.error;
}

// A host callback that raises has still received its frame: it is not called a second time.
TEST_F(TamselTest, HostCallbackThatRaisesIsCalledOnce) {
  const Params params = tamselParamsMake();
  AgentPtr agent = agentMake(tamselModel("two_outputs.xml"), params);
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<BasicTensor> inputs;
  inputs.push_back(tensorMake<float>({1, 4}, {1, 1, 1, 1}));
  RuntimeAgentIf::TaskInfo info;
  info.frame = 0;
  agent->forwardAsync(inputs, info, params,
                      [&](RuntimeAgentIf::TensorContainer&&, RuntimeAgentIf::TaskInfo&& delivered) {
                        std::lock_guard<std::mutex> lock(mutex);
                        calls.push_back(delivered.error);
                        throw std::runtime_error("host failed");
                      });
  ASSERT_TRUE(QVTest::conditionAwait([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !calls.empty();
  }));
  agent.reset();
  plugin.cleanupPlugin();  // waits until every completion of the device has returned
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(calls, std::vector<std::string>{""});
}


// What a host callback held past the shutdown's wait shares with the test: it lives as long as
// either of them, so the callback never touches the test's stack after the test has ended.
struct HeldCallback {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  bool returned = false;  // the callback's last step
  int calls = 0;
  std::vector<float> outputs;

  AsyncResultCallback make(const std::shared_ptr<HeldCallback>& self) {
    return [self](RuntimeAgentIf::TensorContainer&& delivered, RuntimeAgentIf::TaskInfo&&) {
      std::unique_lock<std::mutex> lock(self->mutex);
      ++self->calls;
      self->entered = true;
      self->changed.notify_all();
      self->changed.wait(lock, [&] { return self->released; });
      // The outputs stay valid after the handler and its model cache are gone.
      self->outputs = floatsOf(delivered.tensors.at(0));
      self->returned = true;
      self->changed.notify_all();
    };
  }
  bool await(bool HeldCallback::*flag) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return this->*flag; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// Shutdown waits 2500 ms for inferences in flight. A completion still running then finishes on
// what it owns, and the plug-in's code stays mapped for it when the host unloads the plug-in
// (it is never unmapped): here the host's callback holds the completion up past the wait. The
// process ends, or loads the plug-in again, as soon as the callback has returned.
TEST(TamselShutdown, CompletionOutlastingTheWaitStillEndsCleanly) {
  ASSERT_FALSE(tamselModelsDir().empty());
  const std::string path = fs::canonical(pluginPath()).string();
  const auto held = std::make_shared<HeldCallback>();
  {
    PluginLibrary plugin(path);
    ASSERT_TRUE(plugin.loaded());
    const Params params = tamselParamsMake();
    AgentPtr agent(plugin.createRuntimeAgent(tamselModel("two_outputs.xml").c_str()), AgentFree{&plugin});
    agent->configure(params);
    std::vector<BasicTensor> inputs;
    inputs.push_back(tensorMake<float>({1, 4}, {1, 2, 3, 4}));
    RuntimeAgentIf::TaskInfo info;
    info.frame = 0;
    agent->forwardAsync(inputs, info, params, held->make(held));
    ASSERT_TRUE(held->await(&HeldCallback::entered));
    agent.reset();
    const auto start = std::chrono::steady_clock::now();
    plugin.cleanupPlugin();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    // Each load of the plug-in starts its log afresh; nothing else in these tests times out.
    const std::string log = QVTest::fileRead(pluginLogPath());
    EXPECT_NE(log.find("Tamsel: Exception during inferenceLoopCleanup: Timeout while waiting for outstanding "
                       "tasks (timeout=2500 ms)"),
              std::string::npos);
  }  // the host unloads the plug-in while the completion still runs
  EXPECT_TRUE(QVTest::moduleIsMapped(path));
  held->release();
  ASSERT_TRUE(held->await(&HeldCallback::returned));
  {
    std::lock_guard<std::mutex> lock(held->mutex);
    EXPECT_EQ(held->calls, 1);
    EXPECT_EQ(held->outputs, (std::vector<float>{2, 3, 4, 5}));
  }
  // Loaded again, the plug-in runs frames.
  PluginLibrary again(path);
  ASSERT_TRUE(again.loaded());
  EXPECT_EQ(pluginFrameRun(again, "two_outputs.xml"), (std::vector<float>{1, 2, 3, 4}));
}

// A model whose last reference goes while its completion runs (its handler was shut down past the
// wait, or evicted it) is destroyed on a thread of its own: OpenVINO's request, destroyed on its
// own completion thread, would wait there for ever for that completion to return.
TEST(TamselShutdown, ModelDroppedWhileItsCompletionRunsIsReleasedOffThatThread) {
  ASSERT_FALSE(tamselModelsDir().empty());
  const auto held = std::make_shared<HeldCallback>();
  const Params params = tamselParamsMake();
  std::weak_ptr<ModelCacheEntry> model;
  {
    auto handler = std::make_shared<OpenVinoDeviceHandler>("CPU", 0, "CPU", std::make_shared<ov::Core>(""));
    model = handler->contextManagerGet().getModel(tamselModel("two_outputs.xml"), params);
    auto task = std::make_shared<AsyncTask>();
    task->deviceType = "CPU";
    task->modelPath = tamselModel("two_outputs.xml");
    task->modelParams = std::make_shared<const Params>(params.jsonGet());
    task->inputs.push_back(tensorMake<float>({1, 4}, {1, 2, 3, 4}));
    task->resultCallback = held->make(held);
    handler->forwardAsync(task);
    task.reset();
    ASSERT_TRUE(held->await(&HeldCallback::entered));
    handler->inferenceLoopCleanup();  // stops waiting after 2500 ms
  }
  EXPECT_FALSE(model.expired());  // the completion holds it
  held->release();
  ASSERT_TRUE(held->await(&HeldCallback::returned));
  EXPECT_TRUE(QVTest::conditionAwait([&] { return model.expired() && ModelCacheEntry::releasesPendingGet() == 0; }))
      << ModelCacheEntry::releasesPendingGet() << " model releases under way";
  std::lock_guard<std::mutex> lock(held->mutex);
  EXPECT_EQ(held->outputs, (std::vector<float>{2, 3, 4, 5}));
}

TEST_F(TamselTest, CompiledModelsAreCachedOnDisk) {
  const Params params = tamselParamsMake();
  AgentPtr agent = agentMake(tamselModel("heavy.xml"), params);
  std::vector<BasicTensor> inputs;
  inputs.push_back(BasicTensor(0, "input", {1, 3, 64, 64}, QV_FLT, QuantParams{}));
  ASSERT_EQ(frameRun(*agent, params, std::move(inputs)).info.error, "");
  ASSERT_TRUE(fs::is_directory(compiledModelCacheDir()));
  EXPECT_FALSE(fs::is_empty(compiledModelCacheDir()));
}

TEST_F(TamselTest, PluginUsesTheHostsStringAbi) {
  const auto abi = plugin.symbol<int (*)()>("pluginCxxAbiGet");
  ASSERT_NE(abi, nullptr);
  EXPECT_EQ(abi(), _GLIBCXX_USE_CXX11_ABI);
}

// The runtime start trims the compiled-model cache to 1 GiB, oldest files first, under the cache's
// cross-process lock.
TEST(TamselStart, TrimsTheCompiledModelCacheUnderTheCrossProcessLock) {
  const fs::path dir = compiledModelCacheDir();
  fs::create_directories(dir);
  const auto sparseWrite = [&](const std::string& name, uintmax_t size, int ageHours) {
    std::ofstream(dir / name).close();
    fs::resize_file(dir / name, size);  // sparse: the size counts, the disk stays empty
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(ageHours));
  };
  sparseWrite("oldest.blob", 600u << 20, 3);
  sparseWrite("older.blob", 600u << 20, 2);
  sparseWrite("newest.blob", 1000, 1);
  {
    PluginLibrary plugin(pluginPath());
    ASSERT_TRUE(plugin.loaded());
    EXPECT_GE(plugin.getNumberOfSupportedDeviceTypes(), 1);
  }
  EXPECT_FALSE(fs::exists(dir / "oldest.blob"));
  EXPECT_TRUE(fs::exists(dir / "older.blob"));
  EXPECT_TRUE(fs::exists(dir / "newest.blob"));

  // Another process trimming the same cache holds the start up to 5000 ms. The cache only saves
  // compilations: the runtime starts without it, warns once in the process, and runs frames.
  auto holder = QVTest::lockHolderStart({"mutex", "qv_plugin_cache_lk_openvino_cache", "hold"});
  ASSERT_TRUE(holder);
  const std::set<fs::path> cached = filesIn(dir);
  {
    PluginLibrary plugin(pluginPath());
    ASSERT_TRUE(plugin.loaded());
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      const auto began = std::chrono::steady_clock::now();
      EXPECT_GE(plugin.getNumberOfSupportedDeviceTypes(), 1);
      EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(5000));
      EXPECT_EQ(pluginFrameRun(plugin, "lru_5.xml"), (std::vector<float>{5, 6, 7, 8}));
      plugin.cleanupPlugin();
    }
    EXPECT_EQ(filesIn(dir), cached);  // nothing compiled went into the cache
    const std::string log = QVTest::fileRead(pluginLogPath());
    const std::string warning = "Failed to lock '\"" + dir.string() + "\"' cache mutex for 5000 ms\n";
    const size_t at = log.find(warning);
    ASSERT_NE(at, std::string::npos) << log;
    // The reason first, chained as a re-raise chains it.
    EXPECT_NE(log.find("...\n[WARNING]Operation failed\nTamsel: Starting without the compiled-model cache\n", at),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Tamsel: Starting without the compiled-model cache", log.find("without the compiled") + 1),
              std::string::npos)
        << "warned more than once:\n" << log;
  }
  QVTest::lockHolderKill(*holder);
  // A cache folder that cannot be made (a file holds its name): the start goes on without it.
  fs::rename(dir, dir.string() + ".aside");
  std::ofstream(dir).close();
  {
    PluginLibrary plugin(pluginPath());
    ASSERT_TRUE(plugin.loaded());
    EXPECT_GE(plugin.getNumberOfSupportedDeviceTypes(), 1);
    EXPECT_EQ(pluginFrameRun(plugin, "lru_5.xml"), (std::vector<float>{5, 6, 7, 8}));
  }
  EXPECT_TRUE(fs::is_regular_file(dir));
  fs::remove(dir);
  fs::rename(dir.string() + ".aside", dir);
  PluginLibrary plugin(pluginPath());
  ASSERT_TRUE(plugin.loaded());
  EXPECT_EQ(pluginFrameRun(plugin, "lru_5.xml"), (std::vector<float>{5, 6, 7, 8}));  // with the cache again
  EXPECT_NE(filesIn(dir), cached);
}

// The completion callback on its own: it owns what it touches, delivers each frame once and
// counts it out of the device's in-flight number in every case.
TEST(TamselCompletion, DeliversEveryFrameOnceWhateverHappened) {
  ASSERT_FALSE(tamselModelsDir().empty());
  OpenVinoModelContextManager manager("CPU", std::make_shared<ov::Core>(""));
  const Params params = tamselParamsMake();
  const std::shared_ptr<ModelCacheEntry> entry = manager.getModel(tamselModel("two_outputs.xml"), params);
  struct Case {
    const char* label;
    bool entryGone;
    std::exception_ptr failure;
    bool hostRaises;
    std::string error;  // what the host receives
  };
  const Case cases[] = {
      {"inference failed", false, std::make_exception_ptr(std::runtime_error("device fault")), false,
       "Tamsel: Callback output processing error: device fault"},
      {"inference failed without a standard exception", false, std::make_exception_ptr(42), false,
       "Tamsel: Unknown error in callback"},
      {"model cache entry gone", true, nullptr, false,
       "Tamsel: Model cache entry was released before the inference completed"},
      {"host callback raises", false, nullptr, true, ""},
      {"completed", false, nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto task = std::make_shared<AsyncTask>();
    task->taskInfo.frame = 3;
    std::vector<std::string> calls;
    task->resultCallback = [&](RuntimeAgentIf::TensorContainer&&, RuntimeAgentIf::TaskInfo&& info) {
      calls.push_back(info.error);
      if (c.hostRaises)
        throw std::runtime_error("host failed");
    };
    auto inFlight = std::make_shared<WaitableCounter>();
    const size_t index = entry->get_request();
    std::weak_ptr<ModelCacheEntry> weak = entry;
    if (c.entryGone)
      weak.reset();
    OpenVinoDeviceHandler::Completion completion(task, InFlightToken(inFlight), requestLeaseMake(weak, index), weak,
                                                 false);
    ASSERT_EQ(inFlight->get(), 1);
    task.reset();
    OpenVinoDeviceHandler::callback(completion, c.failure);
    EXPECT_EQ(calls, std::vector<std::string>{c.error});
    EXPECT_EQ(inFlight->get(), 0);
    EXPECT_EQ(completion.frame.taskGet(), nullptr);  // the frame is not kept alive by the request
    OpenVinoDeviceHandler::callback(completion, c.failure);  // a repeated completion delivers nothing
    EXPECT_EQ(calls.size(), 1u);
    if (c.entryGone)
      entry->return_request(index);
    // The request went back to the pool: it is the next one handed out.
    EXPECT_EQ(entry->get_request(), index);
    entry->return_request(index);
  }
}

// The core finds the plug-in beside itself, lists its device with the status the plug-in reports,
// and runs frames on the agents it makes through it.
TEST(TamselInCore, CoreLoadsThePluginAndRunsItsAgents) {
  ASSERT_FALSE(tamselModelsDir().empty());
  CoreResourceAllocator allocator(0);
  const DeviceTypeIndex index = allocator.deviceTypeIndexGet("OPENVINO", "CPU");
  ASSERT_LT(index, allocator.deviceTableGet().size());
  const RuntimeDeviceType type = allocator.deviceTypeInfoGet(index);
  EXPECT_EQ(type.deviceCount, 1);
  EXPECT_EQ(type.flags, 7u);

  const nlohmann::json info = allocator.systemInfo();
  const nlohmann::json& cpu = info["Devices"]["OPENVINO/CPU"];
  ASSERT_EQ(cpu.size(), 1u) << info.dump();
  EXPECT_EQ(cpu[0]["@Index"], 0);
  EXPECT_EQ(cpu[0]["VERSION"], ov::get_openvino_version().buildNumber);

  const Params params = tamselParamsMake();
  std::shared_ptr<RuntimeAgentIf> agent(allocator.createRuntimeAgent(index, tamselModel("two_outputs.xml")));
  ASSERT_TRUE(agent);
  agent->configure(params);
  ResultCollector results;
  std::vector<BasicTensor> inputs;
  inputs.push_back(tensorMake<float>({1, 4}, {1, 2, 3, 4}));
  RuntimeAgentIf::TaskInfo info0;
  info0.frame = 0;
  agent->forwardAsync(inputs, info0, params, results.callbackMake());
  ASSERT_TRUE(results.await(1));
  const DeliveredResult& result = results.of(0).at(0);
  EXPECT_EQ(result.info.error, "");
  EXPECT_EQ(floatsOf(result.outputs.tensors.at(1)), (std::vector<float>{10}));
  agent.reset();  // agents go before their plug-in
}
