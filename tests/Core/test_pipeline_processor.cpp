// Pipeline processors over fake plug-in agents: synchronous agents per device of the mask,
// asynchronous agents that answer out of order, fail, drop, answer late or never, and the
// statistics attached to results; the DUMMY kind's simulated time beside the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_job_support.h"
#include "core_test_support.h"
#include "qv_core_runtime_async.h"
#include "qv_core_system.h"
#include "qv_pipeline_processor.h"
#include "qv_relocated_test.h"
#include "qv_simulated_device.h"
#include "qv_task_runner.h"
#include "qv_test_errors.h"
#include "qv_test_wait.h"
#include "qv_trace.h"
#include "qv_waitable_counter.h"

namespace QV {
QV_TRACE_GROUP_DECLARE(CoreProcessorHelper);
}  // namespace QV

using nlohmann::json;
using QV::CoreRuntimeAsync;
using QV::ErrorCode;

namespace {

const char* const kPluginFile = "Fake--1.0.qvp";
const char* const kPluginStem = "Fake--1.0";
// An asynchronous type as the real plug-ins report theirs (concurrency mode 3), and a synchronous
// one of three devices (mode 0: the devices are locked per use).
const char* const kTypes = R"({"types": [{"agent": "FAKE", "device": "ASYNC", "count": 1, "flags": 7},
                                          {"agent": "FAKE", "device": "SYNC", "count": 3, "flags": 0}]})";

bool relocate() { return QVTest::testRelocate({{"qv_fake_plugin", kPluginFile, kTypes}}); }

