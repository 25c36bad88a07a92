// The model contexts of one simulated Hailo device: batch size and NMS settings, reuse and
// rebuild, the limit of 32 models, the retry after a failed load and the virtual-device
// fall-backs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hailo_test_support.h"
#include "qv_test_errors.h"

using namespace QV;
using namespace QVTest;

namespace {

// Expected messages are built as this prefix plus the specific text. The last test searches for a
// fragment of the error instead, so it does not depend on the prefix.
const std::string kPrefix = "Hailo Async Runtime: ";

// Builds the smallest parameter JSON the tests need, with DEVICE and POST_PROCESS each an array of
// one object. The value of `extra` goes in as it is, whatever its JSON type, so a case can pass a
// bare 7 where an object is expected.
nlohmann::json paramsJson(const nlohmann::json& extra = nullptr, const nlohmann::json& post = nlohmann::json::object()) {
  nlohmann::json device = nlohmann::json::object();
  // A null `extra` leaves the ExtraDeviceParams key out altogether, which is a different input
  // from a key holding null.
  if (!extra.is_null())
    device["ExtraDeviceParams"] = extra;
  return {{"Checksum", "abc"}, {"DEVICE", {device}}, {"POST_PROCESS", {post}}};
}

// Adds an NMS output behind the two plain outputs of the small model, so it sits at index 2.
// `total` and `perClass` are the limits stored in the model's own NMS shape, against which the
// requested limits are compared.
nlohmann::json nmsModel(const char* order, uint32_t total, uint32_t perClass) {
  nlohmann::json model = hailoSmallModel();
  model["outputs"].push_back({{"name", "nms"},
                              {"type", "FLOAT32"},
                              {"order", "HAILO_NMS_BY_SCORE"},
                              {"nms",
                               {{"classes", 80},
                                {"max_bboxes_per_class", perClass},
                                {"max_bboxes_total", total},
                                {"order", order}}}});
  return model;
}

// GoogleTest builds a new fixture object for each test, so contexts held by `manager` do not carry
// over from one test to the next. The manager serves index 0 of the HAILO8 devices.
class HailoContextTest : public HailoStandinTest {
 protected:
  HailoModelContextManager manager{nullptr, 0, "HAILO8"};
};

}  // namespace

// Pins the exact text behind the parameter hash, since that hash decides whether a context is
// reused or rebuilt. DeviceType and OutputPostprocessType are in the input but not in the expected
// text, so changing them alone does not alter it. String values keep their JSON quotes. In the
// nested example "a" is walked before "b", which puts MaxDetections ahead of Checksum: the order
// comes from the walk over sorted object keys, not from one sort over all the matches.
TEST(HailoParamsHash, TextHoldsTheListedKeysSortedAndCompact) {
  const nlohmann::json json = {
      {"Checksum", "abc"},
      {"DEVICE", {{{"ExtraDeviceParams", {{"HAILO_BATCH_SIZE", 4}}}, {"DeviceType", "HAILO8"}}}},
      {"POST_PROCESS",
       {{{"MaxDetections", 100}, {"MaxDetectionsPerClass", 100}, {"OutputConfThreshold", 0.3},
         {"OutputNMSThreshold", 0.6}, {"OutputPostprocessType", "None"}}}}};
  EXPECT_EQ(HailoModelContextManager::hashTextMake(json),
            "Checksum:\"abc\"ExtraDeviceParams:{\"HAILO_BATCH_SIZE\":4}MaxDetections:100MaxDetectionsPerClass:100"
            "OutputConfThreshold:0.3OutputNMSThreshold:0.6");
  // Deeper occurrences count too, in walk order.
  EXPECT_EQ(HailoModelContextManager::hashTextMake({{"b", {{"Checksum", "x"}}}, {"a", {1, {{"MaxDetections", 5}}}}}),
            "MaxDetections:5Checksum:\"x\"");
  // FNV-1a of the empty text is its offset basis; one byte is folded in as documented.
  HailoModelContextManager manager(nullptr, 0, "HAILO8");
  // The baseline hash. Parsing the same JSON again must give the same value, and a changed
  // OutputConfThreshold must give another.
  const uint64_t a = manager.hashModelParams(hailoParams(paramsJson()));
  EXPECT_EQ(a, manager.hashModelParams(hailoParams(paramsJson())));
  EXPECT_NE(a, manager.hashModelParams(hailoParams(paramsJson(nullptr, {{"OutputConfThreshold", 0.4}}))));
  // InputPadMethod is not part of the hashed text, so parameters that differ only in preprocessing
  // hash alike and can share one loaded model.
  nlohmann::json preprocessOnly = paramsJson();
  preprocessOnly["PRE_PROCESS"] = {{{"InputPadMethod", "crop-first"}}};
  EXPECT_EQ(a, manager.hashModelParams(hailoParams(preprocessOnly)));
}

