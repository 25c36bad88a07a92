// The pipeline processors' helpers: the device type a model runs on, the hash of its agent-cache
// key, an agent not acquired in time, model paths relative to the base directory, and the pools
// of pre- and post-processors.
#include <gtest/gtest.h>

#include "qv_test_env.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core_test_support.h"
#include "qv_agent_acquisition.h"
#include "qv_agent_cache_key.h"
#include "qv_core_system.h"
#include "qv_device_type_check.h"
#include "qv_file_utilities.h"
#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_processor_pool.h"
#include "qv_preprocess_base.h"
#include "qv_relocated_test.h"
#include "qv_test_errors.h"

using nlohmann::json;
using QV::ErrorCode;
using QV::ModelParamsReadAccess;

namespace fs = std::filesystem;

namespace {

// 64-bit FNV-1a, the reference the model hash is checked against.
uint64_t fnv1a(const std::string& text) {
  // The order matters: FNV-1a xors the byte in before it multiplies, and the other order gives
  // different values. The product wraps modulo 2^64, as unsigned arithmetic does, and the
  // algorithm counts on that.
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Read as unsigned, a byte above 0x7f, such as those of "é" in UTF-8, changes only the low eight
  // bits; sign extension would flip the upper ones too.
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Builds the smallest parameters the helpers accept, with both sections as arrays of one object.
// The explicit json::array calls keep the nested braces from being read as an object or as one
// more array level.
json modelMake(const std::string& agent, const std::string& device, const std::string& list,
               const std::string& modelPath = "m.xml") {
  json params = {{"DEVICE", json::array({{{"RuntimeAgent", agent}, {"DeviceType", device}}})},
                 {"MODEL_PARAMETERS", json::array({{{"ModelPath", modelPath}}})}};
  // An empty list leaves the key out, so the cases with "" test a model that has no
  // SupportedDeviceTypes at all.
  if (!list.empty())
    params["DEVICE"][0]["SupportedDeviceTypes"] = list;
  return params;
}

class ProcessorHelper : public ::testing::Test {
 protected:
  // A member lives from before the test body until after it, so the exclusion covers the whole
  // test, including the first use of the core system there.
  QVTest::PluginsExcluded m_noPlugins;
};

}  // namespace

TEST(ProcessorHelperDeviceType, TheModelsListDecidesWhichPairsItAllows) {
  struct Case {
    const char* agent;
    const char* device;
    const char* list;
    bool allowed;
  };
  // A pattern without a slash names an agent with any device, "*" stands for any agent or device,
  // semicolons separate alternatives, and case counts: "openvino/cpu" does not admit OPENVINO/CPU.
  const Case cases[] = {
      {"OPENVINO", "CPU", "", true},
      {"NOSUCH", "THING", "", true},  // an empty list allows anything
      {"OPENVINO", "CPU", "OPENVINO", true},
      {"OPENVINO", "GPU", "OPENVINO", true},
      {"HAILORT", "CPU", "*/CPU", true},
      {"OPENVINO", "GPU", "OPENVINO/GPU;HAILORT/*", true},
      {"HAILORT", "HAILO8", "OPENVINO/GPU;HAILORT/*", true},
      {"OPENVINO", "CPU", "openvino/cpu", false},
      {"OPENVINO", "GPU", "OPENVINO/CPU", false},
  };
  for (const Case& c : cases) {
    const json params = modelMake(c.agent, c.device, c.list);
    const ModelParamsReadAccess access(params);
    if (c.allowed) {
      EXPECT_EQ(QV::deviceTypeValidate(access), std::make_tuple(std::string(c.agent), std::string(c.device)));
    } else {
      // The refusal names the model by its path and quotes the list as the model wrote it.
      QVTest::expectRaise([&] { QV::deviceTypeValidate(access); }, ErrorCode::IncorrectParameter,
                          std::string("Device type ") + c.agent + "/" + c.device +
                              " is not supported by model m.xml. Supported device types are: " + c.list);
    }
  }

  // The defaults are the maker's agent on the CPU.
  const json empty = json::object();
  EXPECT_EQ(QV::deviceTypeValidate(ModelParamsReadAccess(empty)),
            std::make_tuple(std::string("K7R"), std::string("CPU")));

  // The model path is mandatory: without it the refusal is the missing-parameter error.
  json noPath = modelMake("OPENVINO", "GPU", "OPENVINO/CPU");
  // The list refuses this pair as in the last case of the table, so only the absent path can turn
  // the not-supported message into the missing-parameter one.
  noPath.erase("MODEL_PARAMETERS");
  QVTest::expectRaise([&] { QV::deviceTypeValidate(ModelParamsReadAccess(noPath)); }, ErrorCode::IncorrectParameter,
                      "Incorrect JSON configuration: parameter 'ModelPath' in section 'MODEL_PARAMETERS[ 0 ]' is missing");
}

TEST_F(ProcessorHelper, DeviceTypeGetFindsThePairInTheSystem) {
  // The shared pointer is held to the end of the test, so the system outlives the context taken
  // from its task runner.
  const std::shared_ptr<QV::CoreSystem> system = QV::CoreSystem::instance();
  const QV::CoreJobContext context = system->taskRunner.jobContextGet();
  std::string device;
  // The DUMMY device type is the built-in one under any agent, the default agent included.
  for (const char* agent : {"DUMMY", "K7R", "OPENVINO", "ANY"}) {
    const json dummy = modelMake(agent, "DUMMY", "");
    // Cleared so that the name compared below was written by this round's call and not left by the
    // one before.
    device.clear();
    // The result is the type's index in the device table. With no plug-in types ahead of it, the
    // built-in type has index 0.
    EXPECT_EQ(QV::deviceTypeGet(context, ModelParamsReadAccess(dummy), &device), 0u) << agent;
    EXPECT_EQ(device, "DUMMY");
    // The name output is optional: a null pointer still gets the index.
    EXPECT_EQ(QV::deviceTypeGet(context, ModelParamsReadAccess(dummy), nullptr), 0u) << agent;
  }
  // This model has no list of its own and so allows the pair; the refusal comes from the device
  // table and ends in "by the system", not "by model".
  const json missing = modelMake("OPENVINO", "CPU", "");
  QVTest::expectRaise([&] { QV::deviceTypeGet(context, ModelParamsReadAccess(missing), &device); },
                      ErrorCode::IncorrectParameter, "Device type OPENVINO/CPU is not supported by the system");
}

TEST(ProcessorHelperHash, FnvOfTheModelSectionWithTheChecksum) {
  // Checked against the known FNV-1a value of "a" first, so that a mistake in the reference cannot
  // pass for one in the model hash.
  ASSERT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cULL) << "the reference itself";
  json params = modelMake("OPENVINO", "CPU", "");
  params["MODEL_PARAMETERS"][0]["Name"] = "é";
  const size_t plain = QV::modelParamsHash(ModelParamsReadAccess(params));
  // The hashed text is the compact dump of the first model entry: no spaces, and keys in sorted
  // order whatever the order they were set in.
  EXPECT_EQ(plain, fnv1a("{\"ModelPath\":\"m.xml\",\"Name\":\"é\"}"));

