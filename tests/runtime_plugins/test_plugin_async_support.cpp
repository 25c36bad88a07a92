// The asynchronous agent framework with scripted device handlers in place of a device library.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qv_error_log.h"
#include "qv_file_utilities.h"
#include "qv_lock_holder_client.h"
#include "qv_plugin_async_support.h"
#include "qv_plugin_test_support.h"
#include "qv_test_errors.h"
#include "qv_test_wait.h"

using namespace QV;
using QVTest::DeliveredResult;
using QVTest::ResultCollector;
using Params = ModelParams<ModelParamsReadAccess, 0>;

namespace {

// What the scripted handlers saw and how they behave; shared by the test and the handler threads.
struct Script {
  // Plain copies taken when the frame starts, because the handler later moves taskInfo into the
  // callback and the task kept in tasks no longer holds it reliably.
  struct Start {
    size_t device;
    std::string model;
    int frame;
    double stamp;  // CoreInferenceStart_ms at the start
  };

  // Guards the recorded state and the blocked/released flags. The handler reads throwFrame and
  // deliverBeforeThrow without it, so a test must set those before it creates the runtime or
  // enqueues a frame.
  std::mutex mutex;
  // Shared by waiters with different conditions, so each change uses notify_all and each wait has
  // its own predicate.
  std::condition_variable changed;
  std::vector<Start> starts;
  // These references keep started tasks alive after their results were delivered. A task that
  // never starts is not held here, which lets the shutdown test see a dropped one expire.
  std::vector<AsyncTaskPtr> tasks;  // every task started, for field checks
  int cleanups = 0;
  // A handler that starts frame blockFrame waits until released.
  int blockFrame = -1;
  // Neither blocked nor released is ever set back to false, so one Script can hold up a handler
  // only once; a test that repeats the scenario makes a new Script.
  bool blocked = false;
  bool released = false;
  // Frames whose start raises instead of completing (deliverBeforeThrow: after delivering).
  int throwFrame = -1;
  bool deliverBeforeThrow = false;

  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  // The limit of 20 seconds turns a hang into a failed assertion. The predicate also covers a
  // handler that blocked before the test began to wait.
  bool awaitBlocked() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return blocked; });
  }
  bool awaitCleanups(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return cleanups >= count; });
  }
};

// Completes every task at once on its own thread, with a one-element output.
class ScriptedHandler : public DeviceHandlerBase {
 public:
  ScriptedHandler(std::string type, size_t index, std::shared_ptr<Script> script)
      : DeviceHandlerBase(std::move(type), index), script(std::move(script)) {}

  // Records the start, optionally parks on blockFrame, then either raises for throwFrame or
  // delivers the index of its device as the result. A frame that is both blockFrame and throwFrame
  // parks first and raises once released.
  void forwardAsync(const AsyncTaskPtr& task) override {
    {
      // A unique_lock, because the wait below must give up the mutex while parked; otherwise
      // release() and the handlers of other devices could not get in. The block ends before the
      // callback, so host code never runs under this lock.
      std::unique_lock<std::mutex> lock(script->mutex);
      const nlohmann::json& statistics = task->taskInfo.statistics;
      // A missing start time is recorded as -1, which is below any real clock reading a test
      // compares it with.
      script->starts.push_back({deviceIndex, task->modelPath, task->taskInfo.frame,
                                statistics.value("CoreInferenceStart_ms", -1.0)});
      script->tasks.push_back(task);
      script->changed.notify_all();
      // The default of -1 matches no frame, since the tests that enqueue work number their frames
      // from 0.
      if (task->taskInfo.frame == script->blockFrame) {
        script->blocked = true;
        script->changed.notify_all();
        script->changed.wait(lock, [&] { return script->released; });
      }
    }
    if (task->taskInfo.frame == script->throwFrame) {
      // endClaim marks the frame as ended before it is delivered here, so the failure handling
      // that follows the raise does not report it again. The callback gets a copy of taskInfo,
      // which leaves the task's own data intact for that handling. Without deliverBeforeThrow the
      // claim stays open and the error result can still go out.
      if (script->deliverBeforeThrow && task->endClaim())
        task->resultCallback(std::move(task->outputs), RuntimeAgentIf::TaskInfo(task->taskInfo));
      throw std::runtime_error("device lost");
    }
    RuntimeAgentIf::TensorContainer outputs;
    // One int32 element is enough: it carries the device index, from which a test reads which
    // handler ran the frame.
    outputs.tensors.emplace_back(0, "out", std::vector<size_t>{1}, QV_INT32, QuantParams{});
    *outputs.tensors.back().dataGet<int32_t>() = static_cast<int32_t>(deviceIndex);
    task->resultCallback(std::move(outputs), std::move(task->taskInfo));
  }

