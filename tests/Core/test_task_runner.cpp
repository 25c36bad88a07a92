// Jobs made and driven by the task runner: numbering, stream wrapping, device masks, a frame the
// stopped pool refuses, and a runner on an allocator and cache of its own. (Whole jobs over the
// TCP stream's socket are tested beside the task servers.)
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_job_support.h"
#include "core_test_support.h"
#include "qv_agent_acquisition.h"
#include "qv_agent_cache_key.h"
#include "qv_core_system.h"
#include "qv_pipeline_processor.h"
#include "qv_pipeline_processor_dummy.h"
#include "qv_server_zoo.h"
#include "qv_test_errors.h"
#include "qv_trace.h"

namespace QV {
// Declared inside QV because DummyJobsTraceUnderTheirOwnKind reads and sets the groups' level
// variables under that namespace.
QV_TRACE_GROUP_DECLARE(CorePipelineProcessorDummy);
QV_TRACE_GROUP_DECLARE(CorePipelineProcessorSync);
}  // namespace QV

using nlohmann::json;
using QV::CoreSystem;
using QV::ErrorCode;

namespace {

// Gives each test a runner that belongs to the shared CoreSystem, with plug-ins kept out. A test
// that needs its own allocator and cache builds the parts itself, as TaskRunnerParts does.
class TaskRunner : public ::testing::Test {
 protected:
  std::shared_ptr<QV::CorePipelineProcessorIf> processorMake(const json& model,
                                                             std::shared_ptr<QV::CoreDataStreamIf> stream = nullptr) {
    // Tests that never look at results can leave the stream out; the others pass their own and
    // read its log.
    if (!stream)
      stream = std::make_shared<QVTest::RecordingStream>();
    return m_system->taskRunner.processorCreate(stream, QV::ModelParamsReadAccess(model));
  }

  // Must stay above m_system: members are initialised in this order and destroyed in reverse, so
  // the exclusion is in force before the system is asked for and until after it is let go.
  QVTest::PluginsExcluded m_noPlugins;
  std::shared_ptr<CoreSystem> m_system = CoreSystem::instance();
};

TEST(ModelNameKind, CountsTheSlashes) {
  // Exactly two slashes give 1, even with empty parts between them, and a name without a slash
  // gives 0. Any other count gives -1, and so does the empty name although it has no slash.
  const std::pair<std::string, int> cases[] = {
      {"", -1},       {"yolo", 0},     {"a b.c", 0},   {"org/yolo", -1},         {"org/zoo/yolo", 1},
      {"//", 1},      {"/zoo/", 1},    {"a/b/c/d", -1}, {"org/zoo/yolo/", -1},   {"/", -1},
  };
  for (const auto& [name, kind] : cases)
    EXPECT_EQ(QV::modelNameKindGet(name), kind) << "'" << name << "'";
}

TEST_F(TaskRunner, JobsAreNumberedOnePastTheLastAlsoAfterAFailure) {
  // Numbers are compared relative to this one, because the system may already have numbered jobs
  // for other tests in the process.
  const int first = processorMake(QVTest::dummyModelMake())->jobGet();
  QVTest::expectRaise([&] { processorMake(QVTest::dummyModelMake({{"DeviceMask", 8}})); },
                      QV::ErrorCode::DeviceNotFound,
                      "Requested inference device mask 8 does not refer to any device(s) found in the system");
  // The refused job used up a number: if the first was 5, the failure took 6 and this one gets 7.
  EXPECT_EQ(processorMake(QVTest::dummyModelMake())->jobGet(), first + 2);
}

TEST_F(TaskRunner, TheStreamIsWrappedInOrderOnce) {
  auto plain = std::make_shared<QVTest::RecordingStream>();
  const auto wrapped = std::dynamic_pointer_cast<QV::CoreDataStreamOrdered>(
      processorMake(QVTest::dummyModelMake(), plain)->streamGet());
  ASSERT_NE(wrapped, nullptr);
  // The wrapper must hold the very stream the caller passed, not a copy, or results would not
  // reach the caller's log.
  EXPECT_EQ(wrapped->innerGet(), plain);

  auto ordered = std::make_shared<QV::CoreDataStreamOrdered>(plain);
  // A stream that is already ordered comes back as the same object; a second wrapper would fail
  // this pointer comparison.
  EXPECT_EQ(processorMake(QVTest::dummyModelMake(), ordered)->streamGet(), ordered);
}

TEST_F(TaskRunner, TheDeviceMaskIsNarrowedToTheDevicesPresent) {
  struct Case {
    json mask;  // null: none given
    // The requested bits that fall within the three devices' mask 7. For example, 12 is binary
    // 1100, of which only bit 2 remains, giving 4; 0xFFFFFFF5 ends in 0101 and gives 5; -1 has
    // every bit set and gives 7.
    uint64_t effective;
  };
  // The DUMMY type has three devices.
  const Case cases[] = {{nullptr, 7}, {12, 4}, {7, 7}, {-1, 7}, {2, 2}, {0xFFFFFFF5, 5}};
  for (const Case& c : cases) {
    json model = QVTest::dummyModelMake();
    if (!c.mask.is_null())
      model["DEVICE"][0]["DeviceMask"] = c.mask;
    const auto processor = processorMake(model);
    EXPECT_NE(std::dynamic_pointer_cast<QV::CorePipelineProcessorDummy>(processor), nullptr);
    EXPECT_EQ(processor->deviceMaskGet(), c.effective) << c.mask;
    EXPECT_EQ(processor->paramsGet().DeviceMask_get(0), c.effective) << "the processor's own copy";
    // Where no mask was given, the lookup falls back to null, so this also shows that the narrowed
    // mask was not written into the caller's model.
    EXPECT_EQ(model["DEVICE"][0].value("DeviceMask", json()), c.mask) << "the caller's collection is left alone";
  }
  // 8 and 56 have bits only above the three devices. An explicit 0 selects nothing and is refused,
  // unlike a missing mask, which selects all three.
  for (const uint64_t mask : {uint64_t{8}, uint64_t{0}, uint64_t{56}}) {
    QVTest::expectRaise([&] { processorMake(QVTest::dummyModelMake({{"DeviceMask", mask}})); },
                        ErrorCode::DeviceNotFound,
                        "Requested inference device mask " + std::to_string(mask) +
                            " does not refer to any device(s) found in the system");
  }
}

TEST_F(TaskRunner, DummyJobsTraceUnderTheirOwnKind) {
  QVTrace::TracingFacility& facility = *QVTrace::tracingFacilityGet();
  facility.flush(true);
  // The size so far serves as the offset of the later read, so records left by earlier tests
  // cannot satisfy or spoil the checks.
  const uint64_t traced = facility.traceFileRead(0, ~uint64_t{0}).size();
  // The levels are global to the process, so they are saved here and put back once the job has
  // finished.
  const int dummyLevel = QV::qvTraceGroup_CorePipelineProcessorDummy;
  const int syncLevel = QV::qvTraceGroup_CorePipelineProcessorSync;
  QV::qvTraceGroup_CorePipelineProcessorDummy = static_cast<int>(QVTrace::TraceLevel::Detailed);
  // The Sync group is raised as well, because the absence of its records below would prove nothing
  // if it were switched off.
  QV::qvTraceGroup_CorePipelineProcessorSync = static_cast<int>(QVTrace::TraceLevel::Detailed);
  auto stream = std::make_shared<QVTest::RecordingStream>();
  const auto processor = processorMake(QVTest::dummyModelMake(), stream);
  processor->start();
  processor->forward(QVTest::textFrame("1"), 0);
  processor->finish();
  QV::qvTraceGroup_CorePipelineProcessorDummy = dummyLevel;
  QV::qvTraceGroup_CorePipelineProcessorSync = syncLevel;
  EXPECT_EQ(stream->log.sizeGet(), 1u);

  facility.flush(true);
  const std::string trace = facility.traceFileRead(traced, ~uint64_t{0});
  for (const char* record : {"CorePipelineProcessorDummy::start", "CorePipelineProcessorDummy::forward",
                             "CorePipelineProcessorDummy::resultMake", "CorePipelineProcessorDummy::finish"})
    EXPECT_NE(trace.find(record), std::string::npos) << record << "\n" << trace;
  EXPECT_EQ(trace.find("CorePipelineProcessorSync::"), std::string::npos) << trace;
}

TEST_F(TaskRunner, AFrameThePoolNoLongerTakesGetsAnErrorResult) {
  auto stream = std::make_shared<QVTest::RecordingStream>();
  const auto processor = processorMake(QVTest::dummyModelMake(), stream);
  // Started while the pool still runs, so that it is the frame, not the start, that meets the
  // stopped pool.
  processor->start();
  // The job outlives its system, whose teardown stopped the pool.
  m_system.reset();
  // The refusal does not surface as an exception here; it arrives through the stream as the result
  // of frame 0, and finish still returns.
  processor->forward(QVTest::textFrame("1"), 0);
  processor->finish();
  const auto entries = stream->log.entriesGet();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].frame, 0);
  const std::string msg = QVTest::errorMessageOf(entries[0].result);
  // Only the start of the message is compared; whatever follows it is left open.
  EXPECT_EQ(msg.rfind("[ERROR]Operation failed\nThe thread pool has stopped: frame 0 was not processed\n", 0), 0u)
      << msg;
}

