// The Hailo agent on simulated devices: the plug-in file through the boundary, device listing and
// status, input checks, the output block and its tensors, completions and their failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hailo_test_support.h"
#include "qv_plugin_test_support.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"

using namespace QV;
using namespace QVTest;

namespace {

// The zeroed start leaves quantization and NMS fields empty, so a test that needs them sets them
// on the returned copy. Callers mostly pass three different sizes for height, width and features,
// which makes a swapped dimension show up in the expected shapes.
hailo_vstream_info_t streamInfo(hailo_format_type_t type, hailo_format_order_t order, uint32_t h, uint32_t w,
                                uint32_t f) {
  hailo_vstream_info_t info{};
  std::strcpy(info.name, "stream");
  info.format.type = type;
  info.format.order = order;
  info.shape.height = h;
  info.shape.width = w;
  info.shape.features = f;
  return info;
}

}  // namespace

// The plug-in is driven through its library boundary here, so its devices come from a file named
// in the environment instead of from the fixture's devicesSet.
TEST(BrivanePluginFile, LoadsAndReportsSimulatedDevicesByArchitecture) {
  HailoModelFolder folder;
  const std::string devicesPath = folder.pathGet("devices.json");
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before the library is opened.
  std::ofstream(devicesPath) << nlohmann::json{{"devices",
                                                {hailoDevice("0000:01:00.0", "HAILO8"), hailoDevice("0000:02:00.0", "HAILO8L"),
                                                 hailoDevice("0000:03:00.0", "HAILO8")}}}
                                    .dump();
  // Set before the library is opened and removed only after the inner scope has closed it. The
  // folder is declared first and therefore outlives both.
  ASSERT_EQ(setenv("QV_HAILO_STANDIN_DEVICES", devicesPath.c_str(), 1), 0);
  {
    PluginLibrary plugin(binDirGet() + "/" + QV_TEST_BRIVANE_FILE);
    ASSERT_TRUE(plugin.loaded());
    ASSERT_EQ(plugin.getNumberOfSupportedDeviceTypes(), 2);
    std::vector<RuntimeDeviceType> records(2);
    ASSERT_EQ(plugin.getSupportedDeviceTypes(records.data(), records.size()), 2u);
    EXPECT_EQ(records[0].nameGet(), "HAILORT/HAILO8");
    // The two HAILO8 devices are counted together although the HAILO8L stands between them in the
    // scan; the types come in the order of their first device.
    EXPECT_EQ(records[0].deviceCount, 2);
    EXPECT_EQ(records[0].flags, 7u);
    EXPECT_EQ(records[1].nameGet(), "HAILORT/HAILO8L");
    EXPECT_EQ(records[1].deviceCount, 1);
    EXPECT_EQ(records[1].flags, 7u);

    const nlohmann::json status = nlohmann::json::parse(plugin.textTake(plugin.getDeviceStatus("HAILO8")));
    // "@Index" counts within the asked architecture: 0000:03:00.0 is third in the scan but has
    // index 1. The firmware list {4, 20, 1} becomes the text "4.20.1". Parsed values are compared,
    // so key order and spacing do not matter.
    const nlohmann::json expected = nlohmann::json::parse(R"([
      {"@Index": 0, "Board Name": "Board 0000:01:00.0", "Device Architecture": "HAILO8",
       "Firmware Version": "4.20.1", "ID": "0000:01:00.0", "Part Number": "PN-1",
       "Product Name": "Product HAILO8", "Serial Number": "SN-0000:01:00.0"},
      {"@Index": 1, "Board Name": "Board 0000:03:00.0", "Device Architecture": "HAILO8",
       "Firmware Version": "4.20.1", "ID": "0000:03:00.0", "Part Number": "PN-1",
       "Product Name": "Product HAILO8", "Serial Number": "SN-0000:03:00.0"}])");
    EXPECT_EQ(status, expected);
    // A device type the plug-in does not serve gives an empty list, not an error.
    EXPECT_EQ(plugin.textTake(plugin.getDeviceStatus("CPU")), "[]");
  }
  unsetenv("QV_HAILO_STANDIN_DEVICES");
}

class BrivaneTest : public HailoStandinTest {};

