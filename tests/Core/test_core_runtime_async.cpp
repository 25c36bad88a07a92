// The asynchronous runtime end to end on the DUMMY device type: frames of JSON texts, results in
// frame order with their frame infos, the test switches, back-pressure and time-outs, and device
// locks shared with a second process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_job_support.h"
#include "core_test_support.h"
#include "qv_core_runtime_async.h"
#include "qv_platform_process.h"
#include "qv_test_errors.h"
#include "qv_test_wait.h"

using nlohmann::json;
using QV::CoreRuntimeAsync;
using QV::ErrorCode;

namespace {

// The parts of an error result's "msg": the framework's error text and the model line.
struct ErrorParts {
  std::string head;     // severity tag and code text
  std::string message;  // the raiser's message
  std::string model;    // "When running model '...'"
};

// Splits the text at newlines. The first line is the head and the last the model line; the message
// is what lies between, except for the next to last line, which is left out. Of five lines, 1 and
// 2 (counted from 0) make up the message and 3 is dropped. With fewer than four lines the parts
// stay empty, so the tests' comparisons fail.
ErrorParts errorPartsGet(const std::string& msg) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = msg.find('\n'); end != std::string::npos; end = msg.find('\n', start)) {
    lines.push_back(msg.substr(start, end - start));
    start = end + 1;
  }
  lines.push_back(msg.substr(start));
  ErrorParts parts;
  if (lines.size() >= 4) {
    parts.head = lines.front();
    parts.model = lines.back();
    for (size_t i = 1; i + 2 < lines.size(); ++i)
      parts.message += (i > 1 ? "\n" : "") + lines[i];
  }
  return parts;
}

// Runtimes made in a test are locals, so they are destroyed before the fixture's members. That
// order matters: a runtime's destructor still delivers results, and the callback writes them to
// m_log through the captured this.
class RuntimeAsyncDummy : public ::testing::Test {
 protected:
  // A runtime whose results go to m_log.
  std::unique_ptr<CoreRuntimeAsync> runtimeMake(const json& model, size_t depth = 0,
                                                double timeoutMs = QVTest::kJobWaitMs) {
    return std::make_unique<CoreRuntimeAsync>(
        model.dump(), [this](json&& result, const std::string& info) { m_log.add(std::move(result), info); }, depth,
        timeoutMs, false);
  }

  // Submits frames "0", "1", ... (each a JSON number) with infos "info-0", "info-1", ...; the
  // results of those accepted.
  std::vector<bool> framesSubmit(CoreRuntimeAsync& runtime, int count) {
    std::vector<bool> accepted;
    for (int i = 0; i < count; ++i) {
      std::vector<QV::BasicTensor> frame = QVTest::textFrame(std::to_string(i));
      accepted.push_back(runtime.predict(frame, "info-" + std::to_string(i)));
    }
    return accepted;
  }

  QVTest::PluginsExcluded m_noPlugins;
  QVTest::ResultLog m_log;
};

TEST_F(RuntimeAsyncDummy, ResultsComeInFrameOrderWithTheirFrameInfos) {
  // Several devices and a short inference, so that frames overlap outside the device lock.
  auto runtime = runtimeMake(QVTest::dummyModelMake({{"SimulateTime_ms", 2}}), 4);
  // More frames than the depth of 4, so predict may have to wait for room on the way; the long
  // default time-out keeps that from raising.
  const int frames = 12;
  std::vector<QV::BasicTensor> structured = QVTest::textFrame(R"({"a": [1, 2], "b": "text"})");
  ASSERT_TRUE(runtime->predict(structured, "structured"));
  EXPECT_EQ(framesSubmit(*runtime, frames), std::vector<bool>(frames, true));
  runtime->wait();
  EXPECT_EQ(runtime->outstandingCountGet(), 0);

  const auto entries = m_log.entriesGet();
  ASSERT_EQ(entries.size(), static_cast<size_t>(frames + 1));
  EXPECT_EQ(entries[0].result, json::parse(R"({"a": [1, 2], "b": "text"})"));
  EXPECT_EQ(entries[0].info, "structured");
  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(entries[i + 1].result, json(i)) << i;
    EXPECT_EQ(entries[i + 1].info, "info-" + std::to_string(i));
  }
}