// The small model is a single-context one, for which the batch size is not applied later on, yet a
// bad value still raises. The check therefore depends on the parameters alone and not on the kind
// of model.
TEST_F(HailoContextTest, RequestedBatchSizeIsCheckedBeforeAnyLoad) {
  const std::string path = models.add("m", hailoSmallModel());
  struct Case {
    const char* name;
    nlohmann::json extra;
    std::string message;
  };
  // The type is judged by its JSON kind, so 4.0 is refused although its value is whole. 65536 is
  // one above the 16-bit maximum. A negative number is read as unsigned 64-bit: -1 becomes
  // 18446744073709551615, so it is reported as too high and not as below 1.
  const std::vector<Case> cases = {
      {"zero", {{"HAILO_BATCH_SIZE", 0}}, kPrefix + "HAILO_BATCH_SIZE must be >= 1"},
      {"text", {{"HAILO_BATCH_SIZE", "4"}}, kPrefix + "Invalid type for HAILO_BATCH_SIZE (must be integer)"},
      {"float", {{"HAILO_BATCH_SIZE", 4.0}}, kPrefix + "Invalid type for HAILO_BATCH_SIZE (must be integer)"},
      {"above 16 bits", {{"HAILO_BATCH_SIZE", 65536}},
       kPrefix + "HAILO_BATCH_SIZE (65536) is too high: the accelerator's batch size is at most 65535"},
      {"negative", {{"HAILO_BATCH_SIZE", -1}},
       kPrefix + "HAILO_BATCH_SIZE (18446744073709551615) is too high: the accelerator's batch size is at most 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRaise([&] { manager.acquireModel(path, hailoParams(paramsJson(c.extra))); }, ErrorCode::IncorrectParameter,
                c.message);
  }
  EXPECT_TRUE(hailort::standin::vdeviceRequestsGet().empty());  // no attempt was made
}

// A requested batch size reaches the configured model only if the model is multi-context. In the
// other cases 0 is still set explicitly, which is why batchSizeSet is expected to be true
// throughout.
TEST_F(HailoContextTest, BatchSizeOnlyForMultiContextModels) {
  nlohmann::json multi = hailoSmallModel();
  multi["multi_context"] = true;
  struct Case {
    const char* name;
    nlohmann::json model;
    nlohmann::json extra;
    uint16_t batchSize;
  };
  // The last three rows are the ways of making no request: no ExtraDeviceParams, an object without
  // the key, and a value that is not an object. They must load normally with 0 and raise no error.
  const std::vector<Case> cases = {
      {"single, requested", hailoSmallModel(), {{"HAILO_BATCH_SIZE", 4}}, 0},
      {"multi, requested", multi, {{"HAILO_BATCH_SIZE", 4}}, 4},
      {"multi, largest", multi, {{"HAILO_BATCH_SIZE", 65535}}, 65535},
      {"multi, none", multi, nullptr, 0},
      {"multi, no key", multi, {{"OTHER", 1}}, 0},
      {"multi, not an object", multi, 7, 0},
  };
  // The index gives each case its own model path. On a shared path an earlier context could be
  // returned, and the settings read below would then belong to a previous case.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = models.add("b" + std::to_string(index++), c.model);
    HailoModelContext* context = manager.acquireModel(path, hailoParams(paramsJson(c.extra)));
    ASSERT_NE(context, nullptr);
    const hailort::InferModelSettings settings = hailort::standin::configuredSettingsGet();
    EXPECT_TRUE(settings.batchSizeSet);
    EXPECT_EQ(settings.batchSize, c.batchSize);
    EXPECT_TRUE(settings.powerModeSet);
    EXPECT_EQ(settings.powerMode, HAILO_POWER_MODE_ULTRA_PERFORMANCE);
  }
  // A batch the accelerator cannot hold.
  hailort::standin::statusScript("InferModel::configure", {HAILO_CANT_MEET_BUFFER_REQUIREMENTS, HAILO_CANT_MEET_BUFFER_REQUIREMENTS});
  // 900 fits in 16 bits, so it passes the first check and fails only when the model is configured.
  // The status is scripted twice because a failed load is tried again; with a single entry the
  // second attempt would succeed and nothing would be raised.
  expectRaise([&] { manager.acquireModel(models.add("big", multi), hailoParams(paramsJson({{"HAILO_BATCH_SIZE", 900}}))); },
              ErrorCode::IncorrectParameter,
              kPrefix + "HAILO_BATCH_SIZE (900) is too high and cannot be handled by this accelerator for this model. "
                        "Please set it to a lower value.");
  // Calls the batch check directly on a loaded context. Both scripted failures are used up by now,
  // so this acquisition succeeds. The argument has to arrive wider than 16 bits: cut to 16 bits,
  // 70000 would become 4464 and look valid.
  expectRaise([&] { manager.handleBatchSize(*manager.acquireModel(models.add("c", multi), hailoParams(paramsJson())), 70000); },
              ErrorCode::IncorrectParameter,
              kPrefix + "HAILO_BATCH_SIZE (70000) is too high: the accelerator's batch size is at most 65535");
}