  json otherDevice = params;
  // The whole device entry is replaced and the hash stays the same, so one model on different
  // devices differs in the key's other fields only.
  otherDevice["DEVICE"][0] = {{"RuntimeAgent", "HAILORT"}, {"DeviceMask", 2}};
  EXPECT_EQ(QV::modelParamsHash(ModelParamsReadAccess(otherDevice)), plain);

  json withChecksum = params;
  // The checksum is set at the top level but hashed as if it were a key of the model entry, where
  // sorting puts it before ModelPath. A model file with new content thus gets a new hash under an
  // unchanged path.
  withChecksum["Checksum"] = "abc";
  const size_t checked = QV::modelParamsHash(ModelParamsReadAccess(withChecksum));
  EXPECT_EQ(checked, fnv1a("{\"Checksum\":\"abc\",\"ModelPath\":\"m.xml\",\"Name\":\"é\"}"));
  withChecksum["Checksum"] = "abd";
  EXPECT_NE(QV::modelParamsHash(ModelParamsReadAccess(withChecksum)), checked);

  // No MODEL_PARAMETERS entry hashes as an empty one.
  const json none = json::object();
  EXPECT_EQ(QV::modelParamsHash(ModelParamsReadAccess(none)), fnv1a("{}"));

  // The mask comes from the argument: the parameters name none, and the 6 passed here appears in
  // the key unchanged.
  const QV::CoreAgentCache::CacheKey key =
      QV::keyParamsDeduce(ModelParamsReadAccess(params), 6);
  EXPECT_EQ(key.agentType, "OPENVINO");
  EXPECT_EQ(key.deviceType, "CPU");
  EXPECT_EQ(key.deviceMask, 6u);
  EXPECT_EQ(key.hash, plain);
}