size_t eventCount(const std::string& event) {
  const std::vector<std::string> events = QVTest::pluginEventsOf(kPluginStem);
  return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

// The trace file of this process so far.
std::string traceFileRead() {
  QVTrace::TracingFacility& facility = *QVTrace::tracingFacilityGet();
  facility.flush(true);
  return QVTest::fileRead(facility.traceFileNameGet());
}

// A runtime over the fake asynchronous type; behaviour is the agent's "FakeAsync" member.
class AsyncJob {
 public:
  AsyncJob(const json& behaviour, size_t depth, double timeoutMs, bool measure = false)
      : m_runtime(std::make_unique<CoreRuntimeAsync>(
            QVTest::fakeModelMake("ASYNC", {{"FakeAsync", behaviour}, {"MeasureTime", measure}}).dump(),
            [this](json&& result, const std::string& info) {
              if (m_destroyed)
                ++m_lateCalls;
              log.add(std::move(result), info);
            },
            depth, timeoutMs, false)) {}

  // Frames "frame-0", "frame-1", ... with infos "info-0", ...
  void framesSubmit(int count) {
    for (int i = 0; i < count; ++i) {
      std::vector<QV::BasicTensor> frame = QVTest::textFrame("frame-" + std::to_string(i));
      ASSERT_TRUE(runtime().predict(frame, "info-" + std::to_string(i))) << i;
    }
  }

  CoreRuntimeAsync& runtime() { return *m_runtime; }

  // Destroys the runtime; the milliseconds it took.
  double destroy() {
    const auto start = std::chrono::steady_clock::now();
    m_runtime.reset();
    m_destroyed = true;
    return QVTest::msSince(start);
  }

  int lateCallsGet() const { return m_lateCalls; }

  QVTest::ResultLog log;

 private:
  std::atomic<bool> m_destroyed{false};
  std::atomic<int> m_lateCalls{0};
  std::unique_ptr<CoreRuntimeAsync> m_runtime;
};

TEST(TimingAttach, StatisticsGoWhereTheResultHasRoomForThem) {
  const json statistics = {{"CoreInferenceDuration_ms", 1.5}};
  struct Case {
    json result;
    json expected;
  };
  const Case cases[] = {
      {json::object(), {{"Timing", statistics}}},
      {{{"a", 1}, {"Timing", "old"}}, {{"a", 1}, {"Timing", statistics}}},
      {json::array(), json::array({{{"Timing", statistics}}})},
      {json::array({{{"a", 1}}, {{"b", 2}}}), json::array({{{"a", 1}, {"Timing", statistics}}, {{"b", 2}}})},
      {json::array({1, 2}), json::array({1, 2})},
      {json::array({1, {{"a", 1}}}), json::array({1, {{"a", 1}}})},
      {"text", "text"},
      {3, 3},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    json result = c.result;
    QV::timingAttach(statistics, result);
    EXPECT_EQ(result, c.expected) << c.result;
  }
}

TEST(PipelineProcessorSync, FramesGoToTheDevicesOfTheMaskInTurn) {
  if (!relocate())
    return;
  const std::shared_ptr<QV::CoreSystem> system = QV::CoreSystem::instance();
  json model = QVTest::fakeModelMake("SYNC", {{"MeasureTime", true}});
  model["DEVICE"][0]["DeviceMask"] = 5;
  auto stream = std::make_shared<QVTest::RecordingStream>();
  const auto processor = system->taskRunner.processorCreate(stream, QV::ModelParamsReadAccess(model));
  ASSERT_NE(std::dynamic_pointer_cast<QV::CorePipelineProcessorSync>(processor), nullptr);
  processor->start();
  // One frame at a time, so that the agent's events come in frame order.
  const int frames = 4;
  for (int i = 0; i < frames; ++i) {
    processor->forward(QVTest::textFrame("frame-" + std::to_string(i)), i);
    ASSERT_TRUE(stream->log.await(static_cast<size_t>(i + 1)));
  }
  processor->finish();

  std::vector<std::string> forwards;
  for (const std::string& event : QVTest::pluginEventsOf(kPluginStem))
    if (event.rfind("forward ", 0) == 0 || event.rfind("configure", 0) == 0)
      forwards.push_back(event);
  // One agent per device, configured with that device alone.
  EXPECT_EQ(forwards, (std::vector<std::string>{"configure /models/fake.bin mask=1", "forward mask=1",
                                                "configure /models/fake.bin mask=4", "forward mask=4",
                                                "forward mask=1", "forward mask=4"}));
  const auto entries = stream->log.entriesGet();
  ASSERT_EQ(entries.size(), static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(entries[i].frame, i);
    // The agent echoes its input: one tensor record of the frame's bytes, with the statistics.
    ASSERT_TRUE(entries[i].result.is_array() && entries[i].result.size() == 1) << entries[i].result;
    const json& record = entries[i].result[0];
    EXPECT_EQ(QVTest::recordDataText(record), "frame-" + std::to_string(i));
    const json& timing = record.at("Timing");
    EXPECT_EQ(timing.at("CoreInputFrameSize_bytes"), 7);
    for (const char* key : {"CorePreprocessDuration_ms", "CoreInferenceDuration_ms", "CorePostprocessDuration_ms"})
      EXPECT_GE(timing.at(key).get<double>(), 0.0) << key;
    EXPECT_EQ(timing.size(), 4u) << timing;
  }
}

TEST(PipelineProcessorSync, AStageThatFailsGivesItsProcessorBackToThePool) {
  if (!relocate())
    return;
  const std::shared_ptr<QV::CoreSystem> system = QV::CoreSystem::instance();
  struct Case {
    const char* stage;
    json extra;       // model settings
    size_t tensors;   // per frame
    const char* error;
    const char* creation;  // the trace record of a new processor of the stage
  };
  const Case cases[] = {
      // One model input, frames of two.
      {"pre", json::object(), 2, "Preprocessor: the number of elements in the input frame data 2",
       "CoreProcessorHelper::preprocessorCreateAndConfigure"},
      // No inputs: the agent echoes none, which a classifier refuses.
      {"post",
       {{"PRE_PROCESS", json::array()}, {"POST_PROCESS", {{{"OutputPostprocessType", "Classification"}}}}},
       0, "Classification Postprocessor: the model produced no output tensors",
       "CoreProcessorHelper::postprocessorCreateAndConfigure"},
  };
  const int level = QV::qvTraceGroup_CoreProcessorHelper;
  QV::qvTraceGroup_CoreProcessorHelper = static_cast<int>(QVTrace::TraceLevel::Basic);
  for (const Case& c : cases) {
    const size_t traced = traceFileRead().size();
    const auto creations = [&] {
      const std::string trace = traceFileRead().substr(traced);
      size_t count = 0;
      for (size_t at = trace.find(c.creation); at != std::string::npos; at = trace.find(c.creation, at + 1))
        ++count;
      return count;
    };
    auto stream = std::make_shared<QVTest::RecordingStream>();
    const auto processor =
        system->taskRunner.processorCreate(stream, QV::ModelParamsReadAccess(QVTest::fakeModelMake("SYNC", c.extra)));
    processor->start();
    size_t afterFirst = 0;
    // One frame at a time, so that each finds the pool as the one before left it.
    for (int i = 0; i < 3; ++i) {
      processor->forward(QVTest::textFrame(std::vector<std::string>(c.tensors, "x")), i);
      ASSERT_TRUE(stream->log.await(static_cast<size_t>(i + 1))) << c.stage;
      if (i == 0)
        afterFirst = creations();
    }
    processor->finish();
    for (const auto& entry : stream->log.entriesGet())
      EXPECT_NE(QVTest::errorMessageOf(entry.result).find(c.error), std::string::npos) << c.stage << entry.result;
    EXPECT_GT(afterFirst, 0u) << c.stage;
    EXPECT_EQ(creations(), afterFirst) << c.stage << ": later frames reuse the processor of the first";
  }
  QV::qvTraceGroup_CoreProcessorHelper = level;
}

TEST(PipelineProcessorAsync, OutOfOrderAnswersComeBackInFrameOrderWithTheirStatistics) {
  if (!relocate())
    return;
  AsyncJob job({{"holdCount", 4}, {"echo", true}}, 0, 5000, true);
  job.framesSubmit(8);
  job.runtime().wait();
  const auto entries = job.log.entriesGet();
  ASSERT_EQ(entries.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const std::string frame = "frame-" + std::to_string(i);
    EXPECT_EQ(entries[i].info, "info-" + std::to_string(i));
    ASSERT_TRUE(entries[i].result.is_array()) << entries[i].result;
    EXPECT_EQ(QVTest::recordDataText(entries[i].result[0]), frame);
    const json& timing = entries[i].result[0].at("Timing");
    EXPECT_EQ(timing.size(), 4u) << timing;
    EXPECT_EQ(timing.at("CoreInputFrameSize_bytes"), static_cast<int>(frame.size()));
    // The start stamp became the time between submission and answer.
    const double inference = timing.at("CoreInferenceDuration_ms").get<double>();
    EXPECT_GE(inference, 0.0);
    EXPECT_LT(inference, QVTest::kJobWaitMs);
  }
  EXPECT_LT(job.destroy(), QVTest::kJobWaitMs);
  EXPECT_EQ(eventCount("forwardAsync"), 8u);
  EXPECT_EQ(eventCount("jobFinish 1"), 1u) << "the first job of a process is number 1";
}

TEST(PipelineProcessorAsync, AFailedFrameIsAnErrorResultInItsPlaceAndStopsTheRuntime) {
  if (!relocate())
    return;
  AsyncJob job({{"failFrame", 1}, {"holdCount", 3}}, 0, 5000);
  job.framesSubmit(3);
  job.runtime().wait();
  std::vector<QV::BasicTensor> frame = QVTest::textFrame("late");
  EXPECT_FALSE(job.runtime().predict(frame, "late"));
  const auto entries = job.log.entriesGet();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].result.is_array());
  EXPECT_EQ(QVTest::errorMessageOf(entries[1].result), "fake failure of frame 1\nWhen running model 'fake'");
  EXPECT_EQ(entries[1].info, "info-1");
  EXPECT_TRUE(entries[2].result.is_array()) << "frames already submitted still come back";
}