TEST_F(RuntimeAsyncDummy, SimulatedFailuresBecomeErrorResultsInTheirPlaces) {
  struct Case {
    std::string name;
    int simulateFail;
    int failingFrame;  // first frame with an error result
    std::string head;
    std::string message;
  };
  // A SimulateFail of 1 or 2 fails every frame, as an error or critically; the larger values fail
  // only the frame with that index. So 3 hits the fourth of the six frames, and 50 hits none of
  // them.
  const Case cases[] = {
      {"every frame", 1, 0, "[ERROR]Simulated error (for tests)", "Simulated error"},
      {"every frame, critically", 2, 0, "[CRITICAL]Simulated error (for tests)", "Simulated critical error"},
      {"only frame 3", 3, 3, "[CRITICAL]Simulated error (for tests)", "Simulated critical error 3"},
      {"a frame that never comes", 50, -1, "", ""},
  };
  const int frames = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVTest::ResultLog log;
    {
      // Slow enough that every frame is submitted before the failing one has its result.
      CoreRuntimeAsync runtime(
          QVTest::dummyModelMake({{"SimulateFail", c.simulateFail}, {"SimulateTime_ms", 50}}).dump(),
          [&log](json&& result, const std::string& info) { log.add(std::move(result), info); }, 0,
          QVTest::kJobWaitMs, false);
      EXPECT_EQ(framesSubmit(runtime, frames), std::vector<bool>(frames, true));
      runtime.wait();
      std::vector<QV::BasicTensor> late = QVTest::textFrame("7");
      // An error result makes the runtime refuse new frames, so predict returns false here. Only
      // in the case without a failure is the late frame accepted.
      EXPECT_EQ(runtime.predict(late, "late"), c.failingFrame < 0) << "no frame after an error result";
    }
    // The frames submitted before the error all come back, the error in its own place.
    const auto entries = log.entriesGet();
    // Leaving the block destroyed the runtime, which delivered the late frame if it was accepted:
    // 7 results without a failure, 6 with one.
    ASSERT_EQ(entries.size(), static_cast<size_t>(c.failingFrame < 0 ? frames + 1 : frames));
    for (int i = 0; i < frames; ++i) {
      EXPECT_EQ(entries[i].info, "info-" + std::to_string(i));
      // With SimulateFail 3 only entry 3 is an error, and 4 and 5 still carry their values, as
      // they were submitted before the failure. With 1 or 2 the later entries are errors too.
      const bool fails = c.failingFrame >= 0 && (i == c.failingFrame || (c.simulateFail <= 2 && i > c.failingFrame));
      if (!fails) {
        EXPECT_EQ(entries[i].result, json(i)) << i;
        continue;
      }
      const ErrorParts parts = errorPartsGet(QVTest::errorMessageOf(entries[i].result));
      EXPECT_EQ(parts.head, c.head) << i;
      EXPECT_EQ(parts.message, c.message) << i;
      EXPECT_EQ(parts.model, "When running model 'dummy'") << i;
    }
  }
}

TEST_F(RuntimeAsyncDummy, FramesThatAreNotJsonFailAlone) {
  json model = QVTest::dummyModelMake();
  // Two pre-processing entries make a frame of two inputs, and the result is an array of both in
  // input order.
  model["PRE_PROCESS"] = json::array({json::object(), json::object()});
  auto runtime = runtimeMake(model);
  // In the last frame the first text is good JSON, and the frame still fails as a whole. The
  // frames before it keep their results.
  const std::vector<std::vector<std::string>> frames = {{"1", "2"}, {"{\"a\": 1}", "[]"}, {"1", "not json"}};
  for (const auto& texts : frames) {
    std::vector<QV::BasicTensor> frame = QVTest::textFrame(texts);
    ASSERT_TRUE(runtime->predict(frame, texts.back()));
  }
  runtime->wait();
  const auto entries = m_log.entriesGet();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].result, json::array({1, 2}));
  EXPECT_EQ(entries[1].result, json::parse(R"([{"a": 1}, []])"));
  const ErrorParts parts = errorPartsGet(QVTest::errorMessageOf(entries[2].result));
  EXPECT_EQ(parts.head, "[ERROR]Parsing error");
  EXPECT_NE(parts.message.find("parse error"), std::string::npos) << parts.message;
  EXPECT_EQ(entries[2].info, "not json");
}