TEST_F(ProcessorHelper, AnAgentNotAcquiredInTimeRaisesTimeoutNamingEverything) {
  // Whoever acquires agents holds the system meanwhile, as every job does.
  const std::shared_ptr<QV::CoreSystem> system = QV::CoreSystem::instance();
  const QV::CoreJobContext context = system->taskRunner.jobContextGet();
  // The quotes in the path show that the timeout message escapes it as a JSON string.
  const std::string path = QVTest::testRootGet() + "/with \"quote\"/m.xml";
  json params = modelMake("DUMMY", "DUMMY", "", path);
  const ModelParamsReadAccess access(params);
  const QV::CoreAgentCache::CacheKey key = QV::keyParamsDeduce(access, 1);
  const auto agent = QV::runtimeAgentAcquire(context, 1, key, access);
  ASSERT_NE(agent, nullptr);

  // Only the device section changes, which the model hash leaves out, so the key deduced from the
  // first parameters still fits and both requests compete for one agent.
  json waiting = params;
  waiting["DEVICE"][0]["DeviceTimeout_ms"] = 50;
  std::string escaped;
  // Builds the expected escaping by hand: with "quote" becomes with \"quote\", and a backslash
  // would be doubled.
  for (const char c : path) {
    if (c == '"' || c == '\\')
      escaped += '\\';
    escaped += c;
  }
  // The second request runs on another thread while this one keeps the agent. Waiting on the
  // future puts the release below after the timeout.
  std::async(std::launch::async, [&] {
    QVTest::expectRaise([&] { QV::runtimeAgentAcquire(context, 2, key, ModelParamsReadAccess(waiting)); },
                        ErrorCode::Timeout,
                        "Fail to acquire runtime agent for model '\"" + escaped +
                            "\"' (agent type = DUMMY, device type = DUMMY, device mask = 1, timeout, ms = 50)");
  }).get();
  QV::runtimeAgentRelease(context, key);
  // Released: the next one gets it at once.
  std::async(std::launch::async, [&] {
    // The same 50 ms limit now suffices, and the pointer is the first agent's: a released agent
    // stays in the cache and is handed out again.
    EXPECT_EQ(QV::runtimeAgentAcquire(context, 2, key, ModelParamsReadAccess(waiting)), agent);
    QV::runtimeAgentRelease(context, key);
  }).get();
}