  // Counts under the mutex and wakes awaitCleanups. A handler thread that ended through an
  // exception does not get here, which the test of a dying handler relies on.
  void inferenceLoopCleanup() override {
    std::lock_guard<std::mutex> lock(script->mutex);
    ++script->cleanups;
    script->changed.notify_all();
  }

 private:
  std::shared_ptr<Script> script;
};

class TestRuntime : public AsyncRuntimeBase {
 public:
  TestRuntime(std::vector<RuntimeDeviceType> types, std::shared_ptr<Script> script, bool exclusive = false)
      : types(std::move(types)), script(std::move(script)) {
    // The flag has to be set before initialize. Calling initialize from this constructor body,
    // with types and script already in place, also lets its virtual calls reach the overrides
    // below; from a base constructor they would not.
    exclusiveAccess = exclusive;
    initialize();
  }

  std::vector<RuntimeDeviceType> getSupportedDeviceTypes() override { return types; }
  nlohmann::json getDeviceStatus(const std::string&) override { return nlohmann::json::array(); }
  // Handlers of one runtime share a single Script, so starts and cleanups of different devices end
  // up in the same record.
  std::shared_ptr<DeviceHandlerBase> deviceHandlerCreate(const std::string& type, size_t index) override {
    return std::make_shared<ScriptedHandler>(type, index, script);
  }

  // The first half of shutdown, so that a test can act between closing and joining.
  void queueClose() { taskQueue.close(); }

 private:
  std::vector<RuntimeDeviceType> types;
  std::shared_ptr<Script> script;
};

// A count of 3 gives handlers with indexes 0 to 2, which the mask bits 0x1, 0x2 and 0x4 select.
RuntimeDeviceType deviceType(const std::string& type, int count) { return {"TEST", type, count, 0}; }

// Bit n of the mask admits device n, so the default of -1, with every bit set, admits whichever
// device is free. No resultCallback is set here; tests that send the task through a runtime add
// their own.
AsyncTaskPtr taskMake(const std::string& model, int job, int frame, int64_t mask = -1, const std::string& type = "FAKE",
                      size_t eager = 8) {
  auto task = std::make_shared<AsyncTask>();
  task->deviceType = type;
  task->deviceMask = mask;
  task->eagerBatchSize = eager;
  task->modelPath = model;
  task->taskInfo.job = job;
  task->taskInfo.frame = frame;
  return task;
}

// Binary mode keeps the bytes as given, zero bytes included. The stream is a temporary, so the
// file is flushed and closed before the path is returned.
std::string modelFileWrite(const std::string& name, const std::string& content) {
  const std::string path = QVTest::testRootGet() + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Finds the text anywhere, not just as a whole line. Callers that want a complete line end must
// include the newline in the text. The search resumes one character later, so overlapping matches
// count too.
size_t linesCount(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
    ++count;
  return count;
}

}  // namespace