TEST_F(RuntimeAsyncDummy, SwitchesShapeTheResult) {
  struct Case {
    std::string name;
    json device;
    json top;
    std::string frame;
    json expected;  // null: checked below
  };
  const Case cases[] = {
      {"plain", json::object(), json::object(), R"({"x": 1})", {{"x", 1}}},
      {"a pre-processor runs on a copy", {{"SimulatePreprocessor", true}},
       {{"PRE_PROCESS", {{{"InputType", "Prompt"}}}}}, "[5]", json::array({5})},
      {"the model path FAIL is an ordinary path: the dummy device makes no agent", json::object(),
       {{"MODEL_PARAMETERS", {{{"ModelPath", "FAIL"}}}}}, "true", true},
      {"parameters", {{"SimulateParams", true}, {"DeviceMask", 6}}, json::object(), "1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVTest::ResultLog log;
    json model = QVTest::dummyModelMake(c.device);
    // update replaces whole top-level members and does not merge into them, so MODEL_PARAMETERS
    // then holds just the ModelPath given.
    model.update(c.top);
    {
      CoreRuntimeAsync runtime(
          model.dump(), [&log](json&& result, const std::string& info) { log.add(std::move(result), info); }, 0, 2500,
          false);
      std::vector<QV::BasicTensor> frame = QVTest::textFrame(c.frame);
      ASSERT_TRUE(runtime.predict(frame, "f"));
      runtime.wait();
    }
    ASSERT_EQ(log.sizeGet(), 1u);
    const json result = log.entriesGet()[0].result;
    if (!c.expected.is_null()) {
      EXPECT_EQ(result, c.expected);
      continue;
    }
    // The processor's own copy: the effective mask and the runtime's time-out in DEVICE[0].
    json expected = model;
    expected["DEVICE"][0]["DeviceMask"] = 6;
    expected["DEVICE"][0]["DeviceTimeout_ms"] = 2500.0;
    EXPECT_EQ(result, expected);
  }
}

TEST_F(RuntimeAsyncDummy, AnErrorResultNamesTheModelOfItsPath) {
  auto runtime = runtimeMake(QVTest::dummyModelMake({{"SimulateFail", 1}}, "/zoo/FAIL"));
  ASSERT_EQ(framesSubmit(*runtime, 1), std::vector<bool>{true});
  runtime->wait();
  ASSERT_EQ(m_log.sizeGet(), 1u);
  EXPECT_EQ(errorPartsGet(QVTest::errorMessageOf(m_log.entriesGet()[0].result)).model,
            "When running model 'FAIL'");
}

TEST_F(RuntimeAsyncDummy, MeasureTimeAttachesTheInferenceDuration) {
  json model = QVTest::dummyModelMake({{"SimulateTime_ms", 30.9}});
  model["MeasureTime"] = true;
  auto runtime = runtimeMake(model);
  // The shape of the result decides where the timing goes: an object gets a Timing member, an
  // empty array gets a new object holding it, and an array starting with an object gets it there.
  // An array starting with a number and a plain text stay as they are, with no timing.
  for (const char* text : {"{}", "[]", "[{}]", "[1]", "\"text\""}) {
    std::vector<QV::BasicTensor> frame = QVTest::textFrame(text);
    ASSERT_TRUE(runtime->predict(frame, text));
  }
  runtime->wait();
  const auto entries = m_log.entriesGet();
  ASSERT_EQ(entries.size(), 5u);
  const json& timing = entries[0].result.at("Timing");
  ASSERT_EQ(timing.size(), 1u) << timing;
  // Whole milliseconds are slept.
  EXPECT_GE(timing.at("CoreInferenceDuration_ms").get<double>(), 30.0);
  EXPECT_LT(timing.at("CoreInferenceDuration_ms").get<double>(), 30.0 + QVTest::kJobWaitMs);
  // The duration differs from run to run, so the entry is compared with its own value; what is
  // checked is the shape around it.
  EXPECT_EQ(entries[1].result, json::array({{{"Timing", entries[1].result[0]["Timing"]}}}));
  EXPECT_TRUE(entries[2].result[0].contains("Timing"));
  EXPECT_EQ(entries[3].result, json::array({1}));
  EXPECT_EQ(entries[4].result, "text");
}

TEST_F(RuntimeAsyncDummy, AbortedFramesGiveNoResultAndHoldBackTheLaterOnes) {
  // With 50 ms and two frames outstanding, the wait below gives up after 2 x 2 x 50 = 200 ms.
  auto runtime = runtimeMake(QVTest::dummyModelMake({{"SimulateAbort", true}}), 0, 50);
  ASSERT_EQ(framesSubmit(*runtime, 2), std::vector<bool>(2, true));
  QVTest::expectRaise([&] { runtime->wait(); }, ErrorCode::Timeout, "Timeout waiting for inference completion");
  EXPECT_EQ(runtime->outstandingCountGet(), 2);
  const auto start = std::chrono::steady_clock::now();
  runtime.reset();  // the job still finishes: the frames have ended without a result
  EXPECT_LT(QVTest::msSince(start), QVTest::kJobWaitMs);
  EXPECT_EQ(m_log.sizeGet(), 0u);
}

TEST_F(RuntimeAsyncDummy, AFullFrameQueueWaitsTheTimeoutThenRaises) {
  // Both time-outs below must fall within the 400 ms of the first inference: predict gives up
  // after 60 ms and wait after another 2 x 1 x 60 = 120 ms, about 180 ms in all. A much shorter
  // inference would free the queue in between, and the calls would not raise.
  auto runtime = runtimeMake(QVTest::dummyModelMake({{"SimulateTime_ms", 400}}), 1, 60);
  ASSERT_EQ(framesSubmit(*runtime, 1), std::vector<bool>{true});
  const auto start = std::chrono::steady_clock::now();
  std::vector<QV::BasicTensor> frame = QVTest::textFrame("1");
  QVTest::expectRaise([&] { runtime->predict(frame, "second"); }, ErrorCode::Timeout,
                      "Timeout waiting for space in inference queue");
  EXPECT_GE(QVTest::msSince(start), 59.0);
  // The limit is 2 x outstanding x the time-out, far below the simulated inference.
  QVTest::expectRaise([&] { runtime->wait(); }, ErrorCode::Timeout, "Timeout waiting for inference completion");
  EXPECT_EQ(runtime->outstandingCountGet(), 1);
  // Neither time-out stopped the runtime: the queue has room again once the first result is in.
  ASSERT_TRUE(m_log.await(1));
  // The first result was awaited through m_log because the runtime's wait would reach its 120 ms
  // limit again, with some 220 ms of inference left.
  ASSERT_TRUE(runtime->predict(frame, "third"));
  runtime.reset();
  const auto entries = m_log.entriesGet();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].info, "info-0");
  EXPECT_EQ(entries[1].info, "third");
}