TEST(PipelineProcessorAsync, AFrameDroppedByTheAgentGetsAnErrorResultAtOnce) {
  if (!relocate())
    return;
  // A limit far beyond the test: finish must not wait for the dropped frame.
  AsyncJob job({{"drop", true}}, 0, 60000);
  job.framesSubmit(2);
  ASSERT_TRUE(job.log.await(2));
  EXPECT_LT(job.destroy(), QVTest::kJobWaitMs);
  const auto entries = job.log.entriesGet();
  ASSERT_EQ(entries.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const std::string msg = QVTest::errorMessageOf(entries[i].result);
    EXPECT_NE(msg.find("[ERROR]Operation failed\nThe runtime agent dropped frame " + std::to_string(i) +
                       " without a result\n"),
              std::string::npos)
        << msg;
    EXPECT_EQ(entries[i].info, "info-" + std::to_string(i));
  }
  EXPECT_EQ(eventCount("drop"), 2u);
}

TEST(PipelineProcessorAsync, AnAgentThatNeverAnswersMeetsTheFinishLimit) {
  if (!relocate())
    return;
  // Kept beyond the first job, so that the second one finds the agent in the cache.
  const std::shared_ptr<QV::CoreSystem> system = QV::CoreSystem::instance();
  {
    AsyncJob job({{"neverAnswer", true}}, 2, 100);
    job.framesSubmit(2);
    // The queue of frame infos is full: the third frame waits the time-out, then gives up.
    std::vector<QV::BasicTensor> frame = QVTest::textFrame("third");
    const auto start = std::chrono::steady_clock::now();
    QVTest::expectRaise([&] { job.runtime().predict(frame, "third"); }, ErrorCode::Timeout,
                        "Timeout waiting for space in inference queue");
    EXPECT_GE(QVTest::msSince(start), 99.0);
    QVTest::expectRaise([&] { job.runtime().wait(); }, ErrorCode::Timeout,
                        "Timeout waiting for inference completion");
    // 2 x 2 outstanding frames x 100 ms.
    const double finishMs = job.destroy();
    EXPECT_GE(finishMs, 399.0);
    EXPECT_LT(finishMs, QVTest::kJobWaitMs);
    EXPECT_EQ(job.log.sizeGet(), 0u);
  }
  EXPECT_NE(traceFileRead().find("CorePipelineProcessorAsync::finish() timeout"), std::string::npos);
  // The job still ended on the agent, and the agent went back to the cache: it can serve again.
  const std::vector<std::string> events = QVTest::pluginEventsOf(kPluginStem);
  const auto jobFinish = [](const std::string& e) { return e.rfind("jobFinish", 0) == 0; };
  EXPECT_EQ(std::count_if(events.begin(), events.end(), jobFinish), 1);
  AsyncJob next({{"echo", true}}, 0, 5000);
  next.framesSubmit(1);
  next.runtime().wait();
  EXPECT_EQ(next.log.sizeGet(), 1u);
  EXPECT_EQ(eventCount("create /models/fake.bin"), 1u);
}

