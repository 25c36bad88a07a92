// Data streams: results released in frame order, the end of frame reading, the memory stream's
// queue and sink, the error result. (The TCP stream's socket sink is tested beside the task servers.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_job_support.h"
#include "qv_data_stream.h"
#include "qv_model_parameters.h"
#include "qv_test_errors.h"

using nlohmann::json;
using QV::CoreDataStreamOrdered;

namespace {

// Checks what data streams let through, by comparing the log of a recording or scripted stream
// with the expected frames and contents. The ordering tests wrap such a stream in
// CoreDataStreamOrdered, write results in a chosen arrival order and reduce the log to frame
// numbers with this helper. Numbering starts at 0, and -1 stands for an error report that belongs
// to no frame. The memory stream is tested directly through its queue and sink, and the error
// response through the JSON it returns.
std::vector<int> framesOf(const std::vector<QVTest::ResultLog::Entry>& entries) {
  std::vector<int> frames;
  for (const auto& entry : entries)
    frames.push_back(entry.frame);
  return frames;
}

// A stream whose reads and writes are scripted by the test.
class ScriptedStream : public QV::CoreDataStreamIf {
 public:
  // Counts every call, also one that then throws, and leaves the tensors untouched. With
  // framesAvailable = 2, calls one and two return true with numbers 0 and 1, and call three
  // returns false.
  bool frameRead(std::vector<QV::BasicTensor>&, int* frameNumber) override {
    ++reads;
    if (frameNumber != nullptr)
      *frameNumber = reads - 1;
    if (readThrows)
      throw std::runtime_error("read failed");
    return reads <= framesAvailable;
  }
  // Each refusal uses up one count and throws before logging, so a refused write leaves no trace
  // in the log. An entry {5, 2} refuses frame 5 twice and would accept a third write.
  void resultWrite(json& result, int frameNumber) override {
    const auto refused = refusals.find(frameNumber);
    if (refused != refusals.end() && refused->second > 0) {
      --refused->second;
      throw std::runtime_error("write of frame " + std::to_string(frameNumber) + " failed");
    }
    log.add(result, std::string(), frameNumber);
  }