// Three devices go in and one type comes out: the first cannot be identified and the third reports
// a number where an architecture is expected. Neither may spoil the listing of the good one
// between them.
TEST_F(BrivaneTest, DevicesThatCannotBeListedAreLeftOut) {
  nlohmann::json broken = hailoDevice("0000:04:00.0", "HAILO8");
  broken["identifiable"] = false;
  nlohmann::json unknown = hailoDevice("0000:05:00.0", "HAILO8");
  unknown["architecture"] = 0x7FFFFFFF;
  devicesSet({broken, hailoDevice("0000:01:00.0", "HAILO15H"), unknown});
  {
    BrivaneImpl runtime;
    const std::vector<RuntimeDeviceType> types = runtime.getSupportedDeviceTypes();
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].deviceType, "HAILO15H");
    EXPECT_EQ(types[0].deviceCount, 1);
  }
  // A failed scan: no devices, no error.
  hailort::standin::statusScript("Device::scan", {HAILO_INTERNAL_FAILURE});
  BrivaneImpl runtime;
  // The device list still holds the HAILO15H that was listed above, so the empty result can come
  // only from the failed scan.
  EXPECT_TRUE(runtime.getSupportedDeviceTypes().empty());
  EXPECT_EQ(runtime.getDeviceStatus("HAILO8"), nlohmann::json::array());
}

TEST_F(BrivaneTest, ADeviceThatCannotBeOpenedIsLeftOutOfTheStatus) {
  BrivaneImpl runtime;
  // The count before any failure; the last line of the test checks that the same agent gets back
  // to it.
  ASSERT_EQ(runtime.getDeviceStatus("HAILO8").size(), 2u);
  struct Case {
    const char* call;
    std::vector<hailo_status> statuses;
    size_t listedIndex;
  };
  // Scripted statuses are taken by successive calls. For identify, the first HAILO8 succeeds and
  // the second fails, so index 0 stays; for create, the first fails and the unscripted second
  // succeeds, so index 1 stays. This also needs the HAILO8L between them to take no status from
  // the script.
  for (const Case& c : {Case{"Device::identify", {HAILO_SUCCESS, HAILO_INTERNAL_FAILURE}, 0},
                        Case{"Device::create", {HAILO_OUT_OF_PHYSICAL_DEVICES}, 1}}) {
    SCOPED_TRACE(c.call);
    hailort::standin::statusScript(c.call, c.statuses);
    const nlohmann::json status = runtime.getDeviceStatus("HAILO8");
    ASSERT_EQ(status.size(), 1u) << status.dump();
    // The remaining device keeps its own index: with 0000:01:00.0 left out, 0000:03:00.0 is still
    // 1 and does not move up to 0.
    EXPECT_EQ(status[0]["@Index"], c.listedIndex);
    EXPECT_EQ(status[0]["ID"], c.listedIndex == 0 ? "0000:01:00.0" : "0000:03:00.0");
  }
  // With the scripts used up both devices are listed again, so a failed open is not remembered
  // against a device.
  EXPECT_EQ(runtime.getDeviceStatus("HAILO8").size(), 2u);
}

