// Python post-processors through real worker processes: the pool, the worker handle and the
// post-processor class.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_env_override.h"
#include "qv_error_log.h"
#include "qv_model_parameters.h"
#include "qv_platform_process.h"
#include "qv_postprocess.h"
#include "qv_postprocess_client.h"
#include "qv_postprocess_factory.h"
#include "qv_postprocess_python.h"
#include "qv_python_worker.h"
#include "qv_tensor_structs.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"
#include "qv_test_wait.h"
#include "qv_trace.h"
#include "qv_trace_test_support.h"

QV_TRACE_GROUP_DECLARE(PostprocessClient);

namespace {

using json = nlohmann::json;
using QV::BasicTensor;
using QV::PostprocessClient;

const std::string kFixtures = std::string(QV_TEST_FIXTURES_DIR) + "/python_postprocessors/";
const std::string kBehaviour = kFixtures + "behaviour.py";

// Leaves the process, also as a zombie, only when collected.
bool processExists(int64_t pid) {
  return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid));
}

// A process that was killed or told to end may be collected a moment after the call that ended
// it returned, so its going is waited for, with a bound.
bool processGoneAwait(int64_t pid) {
  return QVTest::conditionAwait([pid] { return !processExists(pid); }, 5000.0);
}

// Other test processes run pools at the same time; a port one of them took while our worker
// restarted is stepped over, as it must be, so only a port left free proves a missed reuse.
bool portTakenByAnother(int32_t port) {
  zmq::context_t context;
  zmq::socket_t probe(context, zmq::socket_type::rep);
  probe.set(zmq::sockopt::linger, 0);
  try {
    probe.bind("tcp://127.0.0.1:" + std::to_string(port));
    return false;
  } catch (const zmq::error_t&) {
    return true;
  }
}

// What an error caught on another thread says.
std::string errorTextOf(const std::exception_ptr& failure) {
  try {
    if (failure)
      std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

#define EXPECT_PORT_REUSED(now, before) \
  EXPECT_TRUE((now) == (before) || portTakenByAnother(before)) << "the restart left its free port " << (before)

class PythonWorkers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QV::pythonHostExecutableSet(QV_TEST_PYTHON); }

  // Short limits: a run is stopped after 1 s, a request given up after 4 s. Over the transport
  // every Python post-processor uses unless a protocol is given.
  std::unique_ptr<PostprocessClient> poolMake(int workers, const std::string& protocol = "ipc") {
    return std::make_unique<PostprocessClient>(workers, protocol, "tmp", 2048, 1.0, 4.0);
  }

  // The directory of an "ipc://DIRECTORY/PORT" endpoint.
  static std::filesystem::path ipcDirectoryOf(const std::string& endpoint) {
    return std::filesystem::path(endpoint.substr(std::string("ipc://").size())).parent_path();
  }

  static BasicTensor frameTensor(float mode, std::vector<size_t> shape = {1, 2, 3}) {
    BasicTensor tensor(7, "out0", shape, QV::QV_FLT, QV::QuantParams{});
    float* data = tensor.dataGet<float>();
    for (size_t i = 0; i < tensor.linearSize; ++i)
      data[i] = static_cast<float>(i);
    data[0] = mode;
    return tensor;
  }

  static std::vector<BasicTensor> frame(float mode) {
    std::vector<BasicTensor> tensors;
    tensors.push_back(frameTensor(mode));
    return tensors;
  }

  static json model() {
    return {{"CloudToken", "secret-token"},
            {"POST_PROCESS", json::array({{{"PythonFile", kBehaviour}, {"CloudToken", "x"}}})}};
  }
};

TEST_F(PythonWorkers, FramesRunInTheWorkersAndNoProcessOutlivesThePool) {
  std::set<int64_t> pids;
  std::filesystem::path directory;
  {
    auto pool = poolMake(2);
    directory = ipcDirectoryOf(pool->workerGet(0)->endpointGet());
    EXPECT_TRUE(std::filesystem::is_directory(directory)) << directory;
    ASSERT_EQ(pool->workerCountGet(), 2u);
    // Round robin over the healthy workers, in table order.
    EXPECT_EQ(pool->assign_worker(), 0);
    EXPECT_EQ(pool->assign_worker(), 1);
    EXPECT_EQ(pool->assign_worker(), 0);

    for (int32_t index : {0, 1}) {
      QV::PostprocessorWorker* worker = pool->workerGet(index);
      ASSERT_NE(worker, nullptr);
      EXPECT_TRUE(worker->isStarted());
      pids.insert(worker->pidGet());
      std::string ppId = pool->configure_worker(index, kBehaviour, model());
      ASSERT_FALSE(ppId.empty());
      for (int frameIndex = 1; frameIndex <= 2; ++frameIndex) {
        std::vector<BasicTensor> tensors = frame(0);
        const json result = pool->forward(index, ppId, kBehaviour, model(), tensors);
        EXPECT_EQ(result["pid"], worker->pidGet());
        EXPECT_EQ(result["frames"], frameIndex);
        EXPECT_EQ(result["sums"], json::array({15.0}));
        EXPECT_EQ(result["shapes"], json::parse("[[1,2,3]]"));
        EXPECT_EQ(result["dtypes"], json::array({"float32"}));
        EXPECT_EQ(result["details"][0]["name"], "out0");
        EXPECT_EQ(result["details"][0]["index"], 7);
        EXPECT_EQ(result["details"][0]["quantization"], json::parse("[1.0, 0]"));
      }
      pool->delete_postprocessor(index, ppId);
      // Released: the worker knows the id no more, so the pool loads the file again.
      std::vector<BasicTensor> tensors = frame(0);
      const std::string released = ppId;
      EXPECT_EQ(pool->forward(index, ppId, kBehaviour, model(), tensors)["frames"], 1);
      EXPECT_NE(ppId, released);
    }
  }
  ASSERT_EQ(pids.size(), 2u);
  for (int64_t pid : pids)
    EXPECT_TRUE(processGoneAwait(pid)) << pid;
  // Nor does the directory of their sockets.
  EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
}