  int reads = 0;
  int framesAvailable = 0;
  bool readThrows = false;
  std::map<int, int> refusals;  // frame number -> writes of it that raise
  QVTest::ResultLog log;
};

TEST(CoreDataStreamOrdered, ResultsLeaveInFrameOrder) {
  struct Case {
    std::string name;
    std::vector<int> arrivals;   // frame numbers in arrival order; -1 is an error report
    std::vector<int> delivered;  // frame numbers as the wrapped stream sees them
  };
  // In "late first frame", 2 waits, 0 goes straight through, then 1 goes and releases 2. In the
  // gap case frame 0 never arrives, so nothing is delivered at all.
  const Case cases[] = {
      {"in order", {0, 1, 2}, {0, 1, 2}},
      {"late first frame", {2, 0, 1}, {0, 1, 2}},
      {"reversed", {4, 3, 2, 1, 0}, {0, 1, 2, 3, 4}},
      {"a gap holds back what follows", {1, 2, 4}, {}},
      {"an error report passes the waiting results", {3, 4, -1}, {-1}},
      {"an error report in the middle", {1, -1, 0}, {-1, 0, 1}},
      {"a frame already passed is never delivered", {0, 0, 1}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case, because the ordered stream remembers which frame is next.
    auto inner = std::make_shared<QVTest::RecordingStream>();
    CoreDataStreamOrdered ordered(inner);
    for (const int frame : c.arrivals) {
      json result = {{"frame", frame}};
      ordered.resultWrite(result, frame);
    }
    const auto entries = inner->log.entriesGet();
    EXPECT_EQ(framesOf(entries), c.delivered);
    // Checks that each payload stayed with its own frame number while it waited; error reports
    // carry -1 in both places.
    for (const auto& entry : entries)
      EXPECT_EQ(entry.result, json({{"frame", entry.frame}}));
  }
}

TEST(CoreDataStreamOrdered, ErrorResultsKeepTheirPlacesAndALaterResultForAWaitingFrameReplacesIt) {
  auto inner = std::make_shared<QVTest::RecordingStream>();
  CoreDataStreamOrdered ordered(inner);
  json first = {{"first", true}};
  json second = {{"second", true}};
  json error = {{"success", false}, {"msg", "frame 0 failed"}};
  json report = {{"success", false}, {"msg", "no frame"}};
  // Frame 1 waits and its content is replaced by the second write. The report passes at once as
  // -1, then the error for frame 0 fills that place and releases frame 1.
  ordered.resultWrite(first, 1);
  ordered.resultWrite(second, 1);
  ordered.errorReport(report);
  ordered.resultWrite(error, 0);
  const auto entries = inner->log.entriesGet();
  ASSERT_EQ(framesOf(entries), (std::vector<int>{-1, 0, 1}));
  // Compared with fresh literals, since the variables were handed over by non-const reference and
  // may have been changed by the stream.
  EXPECT_EQ(entries[0].result, json({{"success", false}, {"msg", "no frame"}}));
  EXPECT_EQ(entries[1].result, json({{"success", false}, {"msg", "frame 0 failed"}}));
  EXPECT_EQ(entries[2].result, json({{"second", true}}));
}

TEST(CoreDataStreamOrdered, AStreamThatRefusesAResultNeverHoldsBackTheOthers) {
  auto inner = std::make_shared<ScriptedStream>();
  // Frames 0 and 2 are refused once each. Frame 5 is refused twice, which covers both its result
  // and the error result that would replace it.
  inner->refusals = {{0, 1}, {2, 1}, {5, 2}};
  CoreDataStreamOrdered ordered(inner);
  const auto write = [&ordered](int frame) {
    json result = {{"frame", frame}};
    ordered.resultWrite(result, frame);
  };
  // The frame in turn: the failure reaches its writer and nothing advances, so the writer's error
  // result takes the frame's place.
  QVTest::expectRaise<std::runtime_error>([&] { write(0); }, "write of frame 0 failed");
  json replacement = {{"success", false}, {"msg", "write failed"}};
  // Accepted only because the failed write did not advance the stream; had frame 0 counted as
  // passed, this result would be dropped as a late duplicate.
  ordered.resultWrite(replacement, 0);
  // Waiting frames released by another writer's result: one refused once is replaced by an error
  // result, one refused twice is skipped; the frames behind them still go.
  write(2);
  write(3);
  // Frame 1 releases 2 and 3. The refusal of 2 must not surface in this call, whose own frame was
  // written; an error result takes the place of 2, and 3 follows.
  write(1);
  write(5);
  write(6);
  // Frame 4 releases 5 and 6. Both tries for 5 are refused, so it is skipped and 6 still goes.
  write(4);

  const auto entries = inner->log.entriesGet();
  // Frame 5 is missing, so from there on index and frame number differ: entries[5] holds frame 6.
  ASSERT_EQ(framesOf(entries), (std::vector<int>{0, 1, 2, 3, 4, 6}));
  EXPECT_EQ(entries[0].result, replacement);
  EXPECT_EQ(entries[2].result, json({{"success", false}, {"msg", "write of frame 2 failed"}}));
  EXPECT_EQ(entries[3].result, json({{"frame", 3}}));
  EXPECT_EQ(entries[5].result, json({{"frame", 6}}));
}

TEST(CoreDataStreamOrdered, ManyWritersAtOnceStillDeliverEveryFrameOnceInOrder) {
  auto inner = std::make_shared<QVTest::RecordingStream>();
  auto ordered = std::make_shared<CoreDataStreamOrdered>(inner);
  const int frames = 2000;
  const int writers = 8;
  std::vector<int> order(frames);
  for (int i = 0; i < frames; ++i)
    order[i] = i;
  // The fixed seed gives the same arrival order on each run with a given standard library; only
  // the interleaving of the threads varies.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&] {
      // The atomic increment hands each index to exactly one thread, so no frame is written twice.
      // A thread ends at its first index past the last frame.
      for (int at = next++; at < frames; at = next++) {
        json result = order[at];
        ordered->resultWrite(result, order[at]);
      }
    });
  for (auto& thread : threads)
    thread.join();
  const auto entries = inner->log.entriesGet();
  ASSERT_EQ(entries.size(), static_cast<size_t>(frames));
  // Assertions stop at the first wrong entry; one displaced frame would otherwise report a failure
  // for many of those after it.
  for (int i = 0; i < frames; ++i) {
    ASSERT_EQ(entries[i].frame, i);
    ASSERT_EQ(entries[i].result, i);
  }
}