TEST(HailoInputs, TensorsAreCheckedAgainstTheStream) {
  const hailo_vstream_info_t nhwc = streamInfo(HAILO_FORMAT_TYPE_UINT8, HAILO_FORMAT_ORDER_NHWC, 224, 224, 3);
  BasicTensor good(0, "in", {1, 224, 224, 3}, QV_UINT8, QuantParams{});
  const hailort::MemoryView view = to_hailo_tensor(good, nhwc);
  // The view points at the tensor's own bytes and copies nothing, so the tensor must live for as
  // long as the view is used.
  EXPECT_EQ(view.data(), good.data);
  EXPECT_EQ(view.size(), 224u * 224u * 3u);

  struct Case {
    const char* name;
    hailo_vstream_info_t info;
    std::vector<size_t> shape;
    QVType type;
    bool nullData;
    ErrorCode code;
    std::string message;
  };
  const std::string prefix = "Hailo Async Runtime: ";
  // Each case breaks one thing and keeps the rest right, so the expected message can come from one
  // check only. The NMS case uses a float tensor for that reason: with bytes, the type check could
  // answer first. A mismatch is IncorrectParameter, a format the agent cannot handle is
  // NotSupported.
  const std::vector<Case> cases = {
      {"float tensor", nhwc, {1, 224, 224, 3}, QV_FLT, false, ErrorCode::IncorrectParameter,
       prefix + "Input QV Tensor type QV_FLT does not match Hailo input type QV_UINT8"},
      {"channels first", nhwc, {1, 3, 224, 224}, QV_UINT8, false, ErrorCode::IncorrectParameter,
       prefix + "Tensor shape mismatch. Expected: [1 224 224 3 ], Actual: [1 3 224 224 ]"},
      {"null data", nhwc, {1, 224, 224, 3}, QV_UINT8, true, ErrorCode::IncorrectParameter,
       prefix + "Input tensor data is null"},
      {"auto type", streamInfo(HAILO_FORMAT_TYPE_AUTO, HAILO_FORMAT_ORDER_NHWC, 2, 2, 3), {1, 2, 2, 3}, QV_UINT8,
       false, ErrorCode::NotSupported, prefix + "Unsupported format type in to_hailo_tensor"},
      {"rgb888", streamInfo(HAILO_FORMAT_TYPE_UINT8, HAILO_FORMAT_ORDER_RGB888, 2, 2, 3), {1, 2, 2, 3}, QV_UINT8,
       false, ErrorCode::NotSupported, prefix + "Unsupported format order in to_hailo_tensor: HAILO_FORMAT_ORDER_RGB888"},
      {"nms", streamInfo(HAILO_FORMAT_TYPE_FLOAT32, HAILO_FORMAT_ORDER_HAILO_NMS, 2, 2, 3), {1, 2, 2, 3}, QV_FLT,
       false, ErrorCode::NotSupported,
       prefix + "Unsupported format order in to_hailo_tensor: HAILO_FORMAT_ORDER_HAILO_NMS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BasicTensor tensor(0, "in", c.shape, c.type, QuantParams{});
    // The pointer is put back after the call, so that the tensor is destroyed with the same data
    // pointer it was built with.
    void* const owned = tensor.data;
    if (c.nullData)
      tensor.data = nullptr;
    expectRaise([&] { to_hailo_tensor(tensor, c.info); }, c.code, c.message);
    tensor.data = owned;
  }

  // Shapes by order, and a frame size the tensor does not have.
  struct ShapeCase {
    hailo_format_order_t order;
    std::vector<size_t> shape;
  };
  // All shapes come from height 2, width 3 and features 4. NHCW gives {1, 2, 4, 3} and NCHW {1, 4,
  // 2, 3}, while FCR joins height and width into 2 * 3 = 6, giving {1, 6, 4}.
  for (const ShapeCase& c : std::vector<ShapeCase>{{HAILO_FORMAT_ORDER_NHCW, {1, 2, 4, 3}},
                                                   {HAILO_FORMAT_ORDER_FCR, {1, 6, 4}},
                                                   {HAILO_FORMAT_ORDER_F8CR, {1, 2, 3, 4}},
                                                   {HAILO_FORMAT_ORDER_NHW, {1, 2, 3, 1}},
                                                   {HAILO_FORMAT_ORDER_NC, {1, 4}},
                                                   {HAILO_FORMAT_ORDER_NCHW, {1, 4, 2, 3}}}) {
    SCOPED_TRACE(hailoFormatOrderName(c.order));
    hailo_vstream_info_t info = streamInfo(HAILO_FORMAT_TYPE_UINT8, c.order, 2, 3, 4);
    // The NHW shape ends in 1, so the stream must have one feature for its frame to be 2 * 3 * 1 =
    // 6 bytes like the tensor's.
    if (c.order == HAILO_FORMAT_ORDER_NHW)
      info.shape.features = 1;
    // The NC shape holds the features alone; height and width of 1 keep the frame at 4 bytes, the
    // size of a {1, 4} tensor.
    if (c.order == HAILO_FORMAT_ORDER_NC)
      info.shape.height = info.shape.width = 1;
    BasicTensor tensor(0, "in", c.shape, QV_UINT8, QuantParams{});
    EXPECT_EQ(to_hailo_tensor(tensor, info).size(), tensor.byteSizeGet());
  }
  // Here height and width stay 2 and 3. The NC shape {1, 4} still matches, as it does not show
  // them, and only the size check finds 2 * 3 * 4 = 24 bytes expected against 4 given.
  hailo_vstream_info_t nc = streamInfo(HAILO_FORMAT_TYPE_UINT8, HAILO_FORMAT_ORDER_NC, 2, 3, 4);
  BasicTensor short_(0, "in", {1, 4}, QV_UINT8, QuantParams{});
  expectRaise([&] { to_hailo_tensor(short_, nc); }, ErrorCode::IncorrectParameter,
              prefix + "Tensor size mismatch. Expected: 24, Got: 4");
}

TEST(HailoOutputs, BlockLayoutAndTensorShapes) {
  // Starts at a value no case expects, so a size that was never written would be noticed.
  size_t bufferSize = 1;
  // Each output's room is rounded up to a multiple of 16384: 100 takes 16384, 20000 takes 32768
  // and 5 takes 16384. The offsets are the running sums 0, 16384 and 49152, and the total is
  // 65536.
  EXPECT_EQ(hailoOutputOffsetsMake({100, 20000, 5}, bufferSize), (std::vector<size_t>{0, 16384, 49152}));
  EXPECT_EQ(bufferSize, 65536u);
  EXPECT_TRUE(hailoOutputOffsetsMake({}, bufferSize).empty());
  EXPECT_EQ(bufferSize, 0u);
  // An empty output takes no room, so it shares offset 16384 with the one after it, and the total
  // is 16384 + 0 + 16384 = 32768.
  EXPECT_EQ(hailoOutputOffsetsMake({16384, 0, 1}, bufferSize), (std::vector<size_t>{0, 16384, 16384}));
  EXPECT_EQ(bufferSize, 32768u);
  // Rounding such a size up would wrap past SIZE_MAX to a small number and give a block too small
  // for its outputs, so it has to raise.
  QVTest::expectRaise([&] { hailoOutputOffsetsMake({1, SIZE_MAX - 10}, bufferSize); }, ErrorCode::OperationFailed,
                      "Hailo Async Runtime: Output buffer size overflows");

  // Height and width are joined into one dimension, 20 * 20 = 400, so an NHWC output has three
  // dimensions where an NHWC input has four.
  EXPECT_EQ(hailoOutputShapeGet(streamInfo(HAILO_FORMAT_TYPE_FLOAT32, HAILO_FORMAT_ORDER_NHWC, 20, 20, 255), "o", 4),
            (std::vector<size_t>{1, 400, 255}));
  EXPECT_EQ(hailoOutputShapeGet(streamInfo(HAILO_FORMAT_TYPE_UINT8, HAILO_FORMAT_ORDER_FCR, 2, 3, 4), "o", 1),
            (std::vector<size_t>{1, 6, 4}));
  // An NC output keeps height and width as ones and has four dimensions, unlike the {1, features}
  // shape of an NC input.
  EXPECT_EQ(hailoOutputShapeGet(streamInfo(HAILO_FORMAT_TYPE_UINT8, HAILO_FORMAT_ORDER_NC, 1, 1, 10), "o", 1),
            (std::vector<size_t>{1, 1, 1, 10}));
  hailo_vstream_info_t nms = streamInfo(HAILO_FORMAT_TYPE_FLOAT32, HAILO_FORMAT_ORDER_HAILO_NMS_BY_SCORE, 0, 0, 0);
  nms.nms_shape.max_bboxes_total = 100;
  ASSERT_EQ(hailort::HailoRTCommon::get_frame_size(nms, nms.format), 4000u);
  // The plain height, width and features are 0 here, so the shape comes from the frame size: 4000
  // bytes at 4 bytes an element are 1000 values.
  EXPECT_EQ(hailoOutputShapeGet(nms, "o", 4), (std::vector<size_t>{1, 1000}));
  // The name in the message is the one passed in, "out", and not the "stream" stored in the info.
  expectRaise([] { hailoOutputShapeGet(streamInfo(HAILO_FORMAT_TYPE_UINT8, HAILO_FORMAT_ORDER_NCHW, 1, 1, 1), "out", 1); },
              ErrorCode::NotSupported,
              "Hailo Async Runtime: Unsupported format order in callback tensor construction for out");
}

TEST(HailoNames, StatusAndFormatOrderNames) {
  // Every status of the runtime has its name, not only those the agent tests for.
  const std::pair<int, const char*> names[] = {
      {0, "HAILO_SUCCESS"},         {6, "HAILO_INVALID_OPERATION"},
      {9, "HAILO_DATA_ALIGNMENT_FAILURE"}, {36, "HAILO_DRIVER_OPERATION_FAILED"},
      {61, "HAILO_NOT_FOUND"},      {63, "HAILO_STREAM_ABORT"},
      {73, "HAILO_DEVICE_IN_USE"},  {77, "HAILO_RPC_FAILED"},
      {79, "HAILO_NOT_SUPPORTED"},  {84, "HAILO_CANT_MEET_BUFFER_REQUIREMENTS"},
      {90, "HAILO_DRIVER_WAIT_CANCELED"}, {91, "HAILO_STATUS_COUNT"},
  };
  for (const auto& [status, name] : names)
    EXPECT_EQ(hailoStatusName(status), name) << status;
  // The sample above pins exact texts; this loop makes sure that no status from 0 to 91 lacks a
  // name.
  for (int status = 0; status <= 91; ++status)
    EXPECT_EQ(hailoStatusName(status).rfind("HAILO_", 0), 0u) << status;
  // Just outside the range on either side the name is empty, so a caller can tell an unknown
  // status from a known one.
  EXPECT_EQ(hailoStatusName(-1), "");
  EXPECT_EQ(hailoStatusName(92), "");
  EXPECT_EQ(hailoFormatOrderName(0), "HAILO_FORMAT_ORDER_AUTO");
  EXPECT_EQ(hailoFormatOrderName(23), "HAILO_FORMAT_ORDER_HAILO_NMS_BY_SCORE");
  EXPECT_EQ(hailoFormatOrderName(24), "");
  EXPECT_EQ(hailoFormatOrderName(-1), "");
}

TEST_F(BrivaneTest, AFrameRunsOnTheSimulatedDeviceIntoOneAlignedBlock) {
  const std::string path = models.add("small", hailoSmallModel());
  HailoDeviceHandler handler("HAILO8", 1);
  HailoDeliveries deliveries;
  hailoFrameStart(handler, path, hailoParams(), 40, deliveries, 7);
  ASSERT_TRUE(deliveries.await(1));
  // The reference points into the deliveries' list and stays valid because this test starts no
  // second frame; another delivery could move the list's elements.
  HailoDeliveries::Delivery& result = deliveries.at(0);
  EXPECT_EQ(result.info.error, "");
  EXPECT_EQ(result.info.frame, 7);
  ASSERT_EQ(result.outputs.tensors.size(), 2u);
  EXPECT_EQ(result.outputs.bufferAlignment, 16384u);
  // The outputs need 8 bytes and 4 * 4 = 16 bytes; each is rounded up to 16384, which makes 32768.
  EXPECT_EQ(result.outputs.bufferSize, 32768u);
  const BasicTensor& classes = result.outputs.tensors[0];
  const BasicTensor& boxes = result.outputs.tensors[1];
  EXPECT_EQ(classes.name, "classes");
  EXPECT_EQ(classes.shape, (std::vector<size_t>{1, 1, 1, 8}));
  EXPECT_EQ(classes.typeGet(), QV_UINT8);
  // The tensors point into the shared block and hold no memory of their own: the first at its
  // start, the second 16384 bytes on.
  EXPECT_EQ(classes.data, result.outputs.buffer.get());
  EXPECT_DOUBLE_EQ(classes.quantization.entries.at(0).scale, 0.5);
  // The model's zero point of 3.7 is cut to the whole number 3, not rounded to 4.
  EXPECT_EQ(classes.quantization.entries.at(0).zero, 3);
  EXPECT_EQ(classes.quantization.axis, -1);
  // The simulated device fills the first output with the input's first byte, 40, and the second
  // with one more, 41.0, so swapped outputs or a wrong input would show.
  EXPECT_EQ(std::vector<uint8_t>(classes.dataGet<uint8_t>(), classes.dataGet<uint8_t>() + 8), std::vector<uint8_t>(8, 40));
  EXPECT_EQ(boxes.id, 1);
  EXPECT_EQ(boxes.shape, (std::vector<size_t>{1, 1, 4}));
  EXPECT_EQ(boxes.typeGet(), QV_FLT);
  EXPECT_EQ(boxes.data, static_cast<unsigned char*>(result.outputs.buffer.get()) + 16384);
  EXPECT_EQ(std::vector<float>(boxes.dataGet<float>(), boxes.dataGet<float>() + 4), std::vector<float>(4, 41.0f));
  // The handler runs on the second HAILO8 in scan order.
  EXPECT_EQ(hailort::standin::vdeviceRequestsGet().back().deviceIds, std::vector<std::string>{"0000:03:00.0"});
  EXPECT_TRUE(handler.waitUntilIdle());
}

TEST_F(BrivaneTest, FailuresBeforeTheStartEndTheFrameAtOnce) {
  const std::string path = models.add("small", hailoSmallModel());
  const std::string prefix = "Hailo Async Runtime: ";
  struct Case {
    const char* name;
    const char* call;
    int inputs;
    std::string error;
  };
  // The cases follow a frame's way to the device: input count, input binding, output binding,
  // readiness, start. Whichever step fails, the frame must end with that step's message and with
  // no outputs.
  const std::vector<Case> cases = {
      {"two inputs", nullptr, 2, prefix + "Number of input QV tensors does not match number of Hailo nodes."},
      {"input binding", "Bindings::input::set_buffer", 1,
       prefix + "Failed to set infer input buffer, status = HAILO_INVALID_ARGUMENT."},
      {"output binding", "Bindings::output::set_buffer", 1,
       prefix + "Failed to set output buffer view, status = HAILO_INVALID_ARGUMENT."},
      {"not ready", "ConfiguredInferModel::wait_for_async_ready", 1,
       prefix + "Pipeline not ready for async inference, status = HAILO_TIMEOUT."},
      {"start", "ConfiguredInferModel::run_async", 1,
       prefix + "Failed to start async infer job, status = HAILO_INTERNAL_FAILURE."},
  };
  HailoDeviceHandler handler("HAILO8", 0);
  // Loaded once, so that the readiness wait of the load does not take the scripted status.
  HailoDeliveries warmUp;
  hailoFrameStart(handler, path, hailoParams(), 1, warmUp);
  ASSERT_TRUE(warmUp.await(1));
  ASSERT_TRUE(handler.waitUntilIdle());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.call != nullptr) {
      const std::string call = c.call;
      hailo_status status = HAILO_INTERNAL_FAILURE;
      if (call.find("set_buffer") != std::string::npos)
        status = HAILO_INVALID_ARGUMENT;
      else if (call.find("ready") != std::string::npos)
        status = HAILO_TIMEOUT;
      // One status is scripted, so it meets only the next such call, and the following case starts
      // with a working device.
      hailort::standin::statusScript(call, {status});
    }
    HailoDeliveries deliveries;
    std::vector<BasicTensor> inputs;
    for (int i = 0; i < c.inputs; ++i)
      inputs.push_back(hailoInput(2));
    handler.forwardAsync(hailoTask(path, hailoParams(), std::move(inputs), deliveries.callbackMake()));
    ASSERT_EQ(deliveries.size(), 1u);  // delivered on the handler's thread, before forwardAsync returned
    HailoDeliveries::Delivery& result = deliveries.at(0);
    // The error is a text of several lines; the newlines on both sides make sure the message
    // stands as a whole line of it.
    EXPECT_NE(result.info.error.find("\n" + c.error + "\n"), std::string::npos) << result.info.error;
    EXPECT_TRUE(result.outputs.tensors.empty());
    EXPECT_FALSE(result.outputs.buffer);
    // A frame that never started must leave the in-flight count too, or a later waitUntilIdle
    // would wait for it in vain.
    EXPECT_EQ(handler.inFlightGet(), 0);
  }
  // A task without parameters.
  HailoDeliveries deliveries;
  // The task also has no inputs for a model that takes one, so the expected message shows that the
  // parameters are checked before the inputs are counted.
  handler.forwardAsync(hailoTask(path, nullptr, {}, deliveries.callbackMake()));
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_NE(deliveries.at(0).info.error.find(prefix + "model_params pointer is null!"), std::string::npos);
}