TEST_F(RuntimeAsyncDummy, FramesOfConcurrentCallersComeBackWithTheirOwnInfos) {
  // Each frame's text is its info, so a result paired with another frame's info shows.
  auto runtime = runtimeMake(QVTest::dummyModelMake(), 3);
  const int threads = 8;
  const int perThread = 150;
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&runtime, t] {
      for (int i = 0; i < perThread; ++i) {
        // The texts are unique because i stays below 1000: caller 2 sends 2000 to 2149. Eight
        // callers share a depth of 3, so they compete for room.
        const std::string info = std::to_string(t * 1000 + i);
        std::vector<QV::BasicTensor> frame = QVTest::textFrame(info);
        runtime->predict(frame, info);
      }
    });
  }
  for (std::thread& caller : callers)
    caller.join();
  runtime->wait();
  const auto entries = m_log.entriesGet();
  // Frames of different callers may interleave in any order, so only the total of 8 x 150 = 1200
  // and the pairing are checked, not the order.
  ASSERT_EQ(entries.size(), static_cast<size_t>(threads * perThread));
  int mismatched = 0;
  for (const auto& entry : entries)
    mismatched += entry.result != json(std::stoi(entry.info)) ? 1 : 0;
  EXPECT_EQ(mismatched, 0);
}