// Frames of one model are described alike, so their records are encoded once: a frame described
// otherwise than the one before it must reach the post-processor as it is.
TEST_F(PythonWorkers, EachFrameReachesTheWorkerDescribedAsItIsWhenItsTensorsChangeBetweenFrames) {
  struct Step {
    const char* what;
    std::vector<size_t> shape;
    std::string name;
    int32_t axis;
    std::vector<QV::QuantScaleZero> quantization;
    size_t tensors;
  };
  const std::vector<Step> steps = {
      {"the first frame", {1, 2, 3}, "out0", -1, {{1.0, 0}}, 1},
      {"the same again", {1, 2, 3}, "out0", -1, {{1.0, 0}}, 1},
      {"another shape", {1, 6}, "out0", -1, {{1.0, 0}}, 1},
      {"another name", {1, 6}, "scores", -1, {{1.0, 0}}, 1},
      {"another scale", {1, 6}, "scores", -1, {{0.5, 3}}, 1},
      {"per-channel scales", {1, 6}, "scores", 1, {{0.5, 3}, {0.25, -1}}, 1},
      {"a tensor more", {1, 6}, "scores", 1, {{0.5, 3}, {0.25, -1}}, 2},
      {"the first frame's again", {1, 2, 3}, "out0", -1, {{1.0, 0}}, 1},
  };
  auto pool = poolMake(1);
  std::string ppId = pool->configure_worker(0, kBehaviour, model());
  ASSERT_FALSE(ppId.empty());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<BasicTensor> tensors;
    for (size_t i = 0; i < step.tensors; ++i) {
      BasicTensor tensor = frameTensor(0, step.shape);
      tensor.name = step.name;
      tensor.quantization.axis = step.axis;
      tensor.quantization.entries = step.quantization;
      tensors.push_back(std::move(tensor));
    }
    const json result = pool->forward(0, ppId, kBehaviour, model(), tensors);
    ASSERT_EQ(result["shapes"].size(), step.tensors);
    for (size_t i = 0; i < step.tensors; ++i) {
      EXPECT_EQ(result["shapes"][i], json(step.shape));
      EXPECT_EQ(result["details"][i], QV::tensorDetailRecordGet(tensors[i]));
    }
  }
}

TEST_F(PythonWorkers, UserCodeErrorsCarryThePythonTraceback) {
  auto pool = poolMake(1);
  std::string ppId = pool->configure_worker(0, kBehaviour, model());
  std::vector<BasicTensor> tensors = frame(1);
  QVTest::expectRaise([&] { pool->forward(0, ppId, kBehaviour, model(), tensors); }, QV::ErrorCode::OperationFailed,
                      "Python postprocessor: forward: Traceback (most recent call last):\n{frames}\n"
                      "ValueError: bad frame\n");
  // The worker goes on serving.
  const int64_t pid = pool->workerGet(0)->pidGet();
  tensors = frame(0);
  EXPECT_EQ(pool->forward(0, ppId, kBehaviour, model(), tensors)["pid"], pid);

  // A file that fails to load is reported with its traceback, as a configuration error.
  QVTest::expectRaise([&] { pool->configure_worker(0, kFixtures + "broken.py", model()); },
                      QV::ErrorCode::OperationFailed,
                      "Python postprocessor: configure_worker exception: Traceback (most recent call last):\n"
                      "{frames}\nRuntimeError: cannot even load\n");
  QVTest::expectRaise([&] { pool->configure_worker(0, "", model()); }, QV::ErrorCode::IncorrectParameter,
                      "Python postprocessor: configure_worker: Python file is not specified");
  QVTest::expectRaise([&] { pool->configure_worker(5, kBehaviour, model()); }, QV::ErrorCode::IncorrectParameter,
                      "Python postprocessor: configure_worker: wrong worker_id");
  QVTest::expectRaise([&] { pool->forward(5, ppId, kBehaviour, model(), tensors); },
                      QV::ErrorCode::IncorrectParameter, "Python postprocessor: forward: wrong worker_id");
}

TEST_F(PythonWorkers, AStoppedOrDeadRunFailsItsFrameAndTheWorkerIsReplacedOnItsPort) {
  struct Case {
    float mode;
    const char* what;
  };
  const std::string stopped = "Python postprocessor: forward: pp timeout: post-processor failed to compute: ";
  const Case cases[] = {{2, "time limit of 1 s exceeded"},
                        {4, "no reply within the time limit of 1 s and a grace of 1 s"},
                        // Answered within the request's time-out, but only after the limit.
                        {5, "no reply within the time limit of 1 s and a grace of 1 s"},
                        // No time-out: the worker ended.
                        {3, "the worker ended with status 1 while computing the frame"}};
  auto pool = poolMake(1);
  QV::PostprocessorWorker* worker = pool->workerGet(0);
  std::string ppId = pool->configure_worker(0, kBehaviour, model());
  for (const Case& c : cases) {
    const int64_t oldPid = worker->pidGet();
    const int32_t port = worker->portGet();
    std::vector<BasicTensor> tensors = frame(c.mode);
    SCOPED_TRACE(c.mode);
    QVTest::expectRaise([&] { pool->forward(0, ppId, kBehaviour, model(), tensors); }, QV::ErrorCode::OperationFailed,
                        (c.mode == 3 ? "Python postprocessor: forward: post-processor failed to compute: " : stopped) +
                            c.what);
    EXPECT_TRUE(processGoneAwait(oldPid)) << oldPid;
    EXPECT_TRUE(worker->check_worker());
    EXPECT_NE(worker->pidGet(), oldPid);
    EXPECT_PORT_REUSED(worker->portGet(), port);
    // The next frame reloads the post-processor into the new process.
    const std::string lost = ppId;
    tensors = frame(0);
    const json result = pool->forward(0, ppId, kBehaviour, model(), tensors);
    EXPECT_EQ(result["pid"], worker->pidGet());
    EXPECT_EQ(result["frames"], 1);
    EXPECT_NE(ppId, lost);
  }
}