TEST(PipelineProcessorAsync, AnswersAfterTheRuntimeIsGoneAreDropped) {
  if (!relocate())
    return;
  // The agent and its plug-in outlive the job, as they do in a process with other users.
  const std::shared_ptr<QV::CoreSystem> system = QV::CoreSystem::instance();
  AsyncJob job({{"delay_ms", 2000}}, 0, 50);
  job.framesSubmit(1);
  // 2 x 1 frame x 50 ms, well before the answer (which is far off, so a loaded machine's
  // scheduling does not decide the test).
  EXPECT_LT(job.destroy(), 2000.0);
  ASSERT_TRUE(QVTest::conditionAwait([] { return eventCount("callback") == 1; }));
  // The answers went through the agent's callbacks into a job that no longer exists; give the
  // pool time to run anything they might have queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(job.lateCallsGet(), 0);
  EXPECT_EQ(job.log.sizeGet(), 0u);
}

TEST(PipelineProcessorAsync, AJobWhoseAgentCannotBeMadeReportsOneErrorAndEnds) {
  if (!relocate())
    return;
  const std::shared_ptr<QV::CoreSystem> system = QV::CoreSystem::instance();
  json model = QVTest::fakeModelMake("ASYNC");
  model["MODEL_PARAMETERS"][0]["ModelPath"] = "/models/NULL";
  auto stream = std::make_shared<QVTest::RecordingStream>();
  const auto processor = system->taskRunner.processorCreate(stream, QV::ModelParamsReadAccess(model));
  system->taskRunner.run(processor);
  const auto entries = stream->log.entriesGet();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].frame, -1);
  const std::string msg = QVTest::errorMessageOf(entries[0].result);
  EXPECT_NE(msg.find("Fail to create runtime agent for device FAKE/ASYNC"), std::string::npos) << msg;
  EXPECT_NE(msg.find("\nWhen running model 'NULL'"), std::string::npos) << msg;
}

}  // namespace

namespace {

// A served connection's stream, which the test cuts off; results keep their arrival times.
class CuttableStream : public QV::CoreDataStreamCuttable {
 public:
  bool frameRead(std::vector<QV::BasicTensor>&, int*) override { return false; }
  void resultWrite(nlohmann::json& result, int frameNumber) override {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_arrivals.push_back(std::chrono::steady_clock::now());
    }
    log.add(result, std::string(), frameNumber);
  }
  std::vector<std::chrono::steady_clock::time_point> arrivalsGet() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_arrivals;
  }

  QVTest::ResultLog log;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::chrono::steady_clock::time_point> m_arrivals;
};

std::shared_ptr<QV::CorePipelineProcessorIf> dummyJobStart(QV::CoreSystem& system, const json& device,
                                                           std::shared_ptr<QV::CoreDataStreamIf> stream) {
  auto processor = system.taskRunner.processorCreate(std::move(stream),
                                                     QV::ModelParamsReadAccess(QVTest::dummyModelMake(device)));
  processor->start();
  return processor;
}

}  // namespace