TEST_F(RuntimeAsyncDummy, AZeroRoomWaitRaisesAtOnceOnAFullQueue) {
  auto runtime = runtimeMake(QVTest::dummyModelMake({{"SimulateTime_ms", 300}}), 1, QVTest::kJobWaitMs);
  ASSERT_EQ(framesSubmit(*runtime, 1), std::vector<bool>{true});
  const auto start = std::chrono::steady_clock::now();
  std::vector<QV::BasicTensor> frame = QVTest::textFrame("1");
  // The third argument overrides the runtime's own long time-out for this call. The raise has to
  // come well before the 300 ms of the first inference are over, as the queue would have room
  // after that.
  QVTest::expectRaise([&] { runtime->predict(frame, "second", 0.0); }, ErrorCode::Timeout,
                      "Timeout waiting for space in inference queue");
  EXPECT_LT(QVTest::msSince(start), 200.0);
  runtime->wait();
  // With room, the same call queues.
  EXPECT_TRUE(runtime->predict(frame, "third", 0.0));
  runtime->wait();
  ASSERT_EQ(m_log.sizeGet(), 2u);
  EXPECT_EQ(m_log.entriesGet()[1].info, "third");
}

TEST_F(RuntimeAsyncDummy, APollFunctionIsCalledWhileWaitingAndMayEndTheWait) {
  // With a time-out of -1 the wait has no limit of its own, so before the result is in only the
  // poll can end it.
  auto runtime = runtimeMake(QVTest::dummyModelMake({{"SimulateTime_ms", 400}}), 0, -1.0);
  ASSERT_EQ(framesSubmit(*runtime, 1), std::vector<bool>{true});
  int polls = 0;
  const auto start = std::chrono::steady_clock::now();
  QVTest::expectRaise<std::runtime_error>(
      [&] {
        // An exception from the poll function passes out of wait to the caller. The third poll
        // throws, and the 350 ms bound below shows that this happens before the 400 ms inference
        // is over. The frame itself is not given up: it stays outstanding and a second wait gets
        // its result.
        runtime->wait([&polls] {
          if (++polls == 3)
            throw std::runtime_error("interrupted");
        });
      },
      "interrupted");
  EXPECT_EQ(polls, 3);
  EXPECT_LT(QVTest::msSince(start), 350.0);
  EXPECT_EQ(runtime->outstandingCountGet(), 1);
  // A wait that the poll lets run ends with the result.
  runtime->wait([&polls] { ++polls; });
  EXPECT_EQ(m_log.sizeGet(), 1u);
  // The limit still applies: 2 x 1 outstanding x 60 ms.
  auto limited = runtimeMake(QVTest::dummyModelMake({{"SimulateTime_ms", 400}}), 0, 60);
  ASSERT_EQ(framesSubmit(*limited, 1), std::vector<bool>{true});
  // A poll that does nothing does not lift the limit, so wait gives up after 120 ms with the frame
  // still in flight.
  QVTest::expectRaise([&] { limited->wait([] {}); }, ErrorCode::Timeout, "Timeout waiting for inference completion");
}