TEST_F(PythonWorkers, ALoadThatEndsItsWorkerOrRunsOutOfTimeSaysWhyAndEndsAtTheLimitAndGrace) {
  const std::string loading = kFixtures + "loading.py";
  struct Case {
    const char* load;
    const char* cause;
    double limitSec;  // the exit's is far past its load on a loaded machine, which a limit of 1 s was not
    double socketSec;
    double tookMaxSec;
  };
  // The limit's cases end by the limit and the grace (2 s), not by the request's time-out (4 s)
  // and the liveness checks after it, each of which waited as long again; the exit's by the
  // worker's end, well before its limit.
  const Case cases[] = {{"exit", "the worker ended with status 3", 30.0, 40.0, 20.0},
                        {"sleep", "time limit of 1 s exceeded", 1.0, 4.0, 4.0},
                        {"swallow", "no reply within the time limit of 1 s and a grace of 1 s", 1.0, 4.0, 4.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.load);
    auto pool = std::make_unique<PostprocessClient>(1, "ipc", "tmp", 2048, c.limitSec, c.socketSec);
    QV::PostprocessorWorker* worker = pool->workerGet(0);
    const int64_t oldPid = worker->pidGet();
    const auto began = std::chrono::steady_clock::now();
    const json reply = worker->configure(loading, {{"load", c.load}});
    const double tookSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(reply["rv"], "Err");
    EXPECT_EQ(reply["msg"], c.cause);
    EXPECT_LT(tookSec, c.tookMaxSec);
    // Through the pool: the cause comes with the empty id, and the worker is replaced.
    ASSERT_EQ(pool->assign_worker(), 0);
    std::string failure;
    EXPECT_EQ(pool->configure_worker(0, loading, {{"load", c.load}}, &failure), "");
    EXPECT_EQ(failure, c.cause);
    EXPECT_TRUE(worker->check_worker());
    if (std::string(c.load) != "sleep") {
      EXPECT_TRUE(processGoneAwait(oldPid)) << oldPid;
      EXPECT_NE(worker->pidGet(), oldPid);
    }
    // The worker as the failed loads left it, replaced or not, serves the next load and its frame.
    std::string ppId = pool->configure_worker(0, kBehaviour, model());
    ASSERT_FALSE(ppId.empty());
    std::vector<BasicTensor> tensors = frame(0);
    EXPECT_EQ(pool->forward(0, ppId, kBehaviour, model(), tensors)["pid"], worker->pidGet());
  }

  // The post-processor's own error begins with the text it always had. Its pool is the process's
  // own (each test runs in a process of its own), made here with the exit's limit, not the
  // default's 4 s, which a loaded machine's load could pass before it ended its worker.
  PostprocessClient& shared = PostprocessClient::instance(1, "ipc", "tmp", 2048, 30.0, 40.0);
  ASSERT_DOUBLE_EQ(shared.exitBoundSecGet(), 30.0 + QV::kPythonWorkerGraceSec + 1.0)
      << "the process's pool was made before, with other limits";
  const json params = {{"load", "exit"}, {"POST_PROCESS", json::array({{{"PythonFile", loading}}})}};
  QV::ModelParamsReadAccess access(params);
  const auto began = std::chrono::steady_clock::now();
  QVTest::expectRaise([&] { QV::postprocessorCreate(access); }, QV::ErrorCode::OperationFailed,
                      "PythonPostprocess: configure: Cannot load postprocessor: the worker ended with status 3");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 20.0);
}

// A limit far below a microsecond is a limit all the same: the run that goes past it is stopped
// by the worker, saying so, in the worker's table and through the post-processor of a model.
// Before, it reached the worker as "0.000000", no limit, and the run went on until Kestrum gave up
// on it after the grace ("no reply within the time limit of 1e-07 s and a grace of 1 s").
TEST_F(PythonWorkers, ATimeLimitBelowAMicrosecondStopsARunThatGoesPastIt) {
  const std::string loading = kFixtures + "loading.py";
  const std::string stopped = "time limit of 1e-07 s exceeded";
  {
    PostprocessClient pool(1, "ipc", "tmp", 2048, 1e-7, 4.0);
    QV::PostprocessorWorker* worker = pool.workerGet(0);
    const int64_t pid = worker->pidGet();
    const json reply = worker->configure(loading, {{"load", "sleep"}});
    EXPECT_EQ(reply["rv"], "Err");
    EXPECT_EQ(reply["msg"], stopped);
    // Stopped, not given up on: the process goes on.
    EXPECT_TRUE(worker->check_worker());
    EXPECT_EQ(worker->pidGet(), pid);
  }

  // The process's own pool, as every model's Python post-processor has it (each test runs in a
  // process of its own).
  PostprocessClient& shared = PostprocessClient::instance(1, "ipc", "tmp", 2048, 1e-7, 8.0);
  ASSERT_DOUBLE_EQ(shared.exitBoundSecGet(), 1e-7 + QV::kPythonWorkerGraceSec + 1.0)
      << "the process's pool was made before, with other limits";
  const json params = {{"load", "sleep"}, {"POST_PROCESS", json::array({{{"PythonFile", loading}}})}};
  QV::ModelParamsReadAccess access(params);
  QVTest::expectRaise([&] { QV::postprocessorCreate(access); }, QV::ErrorCode::OperationFailed,
                      "PythonPostprocess: configure: Cannot load postprocessor: " + stopped);
}

TEST_F(PythonWorkers, AFileThatSwitchesTheTimeLimitsSignalOffLeavesItOnForTheOthersOfItsWorker) {
  auto pool = poolMake(1);
  ASSERT_FALSE(pool->configure_worker(0, kFixtures + "loading.py", {{"load", "ignore_alarm"}}).empty());
  std::string ppId = pool->configure_worker(0, kBehaviour, model());
  std::vector<BasicTensor> tensors = frame(2);
  // Stopped by the worker's own alarm at the limit, not given up on by Kestrum after it.
  QVTest::expectRaise([&] { pool->forward(0, ppId, kBehaviour, model(), tensors); }, QV::ErrorCode::OperationFailed,
                      "Python postprocessor: forward: pp timeout: post-processor failed to compute: "
                      "time limit of 1 s exceeded");
}

// Each run has the whole limit, however the runs before it fell: after frames in a row for longer
// than the limit, a run of 0.6 s (under the limit of 1 s) is not stopped by an earlier run's
// time, and one that runs on is stopped at its own.
TEST_F(PythonWorkers, EachRunHasTheWholeTimeLimitWhateverTheRunsBeforeIt) {
  auto pool = poolMake(1);
  json config = model();
  config["began"] =
      (std::filesystem::temp_directory_path() / ("qv-began-limit-" + std::to_string(QV::Platform::processIdGet())))
          .string();
  std::string ppId = pool->configure_worker(0, kBehaviour, config);
  const int64_t pid = pool->workerGet(0)->pidGet();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto start = std::chrono::steady_clock::now();
    for (int frames = 0; frames < 100000 && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1300);
         ++frames) {
      std::vector<BasicTensor> tensors = frame(0);
      ASSERT_EQ(pool->forward(0, ppId, kBehaviour, config, tensors)["pid"], pid);
    }
    std::vector<BasicTensor> tensors = frame(6);
    EXPECT_EQ(pool->forward(0, ppId, kBehaviour, config, tensors)["pid"], pid);
  }
  std::filesystem::remove(config["began"].get<std::string>());
  std::vector<BasicTensor> tensors = frame(2);
  QVTest::expectRaise([&] { pool->forward(0, ppId, kBehaviour, config, tensors); }, QV::ErrorCode::OperationFailed,
                      "Python postprocessor: forward: pp timeout: post-processor failed to compute: "
                      "time limit of 1 s exceeded");
}

