// Python post-processors through real worker processes: the pool, the worker handle and the
// post-processor class.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_env_override.h"
#include "qv_model_parameters.h"
#include "qv_platform_process.h"
#include "qv_postprocess.h"
#include "qv_postprocess_client.h"
#include "qv_postprocess_factory.h"
#include "qv_postprocess_python.h"
#include "qv_python_worker.h"
#include "qv_tensor_structs.h"
#include "qv_test_errors.h"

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

class PythonWorkers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QV::pythonHostExecutableSet(QV_TEST_PYTHON); }

  // Short limits: a run is stopped after 1 s, a request given up after 4 s.
  std::unique_ptr<PostprocessClient> poolMake(int workers) {
    return std::make_unique<PostprocessClient>(workers, "tcp", "tmp", 2048, 1.0, 4.0);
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
  {
    auto pool = poolMake(2);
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
    EXPECT_FALSE(processExists(pid)) << pid;
}

TEST_F(PythonWorkers, UserCodeErrorsCarryThePythonTraceback) {
  auto pool = poolMake(1);
  std::string ppId = pool->configure_worker(0, kBehaviour, model());
  std::vector<BasicTensor> tensors = frame(1);
  try {
    pool->forward(0, ppId, kBehaviour, model(), tensors);
    ADD_FAILURE() << "no error";
  } catch (const QVException& e) {
    EXPECT_EQ(e.code(), static_cast<int>(QV::ErrorCode::OperationFailed));
    const std::string text = e.what();
    EXPECT_NE(text.find("Python postprocessor: forward: Traceback"), std::string::npos) << text;
    EXPECT_NE(text.find("ValueError: bad frame"), std::string::npos) << text;
  }
  // The worker goes on serving.
  const int64_t pid = pool->workerGet(0)->pidGet();
  tensors = frame(0);
  EXPECT_EQ(pool->forward(0, ppId, kBehaviour, model(), tensors)["pid"], pid);

  // A file that fails to load is reported with its traceback, as a configuration error.
  try {
    pool->configure_worker(0, kFixtures + "broken.py", model());
    ADD_FAILURE() << "no error";
  } catch (const QVException& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Python postprocessor: configure_worker exception: Traceback"), std::string::npos) << text;
    EXPECT_NE(text.find("RuntimeError: cannot even load"), std::string::npos) << text;
  }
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
  const Case cases[] = {{2, "time limit of 1 s exceeded"}, {3, "worker process ended while computing the frame"}};
  auto pool = poolMake(1);
  QV::PostprocessorWorker* worker = pool->workerGet(0);
  std::string ppId = pool->configure_worker(0, kBehaviour, model());
  for (const Case& c : cases) {
    const int64_t oldPid = worker->pidGet();
    const int32_t port = worker->portGet();
    std::vector<BasicTensor> tensors = frame(c.mode);
    try {
      pool->forward(0, ppId, kBehaviour, model(), tensors);
      ADD_FAILURE() << "no error for mode " << c.mode;
    } catch (const QVException& e) {
      EXPECT_EQ(e.code(), static_cast<int>(QV::ErrorCode::OperationFailed));
      EXPECT_EQ(QVTest::errorMessageGet(e),
                std::string("Python postprocessor: forward: pp timeout: post-processor failed to compute: ") + c.what);
    }
    EXPECT_FALSE(processExists(oldPid));
    EXPECT_TRUE(worker->check_worker());
    EXPECT_NE(worker->pidGet(), oldPid);
    EXPECT_EQ(worker->portGet(), port) << "the restart reuses the port of the ended process";
    // The next frame reloads the post-processor into the new process.
    const std::string lost = ppId;
    tensors = frame(0);
    const json result = pool->forward(0, ppId, kBehaviour, model(), tensors);
    EXPECT_EQ(result["pid"], worker->pidGet());
    EXPECT_EQ(result["frames"], 1);
    EXPECT_NE(ppId, lost);
  }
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
  EXPECT_FALSE(processExists(oldPid));
}

TEST_F(PythonWorkers, TheWorkerServesLoopbackOnlyAndRefusesRequestsWithoutTheSecret) {
  auto pool = poolMake(1);
  QV::PostprocessorWorker* worker = pool->workerGet(0);
  zmq::context_t context;
  zmq::socket_t stranger(context, zmq::socket_type::req);
  stranger.set(zmq::sockopt::linger, 0);
  stranger.set(zmq::sockopt::rcvtimeo, 4000);
  stranger.connect(worker->endpointGet());
  for (const json& request : {json{{"action", "get_info"}}, json{{"action", "get_info"}, {"secret", "guess"}}}) {
    const std::vector<uint8_t> bytes = json::to_msgpack(request);
    ASSERT_TRUE(stranger.send(zmq::const_buffer(bytes.data(), bytes.size())));
    zmq::message_t reply;
    ASSERT_TRUE(stranger.recv(reply));
    const auto* first = static_cast<const uint8_t*>(reply.data());
    const json decoded = json::from_msgpack(first, first + reply.size());
    EXPECT_EQ(decoded, json({{"rv", "Err"}, {"err_code", 6}, {"msg", "request refused"}}));
  }
  // The pool's own request is answered, with the loopback address the worker bound.
  std::lock_guard<std::recursive_mutex> guard(worker->lockGet());
  const json info = worker->send_request({{"action", "get_info"}});
  EXPECT_EQ(info["data"]["binded_addr"], "tcp://127.0.0.1:" + std::to_string(worker->portGet()));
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
  EXPECT_EQ(data["data"].get_binary().size(), 24u);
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
  try {
    QV::postprocessorCreate(missingAccess);
    ADD_FAILURE() << "no error";
  } catch (const QVException& e) {
    EXPECT_NE(std::string(e.what()).find("missing.py"), std::string::npos) << e.what();
  }
}

}  // namespace