TEST_F(RuntimeAsyncDummy, TheCallbackIsCheckedFirstAndMayBeReplaced) {
  CoreRuntimeAsync runtime(QVTest::dummyModelMake().dump(), nullptr, 0, QVTest::kJobWaitMs, false);
  std::vector<QV::BasicTensor> frame = QVTest::textFrame("1");
  // The missing callback is noticed before the frame is queued or moved out, so nothing is
  // outstanding and the same frame can be submitted again below.
  QVTest::expectRaise([&] { runtime.predict(frame, "x"); }, ErrorCode::OperationFailed,
                      "Cannot do asynchronous inference: result callback is not set");
  EXPECT_EQ(runtime.outstandingCountGet(), 0);
  EXPECT_EQ(frame.size(), 1u) << "the frame was not taken";

  runtime.resultCallbackSet([this](json&& result, const std::string& info) { m_log.add(std::move(result), info); });
  ASSERT_TRUE(runtime.predict(frame, "x"));
  runtime.wait();
  ASSERT_EQ(m_log.sizeGet(), 1u);
  EXPECT_EQ(m_log.entriesGet()[0].result, 1);
}

TEST_F(RuntimeAsyncDummy, ACallbackThatThrowsLosesNothing) {
  // The callback runs on another thread than the test, hence the atomic counter. It is declared
  // before the runtime because the last frame is submitted without a wait, and its callback may
  // come as late as the runtime's destruction.
  std::atomic<int> calls{0};
  CoreRuntimeAsync runtime(
      QVTest::dummyModelMake().dump(),
      [&calls](json&&, const std::string&) {
        ++calls;
        throw std::runtime_error("callback failure");
      },
      0, QVTest::kJobWaitMs, false);
  const int frames = 5;
  EXPECT_EQ(framesSubmit(runtime, frames), std::vector<bool>(frames, true));
  runtime.wait();
  // An exception from the callback is swallowed and its frame counts as delivered, so the later
  // ones still get their calls. Unlike an error result, it does not make the runtime refuse new
  // frames.
  EXPECT_EQ(calls.load(), frames);
  EXPECT_EQ(runtime.outstandingCountGet(), 0);
  std::vector<QV::BasicTensor> frame = QVTest::textFrame("1");
  EXPECT_TRUE(runtime.predict(frame, "still running"));
}