TEST(CoreDataStreamOrdered, FrameReadingEndsForGood) {
  auto inner = std::make_shared<ScriptedStream>();
  inner->framesAvailable = 2;
  CoreDataStreamOrdered ordered(inner);
  std::vector<QV::BasicTensor> frame(1);
  int number = -5;
  EXPECT_TRUE(ordered.frameRead(frame, &number));
  EXPECT_EQ(number, 0);
  EXPECT_TRUE(ordered.frameRead(frame, &number));
  EXPECT_FALSE(ordered.frameRead(frame, &number));
  inner->framesAvailable = 10;  // the wrapped stream would go on: it is not asked again
  EXPECT_FALSE(ordered.frameRead(frame, nullptr));
  // Two frames and the first refusal make three reads. A fourth would show that the wrapped stream
  // had been asked again after its end.
  EXPECT_EQ(inner->reads, 3);

  // A failing read passes through and does not end the stream.
  auto failing = std::make_shared<ScriptedStream>();
  failing->framesAvailable = 1;
  failing->readThrows = true;
  CoreDataStreamOrdered orderedFailing(failing);
  QVTest::expectRaise<std::runtime_error>([&] { orderedFailing.frameRead(frame, nullptr); }, "read failed");
  failing->readThrows = false;
  // The failed read was counted too. Without this reset the next call would be read 2 of 1
  // available and return false, whatever the ordered stream did.
  failing->reads = 0;
  EXPECT_TRUE(orderedFailing.frameRead(frame, nullptr));
}

TEST(CoreDataStreamMemory, FramesComeFromTheQueueUntilTheEndMarker) {
  // With 0 as the limit the queue takes all five tensors pushed before the first read, whereas the
  // stream built with 1 in the next test refuses its second.
  QV::CoreDataStreamMemory stream(nullptr, 0);
  for (const char* text : {"a", "b", "c"})
    ASSERT_TRUE(stream.tensorPush(QVTest::textTensor(text), 0));
  // A default-constructed tensor is the end marker. It is queued like the others, so what was
  // pushed before it is read first.
  ASSERT_TRUE(stream.tensorPush(QV::BasicTensor(), 0));
  ASSERT_TRUE(stream.tensorPush(QVTest::textTensor("after the end"), 0));

  // The vector's size sets how many tensors one read takes: the first takes "a" and "b", the
  // second takes "c" and then meets the marker.
  std::vector<QV::BasicTensor> frame(2);
  int number = -5;
  ASSERT_TRUE(stream.frameRead(frame, &number));
  EXPECT_EQ(number, 0);
  EXPECT_EQ(std::string(static_cast<const char*>(frame[0].data), 1), "a");
  EXPECT_EQ(std::string(static_cast<const char*>(frame[1].data), 1), "b");
  EXPECT_FALSE(stream.frameRead(frame, &number)) << "the end marker as the second tensor";
  // The number is set even when the read fails, and that read uses up number 1.
  EXPECT_EQ(number, 1);

  // A tensor that only looks empty is not the end marker.
  QV::BasicTensor empty;
  // Setting the id is enough to tell this tensor from a default-constructed one, although it holds
  // no data.
  empty.id = 0;
  ASSERT_TRUE(stream.tensorPush(std::move(empty), 0));
  std::vector<QV::BasicTensor> single(1);
  EXPECT_TRUE(stream.frameRead(single, nullptr)) << "'after the end'";
  EXPECT_TRUE(stream.frameRead(single, &number));
  // The failed read counts in the numbering: frame 0 was "a" and "b", 1 the end, 2 "after the
  // end", and 3 this empty tensor.
  EXPECT_EQ(number, 3);
}