// The selection a handler thread makes, step by step, without threads: each pick is accounted
// as the loop does before the next one.
TEST(DeviceHandlerScore, PicksEarliestTaskWithFrameOrderAndEagerBatches) {
  struct Case {
    const char* label;
    std::string currentModel;  // "" : the handler has run nothing yet
    std::vector<AsyncTaskPtr> queued;
    std::vector<std::string> picks;  // model and frame of each pick, in order
  };
  // In the first case the batch limit is 3 and the setup has already accounted one run of A. A1
  // and A2 fill the batch, B1 then gets its turn because it was queued before A3, and A3 and A4
  // follow. In the last case the handler is FAKE with index 0: type OTHER does not fit, mask 0x2
  // means device 1, mask 0 admits no device, and only 0x1 is left.
  const Case cases[] = {
      {"eager batch of the current model before the other model",
       "A",
       {taskMake("A", 1, 1, -1, "FAKE", 3), taskMake("B", 2, 1, -1, "FAKE", 3), taskMake("A", 1, 2, -1, "FAKE", 3),
        taskMake("A", 1, 3, -1, "FAKE", 3), taskMake("A", 1, 4, -1, "FAKE", 3)},
       {"A1", "A2", "B1", "A3", "A4"}},
      {"frames of one job leave in frame order",
       "",
       {taskMake("A", 1, 5), taskMake("A", 1, 4), taskMake("A", 1, 6)},
       {"A4", "A5", "A6"}},
      {"frame order only within one job",
       "",
       {taskMake("A", 1, 5), taskMake("A", 2, 4)},
       {"A5", "A4"}},
      {"an eager batch of one yields at once",
       "A",
       {taskMake("B", 2, 1, -1, "FAKE", 1), taskMake("A", 1, 1, -1, "FAKE", 1)},
       {"B1", "A1"}},
      {"tasks of other types and other devices are never taken",
       "",
       {taskMake("A", 1, 1, -1, "OTHER"), taskMake("A", 1, 2, 0x2), taskMake("A", 1, 3, 0x1), taskMake("A", 1, 4, 0)},
       {"A3"}},
  };
  auto script = std::make_shared<Script>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedHandler handler("FAKE", 0, script);
    // Accounting a made-up frame 0 makes the model current and uses up one place of its batch. The
    // batch size comes from the first queued task, so a case that names a current model needs a
    // non-empty queue.
    if (!c.currentModel.empty())
      handler.taskAccount(*taskMake(c.currentModel, 1, 0, -1, "FAKE", c.queued.front()->eagerBatchSize));
    AsyncTaskQueue queue("test", 0, false);
    for (const AsyncTaskPtr& task : c.queued)
      ASSERT_TRUE(queue.push(task, 0));
    const AsyncTaskQueue::Score score = [&](const AsyncTaskPtr& a, const AsyncTaskPtr& b, int s) {
      return handler.taskScore(a, b, s);
    };
    std::vector<std::string> picks;
    AsyncTaskPtr task;
    // The loop ends when nothing left in the queue suits this handler, not when the queue is
    // empty: the last case leaves three tasks behind.
    while (queue.popBest(task, score, 0)) {
      picks.push_back(task->modelPath + std::to_string(task->taskInfo.frame));
      // The next score depends on the current model, its batch count and the frames already run,
      // so each pick must be accounted before the next popBest.
      handler.taskAccount(*task);
    }
    EXPECT_EQ(picks, c.picks);
  }
}

TEST(AsyncRuntime, DeviceMaskSelectsTheHandlerThatRunsTheTask) {
  auto script = std::make_shared<Script>();
  TestRuntime runtime({deviceType("FAKE", 3)}, script);
  ResultCollector results;
  // Each mask has exactly one bit set, so the expected device is unique: 0x4 must come back as
  // device 2, since 1 << 2 is 4. Repeated and unordered masks rule out a simple rotation over the
  // devices.
  const int64_t masks[] = {0x2, 0x2, 0x4, 0x1, 0x2, 0x4};
  for (int frame = 0; frame < 6; ++frame) {
    auto task = taskMake("A", 1, frame, masks[frame]);
    task->resultCallback = results.callbackMake();
    runtime.enqueue(task);
  }
  // The frames run on three threads and may finish in any order, so the test waits for all six and
  // then looks them up by frame number.
  ASSERT_TRUE(results.await(6));
  for (int frame = 0; frame < 6; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(results.of(frame).size(), 1u);
    DeliveredResult& result = results.of(frame)[0];
    EXPECT_EQ(result.info.error, "");
    const int device = *result.outputs.tensors.at(0).dataGet<int32_t>();
    EXPECT_EQ(int64_t{1} << device, masks[frame]);
  }
}