TEST_F(RuntimeAsyncDummy, WaitWithNothingOutstandingReturnsAtOnce) {
  // The limit of twice the outstanding count times the time-out comes to zero with nothing
  // outstanding. wait must still return and not raise, because there is nothing to wait for.
  for (const double timeout : {-1.0, 0.0, 100.0}) {
    auto runtime = runtimeMake(QVTest::dummyModelMake(), 0, timeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(runtime->wait()) << timeout;
    EXPECT_LT(QVTest::msSince(start), 50.0) << timeout;
  }
}

TEST_F(RuntimeAsyncDummy, DestructionDeliversTheFramesInFlightAndNothingAfterwards) {
  std::atomic<bool> destroyed{false};
  std::atomic<int> lateCalls{0};
  QVTest::ResultLog log;
  {
    CoreRuntimeAsync runtime(
        QVTest::dummyModelMake({{"SimulateTime_ms", 20}}).dump(),
        [&](json&& result, const std::string& info) {
          // The flag is set only after the destructor has returned, so a count above zero would
          // mean a callback that outlived its runtime.
          if (destroyed)
            ++lateCalls;
          log.add(std::move(result), info);
        },
        0, QVTest::kJobWaitMs, false);
    // No wait follows: frames of 20 ms each are still on their way when the block ends, so the
    // destructor has to deliver them.
    EXPECT_EQ(framesSubmit(runtime, 4), std::vector<bool>(4, true));
  }
  destroyed = true;
  EXPECT_EQ(log.sizeGet(), 4u);
  EXPECT_EQ(lateCalls.load(), 0);
}

TEST_F(RuntimeAsyncDummy, ABlockedCallbackHoldsUpNoOtherRuntime) {
  // More frames of the blocked runtime than the pool has threads: while results were delivered
  // on pool threads, the blocked callback took them all and the other runtime's frame waited.
  const size_t depth = 4 * std::max(std::thread::hardware_concurrency(), 1u);
  std::promise<void> release;
  // The callback waits on this once per result. After set_value each later wait returns at once,
  // so a single release lets the remaining results through.
  const std::shared_future<void> released = release.get_future().share();
  QVTest::ResultLog blockedLog;
  CoreRuntimeAsync blocked(
      QVTest::dummyModelMake().dump(),
      [&](json&& result, const std::string& info) {
        blockedLog.add(std::move(result), info);
        // The wait is bounded, so a failed test ends instead of hanging on a release that never
        // comes.
        released.wait_for(std::chrono::milliseconds(static_cast<long long>(QVTest::kJobWaitMs)));
      },
      depth, QVTest::kJobWaitMs, false);
  EXPECT_EQ(framesSubmit(blocked, static_cast<int>(depth)), std::vector<bool>(depth, true));
  ASSERT_TRUE(blockedLog.await(1));
  auto other = runtimeMake(QVTest::dummyModelMake());
  EXPECT_EQ(framesSubmit(*other, 1), std::vector<bool>{true});
  const bool served = m_log.await(1);
  // The blocked runtime has delivered just one result although its other frames were accepted too:
  // it calls its callback for one result at a time.
  EXPECT_EQ(blockedLog.sizeGet(), 1u);
  release.set_value();
  EXPECT_TRUE(served);
  blocked.wait();
  EXPECT_EQ(blockedLog.sizeGet(), depth);
}

TEST_F(RuntimeAsyncDummy, CloseRefusesNewFramesAndDeliversThoseInFlight) {
  auto runtime = runtimeMake(QVTest::dummyModelMake({{"SimulateTime_ms", 200}}), 1);
  EXPECT_EQ(framesSubmit(*runtime, 1), std::vector<bool>{true});
  // A predict waiting for room gives up at the close.
  std::thread waiting([&runtime] {
    std::vector<QV::BasicTensor> frame = QVTest::textFrame("9");
    // predict does not raise here: a close while it waits for room makes it return false.
    EXPECT_FALSE(runtime->predict(frame, "waiting"));
  });
  // Gives the thread time to reach the wait for room while the 200 ms inference still holds the
  // only place. If it starts late, predict meets a runtime already closed, which returns false as
  // well.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  runtime->close();
  waiting.join();
  EXPECT_EQ(framesSubmit(*runtime, 1), std::vector<bool>{false});
  runtime->wait();
  const auto entries = m_log.entriesGet();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].info, "info-0");
}