TEST_F(PythonWorkers, AWorkerKilledBetweenFramesIsRestartedAndTheFrameComputed) {
  auto pool = poolMake(1);
  QV::PostprocessorWorker* worker = pool->workerGet(0);
  std::string ppId = pool->configure_worker(0, kBehaviour, model());
  const int64_t oldPid = worker->pidGet();
  ASSERT_TRUE(QV::Platform::processSignalSend(oldPid, QV::Platform::ProcessSignal::Kill));
  // The liveness check sees the end of the process without a request.
  for (int i = 0; i < 400 && worker->check_worker(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(worker->check_worker());
  std::vector<BasicTensor> tensors = frame(0);
  const json result = pool->forward(0, ppId, kBehaviour, model(), tensors);
  EXPECT_NE(worker->pidGet(), oldPid);
  EXPECT_EQ(result["pid"], worker->pidGet());
  EXPECT_TRUE(processGoneAwait(oldPid)) << oldPid;
}

// Three post-processors share one worker. Killed while idle, it fails no frame; killed while one
// frame computes and two wait for it, it fails that frame only: the waiting ones, which find the
// process ended before they were sent (after, or before, another thread replaced it), go to the
// replacement, and no thread ends a replacement another has just started.
TEST_F(PythonWorkers, AWorkerKilledFailsOnlyTheFrameItWasComputingOfThePostprocessorsSharingIt) {
  struct Case {
    const char* what;
    bool midFrame;
  };
  const Case cases[] = {{"killed idle", false}, {"killed mid-frame", true}};
  auto pool = poolMake(1);
  QV::PostprocessorWorker* worker = pool->workerGet(0);
  const std::string began =
      (std::filesystem::temp_directory_path() / ("qv-began-" + std::to_string(QV::Platform::processIdGet()))).string();
  json config = model();
  config["began"] = began;
  std::string ppIds[3];
  for (std::string& ppId : ppIds) {
    ppId = pool->configure_worker(0, kBehaviour, config);
    ASSERT_FALSE(ppId.empty());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(began);
    const int64_t killed = worker->pidGet();
    std::exception_ptr failures[3];
    json results[3];
    const auto frameRun = [&](int index, float mode) {
      std::vector<BasicTensor> tensors = frame(mode);
      try {
        results[index] = pool->forward(0, ppIds[index], kBehaviour, config, tensors);
      } catch (...) {
        failures[index] = std::current_exception();
      }
    };
    std::vector<std::thread> threads;
    if (c.midFrame) {
      threads.emplace_back(frameRun, 0, 6.0f);
      ASSERT_TRUE(QVTest::conditionAwait([&] { return std::filesystem::exists(began); }, 10000.0));
      threads.emplace_back(frameRun, 1, 0.0f);
      threads.emplace_back(frameRun, 2, 0.0f);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both wait for the worker
    }
    ASSERT_TRUE(QV::Platform::processSignalSend(killed, QV::Platform::ProcessSignal::Kill));
    if (!c.midFrame) {
      ASSERT_TRUE(QVTest::conditionAwait([&] { return !worker->check_worker(); }, 5000.0));
      for (int index = 0; index < 3; ++index)
        threads.emplace_back(frameRun, index, 0.0f);
    }
    for (std::thread& thread : threads)
      thread.join();
    for (int index = 0; index < 3; ++index) {
      SCOPED_TRACE(index);
      if (c.midFrame && index == 0) {
        QVTest::expectRaise([&] { std::rethrow_exception(failures[0]); }, QV::ErrorCode::OperationFailed,
                            "Python postprocessor: forward: post-processor failed to compute: the worker ended by "
                            "signal 9 while computing the frame");
        continue;
      }
      EXPECT_FALSE(failures[index]) << errorTextOf(failures[index]);
      EXPECT_EQ(results[index]["pid"], worker->pidGet());
    }
    // One replacement, in which each frame after the kill ran.
    EXPECT_NE(worker->pidGet(), killed);
    EXPECT_TRUE(worker->check_worker());
  }
  std::filesystem::remove(began);
}

// Two frames of post-processors sharing one worker time out in its process, one after the
// other: the first outcome replaces the process, and the second, which comes after, leaves the
// replacement alone, where a third frame is computing by then.
TEST_F(PythonWorkers, TwoFramesThatTimeOutInOneProcessReplaceItOnceAndTheReplacementKeepsItsFrames) {
  auto pool = poolMake(1);
  QV::PostprocessorWorker* worker = pool->workerGet(0);
  const std::string stem =
      (std::filesystem::temp_directory_path() / ("qv-twice-" + std::to_string(QV::Platform::processIdGet()))).string();
  std::string ppIds[3];
  json configs[3];
  for (int index = 0; index < 3; ++index) {
    configs[index] = model();
    configs[index]["began"] = stem + "-" + std::to_string(index);
    std::filesystem::remove(configs[index]["began"].get<std::string>());
    ppIds[index] = pool->configure_worker(0, kBehaviour, configs[index]);
    ASSERT_FALSE(ppIds[index].empty());
  }
  const auto beganPid = [&](int index) {
    std::ifstream began(configs[index]["began"].get<std::string>());
    int64_t pid = 0;
    began >> pid;
    return pid;
  };
  const auto pidNow = [worker] {
    std::lock_guard<std::recursive_mutex> guard(worker->lockGet());
    return worker->pidGet();
  };
  const int64_t first = worker->pidGet();
  std::exception_ptr failures[3];
  json results[3];
  const auto frameRun = [&](int index, float mode) {
    std::vector<BasicTensor> tensors = frame(mode);
    try {
      results[index] = pool->forward(0, ppIds[index], kBehaviour, configs[index], tensors);
    } catch (...) {
      failures[index] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  // The first frame runs past the limit; the second waits for the worker behind it.
  threads.emplace_back(frameRun, 0, 7.0f);
  ASSERT_TRUE(QVTest::conditionAwait([&] { return beganPid(0) == first; }, 10000.0));
  threads.emplace_back(frameRun, 1, 7.0f);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Holds the pool's table while it waits to look at the worker: the first frame's outcome
  // waits behind it, and the second frame is sent to the same process meanwhile.
  threads.emplace_back([&] { EXPECT_EQ(pool->assign_worker(), 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int64_t replacement = 0;
  ASSERT_TRUE(QVTest::conditionAwait(
      [&] {
        replacement = pidNow();
        return replacement != first && replacement != 0;
      },
      20000.0));
  // The third frame goes to the replacement as soon as it is there.
  threads.emplace_back(frameRun, 2, 6.0f);
  for (std::thread& thread : threads)
    thread.join();
  ASSERT_EQ(beganPid(1), first) << "the second frame was to time out in the first process as well";
  for (int index = 0; index < 2; ++index)
    QVTest::expectRaise([&] { std::rethrow_exception(failures[index]); }, QV::ErrorCode::OperationFailed,
                        "Python postprocessor: forward: pp timeout: post-processor failed to compute: time limit of "
                        "1 s exceeded");
  EXPECT_FALSE(failures[2]) << errorTextOf(failures[2]);
  EXPECT_EQ(results[2]["pid"], replacement);
  EXPECT_EQ(beganPid(2), replacement);
  // One replacement, still serving after both outcomes.
  EXPECT_EQ(worker->pidGet(), replacement);
  EXPECT_TRUE(worker->check_worker());
  EXPECT_TRUE(processGoneAwait(first)) << first;
  for (const json& config : configs)
    std::filesystem::remove(config["began"].get<std::string>());
}

TEST_F(PythonWorkers, ASocketDirectoryRemovedFromUnderThePoolIsMadeAgainOrItsLossIsTold) {
  auto pool = poolMake(1);
  QV::PostprocessorWorker* worker = pool->workerGet(0);
  std::string ppId = pool->configure_worker(0, kBehaviour, model());
  const std::filesystem::path removed = ipcDirectoryOf(worker->endpointGet());
  // As a cleaner of old temporary files does; the worker dies with its socket gone.
  std::filesystem::remove_all(removed);
  ASSERT_TRUE(QV::Platform::processSignalSend(worker->pidGet(), QV::Platform::ProcessSignal::Kill));
  for (int i = 0; i < 400 && worker->check_worker(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<BasicTensor> tensors = frame(0);
  const json result = pool->forward(0, ppId, kBehaviour, model(), tensors);
  EXPECT_EQ(result["pid"], worker->pidGet());
  const std::filesystem::path made = ipcDirectoryOf(worker->endpointGet());
  EXPECT_NE(made, removed);
  EXPECT_EQ(made.parent_path(), removed.parent_path());
  EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all);

  // Where no directory can be made, every frame says so at once, and starts no process.
  const std::filesystem::path parent = std::filesystem::temp_directory_path() /
                                       ("qv-ipc-parent-" + std::to_string(QV::Platform::processIdGet()));
  std::filesystem::create_directory(parent);
  const int savedLevel = qvTraceGroup_PostprocessClient;
  qvTraceGroup_PostprocessClient = static_cast<int>(QVTrace::TraceLevel::Full);
  auto stranded = std::make_unique<PostprocessClient>(1, "ipc", parent.string(), 2048, 1.0, 4.0);
  worker = stranded->workerGet(0);
  ppId = stranded->configure_worker(0, kBehaviour, model());
  const int32_t port = worker->portGet();
  std::filesystem::remove_all(parent);
  ASSERT_TRUE(QV::Platform::processSignalSend(worker->pidGet(), QV::Platform::ProcessSignal::Kill));
  for (int i = 0; i < 400 && worker->check_worker(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto countStarts = [] {
    const std::string trace = QVTest::traceTextGet();
    size_t count = 0;
    for (size_t at = trace.find("Starting python worker process"); at != std::string::npos;
         at = trace.find("Starting python worker process", at + 1))
      ++count;
    return count;
  };
  const size_t startsBefore = countStarts();
  ASSERT_GT(startsBefore, 0u) << "the stranded pool's own start is traced";
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    tensors = frame(0);
    QVTest::expectRaise([&] { stranded->forward(0, ppId, kBehaviour, model(), tensors); },
                        QV::ErrorCode::OperationFailed,
                        "Python postprocessor: cannot create a private directory in " + parent.string() +
                            ": No such file or directory");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(worker->portGet(), port);
  }
  EXPECT_EQ(countStarts(), startsBefore);
  qvTraceGroup_PostprocessClient = savedLevel;
}

TEST_F(PythonWorkers, TheSocketDirectoryIsAbsoluteAndItsPathsWithinTheSystemsLimit) {
  // A relative folder for temporary files that begins with "@" would put the sockets in the
  // abstract namespace, which any user may reach: /tmp is taken instead.
  const std::string relative = "@qv-tmpdir-" + std::to_string(QV::Platform::processIdGet());
  std::filesystem::create_directory(relative);
  {
    QVTest::EnvOverride tmpdir("TMPDIR", relative);
    auto pool = poolMake(1);
    EXPECT_EQ(ipcDirectoryOf(pool->workerGet(0)->endpointGet()).parent_path(), "/tmp");
    EXPECT_TRUE(pool->workerGet(0)->check_worker());
  }
  std::filesystem::remove_all(relative);

  // A path too long for a Unix-domain socket is refused before any worker starts, naming both.
  const std::filesystem::path longFolder =
      std::filesystem::temp_directory_path() /
      ("qv-long-" + std::to_string(QV::Platform::processIdGet()) + std::string(80, 'x'));
  std::filesystem::create_directory(longFolder);
  {
    QVTest::EnvOverride tmpdir("TMPDIR", longFolder.string());
    const std::string longest = longFolder.string() + "/qv-pproc-XXXXXX/6219";
    QVTest::expectRaise([&] { poolMake(1); }, QV::ErrorCode::OperationFailed,
                        "Python postprocessor: the workers' socket path " + longFolder.string() +
                            "/{name}/6219 is " + std::to_string(longest.size()) +
                            " bytes long, over the limit of 107 bytes: a shorter folder for temporary files (TMPDIR) "
                            "is needed");
  }
  // The directory made for the refused pool went with it.
  EXPECT_TRUE(std::filesystem::is_empty(longFolder));
  std::filesystem::remove_all(longFolder);
}

TEST_F(PythonWorkers, ARequestWhoseTensorsTogetherExceedTheWorkersMemoryIsRefusedBeforeItIsSent) {
  // 128 MiB: each tensor of 48 MiB is below the frame limit of half that, all three are not.
  PostprocessClient pool(1, "ipc", "tmp", 128, 1.0, 4.0);
  std::string ppId = pool.configure_worker(0, kBehaviour, model());
  std::vector<BasicTensor> tensors;
  for (int i = 0; i < 3; ++i)
    tensors.push_back(frameTensor(0, {48, 1024, 256}));
  QVTest::expectRaise([&] { pool.forward(0, ppId, kBehaviour, model(), tensors); },
                      QV::ErrorCode::IncorrectParameter,
                      "Python postprocessor: send_request: the request's tensors, 150994944 bytes together, exceed "
                      "the worker's memory limit of 134217728 bytes; command=\"forward\"");
  // Nothing reached the worker, which serves the next frame.
  tensors = frame(0);
  EXPECT_EQ(pool.forward(0, ppId, kBehaviour, model(), tensors)["frames"], 1);
}

void framesSend(zmq::socket_t& socket, const std::vector<std::string>& frames) {
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_TRUE(socket.send(zmq::buffer(frames[i]),
                            i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none));
}

// The frames of one message; empty on time-out.
std::vector<std::string> framesReceive(zmq::socket_t& socket) {
  std::vector<std::string> frames;
  for (bool more = true; more;) {
    zmq::message_t frame;
    if (!socket.recv(frame))
      break;
    more = frame.more();
    frames.push_back(frame.to_string());
  }
  return frames;
}

// Sends the frames as one message and returns the frames of the answer.
std::vector<std::string> framesExchange(const std::string& endpoint, const std::vector<std::string>& frames) {
  zmq::context_t context;
  zmq::socket_t stranger(context, zmq::socket_type::req);
  stranger.set(zmq::sockopt::linger, 0);
  stranger.set(zmq::sockopt::rcvtimeo, 4000);
  stranger.connect(endpoint);
  framesSend(stranger, frames);
  return framesReceive(stranger);
}

std::string msgpackText(const json& value) {
  const std::vector<uint8_t> bytes = json::to_msgpack(value);
  return std::string(bytes.begin(), bytes.end());
}

const json kRefused = {{"rv", "Err"}, {"err_code", 6}, {"msg", "request refused"}};

TEST_F(PythonWorkers, TheWorkerServesLoopbackOrAPrivateDirectoryOnlyAndRefusesRequestsWithoutTheSecret) {
  for (const std::string protocol : {"tcp", "ipc"}) {
    SCOPED_TRACE(protocol);
    auto pool = poolMake(1, protocol);
    QV::PostprocessorWorker* worker = pool->workerGet(0);
    const std::vector<std::vector<std::string>> strangers = {
        {msgpackText({{"action", "get_info"}})},
        {msgpackText({{"action", "get_info"}, {"secret", "guess"}})},
        {msgpackText({{"action", "get_info"}, {"nonce", 1u << 30}}), std::string(QV::kPythonWorkerTagSize, '\0')},
        // Tensors behind a header that is not the pool's: dropped as they come.
        {msgpackText({{"action", "forward"}, {"nonce", 1u << 30}, {"tensor_list", json::array({{{"data", 3}}})}}),
         std::string(QV::kPythonWorkerTagSize, '\0'), "abc", std::string(1 << 20, 'x')},
    };
    for (const std::vector<std::string>& frames : strangers) {
      const std::vector<std::string> answer = framesExchange(worker->endpointGet(), frames);
      ASSERT_EQ(answer.size(), 1u);
      EXPECT_EQ(json::from_msgpack(answer[0]), kRefused);
    }
    // The pool's own request is answered, with the address the worker bound: a loopback port,
    // or a socket in a directory of its own that only this user may enter.
    std::lock_guard<std::recursive_mutex> guard(worker->lockGet());
    const json info = worker->send_request({{"action", "get_info"}});
    if (protocol == "tcp") {
      EXPECT_EQ(info["data"]["binded_addr"], "tcp://127.0.0.1:" + std::to_string(worker->portGet()));
      continue;
    }
    EXPECT_EQ(info["data"]["binded_addr"], worker->endpointGet());
    const std::filesystem::path directory = ipcDirectoryOf(worker->endpointGet());
    EXPECT_TRUE(std::filesystem::equivalent(directory.parent_path(), std::filesystem::temp_directory_path()));
    EXPECT_EQ(directory.filename().string().rfind("qv-pproc-", 0), 0u) << directory;
    EXPECT_EQ(std::filesystem::status(directory).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(worker->endpointGet(), "ipc://" + directory.string() + "/" + std::to_string(worker->portGet()));
  }
}

// A process of the same machine that binds a worker port first: it records every frame it is
// sent and answers as well as anyone without the secret can.
class PortSquatter {
 public:
  enum class Answer {
    ChildPid,  // what a worker answers, with the id of the process the pool has just started
    ChildPidReflectedTag,  // the same, with the request's own tag as the reply's
    Echo,  // the request's frames as they came
  };

  explicit PortSquatter(Answer answer) : m_answer(answer), m_socket(m_context, zmq::socket_type::rep) {
    m_socket.set(zmq::sockopt::linger, 0);
    // High in the range, below the pools of other test processes, with free ports above it.
    for (m_port = 6209; m_port > QV::kPythonWorkerPortFirst; --m_port) {
      try {
        m_socket.bind("tcp://127.0.0.1:" + std::to_string(m_port));
        break;
      } catch (const zmq::error_t&) {
      }
    }
    m_thread = std::thread([this] { serve(); });
  }
  ~PortSquatter() {
    m_stop = true;
    m_thread.join();
  }
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;

  int32_t portGet() const { return m_port; }
  std::vector<std::vector<std::string>> receivedGet() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received;
  }

 private:
  // A child of this process that is running or not yet collected.
  static int64_t childPidGet() {
    int64_t newest = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream children(task.path() / "children");
      for (int64_t pid = 0; children >> pid;)
        newest = std::max(newest, pid);
    }
    return newest;
  }

  void serve() {
    // Bounded in time as in count: the test is over within a minute.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int served = 0; !m_stop && served < 100 && std::chrono::steady_clock::now() < end;) {
      zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) == 0)
        continue;
      const std::vector<std::string> frames = framesReceive(m_socket);
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_received.push_back(frames);
      }
      std::vector<std::string> answer = frames;
      if (m_answer != Answer::Echo) {
        const json info = {{"rv", "OK"},
                           {"data", {{"pid", childPidGet()}, {"binded_addr", "tcp://127.0.0.1:" + std::to_string(m_port)}}}};
        answer = {msgpackText(info)};
        if (m_answer == Answer::ChildPidReflectedTag && frames.size() > 1)
          answer.push_back(frames.back());
      }
      framesSend(m_socket, answer);
      ++served;
    }
  }

  const Answer m_answer;
  zmq::context_t m_context;
  zmq::socket_t m_socket;
  int32_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<std::vector<std::string>> m_received;
  std::thread m_thread;
};


TEST_F(PythonWorkers, AProcessSquattingAWorkerPortNeverLearnsTheSecretAndTheWorkerStartsOnAnotherPort) {
  const std::string secret = "9f2c4e6a8b0d1f3e5a7c9b1d3f5e7a9c0b2d4f6e8a1c3e5b7d9f0a2c4e6b8d0f";
  const int savedLevel = qvTraceGroup_PostprocessClient;
  qvTraceGroup_PostprocessClient = static_cast<int>(QVTrace::TraceLevel::Full);
  const std::string workerScript = QVTest::binDirGet() + "/pproc_worker.py";
  using Answer = PortSquatter::Answer;
  for (const Answer answer : {Answer::ChildPid, Answer::ChildPidReflectedTag, Answer::Echo}) {
    SCOPED_TRACE(static_cast<int>(answer));
    PortSquatter squatter(answer);
    ASSERT_GT(squatter.portGet(), QV::kPythonWorkerPortFirst);
    zmq::context_t context;
    QV::PythonWorkerSettings settings;
    settings.socketTimeoutSec = 4.0;
    settings.secret = secret;
    QV::PostprocessorWorker worker(context, settings, squatter.portGet());
    worker.start_worker(QV_TEST_PYTHON, workerScript, 1);

    const std::vector<std::vector<std::string>> received = squatter.receivedGet();
    ASSERT_FALSE(received.empty()) << "the squatter was asked first";
    for (const std::vector<std::string>& frames : received)
      for (const std::string& frame : frames)
        EXPECT_EQ(frame.find(secret), std::string::npos);
    // Its answer, however right its pid, made no worker of it.
    ASSERT_TRUE(worker.isStarted());
    EXPECT_GT(worker.portGet(), squatter.portGet());
    EXPECT_TRUE(worker.check_worker());
    const std::string ppId = worker.configure(kBehaviour, model()).at("data").at("pp_id");
    for (int frameIndex = 1; frameIndex <= 2; ++frameIndex) {
      const json reply = worker.forward(ppId, frame(0));
      EXPECT_EQ(reply["data"]["pid"], worker.pidGet());
      EXPECT_EQ(reply["data"]["frames"], frameIndex);
      EXPECT_EQ(reply["data"]["sums"], json::array({15.0}));
    }
    // What the squatter recorded is of no use against the real worker either.
    const std::vector<std::string> replayed = framesExchange(worker.endpointGet(), received.front());
    ASSERT_EQ(replayed.size(), 1u);
    EXPECT_EQ(json::from_msgpack(replayed[0]), kRefused);
  }
  qvTraceGroup_PostprocessClient = savedLevel;

  const std::string trace = QVTest::traceTextGet();
  EXPECT_NE(trace.find("reply not authenticated; command=\"get_info\""), std::string::npos) << trace;
  EXPECT_EQ(trace.find(secret), std::string::npos);
  EXPECT_EQ(QVTest::fileRead(QV::ErrorLog::instance().fileNameGet()).find(secret), std::string::npos);
}

TEST(PythonWorkerRecords, TensorRecordsDescribeTypeShapeBytesAndQuantisation) {
  BasicTensor whole(3, "q", {2}, QV::QV_UINT8, QV::QuantParams{-1, {{0.5, 3}}});
  const json detail = QV::tensorDetailRecordGet(whole);
  EXPECT_EQ(detail["quantization"], json::parse("[0.5, 3]"));
  EXPECT_EQ(detail["quantization_parameters"],
            json::parse(R"({"scales":[0.5],"zero_points":[3],"quantized_dimension":-1})"));
  EXPECT_EQ(detail["sparsity_parameters"], "");
  EXPECT_EQ(detail["dtype"], "uint8");

  BasicTensor axis(4, "a", {1, 2}, QV::QV_INT8, QV::QuantParams{1, {{0.25, 1}, {0.5, -2}}});
  const json axisDetail = QV::tensorDetailRecordGet(axis);
  EXPECT_EQ(axisDetail["quantization"], json::parse("[0.0, 0]"));
  EXPECT_EQ(axisDetail["quantization_parameters"],
            json::parse(R"({"scales":[0.25,0.5],"zero_points":[1,-2],"quantized_dimension":1})"));

  BasicTensor floats(0, "f", {1, 2, 3}, QV::QV_FLT, QV::QuantParams{});
  const json data = QV::tensorDataRecordGet(floats);
  EXPECT_EQ(data["type"], "float32");
  EXPECT_EQ(data["kind"], "");
  EXPECT_EQ(data["nd"], true);
  EXPECT_EQ(data["shape"], json::parse("[1,2,3]"));
  EXPECT_EQ(data["data"], 24u);  // the count: the bytes travel in a frame of their own
  EXPECT_EQ(QV::tensorDetailRecordGet(floats)["shape_signature"], json::parse("[1,2,3]"));
}

TEST_F(PythonWorkers, ThePostprocessorLoadsItsFileFromTheModelAndLeavesTheCloudTokenOut) {
  const json params = model();
  QV::ModelParamsReadAccess access(params);
  std::unique_ptr<QV::Postprocess> postprocessor(QV::postprocessorCreate(access));
  ASSERT_EQ(typeid(*postprocessor), typeid(QV::PythonPostprocess));
  std::vector<BasicTensor> tensors = frame(0);
  const json result = postprocessor->forward(tensors);
  EXPECT_EQ(result["config_keys"], json::array({"POST_PROCESS"}));
  EXPECT_EQ(result["sums"], json::array({15.0}));

  // A relative file is found below the base path.
  QVTest::EnvOverride base("qv_base_path", kFixtures);
  json relative = params;
  relative["POST_PROCESS"][0]["PythonFile"] = "behaviour.py";
  QV::ModelParamsReadAccess relativeAccess(relative);
  std::unique_ptr<QV::Postprocess> second(QV::postprocessorCreate(relativeAccess));
  tensors = frame(0);
  EXPECT_EQ(second->forward(tensors)["frames"], 1);

  json missing = params;
  missing["POST_PROCESS"][0]["PythonFile"] = kFixtures + "missing.py";
  QV::ModelParamsReadAccess missingAccess(missing);
  QVTest::expectRaise([&] { QV::postprocessorCreate(missingAccess); }, QV::ErrorCode::OperationFailed,
                      "Python postprocessor: configure_worker exception: Traceback (most recent call last):\n"
                      "{frames}\nFileNotFoundError: [Errno 2] No such file or directory: '" +
                          kFixtures + "missing.py'\n");
}

}  // namespace

namespace {

const std::string kFakeWorker = kFixtures + "fake_worker.py";

class FakeWorkers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QV::pythonHostExecutableSet(QV_TEST_PYTHON); }

  static std::vector<BasicTensor> tensors() {
    std::vector<BasicTensor> list;
    list.emplace_back(0, "t", std::vector<size_t>{2}, QV::QV_FLT, QV::QuantParams{});
    return list;
  }
};

TEST_F(FakeWorkers, AStartStepsOverPortsWhoseProcessIsNotItsOwnUntilTheRangeEnds) {
  struct Case {
    const char* mode;  // "exit": nobody answers; "foreign_pid": the answer names another process
  };
  for (const Case& c : {Case{"exit"}, Case{"foreign_pid"}}) {
    QVTest::EnvOverride mode("QV_FAKE_WORKER_MODE", c.mode);
    zmq::context_t context;
    QV::PythonWorkerSettings settings;
    settings.socketTimeoutSec = 4.0;
    settings.secret = "s";
    // Step 5 from 6210: the ports 6210 and 6215, then the range has ended.
    QV::PostprocessorWorker worker(context, settings, 6210);
    QVTest::expectRaise([&] { worker.start_worker(QV_TEST_PYTHON, kFakeWorker, 5); }, QV::ErrorCode::ResourceAccess,
                        "Python postprocessor: Failed to start worker: all allowed TCP ports are busy or not "
                        "responding");
    EXPECT_EQ(worker.portGet(), -1) << c.mode;
    EXPECT_EQ(worker.pidGet(), 0);
    EXPECT_FALSE(worker.isStarted());
    EXPECT_FALSE(worker.check_worker());
    // With the range used up, the next start has no port to connect to.
    QVTest::expectRaise<zmq::error_t>([&] { worker.start_worker(QV_TEST_PYTHON, kFakeWorker, 5); }, "Invalid argument");
    // A worker that never started stops without complaint.
    EXPECT_NO_THROW(worker.stop_worker(true));
  }
}

TEST_F(FakeWorkers, AStartOverIpcMakesAFewAttemptsAndSaysWhereTheyFailed) {
  QVTest::EnvOverride mode("QV_FAKE_WORKER_MODE", "exit");
  const std::filesystem::path directory = std::filesystem::temp_directory_path() /
                                          ("qv-ipc-attempts-" + std::to_string(QV::Platform::processIdGet()));
  std::filesystem::create_directory(directory);
  zmq::context_t context;
  QV::PythonWorkerSettings settings;
  settings.protocol = "ipc";
  settings.ipcDirectory = directory.string();
  settings.socketTimeoutSec = 4.0;
  settings.secret = "s";
  QV::PostprocessorWorker worker(context, settings, 6120);
  // Twice: a failed start leaves no walk through the range for the next one.
  for (int start = 0; start < 2; ++start) {
    QVTest::expectRaise([&] { worker.start_worker(QV_TEST_PYTHON, kFakeWorker, 1); }, QV::ErrorCode::ResourceAccess,
                        "Python postprocessor: Failed to start worker: no process started answered on its socket in " +
                            directory.string() + " after 3 attempts");
    EXPECT_EQ(worker.portGet(), 6120);
    EXPECT_FALSE(worker.isStarted());
  }
  std::filesystem::remove_all(directory);
  QVTest::expectRaise([&] { worker.start_worker(QV_TEST_PYTHON, kFakeWorker, 1); }, QV::ErrorCode::ResourceAccess,
                      "Python postprocessor: Failed to start worker: the directory of the workers' sockets is gone: " +
                          directory.string());
}

TEST_F(FakeWorkers, APoolThatCannotStartLeavesNoProcessAndSaysWhy) {
  QVTest::EnvOverride mode("QV_FAKE_WORKER_MODE", "exit");
  // Four workers search their 25 ports each side by side; each one's failure is told.
  std::string failures;
  for (int n = 0; n < 4; ++n)
    failures += "[ERROR]Operation failed\nPython postprocessor: worker #" + std::to_string(n) +
                " creation failed: [ERROR]Resource access error\nPython postprocessor: Failed to start worker: all "
                "allowed TCP ports are busy or not responding\nqv_python_worker.cpp: {line} "
                "[QV::PostprocessorWorker::start_worker]\n\nqv_postprocess_client.cpp: {line} "
                "[QV::PostprocessClient::start_workers(int)::<lambda]\n" +
                (n < 3 ? "\n" : "");
  QVTest::expectRaise([&] { PostprocessClient pool(4, "tcp", "tmp", 2048, 1.0, 4.0, kFakeWorker); },
                      QV::ErrorCode::OperationFailed,
                      "Python postprocessor: cannot start any Python worker:\n" + failures);
  QVTest::expectRaise([&] { PostprocessClient(0, "tcp", "tmp", 2048, 1.0, 4.0, kFakeWorker); },
                      QV::ErrorCode::OperationFailed, "Python postprocessor: cannot start any Python worker:");
}

TEST_F(FakeWorkers, APortHeldByAnotherPoolsWorkerIsSteppedOver) {
  auto first = std::make_unique<PostprocessClient>(1, "tcp", "tmp", 2048, 1.0, 4.0);
  auto second = std::make_unique<PostprocessClient>(1, "tcp", "tmp", 2048, 1.0, 4.0);
  const int32_t firstPort = first->workerGet(0)->portGet();
  const int32_t secondPort = second->workerGet(0)->portGet();
  EXPECT_NE(firstPort, secondPort);
  EXPECT_TRUE(first->workerGet(0)->check_worker());
  EXPECT_TRUE(second->workerGet(0)->check_worker());
}

TEST_F(FakeWorkers, ForwardRepliesAreAnsweredByTheirErrorCodes) {
  struct Case {
    const char* mode;
    double socketTimeoutSec;
    QV::ErrorCode code;  // Ok: the frame's result comes back
    const char* message;
    bool restarted;
  };
  const Case cases[] = {
      {"forward_err2_once", 4.0, QV::ErrorCode::Ok, "", false},
      {"forward_err_1", 4.0, QV::ErrorCode::OperationFailed,
       "Python postprocessor: forward: pp timeout: post-processor failed to compute: fake failure", true},
      {"forward_err_4", 4.0, QV::ErrorCode::Timeout,
       "Python postprocessor: forward: socket timeout: processor failed to compute", false},
      {"forward_err_7", 4.0, QV::ErrorCode::OperationFailed, "Python postprocessor: forward: fake failure", false},
      {"forward_no_rv", 4.0, QV::ErrorCode::OperationFailed,
       "Python postprocessor: send_request: key 'rv' missing JSON reply; command=\"forward\"", false},
      {"forward_silent", 0.5, QV::ErrorCode::Timeout,
       "Python postprocessor: forward: socket timeout: processor failed to compute", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    QVTest::EnvOverride mode("QV_FAKE_WORKER_MODE", c.mode);
    PostprocessClient pool(1, "tcp", "tmp", 2048, 1.0, c.socketTimeoutSec, kFakeWorker);
    QV::PostprocessorWorker* worker = pool.workerGet(0);
    const int64_t pid = worker->pidGet();
    const int32_t port = worker->portGet();
    std::string ppId = pool.configure_worker(0, "user.py", json::object());
    ASSERT_EQ(ppId, "pp1");
    std::vector<BasicTensor> frame = tensors();
    if (c.code == QV::ErrorCode::Ok) {
      // Unknown to the worker: loaded again, and the same frame sent once more with the new id.
      EXPECT_EQ(pool.forward(0, ppId, "user.py", json::object(), frame), json::parse(R"({"pp_id":"pp2","tensors":1})"));
      EXPECT_EQ(ppId, "pp2");
      EXPECT_EQ(pool.forward(0, ppId, "user.py", json::object(), frame)["pp_id"], "pp2");
    } else {
      QVTest::expectRaise([&] { pool.forward(0, ppId, "user.py", json::object(), frame); }, c.code, c.message);
    }
    EXPECT_EQ(worker->pidGet() != pid, c.restarted);
    EXPECT_PORT_REUSED(worker->portGet(), port);
    if (c.restarted) {
      EXPECT_TRUE(processGoneAwait(pid)) << pid;
    }
  }
}

}  // namespace