TEST(CoreDataStreamMemory, ResultsGoToTheSinkAndAMissingSinkRaises) {
  std::vector<std::pair<json, int>> received;
  QV::CoreDataStreamMemory stream([&received](json& result, int frame) { received.emplace_back(result, frame); }, 0);
  json result = {{"a", 1}};
  stream.resultWrite(result, 4);
  json error = {{"success", false}};
  // Reaches the same sink as ordinary results, with -1 as its frame number.
  stream.errorReport(error);
  EXPECT_EQ(received, (std::vector<std::pair<json, int>>{{{{"a", 1}}, 4}, {{{"success", false}}, -1}}));

  // A null sink is accepted at construction and raises only when a result is written, so such a
  // stream can still be used for its queue.
  QV::CoreDataStreamMemory unset(nullptr, 1);
  QVTest::expectRaise<std::bad_function_call>([&] { unset.resultWrite(result, 0); }, "bad_function_call");
  // A bounded queue refuses what does not fit.
  EXPECT_TRUE(unset.tensorPush(QVTest::textTensor("x"), 0));
  // The first tensor was never read and still fills the only place, so the push reports false.
  EXPECT_FALSE(unset.tensorPush(QVTest::textTensor("y"), 0));
}

TEST(ErrorResponseCreate, NamesTheModelWhenParametersAreGiven) {
  const json yolo = {{"MODEL_PARAMETERS", {{{"ModelPath", "models/yolo.onnx"}}}}};
  // Holds both names to show that the cloud name wins over the one taken from the model path. In
  // the other object, "models/yolo.onnx" yields "yolo": no folder and no extension.
  const json cloud = {{"CloudModelName", "org/zoo/detector"}, {"MODEL_PARAMETERS", {{{"ModelPath", "m.onnx"}}}}};
  const json unnamed = json::object();
  struct Case {
    std::string text;
    const json* params;
    std::string msg;
  };
  // A newline is added before the model sentence only if the text does not already end in one, so
  // "t" and "t\n" give the same message and an empty text gains one. Parameters without a model
  // name still add the sentence, with empty quotes; null parameters leave the text as it is.
  const Case cases[] = {
      {"t", &yolo, "t\nWhen running model 'yolo'"},
      {"t\n", &yolo, "t\nWhen running model 'yolo'"},
      {"t\n\n", &yolo, "t\n\nWhen running model 'yolo'"},
      {"", &yolo, "\nWhen running model 'yolo'"},
      {"t", &cloud, "t\nWhen running model 'org/zoo/detector'"},
      {"t", &unnamed, "t\nWhen running model ''"},
      {"t", nullptr, "t"},
      {"t\n", nullptr, "t\n"},
      {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.params != nullptr) {
      const QV::ModelParamsReadAccess params(*c.params);
      EXPECT_EQ(QV::errorResponseCreate(c.text, &params), json({{"success", false}, {"msg", c.msg}}));
    } else {
      EXPECT_EQ(QV::errorResponseCreate(c.text, nullptr), json({{"success", false}, {"msg", c.msg}}));
    }
  }
  // Fixes the serialized form as well: nlohmann::json sorts object keys by default, so "msg" comes
  // before "success", and dump() without arguments adds no spaces.
  EXPECT_EQ(QV::errorResponseCreate("m", nullptr).dump(), R"({"msg":"m","success":false})");
}

}  // namespace