TEST_F(RuntimeAsyncDummy, ConstructionRaisesForCollectionsItCannotRun) {
  struct Case {
    std::string name;
    std::string text;
    ErrorCode code;
    std::string message;
  };
  json noDevice = QVTest::dummyModelMake();
  noDevice["DEVICE"][0]["RuntimeAgent"] = "NONE";
  noDevice["DEVICE"][0]["DeviceType"] = "NPU";
  // 8 has only bit 3 set, which stands for a fourth device that is not found for the DUMMY type.
  json badMask = QVTest::dummyModelMake({{"DeviceMask", 8}});
  json cloud = QVTest::dummyModelMake();
  // A name of three parts separated by slashes is taken as a cloud model, which needs an address.
  cloud["CloudModelName"] = "org/zoo/model";
  json tooNew = QVTest::dummyModelMake();
  tooNew["ConfigVersion"] = 1000;
  // Has to live until the loop is done, as it keeps an address in the environment from changing
  // the outcome of the cloud case.
  const QVTest::EnvOverride noCloudAddress("QV_CLOUD_URL");
  // The broken text of the first case is 11 characters long, so the parser meets the end of input
  // at column 12.
  const Case cases[] = {
      {"not JSON", "{\"DEVICE\": ", ErrorCode::ParseError,
       "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"no such device type", noDevice.dump(), ErrorCode::IncorrectParameter,
       "Device type NONE/NPU is not supported by the system"},
      {"a mask naming no device", badMask.dump(), ErrorCode::DeviceNotFound,
       "Requested inference device mask 8 does not refer to any device(s) found in the system"},
      {"a cloud model without a cloud address", cloud.dump(), ErrorCode::IncorrectParameter,
       "AI server model zoo: no cloud zoo address is configured for cloud model org/zoo/model: set the "
       "environment variable QV_CLOUD_URL or \"cloud_url\" in qv.json"},
      {"a version from the future", tooNew.dump(), ErrorCode::VersionNotSupported,
       "The version 1000 of 'dummy' model parameter collection is NEWER than the current version 13 of Quorvan "
       "framework software. Please upgrade your installation of Quorvan framework software"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVTest::expectRaise([&] { CoreRuntimeAsync runtime(c.text, [](json&&, const std::string&) {}, 0, -1.0, false); },
                        c.code, c.message);
  }
}

TEST_F(RuntimeAsyncDummy, CloudModelNamesOfAnotherFormAreIgnored) {
  // The names have no, one, two and four parts, while a cloud model has three. With these the
  // model runs on the dummy device as if the member were absent.
  for (const std::string name : {"", "model", "org/model", "a/b/c/d"}) {
    json model = QVTest::dummyModelMake();
    model["CloudModelName"] = name;
    QVTest::ResultLog log;
    {
      CoreRuntimeAsync runtime(
          model.dump(), [&log](json&& result, const std::string& info) { log.add(std::move(result), info); }, 0, -1.0,
          false);
      std::vector<QV::BasicTensor> frame = QVTest::textFrame("2");
      ASSERT_TRUE(runtime.predict(frame, name));
    }
    ASSERT_EQ(log.sizeGet(), 1u) << name;
    EXPECT_EQ(log.entriesGet()[0].result, 2) << name;
  }
}

// Two processes with jobs on the same DUMMY device: the simulated inferences take turns, so no
// two results arrive closer than most of one inference's time.
TEST_F(RuntimeAsyncDummy, JobsOfTwoProcessesOnOneDeviceTakeTurns) {
  const int frames = 4;
  const int simulatedMs = 100;
  // Both jobs get the same start time, one second ahead, which leaves the processes time to come
  // up. It is taken from the system clock because the steady clock's zero point need not mean
  // anything to another process.
  const long long startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            1000;
  std::vector<std::string> reports;
  std::vector<std::unique_ptr<QV::Platform::ChildProcess>> jobs;
  for (int i = 0; i < 2; ++i) {
    reports.push_back(QVTest::scratchDirectoryMake() + "/arrivals.txt");
    jobs.push_back(std::make_unique<QV::Platform::ChildProcess>(
        QVTest::binDirGet() + "/qv_dummy_job",
        std::vector<std::string>{"3", std::to_string(frames), std::to_string(simulatedMs),
                                 std::to_string(startMs), reports.back()}));
  }
  std::vector<long long> arrivals;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(jobs[i]->wait(QVTest::kJobWaitMs));
    EXPECT_EQ(jobs[i]->exitGet().code, 0);
    std::ifstream in(reports[i]);
    long long t;
    // A missing or empty report yields no numbers and no error here; the count of 2 x 4 = 8 below
    // brings it to light.
    while (in >> t)
      arrivals.push_back(t);
  }
  ASSERT_EQ(arrivals.size(), static_cast<size_t>(2 * frames));
  std::sort(arrivals.begin(), arrivals.end());
  // Times are in microseconds: with 100 ms simulated, neighbours must be at least 100 x 1000 / 2 =
  // 50000 apart. Inferences running side by side in the two processes would give pairs almost
  // together.
  for (size_t i = 1; i < arrivals.size(); ++i)
    EXPECT_GE(arrivals[i] - arrivals[i - 1], simulatedMs * 1000 / 2) << "results " << i - 1 << " and " << i;
}

}  // namespace