// The result order decides which limit is set: the total for BY_SCORE, the per-class one for
// BY_CLASS and HW. The value is the smaller of the requested limit and the one in the model's
// shape.
TEST_F(HailoContextTest, NmsSettingsFollowTheResultOrder) {
  struct Case {
    const char* name;
    const char* order;
    nlohmann::json post;
    bool totalSet;
    bool perClassSet;
    uint32_t limit;
  };
  // The shape is fixed at 100 in total and 30 per class, so the rows work out as min(500, 100) =
  // 100, min(20, 100) = 20, min(7, 30) = 7 and min(70, 30) = 30. An unknown order sets neither
  // limit.
  const std::vector<Case> cases = {
      {"by score, shape smaller", "BY_SCORE", {{"MaxDetections", 500}}, true, false, 100},
      {"by score, limit smaller", "BY_SCORE", {{"MaxDetections", 20}}, true, false, 20},
      {"by class", "BY_CLASS", {{"MaxDetectionsPerClass", 7}}, false, true, 7},
      {"hw, shape smaller", "HW", {{"MaxDetectionsPerClass", 70}}, false, true, 30},
      {"unknown order", nullptr, nlohmann::json::object(), false, false, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json model = nmsModel(c.order ? c.order : "HW", 100, 30);
    // "HW" is only a placeholder here. The order is overwritten with the number 9, which matches
    // none of the named orders, at index 2 where nmsModel put its output.
    if (c.order == nullptr)
      model["outputs"][2]["nms"]["order"] = 9;
    nlohmann::json post = c.post;
    post["OutputConfThreshold"] = 0.25;
    manager.acquireModel(models.add("n" + std::to_string(index++), model), hailoParams(paramsJson(nullptr, post)));
    const hailort::InferModelSettings settings = hailort::standin::configuredSettingsGet();
    ASSERT_EQ(settings.nms.size(), 1u);  // only the NMS output
    const hailort::InferModelSettings::Nms& nms = settings.nms.at("nms");
    EXPECT_EQ(nms.totalSet, c.totalSet);
    EXPECT_EQ(nms.perClassSet, c.perClassSet);
    // For the unknown order this reads the per-class field, which nobody set and which is
    // therefore expected to be 0.
    EXPECT_EQ(c.totalSet ? nms.maxProposalsTotal : nms.maxProposalsPerClass, c.limit);
    // Both thresholds are applied whatever the order is, even an unknown one. No case sets an NMS
    // threshold, so 0.6 is the default that the parameters supply.
    EXPECT_FLOAT_EQ(nms.scoreThreshold, 0.25f);
    EXPECT_FLOAT_EQ(nms.iouThreshold, 0.6f);
  }
  // Two failures again, one for the first attempt and one for the retry, so that the error reaches
  // the caller.
  hailort::standin::statusScript("InferStream::get_nms_shape", {HAILO_INTERNAL_FAILURE, HAILO_INTERNAL_FAILURE});
  expectRaise([&] { manager.acquireModel(models.add("shape", nmsModel("HW", 1, 1)), hailoParams(paramsJson())); },
              ErrorCode::OperationFailed, kPrefix + "Failed to get NMS shape, status = HAILO_INTERNAL_FAILURE.");
}

// Follows one model path through reuse, rebuild and file replacement. The count of virtual devices
// created serves as the measure: it grows with each real load and stays put on reuse.
TEST_F(HailoContextTest, ContextsAreReusedUntilTheirParametersOrFilesChange) {
  const std::string path = models.add("m", hailoSmallModel());
  HailoModelContext* first = manager.acquireModel(path, hailoParams(paramsJson()));
  nlohmann::json preprocess = paramsJson();
  preprocess["PRE_PROCESS"] = {{{"InputPadMethod", "crop-first"}}};
  EXPECT_EQ(manager.acquireModel(path, hailoParams(preprocess)), first);
  EXPECT_EQ(hailoVDevicesCreated(), 1u);

  // A changed hashed parameter replaces the context and does not add a second one: two devices
  // created, one alive, one context. `first` points to a destroyed object from here on and must
  // not be used. The counters are checked and not the pointers, because a new context may well get
  // the old address.
  HailoModelContext* rebuilt = manager.acquireModel(path, hailoParams(paramsJson(nullptr, {{"OutputConfThreshold", 0.5}})));
  EXPECT_EQ(manager.contextCountGet(), 1u);
  EXPECT_EQ(hailoVDevicesCreated(), 2u);
  EXPECT_EQ(hailort::standin::vdevicesLiveGet(), 1);
  EXPECT_EQ(rebuilt->outputNames, (std::vector<std::string>{"classes", "boxes"}));
  EXPECT_EQ(rebuilt->inputNames, (std::vector<std::string>{"in"}));
  EXPECT_EQ(rebuilt->asyncQueueSize, 2);
  EXPECT_EQ(rebuilt->deviceId, "0000:01:00.0");
  EXPECT_EQ(rebuilt->outputInfoByName.size(), 2u);

  // Another version of the model's files (an agent made after they were replaced) gets a context
  // of its own beside the older agent's, which goes on with the model it loaded.
  const HailoModelParamsPtr same = hailoParams(paramsJson(nullptr, {{"OutputConfThreshold", 0.5}}));
  EXPECT_EQ(manager.acquireModel(path, same, ""), rebuilt);
  const std::string v1 = modelFilesIdentityGet({path});
  // Path and parameters equal those of `rebuilt`, but the identity v1 is new to the manager, so a
  // third device is created even though the file has not changed yet.
  HailoModelContext* older = manager.acquireModel(path, same, v1);
  EXPECT_EQ(hailoVDevicesCreated(), 3u);
  // The replacement differs in its queue size, 3 instead of 2. That makes it visible below which
  // version of the file a context was loaded from.
  models.replace("m", hailoSmallModel(1, 3));
  const std::string v2 = modelFilesIdentityGet({path});
  // If both identities were equal, the next call would simply return `older` and the checks after
  // it would say nothing about replaced files, so the test stops here.
  ASSERT_NE(v2, v1);
  HailoModelContext* newer = manager.acquireModel(path, same, v2);
  EXPECT_EQ(newer->asyncQueueSize, 3);
  EXPECT_EQ(newer->modelIdentity, v2);
  // Asking for v1, then v2 again shows that the two contexts do not evict each other.
  EXPECT_EQ(manager.acquireModel(path, same, v1), older);
  EXPECT_EQ(older->asyncQueueSize, 2);
  EXPECT_EQ(manager.acquireModel(path, same, v2), newer);
  // Three contexts remain: `rebuilt`, `older` and `newer`. The fourth device created was that of
  // `first`, which has gone.
  EXPECT_EQ(manager.contextCountGet(), 3u);
  EXPECT_EQ(hailoVDevicesCreated(), 4u);

  // The older agent's model is not loaded again from the replaced file.
  expectRaise([&] { manager.acquireModel(path, hailoParams(paramsJson(nullptr, {{"OutputConfThreshold", 0.4}})), v1); },
              ErrorCode::InconsistentData,
              kPrefix + "the model file '" + path + "' was replaced after this runtime read it, so this device "
                        "cannot load the runtime's model: a runtime made after a rescan of the zoo, or in a new "
                        "process, loads the new file");
  EXPECT_EQ(hailoVDevicesCreated(), 4u);
}

// Uses a handler, because it is what runs the inference and counts those in flight. The
// acquisition goes through the handler's own manager, since the fixture's manager holds no context
// for this frame.
TEST_F(HailoContextTest, AParameterChangeWaitsForInferencesOnTheOldContext) {
  const std::string path = models.add("slow", hailoSmallModel(300));
  HailoDeviceHandler handler("HAILO8", 0);
  HailoDeliveries deliveries;
  hailoFrameStart(handler, path, hailoParams(paramsJson()), 3, deliveries);
  // The slow model must still be working at this point. Had the frame finished already, the test
  // could pass without any waiting, so it stops here instead.
  ASSERT_EQ(handler.inFlightGet(), 1);
  handler.contextManagerGet().acquireModel(path, hailoParams(paramsJson(nullptr, {{"MaxDetections", 5}})));
  // The old configured model went only after its inference had completed.
  EXPECT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(hailort::standin::configuredModelsLiveGet(), 1);
}

// Each model has its own path and so its own context and virtual device. The one above the limit
// does not push out a single old model: all 32 are dropped before it is loaded, leaving a count of
// 1. Pointers returned earlier are invalid after that.
TEST_F(HailoContextTest, The33rdModelPurgesTheDevice) {
  for (int i = 0; i < 32; ++i)
    manager.acquireModel(models.add("m" + std::to_string(i), hailoSmallModel()), hailoParams(paramsJson()));
  EXPECT_EQ(manager.contextCountGet(), 32u);
  EXPECT_EQ(hailort::standin::vdevicesLiveGet(), 32);
  manager.acquireModel(models.add("m32", hailoSmallModel()), hailoParams(paramsJson()));
  EXPECT_EQ(manager.contextCountGet(), 1u);
  EXPECT_EQ(hailort::standin::vdevicesLiveGet(), 1);
}

TEST_F(HailoContextTest, AFailedLoadPurgesAndIsRetriedOnce) {
  manager.acquireModel(models.add("kept", hailoSmallModel()), hailoParams(paramsJson()));
  const std::string path = models.add("m", hailoSmallModel());
  // One scripted failure only: the first attempt uses it up, the purge follows, and the second
  // attempt succeeds.
  hailort::standin::statusScript("InferModel::configure", {HAILO_INTERNAL_FAILURE});
  ASSERT_NE(manager.acquireModel(path, hailoParams(paramsJson())), nullptr);
  EXPECT_EQ(manager.contextCountGet(), 1u);  // the purge took the other model
  EXPECT_EQ(hailort::standin::vdevicesLiveGet(), 1);

  struct Case {
    const char* name;
    const char* call;
    hailo_status status;
    ErrorCode code;
    std::string message;
  };
  // One row for each step of a load that can fail. Failures in creating or configuring the infer
  // model give LoadModelFailed, the others OperationFailed. create_infer_model appears twice
  // because HAILO_OUT_OF_FW_MEMORY has its own message about the limit on loaded models, while
  // another status gives the general one.
  const std::vector<Case> cases = {
      {"configure", "InferModel::configure", HAILO_INTERNAL_FAILURE, ErrorCode::LoadModelFailed,
       kPrefix + "Failed to configure infer model, status = HAILO_INTERNAL_FAILURE."},
      {"model limit", "VDevice::create_infer_model", HAILO_OUT_OF_FW_MEMORY, ErrorCode::LoadModelFailed,
       kPrefix + "Failed to load the model after purging previously loaded models. It is likely that the internal "
                 "HailoRT loaded model limit has been reached by another process. Please stop/restart that process "
                 "and try again."},
      {"scan", "Device::scan", HAILO_INTERNAL_FAILURE, ErrorCode::OperationFailed,
       kPrefix + "Failed to scan devices, status = HAILO_INTERNAL_FAILURE."},
      {"params", "hailo_init_vdevice_params", HAILO_INTERNAL_FAILURE, ErrorCode::OperationFailed,
       kPrefix + "Failed init vdevice_params, status = HAILO_INTERNAL_FAILURE."},
      {"input infos", "Hef::get_input_vstream_infos", HAILO_INTERNAL_FAILURE, ErrorCode::OperationFailed,
       kPrefix + "Failed to get input vstream infos, status = HAILO_INTERNAL_FAILURE."},
      {"output infos", "Hef::get_output_vstream_infos", HAILO_INTERNAL_FAILURE, ErrorCode::OperationFailed,
       kPrefix + "Failed to get output vstream infos, status = HAILO_INTERNAL_FAILURE."},
      {"bindings", "ConfiguredInferModel::create_bindings", HAILO_INTERNAL_FAILURE, ErrorCode::OperationFailed,
       kPrefix + "Failed to create infer bindings, status = HAILO_INTERNAL_FAILURE."},
      {"ready", "ConfiguredInferModel::wait_for_async_ready", HAILO_TIMEOUT, ErrorCode::OperationFailed,
       kPrefix + "Failed to wait_for_async_ready for the model, status = HAILO_TIMEOUT."},
      {"groups", "Hef::get_network_groups_infos", HAILO_INTERNAL_FAILURE, ErrorCode::OperationFailed,
       kPrefix + "Failed to get network groups infos from HEF, status = HAILO_INTERNAL_FAILURE."},
      {"output stream", "InferModel::output", HAILO_INTERNAL_FAILURE, ErrorCode::OperationFailed,
       kPrefix + "Failed to get output stream, status = HAILO_INTERNAL_FAILURE."},
      {"infer model", "VDevice::create_infer_model", HAILO_INTERNAL_FAILURE, ErrorCode::LoadModelFailed,
       kPrefix + "Failed to create infer model, status = HAILO_INTERNAL_FAILURE."},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both attempts must fail for the error to come out.
    hailort::standin::statusScript(c.call, {c.status, c.status});
    expectRaise([&] { manager.acquireModel(models.add("f" + std::to_string(index++), hailoSmallModel()), hailoParams(paramsJson())); },
                c.code, c.message);
    // After the second failure nothing may be left: neither the models loaded earlier, which the
    // purge removed, nor a half-built context or its virtual device.
    EXPECT_EQ(manager.contextCountGet(), 0u);
    EXPECT_EQ(hailort::standin::vdevicesLiveGet(), 0);
    // Clears the script for this call so that no unused status can reach a later case; two of the
    // rows script the same call.
    hailort::standin::statusScript(c.call, {});
  }
}

// The first request asks for the multi-process service. If that fails with HAILO_INVALID_OPERATION
// or HAILO_RPC_FAILED, a second request goes out without it, all within one acquisition.
TEST_F(HailoContextTest, VirtualDeviceFallsBackWithoutTheMultiProcessService) {
  const std::string path = models.add("m", hailoSmallModel());
  struct Case {
    const char* name;
    std::vector<hailo_status> statuses;
    size_t requests;
    bool lastService;
  };
  // One status is scripted per failing row, so the second request succeeds. An empty list lets the
  // first succeed, and the request with the service is then also the last.
  const std::vector<Case> cases = {
      {"invalid operation", {HAILO_INVALID_OPERATION}, 2, false},
      {"rpc failed", {HAILO_RPC_FAILED}, 2, false},
      {"service running", {}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a clean simulation, so the number of requests checked below belongs to
    // this case alone.
    hailort::standin::reset();
    devicesSet({hailoDevice("0000:01:00.0", "HAILO8")}, true);
    hailort::standin::statusScript("VDevice::create", c.statuses);
    // A manager kept from the previous case would return its existing context for this path and
    // make no request at all.
    HailoModelContextManager fresh(nullptr, 0, "HAILO8");
    ASSERT_NE(fresh.acquireModel(path, hailoParams(paramsJson())), nullptr);
    const std::vector<hailort::standin::VDeviceRequest> requests = hailort::standin::vdeviceRequestsGet();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_TRUE(requests.front().multiProcessService);
    EXPECT_EQ(requests.back().multiProcessService, c.lastService);
    // The group id is derived from the device id, so requests for the same device name the same
    // group.
    EXPECT_EQ(requests.back().groupId, "QV_HAILO_0000:01:00.0");
    EXPECT_EQ(requests.back().schedulingAlgorithm, HAILO_SCHEDULING_ALGORITHM_ROUND_ROBIN);
    EXPECT_EQ(requests.back().deviceIds, std::vector<std::string>{"0000:01:00.0"});
  }

  // Held by another process, and another failure.
  nlohmann::json held = hailoDevice("0000:01:00.0", "HAILO8");
  // With the device held elsewhere and no service to share it, the caller gets advice to start the
  // service. The 0 in the message is the manager's device index.
  held["in_use"] = true;
  devicesSet({held});
  HailoModelContextManager heldManager(nullptr, 0, "HAILO8");
  expectRaise([&] { heldManager.acquireModel(path, hailoParams(paramsJson())); }, ErrorCode::OperationFailed,
              kPrefix + "Hailo Device 0 is currently in use. Please launch Hailo multi-process service to use the device "
                        "across multiple processes!");
  // The same manager is used again, which also shows that a failed acquisition does not stop it
  // from trying anew once the device is free.
  devicesSet({hailoDevice("0000:01:00.0", "HAILO8")});
  hailort::standin::statusScript("VDevice::create", {HAILO_INTERNAL_FAILURE, HAILO_INTERNAL_FAILURE});
  expectRaise([&] { heldManager.acquireModel(path, hailoParams(paramsJson())); }, ErrorCode::OperationFailed,
              kPrefix + "Failed to create VDevice: HAILO_INTERNAL_FAILURE");
}

// The index counts only devices of the requested architecture, starting at 0. With two HAILO8
// devices index 1 is the last valid one and 2 the first out of range; with one HAILO8L device
// index 1 is already too high, however many devices of other types are present.
TEST_F(HailoContextTest, TheHandlersDeviceIsPickedByArchitectureAndIndex) {
  const std::string path = models.add("m", hailoSmallModel());
  HailoModelContextManager second(nullptr, 1, "HAILO8");
  EXPECT_EQ(second.acquireModel(path, hailoParams(paramsJson()))->deviceId, "0000:03:00.0");
  HailoModelContextManager third(nullptr, 2, "HAILO8");
  expectRaise([&] { third.acquireModel(path, hailoParams(paramsJson())); }, ErrorCode::DeviceNotFound,
              kPrefix + "Requested device index 2 is out of range (only 2 device(s) found of the requested type).");
  HailoModelContextManager single(nullptr, 1, "HAILO8L");
  expectRaise([&] { single.acquireModel(path, hailoParams(paramsJson())); }, ErrorCode::DeviceNotFound,
              kPrefix + "Requested device index 1 is out of range (only 1 device(s) found of the requested type).");
  // No match at all has its own message and is not reported as an index out of range, even for
  // index 0.
  HailoModelContextManager none(nullptr, 0, "HAILO15H");
  expectRaise([&] { none.acquireModel(path, hailoParams(paramsJson())); }, ErrorCode::DeviceNotFound,
              kPrefix + "No devices found matching architecture: HAILO15H");
}

// The handler keeps a pointer to the context it used last, while the manager owns the contexts.
// When a purge destroys them, that pointer has to be cleared, or the next use would read freed
// memory.
TEST_F(HailoContextTest, AFailedAcquisitionLeavesNoDanglingCurrentContext) {
  const std::string path = models.add("m", hailoSmallModel());
  HailoDeviceHandler handler("HAILO8", 0);
  HailoDeliveries deliveries;
  hailoFrameStart(handler, path, hailoParams(paramsJson()), 1, deliveries);
  // Waits for the first frame, so the handler holds a current context and no inference is running
  // when the purge comes.
  ASSERT_TRUE(deliveries.await(1));
  ASSERT_NE(handler.currentContextGet(), nullptr);
  // Both attempts fail: the purge destroyed the context the handler held.
  hailort::standin::statusScript("InferModel::configure", {HAILO_INTERNAL_FAILURE, HAILO_INTERNAL_FAILURE});
  // forwardAsync does not throw for a failed load here. The error arrives through the callback as
  // the second delivery, which is why the test waits for two and looks at index 1.
  handler.forwardAsync(hailoTask(models.add("other", hailoSmallModel()), hailoParams(paramsJson()), {},
                                 deliveries.callbackMake()));
  ASSERT_TRUE(deliveries.await(2));
  EXPECT_NE(deliveries.at(1).info.error.find("Failed to configure infer model"), std::string::npos);
  EXPECT_EQ(handler.currentContextGet(), nullptr);
  EXPECT_EQ(handler.contextManagerGet().contextCountGet(), 0u);
}