// Relative model paths are taken below the base directory, which the first of them fixes for
// the rest of the process: this runs in a process of its own.
TEST(ProcessorHelperModelPath, RelativePathsBelowTheBaseDirectoryFixedOnce) {
  if (!QVTest::testRelocate({}))
    return;
  QVTest::PluginsExcluded noPlugins;
  const std::string root = QVTest::scratchDirectoryMake();
  for (const char* d : {"/work", "/models", "/other"})
    fs::create_directories(root + d);
  // The settings file is looked up in the current directory, so the directory must change before
  // the first model path is resolved.
  QVTest::CurrentDirectory cwd(root + "/work");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // anything reads it.
  std::ofstream(root + "/work/qv.json") << R"({"base_path": ")" + root + R"(/models"})";

  const std::shared_ptr<QV::CoreSystem> system = QV::CoreSystem::instance();
  // Each model on a device of its own, so that the dump tells them apart.
  const auto acquired = [&system](const std::string& modelPath, uint64_t mask) {
    const json params = modelMake("DUMMY", "DUMMY", "", modelPath);
    const ModelParamsReadAccess access(params);
    const QV::CoreAgentCache::CacheKey key = QV::keyParamsDeduce(access, mask);
    QV::runtimeAgentAcquire(system->taskRunner.jobContextGet(), 1, key, access);
    QV::runtimeAgentRelease(system->taskRunner.jobContextGet(), key);
    const json dump = system->agentCache.cacheDump();
    for (const json& entry : dump["AgentList"])
      if (entry["DeviceMask"] == mask)
        return entry["ModelPath"].get<std::string>();
    return "(not in the cache: " + dump.dump() + ")";
  };
  EXPECT_EQ(acquired("model.xml", 1), root + "/models/model.xml");
  EXPECT_EQ(acquired("sub/deeper.xml", 2), root + "/models/sub/deeper.xml");
  EXPECT_EQ(acquired(root + "/other/absolute.xml", 4), root + "/other/absolute.xml");
  // The settings change, the base directory does not.
  std::ofstream(root + "/work/qv.json") << R"({"base_path": ")" + root + R"(/other"})";
  // Mask 3 is unused so far, so the path found must belong to this request; it still lies below
  // /models although the settings now say /other.
  EXPECT_EQ(acquired("later.xml", 3), root + "/models/later.xml");
}

TEST(ProcessorPools, FramesInAStageAtOnceLeaveThatManyProcessorsForLaterFrames) {
  // Both pools get these parameters. They have no post-processing section, and the post-processor
  // pool must still deliver an object.
  const json params = json::parse(R"({"PRE_PROCESS": [{"InputType": "Prompt"}]})");
  const ModelParamsReadAccess access(params);
  QV::PreprocessorPool pre(std::string(), 0, false);
  // Plain addresses are enough to tell the objects apart, because the three are held at the same
  // time.
  std::set<QV::Preprocess*> made;
  std::vector<std::shared_ptr<QV::Preprocess>> inUse;
  for (int frame = 0; frame < 3; ++frame) {
    inUse.push_back(QV::preprocessorGet(pre, access));
    made.insert(inUse.back().get());
  }
  EXPECT_EQ(made.size(), 3u);
  // Moving hands the reference over to the pool, so the test keeps no share in a processor that
  // later frames may use.
  for (auto& p : inUse)
    QV::preprocessorRelease(pre, std::move(p));
  inUse.clear();
  for (int frame = 0; frame < 3; ++frame) {
    inUse.push_back(QV::preprocessorGet(pre, access));
    EXPECT_EQ(made.count(inUse.back().get()), 1u) << "reused";
  }
  // The three reused ones are still held, so a new object cannot sit at one of their addresses.
  EXPECT_EQ(made.count(QV::preprocessorGet(pre, access).get()), 0u) << "a fourth is new";

  QV::PostprocessorPool post(std::string(), 0, false);
  std::shared_ptr<QV::Postprocess> first = QV::postprocessorGet(post, access);
  ASSERT_NE(first, nullptr);
  // The address is noted before the move, after which the pointer no longer leads to the object.
  QV::Postprocess* const raw = first.get();
  QV::postprocessorRelease(post, std::move(first));
  EXPECT_EQ(QV::postprocessorGet(post, access).get(), raw);
}

TEST(ProcessorPools, ConstructionErrorsPassThrough) {
  const json params = json::parse(R"({"PRE_PROCESS": [{"InputType": "Bogus"}]})");
  QV::PreprocessorPool pre(std::string(), 0, false);
  // The constructor's own code and text reach the caller of the pool unchanged, without a wrapper
  // that names the pool.
  QVTest::expectRaise([&] { QV::preprocessorGet(pre, ModelParamsReadAccess(params)); },
                      ErrorCode::IncorrectParameter, "Preprocessor: unknown input type 'Bogus'");
}