TEST(TaskRunnerParts, JobsWorkWithTheAllocatorAndCacheTheRunnerWasGiven) {
  QVTest::PluginsExcluded noPlugins;
  // The allocator, the cache and the runner are each built on the ones before, so the declaration
  // order also ensures that they are destroyed from the runner back.
  QV::CoreResourceAllocator allocator(0);
  QV::CoreAgentCache cache(allocator);
  QV::CoreTaskRunner runner(allocator, cache);
  auto stream = std::make_shared<QVTest::RecordingStream>();
  const auto processor = runner.processorCreate(stream, QV::ModelParamsReadAccess(QVTest::dummyModelMake()));
  EXPECT_EQ(processor->deviceMaskGet(), 7u) << "the runner's device table";
  processor->start();
  for (int i = 0; i < 3; ++i)
    processor->forward(QVTest::textFrame(std::to_string(i)), i);
  processor->finish();
  const auto entries = stream->log.entriesGet();
  ASSERT_EQ(entries.size(), 3u);
  // Each frame's text is its own index, and the result is that number. Comparing by position
  // therefore checks both the content and the order of delivery.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(entries[i].result, json(i)) << i;

  // An agent acquired for one of the runner's jobs lives in the runner's cache.
  const json model = QVTest::dummyModelMake();
  const QV::ModelParamsReadAccess access(model);
  const QV::CoreJobContext context = runner.jobContextGet();
  // The same key has to serve the acquisition and the release, since the release names the agent
  // by key alone.
  const QV::CoreAgentCache::CacheKey key = QV::keyParamsDeduce(access, 1);
  ASSERT_NE(QV::runtimeAgentAcquire(context, 1, key, access), nullptr);
  // Read from the local cache while the agent is still held: a count of 1 shows that the runner's
  // context leads to the cache it was given and not to the shared system's.
  EXPECT_EQ(cache.cacheDump()["AgentCacheSize"], 1);
  QV::runtimeAgentRelease(context, key);
}

}  // namespace