TEST(PipelineProcessorDummy, SimulatedFramesHoldNoWorkerAndEndAsSimulatedOnceTheStreamIsCutOff) {
  const QVTest::PluginsExcluded noPlugins;
  const std::shared_ptr<QV::CoreSystem> system = QV::CoreSystem::instance();
  // More frames of a ten-minute time than the pool has workers, all but one waiting for the device.
  const int frames = 2 * static_cast<int>(QV::CoreTaskRunner::workerCountGet(std::thread::hardware_concurrency())) + 1;
  auto stream = std::make_shared<CuttableStream>();
  const auto processor = dummyJobStart(*system, {{"SimulateTime_ms", 600000}, {"DeviceMask", 1}}, stream);
  for (int i = 0; i < frames; ++i)
    processor->forward(QVTest::textFrame(std::to_string(i)), i);

  // The pool still runs other work while every frame is at the device.
  const auto ran = std::make_shared<QV::WaitableCounter>();
  for (int i = 0; i < frames; ++i)
    ASSERT_TRUE(system->taskRunner.poolGet()->enqueue([ran] { ran->increment(); }));
  ASSERT_TRUE(ran->waitFor(frames, QVTest::kJobWaitMs)) << ran->get() << " of " << frames << " tasks ran";
  EXPECT_EQ(stream->log.sizeGet(), 0u) << "the simulated time was skipped";

  stream->cutOff();
  const auto start = std::chrono::steady_clock::now();
  processor->finish();
  EXPECT_LT(QVTest::msSince(start), QVTest::kJobWaitMs);
  const auto entries = stream->log.entriesGet();
  ASSERT_EQ(entries.size(), static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(entries[i].frame, i);
    EXPECT_EQ(entries[i].result, json(i));
  }

  // A stream cut off already ends a frame's time at once.
  stream = std::make_shared<CuttableStream>();
  stream->cutOff();
  const auto late = dummyJobStart(*system, {{"SimulateTime_ms", 600000}, {"DeviceMask", 1}}, stream);
  late->forward(QVTest::textFrame("5"), 0);
  late->finish();
  ASSERT_EQ(stream->log.sizeGet(), 1u);
  EXPECT_EQ(stream->log.entriesGet()[0].result, json(5));
}

TEST(PipelineProcessorDummy, AFrameWaitingForADeviceAnotherJobHoldsEndsOnceItsStreamIsCutOff) {
  const QVTest::PluginsExcluded noPlugins;
  const std::shared_ptr<QV::CoreSystem> system = QV::CoreSystem::instance();
  // Longer than a job's wait, so that a waiter ending only with the holder's time fails.
  const json device = {{"SimulateTime_ms", 3 * QVTest::kJobWaitMs}, {"DeviceMask", 4}};
  const auto holderStream = std::make_shared<CuttableStream>();
  const auto holder = dummyJobStart(*system, device, holderStream);
  holder->forward(QVTest::textFrame("1"), 0);
  // The holder's frame has the device once the waiter's frame, queued behind it, has none.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto waiterStream = std::make_shared<CuttableStream>();
  const auto waiter = dummyJobStart(*system, device, waiterStream);
  waiter->forward(QVTest::textFrame("2"), 0);
  waiter->forward(QVTest::textFrame("3"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(waiterStream->log.sizeGet(), 0u);

  waiterStream->cutOff();
  auto start = std::chrono::steady_clock::now();
  waiter->finish();
  EXPECT_LT(QVTest::msSince(start), QVTest::kJobWaitMs);
  const auto entries = waiterStream->log.entriesGet();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].result, json(2));
  EXPECT_EQ(entries[1].result, json(3));
  EXPECT_EQ(holderStream->log.sizeGet(), 0u) << "the holder's frame ended with the other stream";

  holderStream->cutOff();
  start = std::chrono::steady_clock::now();
  holder->finish();
  EXPECT_LT(QVTest::msSince(start), QVTest::kJobWaitMs);
  ASSERT_EQ(holderStream->log.sizeGet(), 1u);
}