TEST(AsyncRuntimeAgent, FramesCarryTheDeviceParametersAndTheCallersData) {
  struct Case {
    nlohmann::json device;  // DEVICE entry 0
    std::string type;
    int64_t mask;
    size_t eager;
  };
  // Without settings the type is CPU, the mask -1 and the batch size 8. A requested batch of 200
  // is cut to 80, while 80 and 3 pass unchanged. In the last case mask 2 picks the second of the
  // two FAKE devices.
  const Case cases[] = {
      {nlohmann::json::object(), "CPU", -1, 8},
      {{{"EagerBatchSize", 200}}, "CPU", -1, 80},
      {{{"EagerBatchSize", 80}}, "CPU", -1, 80},
      {{{"EagerBatchSize", 3}, {"DeviceMask", 2}, {"DeviceType", "FAKE"}}, "FAKE", 2, 3},
  };
  auto script = std::make_shared<Script>();
  TestRuntime runtime({deviceType("CPU", 1), deviceType("FAKE", 2)}, script);
  // The length of 11 is given explicitly (5 + 1 + 5 characters); without it the string would stop
  // at the zero byte and the test would not show that binary content survives.
  const std::string modelPath = modelFileWrite("agent_model.bin", std::string("model\0bytes", 11));
  AsyncRuntimeAgent agent(modelPath, &runtime);
  agent.configure(Params(nlohmann::json::object()));

  ResultCollector results;
  int frame = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.dump());
    const nlohmann::json json = {{"DEVICE", {c.device}}, {"POST_PROCESS", {{{"OutputTopK", 3}}}}};
    std::vector<BasicTensor> inputs;
    inputs.emplace_back(0, "in", std::vector<size_t>{2}, QV_FLT, QuantParams{});
    // Remembered before the call empties the vector, so that the task's buffer can be compared by
    // address afterwards.
    const void* inputData = inputs[0].data;
    RuntimeAgentIf::TaskInfo info;
    info.frame = frame;
    info.job = 7;
    info.context = 99;
    info.statistics = {{"CoreInputFrameSize_bytes", 8}};
    const double before = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now().time_since_epoch()).count();
    agent.forwardAsync(inputs, info, Params(json), results.callbackMake());
    // The call takes over the caller's inputs and statistics by moving them, so a caller must fill
    // both again for its next frame.
    EXPECT_TRUE(inputs.empty());
    EXPECT_TRUE(info.statistics.is_null());
    // The collector gathers results across the cases, so case n waits for n + 1 results. Waiting
    // here also ensures that the last recorded task belongs to this case.
    ASSERT_TRUE(results.await(frame + 1));

    // Held only to the end of this iteration. If it lasted into the next one, the handler could
    // not record its start and the wait for the result would time out.
    std::lock_guard<std::mutex> lock(script->mutex);
    const AsyncTaskPtr& task = script->tasks.back();
    EXPECT_EQ(task->deviceType, c.type);
    EXPECT_EQ(task->deviceMask, c.mask);
    EXPECT_EQ(task->eagerBatchSize, c.eager);
    EXPECT_EQ(task->modelPath, modelPath);
    ASSERT_TRUE(task->modelData);
    EXPECT_EQ(std::string(task->modelData->begin(), task->modelData->end()), std::string("model\0bytes", 11));
    EXPECT_EQ(task->modelParams->jsonGet(), json);
    ASSERT_EQ(task->inputs.size(), 1u);
    EXPECT_EQ(task->inputs[0].data, inputData);  // moved, not copied
    const DeliveredResult& result = results.of(frame)[0];
    EXPECT_EQ(result.info.job, 7);
    EXPECT_EQ(result.info.context, 99);
    EXPECT_EQ(result.info.statistics.value("CoreInputFrameSize_bytes", 0), 8);
    // The handler thread stamps the start time on the steady clock, in milliseconds.
    EXPECT_GE(script->starts.back().stamp, before);
    ++frame;
  }
  // Every task of the agent shares the bytes read by configure.
  std::lock_guard<std::mutex> lock(script->mutex);
  // Compares the pointers, not the contents: the first frame ran on CPU and the last on FAKE, yet
  // both refer to one buffer.
  EXPECT_EQ(script->tasks.front()->modelData, script->tasks.back()->modelData);
}