TEST_F(BrivaneTest, ACompletionAfterAReportedStartFailureFindsTheFrameEnded) {
  // The runtime's completion is due a second after the start: the start failure reaches the
  // frame first even when a busy machine holds the handler's thread for a while (at 20 ms the
  // completion now and then came first and ended the frame with its own error).
  const std::string path = models.add("small", hailoSmallModel(1000));
  HailoDeviceHandler handler("HAILO8", 0);
  // Unlike the script on run_async itself, this one reports a failure although the inference was
  // started, so its completion still comes later.
  hailort::standin::statusScript("ConfiguredInferModel::run_async::started", {HAILO_INTERNAL_FAILURE});
  HailoDeliveries deliveries;
  hailoFrameStart(handler, path, hailoParams(), 3, deliveries);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_NE(deliveries.at(0).info.error.find(
                "Hailo Async Runtime: Failed to start async infer job, status = HAILO_INTERNAL_FAILURE."),
            std::string::npos)
      << deliveries.at(0).info.error;
  // The runtime's late completion ends nothing a second time.
  for (int i = 0; i < 2000 && hailort::standin::inferencesPendingGet() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Without this the last check could pass merely because the completion had not come yet.
  ASSERT_EQ(hailort::standin::inferencesPendingGet(), 0);
  EXPECT_TRUE(handler.waitUntilIdle());
  EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(BrivaneTest, AFailedInferenceStillDeliversItsFrameOnce) {
  const std::string path = models.add("small", hailoSmallModel());
  HailoDeviceHandler handler("HAILO8", 0);
  hailort::standin::statusScript("completion", {HAILO_INTERNAL_FAILURE});
  HailoDeliveries deliveries;
  hailoFrameStart(handler, path, hailoParams(), 5, deliveries);
  ASSERT_TRUE(deliveries.await(1));
  // Waiting for idle before counting gives a wrong second delivery the time to arrive.
  ASSERT_TRUE(handler.waitUntilIdle());
  EXPECT_EQ(deliveries.size(), 1u);
  // A reference into the list, used only before the next frame is started, since that delivery may
  // move the elements.
  const std::string& error = deliveries.at(0).info.error;
  EXPECT_EQ(error.rfind("Hailo Async Runtime: Output processing error: ", 0), 0u) << error;
  EXPECT_NE(error.find("Hailo Async Runtime: Async inference returned error, status = HAILO_INTERNAL_FAILURE."),
            std::string::npos)
      << error;
  EXPECT_TRUE(deliveries.at(0).outputs.tensors.empty());

  // An output type the completion cannot express: the tensors before it stay.
  nlohmann::json odd = hailoSmallModel();
  // Only the second output is spoiled, so the first tensor is already built when the completion
  // fails; a failed inference, as above, delivers none.
  odd["outputs"][1]["type"] = "AUTO";
  const std::string oddPath = models.add("odd", odd);
  // The same deliveries object is used again, so this frame is the second one, at index 1.
  hailoFrameStart(handler, oddPath, hailoParams(), 5, deliveries);
  ASSERT_TRUE(deliveries.await(2));
  EXPECT_EQ(deliveries.at(1).info.error.rfind("Hailo Async Runtime: Output processing error: ", 0), 0u);
  EXPECT_NE(deliveries.at(1).info.error.find("Unsupported type in callback tensor construction for boxes"),
            std::string::npos);
  EXPECT_EQ(deliveries.at(1).outputs.tensors.size(), 1u);
}

TEST_F(BrivaneTest, ShutdownStopsWaitingAfter2500MsAndTheLateCompletionStillArrives) {
  // The inference must outlast the 2500 ms wait, or it would end during the cleanup; 3200 ms
  // leaves 700 ms between the two.
  const std::string path = models.add("slow", hailoSmallModel(3200));
  // Declared outside the inner scope because the callback keeps a plain pointer to it and is
  // called after the handler is gone.
  HailoDeliveries deliveries;
  {
    auto handler = std::make_shared<HailoDeviceHandler>("HAILO8", 0);
      hailoFrameStart(*handler, path, hailoParams(), 9, deliveries);
    const auto started = std::chrono::steady_clock::now();
    handler->inferenceLoopCleanup();
    // The bound lies 100 ms below the limit to allow for timing differences; a cleanup that did
    // not wait at all would fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
    // Giving up the wait does not end the frame with an error; its one delivery is left to the
    // completion.
    EXPECT_EQ(deliveries.size(), 0u);
  }
  // The handler, its contexts and virtual devices are gone; the completion owns what it uses.
  EXPECT_EQ(hailort::standin::vdevicesLiveGet(), 0);
  ASSERT_TRUE(deliveries.await(1));
  EXPECT_EQ(deliveries.at(0).info.error, "");
  ASSERT_EQ(deliveries.at(0).outputs.tensors.size(), 2u);
  // The value is the input's seed, so both the input and the output block were still intact when
  // the inference ended without its handler.
  EXPECT_EQ(deliveries.at(0).outputs.tensors[0].dataGet<uint8_t>()[0], 9);
}