TEST(PipelineProcessorDummy, JobsOnOverlappingDevicesTakeTurns) {
  const QVTest::PluginsExcluded noPlugins;
  const std::shared_ptr<QV::CoreSystem> system = QV::CoreSystem::instance();
  // Devices 0 and 1, and device 1 alone: the two jobs' simulated frames both hold device 1. Long
  // enough that a late wake of the first result's thread does not pass for an overlap.
  const int simulatedMs = 150;
  std::vector<std::shared_ptr<CuttableStream>> streams;
  std::vector<std::shared_ptr<QV::CorePipelineProcessorIf>> jobs;
  for (const int mask : {3, 2}) {
    streams.push_back(std::make_shared<CuttableStream>());
    jobs.push_back(dummyJobStart(*system, {{"SimulateTime_ms", simulatedMs}, {"DeviceMask", mask}}, streams.back()));
  }
  // One frame of each job at a time, so that each result arrives as its time ends.
  for (int i = 0; i < 3; ++i) {
    for (const auto& job : jobs)
      job->forward(QVTest::textFrame(std::to_string(i)), i);
    for (const auto& stream : streams)
      ASSERT_TRUE(stream->log.await(static_cast<size_t>(i + 1))) << i;
    const auto first = streams[0]->arrivalsGet().back();
    const auto second = streams[1]->arrivalsGet().back();
    const double gapMs = std::chrono::duration<double, std::milli>(first > second ? first - second : second - first).count();
    EXPECT_GE(gapMs, simulatedMs / 2.0) << "frames " << i;
  }
  for (const auto& job : jobs)
    job->finish();
}

TEST(PipelineProcessorDummy, FramesOfNoTimeStillWaitTheirTurnForTheirDevices) {
  const QVTest::PluginsExcluded noPlugins;
  const std::shared_ptr<QV::CoreSystem> system = QV::CoreSystem::instance();
  const std::shared_ptr<QV::CoreSimulatedDevice> device = system->taskRunner.jobContextGet().simulatedDevice.lock();
  ASSERT_TRUE(device);
  const auto countsAre = [&device](size_t waiting, size_t running) {
    return QVTest::conditionAwait([&] {
      const QV::CoreSimulatedDevice::Counts counts = device->countsGet();
      return counts.waiting == waiting && counts.running == running;
    });
  };
  // Device 0 held until its stream is cut off; behind it a frame of 150 ms waits for devices 0
  // and 1, which keeps device 1, though free, from the frames after it.
  const double waiterMs = 150;
  std::vector<std::shared_ptr<CuttableStream>> streams;
  std::vector<std::shared_ptr<QV::CorePipelineProcessorIf>> jobs;
  const auto jobAdd = [&](double simulatedMs, int mask) {
    streams.push_back(std::make_shared<CuttableStream>());
    jobs.push_back(dummyJobStart(*system, {{"SimulateTime_ms", simulatedMs}, {"DeviceMask", mask}}, streams.back()));
    jobs.back()->forward(QVTest::textFrame(std::to_string(jobs.size())), 0);
  };
  jobAdd(3 * QVTest::kJobWaitMs, 1);
  ASSERT_TRUE(countsAre(0, 1));
  jobAdd(waiterMs, 3);
  ASSERT_TRUE(countsAre(1, 1));
  // No time: on the device the holder holds, and on the one the waiter waits for.
  jobAdd(0, 1);
  jobAdd(0, 2);
  ASSERT_TRUE(countsAre(3, 1));

  // Device 2 held by another thread, as another process would hold it: the frame of no time on it
  // waits, and runs once it is released.
  const QV::DeviceTypeIndex dummy = system->allocator.deviceTypeIndexGet("DUMMY", "DUMMY");
  std::atomic<bool> taken{false};
  std::atomic<bool> release{false};
  std::thread other([&] {
    taken = system->allocator.deviceLock(dummy, 4, -1.0);
    while (!release)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    system->allocator.deviceUnlock(dummy, 4);
  });
  EXPECT_TRUE(QVTest::conditionAwait([&] { return taken.load(); }));
  jobAdd(0, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release = true;
  other.join();
  EXPECT_TRUE(streams.back()->log.await(1));
  for (size_t i = 0; i + 1 < streams.size(); ++i)
    EXPECT_EQ(streams[i]->log.sizeGet(), 0u) << "job " << i << " ran out of turn";

  const auto cut = std::chrono::steady_clock::now();
  streams[0]->cutOff();
  for (size_t i = 1; i + 1 < streams.size(); ++i) {
    ASSERT_TRUE(streams[i]->log.await(1)) << "job " << i;
    const double afterCutMs = std::chrono::duration<double, std::milli>(streams[i]->arrivalsGet()[0] - cut).count();
    EXPECT_GE(afterCutMs, waiterMs / 2) << "job " << i << " did not wait for the frame before it";
  }
  for (const auto& job : jobs)
    job->finish();
}