TEST(AsyncRuntimeAgent, FramesWaitForConfigureEvenWhenItFails) {
  auto script = std::make_shared<Script>();
  TestRuntime runtime({deviceType("CPU", 1)}, script);
  const std::string missing = QVTest::testRootGet() + "/no_such_model.xml";
  AsyncRuntimeAgent agent(missing, &runtime);
  ResultCollector results;
  // forwardAsync blocks until configure has ended, so it needs a thread of its own. The explicit
  // async policy matters, because a deferred call would not start and wait_for would report
  // deferred instead of timeout.
  auto frame = std::async(std::launch::async, [&] {
    std::vector<BasicTensor> inputs;
    RuntimeAgentIf::TaskInfo info;
    info.frame = 0;
    agent.forwardAsync(inputs, info, Params(nlohmann::json::object()), results.callbackMake());
  });
  // Not queued while the agent is not configured.
  EXPECT_EQ(frame.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(results.total(), 0u);

  // configure raises to its own caller and still lets the waiting frame go. Had it left the gate
  // shut, the frame's thread would hang for good.
  QVTest::expectRaise([&] { agent.configure(Params(nlohmann::json::object())); }, ErrorCode::FileRead,
                      "Error reading file " + missing);
  ASSERT_EQ(frame.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(results.await(1));
  std::lock_guard<std::mutex> lock(script->mutex);
  // The frame reaches the handler even so, with no model bytes. A handler must therefore cope with
  // an empty modelData.
  EXPECT_FALSE(script->tasks.back()->modelData);
}

// A frame that no handler can take gets an error result at once instead of waiting in the queue
// until shutdown.
TEST(AsyncRuntime, TaskThatNoHandlerCanTakeEndsWithAnErrorResult) {
  struct Case {
    std::string type;
    int64_t mask;
    std::string message;
  };
  // With two FAKE devices the valid bits are 0x1 and 0x2, so 0x4 points at a third that does not
  // exist. The mask is printed as an unsigned 64-bit number, which turns -1 into sixteen f digits.
  const Case cases[] = {
      {"FAKE", 0x4, "No running device handler of type FAKE matches device mask 0x4"},
      {"FAKE", 0, "No running device handler of type FAKE matches device mask 0x0"},
      {"GPU", -1, "No running device handler of type GPU matches device mask 0xffffffffffffffff"},
  };
  auto script = std::make_shared<Script>();
  TestRuntime runtime({deviceType("FAKE", 2)}, script);
  int frame = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new collector for each case, so that a total of 1 refers to this frame alone.
    ResultCollector results;
    auto task = taskMake("A", 1, frame, c.mask, c.type);
    task->outputs.tensors.emplace_back(5, "bound", std::vector<size_t>{1}, QV_FLT, QuantParams{});
    task->resultCallback = results.callbackMake();
    runtime.enqueue(task);
    ASSERT_EQ(results.total(), 1u);  // delivered before enqueue returned
    const DeliveredResult& result = results.of(frame)[0];
    EXPECT_EQ(QVTest::errorTextMessage(result.info.error), c.message);
    ++frame;
  }
  std::lock_guard<std::mutex> lock(script->mutex);
  EXPECT_TRUE(script->starts.empty());
}

// A handler whose start raises ends its thread: the frame gets an error result (unless it was
// already delivered), the frames only it could run get error results, the other devices go on,
// and shutdown logs the thread's exception.
TEST(AsyncRuntime, HandlerThatDiesEndsItsFramesAndIsLoggedAtShutdown) {
  for (const bool deliverBeforeThrow : {false, true}) {
    SCOPED_TRACE(deliverBeforeThrow ? "delivered before it raised" : "raised before delivering");
    // The log is shared by the whole test process, so only the text added after this point is
    // examined.
    const std::string logBefore = QVTest::fileRead(ErrorLog::instance().fileNameGet());
    auto script = std::make_shared<Script>();
    // Frame 0 both blocks and raises. That keeps device 0 alive while frames 1 to 3 are queued and
    // lets it die at a moment the test chooses.
    script->blockFrame = 0;
    script->throwFrame = 0;
    script->deliverBeforeThrow = deliverBeforeThrow;
    // Declared before the runtime, so it is destroyed later and the handler threads never call
    // into a dead collector.
    ResultCollector results;
    {
      TestRuntime runtime({deviceType("FAKE", 2)}, script);
      const auto enqueue = [&](int frame, int64_t mask) {
        auto task = taskMake("A", 1, frame, mask);
        task->resultCallback = results.callbackMake();
        runtime.enqueue(task);
      };
      enqueue(0, 0x1);
      ASSERT_TRUE(script->awaitBlocked());
      enqueue(1, 0x1);  // only device 0 may run these two
      enqueue(2, 0x1);
      enqueue(3, 0x3);  // device 1 takes over
      script->release();
      // The four results are frame 0 itself, frames 1 and 2 refused because device 0 was their
      // only candidate, and frame 3, whose mask 0x3 also admits device 1.
      ASSERT_TRUE(results.await(4));
      enqueue(4, 0x1);  // after the death: refused at once
      enqueue(5, 0x2);
      ASSERT_TRUE(results.await(6));

      ASSERT_EQ(results.of(0).size(), 1u);
      if (deliverBeforeThrow) {
        EXPECT_EQ(results.of(0)[0].info.error, "");
      } else {
        EXPECT_EQ(QVTest::errorTextMessage(results.of(0)[0].info.error), "Device handler FAKE[0] failed: device lost");
      }
      for (int frame : {1, 2, 4}) {
        SCOPED_TRACE(frame);
        ASSERT_EQ(results.of(frame).size(), 1u);
        EXPECT_EQ(QVTest::errorTextMessage(results.of(frame)[0].info.error),
                  "No running device handler of type FAKE matches device mask 0x1");
      }
      for (int frame : {3, 5}) {
        SCOPED_TRACE(frame);
        ASSERT_EQ(results.of(frame).size(), 1u);
        EXPECT_EQ(results.of(frame)[0].info.error, "");
        EXPECT_EQ(*results.of(frame)[0].outputs.tensors.at(0).dataGet<int32_t>(), 1);
      }
    }
    // Read after the runtime's scope has closed, because the thread's exception is logged at
    // shutdown.
    const std::string log = QVTest::fileRead(ErrorLog::instance().fileNameGet());
    // substr raises when the start lies beyond the end, so a log that shrank has to stop the test
    // here.
    ASSERT_GE(log.size(), logBefore.size());
    EXPECT_EQ(linesCount(log.substr(logBefore.size()), "Worker thread exception: device lost\n"), 1u);
    // The dead handler never ran its cleanup; the live one did.
    EXPECT_EQ(script->cleanups, 1);
  }
}

// Shutdown closes the queue first: the handlers end after their current task, leave what is
// still queued to be dropped without a callback, and each runs its cleanup.
TEST(AsyncRuntime, ShutdownDropsQueuedFramesAndRunsEveryCleanup) {
  auto script = std::make_shared<Script>();
  script->blockFrame = 0;
  ResultCollector results;
  // A weak reference, so that watching the frame does not keep it alive.
  std::weak_ptr<AsyncTask> dropped;
  {
    TestRuntime runtime({deviceType("FAKE", 2)}, script);
    for (int frame = 0; frame < 4; ++frame) {
      auto task = taskMake("A", 1, frame, 0x1);
      task->resultCallback = results.callbackMake();
      if (frame == 3)
        dropped = task;
      runtime.enqueue(task);
      // Frame 0 must be running before the others are queued; device 0 is then busy and frames 1
      // to 3 stay in the queue.
      if (frame == 0) {
        ASSERT_TRUE(script->awaitBlocked());
      }
    }
    // Closing has to come before the release. In the other order device 0 could finish frame 0 and
    // take frame 1 before the queue was closed.
    runtime.queueClose();
    script->release();
    // Both cleanups are awaited before shutdown is called, which shows that closing the queue is
    // enough to end the handlers, including the idle one.
    ASSERT_TRUE(script->awaitCleanups(2));
    runtime.shutdown();
    runtime.shutdown();  // twice is harmless
  }
  EXPECT_EQ(results.total(), 1u);
  EXPECT_EQ(results.of(0).size(), 1u);
  EXPECT_TRUE(dropped.expired());
  EXPECT_EQ(script->cleanups, 2);
}

TEST(AsyncRuntime, ExclusiveAccessAdmitsOneProcessAtATime) {
  std::string stem;
  FileHelper::modulePathGet(nullptr, &stem);
  // The lock name is built from the module's file stem, so it must match the name the runtime
  // forms for itself; otherwise the attempts below would test an unrelated lock.
  const std::string mutexName = "qv_" + stem;
  auto script = std::make_shared<Script>();
  {
    TestRuntime runtime({deviceType("FAKE", 1)}, script, true);
    EXPECT_EQ(QVTest::lockHolderRun({"mutex", mutexName, "try", "0"}), QVTest::kHolderBusy);
  }
  // The same attempt succeeds once the runtime is destroyed, so the lock lasts exactly as long as
  // the runtime does.
  EXPECT_EQ(QVTest::lockHolderRun({"mutex", mutexName, "try", "0"}), 0);

  // The roles are now reversed: another process holds the lock, so constructing the runtime must
  // raise. The holder is kept until that check is done and only then killed.
  auto holder = QVTest::lockHolderStart({"mutex", mutexName, "hold"});
  ASSERT_TRUE(holder);
  const QVTest::RaisedError error =
      QVTest::expectRaise([&] { TestRuntime runtime({deviceType("FAKE", 1)}, script, true); }, ErrorCode::OperationFailed,
                          "Inference runtime " + stem + " does not support multi-process access");
  EXPECT_EQ(error.severity, static_cast<int>(ErrorSeverity::Critical));

  QVTest::lockHolderKill(*holder);
}

TEST(AsyncRuntime, DeviceTypeLookupAndDefaults) {
  AsyncRuntimeBase::RuntimeDeviceTypeVector types;
  types.push_back(deviceType("CPU", 1));
  types.push_back(deviceType("GPU", 2));
  EXPECT_EQ(types.find("GPU").deviceCount, 2);
  QVTest::expectRaise([&] { types.find("NPU"); }, ErrorCode::IncorrectParameter, "Unrecognized device type NPU");

  auto script = std::make_shared<Script>();
  TestRuntime runtime({deviceType("FAKE", 1)}, script);
  EXPECT_TRUE(runtime.deviceCtrl({{"op", "anything"}}).is_null());
  // Declared after the runtime, so the agent is destroyed before the runtime it refers to. No
  // model file is needed, because configure is never called.
  std::unique_ptr<RuntimeAgentIf> agent(runtime.createRuntimeAgent("model.xml"));
  EXPECT_NE(dynamic_cast<AsyncRuntimeAgent*>(agent.get()), nullptr);
}

// The completion protocol of a started frame: whatever ends it, the host hears of it once, its
// slot is back before the host's callback runs, and the device counts it out only after that
// callback has returned.
TEST(AsyncCompletion, EndsEachFrameOnceSlotFirstCountLast) {
  enum class End { Deliver, Fail, StartFails, StartThenDeliver, HostRaises, Destroyed };
  struct Case {
    const char* label;
    End end;
    std::vector<std::string> calls;  // what the host receives: error text, then the output count
    bool started;                    // what start reports, where it runs
  };
  // The output count tells which container the host received: 2 for the delivered result, 1 for
  // the output bound to the task, 0 when start itself raised. A completion destroyed without an
  // answer calls nothing, but must still return the slot and the count.
  const Case cases[] = {
      {"result", End::Deliver, {"'' outputs=2"}, false},
      {"failure with the bound outputs", End::Fail, {"'device fault' outputs=1"}, false},
      {"start raises", End::StartFails, {"'cannot start' outputs=0"}, false},
      {"start, then the result", End::StartThenDeliver, {"'' outputs=2"}, true},
      {"host callback raises", End::HostRaises, {"'' outputs=2"}, false},
      {"dropped unanswered", End::Destroyed, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string logBefore = QVTest::fileRead(ErrorLog::instance().fileNameGet());
    auto inFlight = std::make_shared<WaitableCounter>();
    std::vector<std::string> events;
    bool slotBack = false;
    auto task = taskMake("A", 1, 3);
    task->outputs.tensors.emplace_back(1, "bound", std::vector<size_t>{1}, QV_FLT, QuantParams{});
    // Serves only as a marker: the callback holds a copy, so the marker expires exactly when the
    // callback itself has been destroyed.
    auto callbackAlive = std::make_shared<int>(0);
    task->resultCallback = [&, alive = callbackAlive](RuntimeAgentIf::TensorContainer&& outputs,
                                                      RuntimeAgentIf::TaskInfo&& info) {
      EXPECT_TRUE(slotBack) << "the slot goes back before the host hears of the frame";
      EXPECT_EQ(inFlight->get(), 1) << "the frame is counted until the host's callback returned";
      events.push_back("'" + info.error + "' outputs=" + std::to_string(outputs.tensors.size()));
      if (c.end == End::HostRaises)
        throw std::runtime_error("host failed");
    };
    const std::weak_ptr<AsyncTask> taskAlive = task;
    const std::weak_ptr<int> callbackHeld = callbackAlive;
    RequestLease lease(5, [&](size_t slot) {
      EXPECT_EQ(slot, 5u);
      EXPECT_FALSE(slotBack) << "a slot goes back once";
      slotBack = true;
    });
    {
      auto completion = std::make_unique<AsyncCompletion>(task, InFlightToken(inFlight), std::move(lease));
      // Drops the test's own references, so that the completion alone keeps the frame and its
      // callback alive and the expiry checks further down mean something.
      task.reset();
      callbackAlive.reset();
      EXPECT_FALSE(lease.held());
      EXPECT_EQ(completion->slotGet(), 5u);
      EXPECT_EQ(inFlight->get(), 1);
      RuntimeAgentIf::TensorContainer result;
      result.tensors.resize(2);
      switch (c.end) {
        case End::Deliver:
        case End::HostRaises:
          // Both cases share this call. An exception from the host's callback must not leave
          // deliver; it is logged, and the frame is still counted out.
          completion->deliver(std::move(result));
          break;
        case End::Fail:
          completion->fail("device fault");
          break;
        case End::StartFails:
          EXPECT_FALSE(completion->start([] { throw std::runtime_error("cannot start"); }));
          break;
        case End::StartThenDeliver:
          // A start that returns normally leaves the frame open, since the result comes later.
          // Only a raising start ends the frame, and it then reports false.
          EXPECT_TRUE(completion->start([] {}));
          EXPECT_TRUE(events.empty());
          EXPECT_FALSE(completion->ended());
          completion->deliver(std::move(result));
          break;
        case End::Destroyed:
          completion.reset();
          break;
      }
      EXPECT_EQ(events, c.calls);
      EXPECT_TRUE(slotBack);
      EXPECT_EQ(inFlight->get(), 0);
      // The destroyed case has no completion left to question, so the checks on late reports apply
      // to the other ends only.
      if (completion) {
        EXPECT_TRUE(completion->ended());
        EXPECT_EQ(completion->taskGet(), nullptr);
        // Later reports of the same frame change nothing.
        RuntimeAgentIf::TensorContainer again;
        completion->deliver(std::move(again));
        completion->fail("late");
        EXPECT_FALSE(completion->start([] { throw std::runtime_error("late start"); }));
        EXPECT_EQ(events, c.calls);
        EXPECT_EQ(inFlight->get(), 0);
      }
      // Neither the frame nor the host's callback is kept by what still holds the completion.
      EXPECT_TRUE(taskAlive.expired());
      EXPECT_TRUE(callbackHeld.expired());
    }
    const std::string log = QVTest::fileRead(ErrorLog::instance().fileNameGet());
    ASSERT_GE(log.size(), logBefore.size());
    EXPECT_EQ(linesCount(log.substr(logBefore.size()), "Result callback of frame 3 raised: host failed"),
              c.end == End::HostRaises ? 1u : 0u);
  }
}

// A device library that reports a frame's end while a failure path ends it too: one delivery.
TEST(AsyncCompletion, RacingEndsDeliverOnce) {
  // Which thread wins differs from run to run, so the race is repeated to give both orders a
  // chance.
  for (int round = 0; round < 200; ++round) {
    auto inFlight = std::make_shared<WaitableCounter>();
    // Atomic, because the callback and the give-back run on whichever thread wins the race.
    std::atomic<int> calls{0};
    std::atomic<int> slotsBack{0};
    auto task = taskMake("A", 1, round);
    task->resultCallback = [&](RuntimeAgentIf::TensorContainer&&, RuntimeAgentIf::TaskInfo&&) { ++calls; };
    auto completion = std::make_shared<AsyncCompletion>(std::move(task), InFlightToken(inFlight),
                                                        RequestLease(0, [&](size_t) { ++slotsBack; }));
    std::thread other([completion] { completion->fail("lost"); });
    completion->deliver(RuntimeAgentIf::TensorContainer());
    // The losing call may return while the winner is still inside the callback. Only after the
    // join have both ended, so the counts can be checked.
    other.join();
    ASSERT_EQ(calls.load(), 1) << round;
    ASSERT_EQ(slotsBack.load(), 1) << round;
    ASSERT_EQ(inFlight->get(), 0) << round;
  }
}

// Tokens and leases are released once, by whoever holds them last.
TEST(AsyncCompletion, TokensAndLeasesMoveAndReleaseOnce) {
  auto counter = std::make_shared<WaitableCounter>();
  std::vector<size_t> returned;
  const RequestLease::GiveBack giveBack = [&](size_t slot) { returned.push_back(slot); };
  {
    InFlightToken first(counter);
    InFlightToken second(counter);
    EXPECT_EQ(counter->get(), 2);
    // A move hands over the count without changing it, so the counter stays at 2 and the source is
    // left empty.
    InFlightToken moved(std::move(first));
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(counter->get(), 2);
    // The target still held the count of first, so taking over second's brings the counter from 2
    // to 1.
    moved = std::move(second);  // the overwritten token counts out
    EXPECT_EQ(counter->get(), 1);
    moved.release();
    // A repeated release does nothing; if it counted down again, the counter would end below zero.
    moved.release();
    EXPECT_EQ(counter->get(), 0);
    InFlightToken none;
    EXPECT_FALSE(none.held());

    RequestLease a(1, giveBack);
    RequestLease b(2, giveBack);
    RequestLease c(std::move(a));
    EXPECT_FALSE(a.held());
    // c holds slot 1 from a. Assigning b returns that slot at once, and c goes on with slot 2.
    c = std::move(b);  // slot 1 goes back
    EXPECT_EQ(returned, std::vector<size_t>{1});
    EXPECT_EQ(c.slotGet(), 2u);
    // Its give-back runs from the destructor at the end of the scope, where an escaping exception
    // would end the process. Slot 7 never shows up in returned, because this function only raises.
    RequestLease throwing(7, [](size_t) { throw std::runtime_error("pool gone"); });
  }  // c gives slot 2 back; the failing give-back is reported, not raised
  EXPECT_EQ(returned, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(counter->get(), 0);
}
