// The simulated accelerator runtime: devices and models from JSON descriptions, inferences
// completed on one completion thread of each process after each model's delay.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <queue>
#include <thread>

#include <nlohmann/json.hpp>

#include "hailort_standin.h"
#include "qv_platform.h"

namespace hailort {

// Simulates devices and models from JSON and answers the runtime's calls without hardware. Device
// JSON is read again at each lookup, while a model's JSON is read once into a shared, constant
// description that passes from the virtual device to the infer model and on to the configured
// model. Starting an inference checks its buffers, raises the in-flight counts and posts a job;
// the completion thread later fills the outputs, runs the callback and lowers the counts. Many
// calls first consume a scripted status under their own name, so a test can make a chosen call
// fail. The scripts, recorded requests and last settings are process-wide and share one mutex,
// which is not recursive.
struct ModelDescription {
  bool multiContext = false;
  // The limit wait_for_async_ready compares with the frames in flight; get_async_queue_size
  // reports the same number.
  size_t asyncQueueSize = 2;
  int delayMs = 1;
  // What an inference ends with when neither its start nor its completion was scripted to fail;
  // outputs are filled only if this is success.
  hailo_status inferenceStatus = HAILO_SUCCESS;
  std::vector<hailo_vstream_info_t> inputs;
  std::vector<hailo_vstream_info_t> outputs;
  std::vector<std::vector<double>> outputPatterns;  // per output; empty: the seeded fill
};

// Held by the configured model and by each of its queued jobs, so a completion can still lower
// inFlight after the configured model is gone.
struct ModelRun {
  std::shared_ptr<const ModelDescription> model;
  std::string deviceId;
  std::mutex mutex;  // guards inFlight
  // Notified by each completion once inFlight has dropped; wait_for_async_ready sleeps on it.
  std::condition_variable changed;
  size_t inFlight = 0;
};

namespace {

std::mutex stateMutex;  // guards everything below
// Statuses still to be returned, by call name, taken from the front one per call.
std::map<std::string, std::deque<hailo_status>> scripts;
bool devicesOverridden = false;
std::string devicesJson;
// Refused requests are kept as well, each with the status it got, until reset.
std::vector<standin::VDeviceRequest> vdeviceRequests;
// A copy made at the latest successful configure, so later setter calls on that infer model do not
// show here.
InferModelSettings lastSettings;
// The three counters are atomic because constructors, destructors and the completion thread change
// them without taking stateMutex.
std::atomic<int> vdevicesLive{0};
std::atomic<int> configuredLive{0};
std::atomic<int> pending{0};
std::map<std::string, int> pendingByDevice;  // devices with inferences in flight

// One JSON line per started inference into the file QV_HAILO_STANDIN_REPORT names (when set):
// the device and how many devices have inferences in flight at that moment, this one included.
void startReport(const std::string& deviceId, int change) {
  // The lock is held through the write, so lines from threads of this process do not mix and
  // devices_busy matches the moment of the line.
  std::lock_guard<std::mutex> lock(stateMutex);
  int& count = pendingByDevice[deviceId];
  count += change;
  // Idle devices must leave the map because its size is the busy count: two inferences on one
  // device and one on another give 2, and 1 once the second device finishes.
  if (count == 0)
    pendingByDevice.erase(deviceId);
  const char* path = std::getenv("QV_HAILO_STANDIN_REPORT");
  // Completions pass a change of -1 and update the count without writing a line.
  if (change < 0 || path == nullptr || *path == '\0')
    return;
  std::ofstream report(path, std::ios::app);
  report << nlohmann::json{{"device", deviceId}, {"devices_busy", pendingByDevice.size()}}.dump() << "\n";
}

// Gives the next scripted status for a call and removes it, or success when none is left. A
// scripted success lets one call through: success then timeout makes the second call fail. It
// locks stateMutex, so a caller must not hold that mutex.
hailo_status scripted(const char* call) {
  std::lock_guard<std::mutex> lock(stateMutex);
  auto found = scripts.find(call);
  if (found == scripts.end() || found->second.empty())
    return HAILO_SUCCESS;
  const hailo_status status = found->second.front();
  found->second.pop_front();
  return status;
}

// Returns an object in each case: the text set by devicesSet if there is any, else the file named
// by the environment. A missing file or unparsable text gives an empty object, which callers see
// as no devices. Nothing is cached, so an edited file counts from the next call.
nlohmann::json devicesRead() {
  std::string text;
  {
    // Only the copy is made under the lock; reading and parsing the file happen after it is
    // released.
    std::lock_guard<std::mutex> lock(stateMutex);
    if (devicesOverridden)
      text = devicesJson;
  }
  if (text.empty()) {
    const char* path = std::getenv("QV_HAILO_STANDIN_DEVICES");
    if (path == nullptr || *path == '\0')
      return nlohmann::json::object();
    std::ifstream file(path);
    if (!file)
      return nlohmann::json::object();
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // The false argument turns parse exceptions off; bad text comes back as a discarded value,
  // tested next.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded())
    return nlohmann::json::object();
  // A bare array is short for an object with just "devices"; options beside the list, such as
  // "multi_process_service", need the object form.
  if (parsed.is_array())
    return nlohmann::json{{"devices", parsed}};
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

// Entries that are not objects are skipped, and of two devices with one id the first wins. No
// match gives a JSON null, which callers test with is_null.
nlohmann::json deviceFind(const std::string& id) {
  const nlohmann::json all = devicesRead();
  for (const nlohmann::json& device : all.value("devices", nlohmann::json::array()))
    if (device.is_object() && device.value("id", std::string()) == id)
      return device;
  return nullptr;
}

// The position of a name in each of these tables is its value in the matching enum, so "HAILO8L"
// at index 2 reads as HAILO_ARCH_HAILO8L. Inserting or moving a name would shift the values after
// it.
const char* const kArchitectures[] = {"HAILO8_A0", "HAILO8", "HAILO8L", "HAILO15H", "PLUTO", "HAILO15M", "HAILO10H"};
const char* const kTypes[] = {"AUTO", "UINT8", "UINT16", "FLOAT32"};
const char* const kOrders[] = {"AUTO", "NHWC", "NHCW", "FCR", "F8CR", "NHW", "NC", "BAYER_RGB", "12_BIT_BAYER_RGB",
                               "HAILO_NMS", "RGB888", "NCHW", "YUY2", "NV12", "NV21", "HAILO_YYUV", "HAILO_YYVU",
                               "RGB4", "I420", "HAILO_YYYYUV", "HAILO_NMS_WITH_BYTE_MASK", "HAILO_NMS_ON_CHIP",
                               "HAILO_NMS_BY_CLASS", "HAILO_NMS_BY_SCORE"};
const char* const kNmsOrders[] = {"HW", "BY_CLASS", "BY_SCORE"};

// Accepts an enum value as a number or by its name in the table: "UINT16" in kTypes gives 2. A
// number is taken as it is, without a range check, so a description can use values the table has
// no name for. A missing value, an unknown name or another JSON type gives the fallback.
template <size_t N>
int enumRead(const nlohmann::json& value, const char* const (&names)[N], int fallback) {
  if (value.is_number_integer())
    return value.get<int>();
  if (value.is_string())
    for (size_t i = 0; i < N; ++i)
      if (value.get<std::string>() == names[i])
        return static_cast<int>(i);
  return fallback;
}

// Cuts the text to leave room for a terminating zero: 20 characters into a 16-byte field keep the
// first 15. The capacity must be at least 1, or capacity - 1 would wrap around.
void textCopy(char* target, size_t capacity, const std::string& text) {
  std::memset(target, 0, capacity);
  std::memcpy(target, text.data(), std::min(text.size(), capacity - 1));
}

// Builds one stream's description, with defaults for absent keys, so an empty object describes a
// 1x1x1 UINT8 NHWC stream.
hailo_vstream_info_t streamRead(const nlohmann::json& stream, hailo_stream_direction_t direction) {
  hailo_vstream_info_t info{};
  textCopy(info.name, sizeof(info.name), stream.value("name", std::string()));
  info.direction = direction;
  // The fallback 1 means UINT8 here, NHWC on the next line and BY_CLASS for the NMS result order.
  info.format.type = static_cast<hailo_format_type_t>(enumRead(stream.value("type", nlohmann::json()), kTypes, 1));
  info.format.order = static_cast<hailo_format_order_t>(enumRead(stream.value("order", nlohmann::json()), kOrders, 1));
  // The shapes share a union, so just one of them may be filled. The "nms" key decides here, while
  // get_frame_size decides by the format order, so a description with "nms" also needs an NMS
  // order.
  if (stream.contains("nms")) {
    const nlohmann::json& nms = stream["nms"];
    info.nms_shape.number_of_classes = nms.value("classes", 1u);
    info.nms_shape.max_bboxes_per_class = nms.value("max_bboxes_per_class", 100u);
    info.nms_shape.max_bboxes_total = nms.value("max_bboxes_total", 100u);
    info.nms_shape.max_accumulated_mask_size = nms.value("max_accumulated_mask_size", 0u);
    info.nms_shape.order_type =
        static_cast<hailo_nms_result_order_type_t>(enumRead(nms.value("order", nlohmann::json()), kNmsOrders, 1));
  } else {
    const std::vector<uint32_t> shape = stream.value("shape", std::vector<uint32_t>{1, 1, 1});
    // Missing dimensions count as 1: a shape of [10] becomes height 10, width 1, features 1.
    info.shape.height = shape.size() > 0 ? shape[0] : 1;
    info.shape.width = shape.size() > 1 ? shape[1] : 1;
    info.shape.features = shape.size() > 2 ? shape[2] : 1;
  }
  const nlohmann::json quant = stream.value("quant", nlohmann::json::object());
  info.quant_info.qp_scale = quant.value("scale", 1.0f);
  info.quant_info.qp_zp = quant.value("zero_point", 0.0f);
  return info;
}

// Decides which union member get_frame_size reads and whether an output stream answers
// get_nms_shape, so a new NMS order has to be added here too.
bool nmsOrder(hailo_format_order_t order) {
  return order == HAILO_FORMAT_ORDER_HAILO_NMS || order == HAILO_FORMAT_ORDER_HAILO_NMS_WITH_BYTE_MASK ||
         order == HAILO_FORMAT_ORDER_HAILO_NMS_ON_CHIP || order == HAILO_FORMAT_ORDER_HAILO_NMS_BY_CLASS ||
         order == HAILO_FORMAT_ORDER_HAILO_NMS_BY_SCORE;
}

// AUTO and any type without a size of its own count as one byte.
uint32_t elementSize(hailo_format_type_t type) {
  return type == HAILO_FORMAT_TYPE_UINT16 ? 2 : type == HAILO_FORMAT_TYPE_FLOAT32 ? 4 : 1;
}

// The scripted values from the output's start, in its element type, then zeros.
void patternWrite(const std::vector<double>& pattern, hailo_format_type_t type, const MemoryView& view) {
  std::memset(view.data(), 0, view.size());
  const size_t element = elementSize(type);
  // Stops at the last element that fits whole: three UINT16 values into a 5-byte view write two,
  // and the fifth byte stays zero. Values beyond the view are ignored.
  for (size_t k = 0; k < pattern.size() && (k + 1) * element <= view.size(); ++k) {
    uint8_t* at = view.data() + k * element;
    if (type == HAILO_FORMAT_TYPE_FLOAT32) {
      const float value = static_cast<float>(pattern[k]);
      // Copied bytewise because the view comes from the caller and need not be aligned for a
      // float.
      std::memcpy(at, &value, 4);
    } else if (type == HAILO_FORMAT_TYPE_UINT16) {
      const uint16_t value = static_cast<uint16_t>(pattern[k]);
      std::memcpy(at, &value, 2);
    } else {
      *at = static_cast<uint8_t>(pattern[k]);
    }
  }
}

// A completion thread: runs each started inference at its due time.
class CompletionEngine {
 public:
  using Clock = std::chrono::steady_clock;

  // Queues work for its due time and may be called from any thread, including from work already
  // running on the completion thread.
  void post(Clock::time_point due, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex);
    // The thread starts with the first job, so a process that never runs an inference has none.
    // Testing under the lock keeps two first posts from both starting it.
    if (!thread.joinable())
      thread = std::thread([this] { loop(); });
    jobs.push(Job{due, sequence++, std::move(work)});
    // Wakes the loop even while it sleeps towards a later job, since the new one may be due
    // sooner.
    changed.notify_all();
  }

  // Waits for work that is running, but jobs still queued are dropped without running, as the loop
  // checks stopping before it takes the next one.
  ~CompletionEngine() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      changed.notify_all();
    }
    // The lock is released by now; joining with it held would deadlock, because the loop needs the
    // mutex to see stopping.
    if (thread.joinable())
      thread.join();
  }

 private:
  struct Job {
    Clock::time_point due;
    uint64_t sequence;
    std::function<void()> work;
    // Reversed on purpose: priority_queue puts the greatest on top, so the earliest due job must
    // compare as greatest. Ties go to the lower sequence, so of jobs 4 and 5 due at the same
    // instant, 4 runs first.
    bool operator<(const Job& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  // Runs on the completion thread, one job at a time, so a slow callback delays the jobs after it.
  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      if (jobs.empty()) {
        changed.wait(lock);
        continue;
      }
      const Clock::time_point due = jobs.top().due;
      if (Clock::now() < due) {
        // May end early through a post or a spurious wake, so the loop goes back and looks at the
        // top job afresh.
        changed.wait_until(lock, due);
        continue;
      }
      // top() gives a const reference, and the cast allows a move instead of a copy. Moving work
      // leaves due and sequence unchanged, so the heap order still holds for pop.
      std::function<void()> work = std::move(const_cast<Job&>(jobs.top()).work);
      jobs.pop();
      // Work runs unlocked, so a callback can start another inference; its post would otherwise
      // deadlock on this mutex.
      lock.unlock();
      work();
      // Destroys the captured state before the lock is taken again, so destructors of captured
      // objects do not run under the mutex.
      work = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex;  // guards jobs, sequence, stopping and the start of thread
  std::condition_variable changed;
  std::priority_queue<Job> jobs;
  uint64_t sequence = 0;
  bool stopping = false;
  std::thread thread;
};

// One per process: a forked child's copy of the parent's engine has no thread (its own would
// never start, as the copy's looks started) and is never destroyed there (that would wait for
// the parent's thread).
CompletionEngine& engineGet() {
  static QV::Platform::ProcessLocal<CompletionEngine> engine;
  return engine.get();
}

}  // namespace

}  // namespace hailort

using namespace hailort;

// Fills in defaults that the caller then completes. device_ids stays null, and VDevice::create
// refuses a request without exactly one id.
hailo_status hailo_init_vdevice_params(hailo_vdevice_params_t* params) {
  const hailo_status status = scripted("hailo_init_vdevice_params");
  if (status != HAILO_SUCCESS)
    return status;
  if (params == nullptr)
    return HAILO_INVALID_ARGUMENT;
  *params = hailo_vdevice_params_t{};
  params->device_count = 1;
  params->scheduling_algorithm = HAILO_SCHEDULING_ALGORITHM_ROUND_ROBIN;
  return HAILO_SUCCESS;
}

namespace hailort {

// Values past the table, such as HAILO_ARCH_MAX_ENUM for an unreadable architecture, give the
// fixed text instead of reading outside it.
std::string HailoRTCommon::get_device_arch_str(hailo_device_architecture_t arch) {
  const size_t index = static_cast<size_t>(arch);
  return index < std::size(kArchitectures) ? kArchitectures[index] : "UNKNOWN ARCHITECTURE";
}

// Gives the byte size run_async demands of a buffer. The element size and layout come from format,
// the dimensions from info.
uint32_t HailoRTCommon::get_frame_size(const hailo_vstream_info_t& info, hailo_format_t format) {
  const uint32_t element = elementSize(format.type);
  if (nmsOrder(format.order)) {
    const hailo_nms_shape_t& nms = info.nms_shape;
    // Only the total limit counts in this order: 100 boxes in FLOAT32 take 100 * 10 * 4 = 4000
    // bytes.
    if (format.order == HAILO_FORMAT_ORDER_HAILO_NMS_BY_SCORE)
      return nms.max_bboxes_total * 10 * element;
    // For 80 classes with up to 100 boxes each in FLOAT32 this is 80 * (1 + 500) * 4 = 160320
    // bytes.
    return nms.number_of_classes * (1 + nms.max_bboxes_per_class * 5) * element;
  }
  // A 640 by 640 image with 3 features in UINT8 takes 1228800 bytes.
  return info.shape.height * info.shape.width * info.shape.features * element;
}

// Lists devices that are in use or not identifiable too; those states show only when a device is
// opened. No description at all is success with an empty list.
Expected<std::vector<std::string>> Device::scan() {
  const hailo_status status = scripted("Device::scan");
  if (status != HAILO_SUCCESS)
    return status;
  std::vector<std::string> ids;
  for (const nlohmann::json& device : devicesRead().value("devices", nlohmann::json::array()))
    if (device.is_object())
      ids.push_back(device.value("id", std::string()));
  return ids;
}

Expected<std::unique_ptr<Device>> Device::create(const std::string& deviceId) {
  const hailo_status status = scripted("Device::create");
  if (status != HAILO_SUCCESS)
    return status;
  const nlohmann::json device = deviceFind(deviceId);
  // A device with "identifiable" false appears in the scan but fails here like an unknown one.
  if (device.is_null() || !device.value("identifiable", true))
    return HAILO_INTERNAL_FAILURE;
  hailo_device_identity_t identity{};
  const std::vector<uint32_t> firmware = device.value("firmware", std::vector<uint32_t>{4, 20, 0});
  identity.fw_version.major = firmware.size() > 0 ? firmware[0] : 0;
  identity.fw_version.minor = firmware.size() > 1 ? firmware[1] : 0;
  identity.fw_version.revision = firmware.size() > 2 ? firmware[2] : 0;
  // An absent or unknown name becomes HAILO_ARCH_MAX_ENUM, which get_device_arch_str reports as
  // unknown.
  identity.device_architecture = static_cast<hailo_device_architecture_t>(
      enumRead(device.value("architecture", nlohmann::json()), kArchitectures, HAILO_ARCH_MAX_ENUM));
  const auto text = [&device](const char* key, char* target, size_t capacity, uint8_t& length) {
    const std::string value = device.value(key, std::string());
    textCopy(target, capacity, value);
    // Cut at the same point as textCopy, so the length matches the stored text without its zero: a
    // 40-character board name in 32 bytes gives 31.
    length = static_cast<uint8_t>(std::min(value.size(), capacity - 1));
  };
  text("board_name", identity.board_name, sizeof(identity.board_name), identity.board_name_length);
  text("serial_number", identity.serial_number, sizeof(identity.serial_number), identity.serial_number_length);
  text("part_number", identity.part_number, sizeof(identity.part_number), identity.part_number_length);
  text("product_name", identity.product_name, sizeof(identity.product_name), identity.product_name_length);
  return std::make_unique<Device>(identity);
}

// Returns the identity read when the device was created; later changes to the description do not
// reach it.
Expected<hailo_device_identity_t> Device::identify() {
  const hailo_status status = scripted("Device::identify");
  if (status != HAILO_SUCCESS)
    return status;
  return identity;
}

// ---- virtual devices ----

Expected<std::unique_ptr<VDevice>> VDevice::create(const hailo_vdevice_params_t& params) {
  standin::VDeviceRequest request;
  // An id may fill its whole array without a terminating zero, hence the bounded length. A null
  // device_ids gives no ids, which fails the count check below.
  for (uint32_t i = 0; params.device_ids != nullptr && i < params.device_count; ++i)
    request.deviceIds.emplace_back(params.device_ids[i].id, strnlen(params.device_ids[i].id, HAILO_MAX_DEVICE_ID_LENGTH));
  request.groupId = params.group_id != nullptr ? params.group_id : "";
  request.multiProcessService = params.multi_process_service;
  request.schedulingAlgorithm = params.scheduling_algorithm;
  // A scripted failure skips the checks against the description but is recorded like any other.
  hailo_status status = scripted("VDevice::create");
  if (status == HAILO_SUCCESS) {
    const nlohmann::json all = devicesRead();
    if (request.deviceIds.size() != 1)
      status = HAILO_INVALID_ARGUMENT;
    else if (params.multi_process_service && !all.value("multi_process_service", false))
      status = HAILO_RPC_FAILED;
    else {
      const nlohmann::json device = deviceFind(request.deviceIds[0]);
      if (device.is_null())
        status = HAILO_INVALID_ARGUMENT;
      else if (!params.multi_process_service && device.value("in_use", false))
        status = HAILO_DEVICE_IN_USE;
    }
  }
  request.status = status;
  {
    // Locked only now, because scripted and devicesRead above take the same mutex themselves.
    std::lock_guard<std::mutex> lock(stateMutex);
    vdeviceRequests.push_back(request);
  }
  if (status != HAILO_SUCCESS)
    return status;
  return std::make_unique<VDevice>(request.deviceIds[0]);
}

// Paired with the destructor, so the count follows live objects and refused requests never enter
// it.
VDevice::VDevice(std::string deviceId) : deviceId(std::move(deviceId)) { ++vdevicesLive; }
VDevice::~VDevice() { --vdevicesLive; }

Expected<std::shared_ptr<InferModel>> VDevice::create_infer_model(const std::string& hef_path, const std::string& name) {
  (void)name;
  const hailo_status status = scripted("VDevice::create_infer_model");
  if (status != HAILO_SUCCESS)
    return status;
  // The HEF only has to open; its content is not read. The model comes from the file beside it, so
  // "model.hef" needs "model.hef.json".
  std::ifstream hefFile(hef_path);
  if (!hefFile)
    return HAILO_OPEN_FILE_FAILURE;
  std::ifstream file(hef_path + ".json");
  if (!file)
    return HAILO_INVALID_HEF;
  const nlohmann::json json = nlohmann::json::parse(file, nullptr, false);
  // Also catches text that does not parse, as a discarded value is not an object.
  if (!json.is_object())
    return HAILO_INVALID_HEF;
  auto model = std::make_shared<ModelDescription>();
  model->multiContext = json.value("multi_context", false);
  model->asyncQueueSize = json.value("async_queue_size", 2u);
  model->delayMs = json.value("delay_ms", 1);
  model->inferenceStatus = static_cast<hailo_status>(json.value("inference_status", 0));
  for (const nlohmann::json& stream : json.value("inputs", nlohmann::json::array()))
    model->inputs.push_back(streamRead(stream, HAILO_H2D_STREAM));
  for (const nlohmann::json& stream : json.value("outputs", nlohmann::json::array())) {
    model->outputs.push_back(streamRead(stream, HAILO_D2H_STREAM));
    // Pushed for each output, empty when there is no "pattern", so the index of a pattern equals
    // that of its output.
    model->outputPatterns.push_back(stream.value("pattern", std::vector<double>()));
  }
  return std::make_shared<InferModel>(std::move(model), deviceId);
}

// ---- HEF ----

Expected<std::vector<hailo_network_group_info_t>> Hef::get_network_groups_infos() const {
  const hailo_status status = scripted("Hef::get_network_groups_infos");
  if (status != HAILO_SUCCESS)
    return status;
  hailo_network_group_info_t info{};
  textCopy(info.name, sizeof(info.name), "network");
  info.is_multi_context = model->multiContext;
  return std::vector<hailo_network_group_info_t>{info};
}

Expected<std::vector<hailo_vstream_info_t>> Hef::get_input_vstream_infos(const std::string& name) const {
  (void)name;
  const hailo_status status = scripted("Hef::get_input_vstream_infos");
  if (status != HAILO_SUCCESS)
    return status;
  return model->inputs;
}

Expected<std::vector<hailo_vstream_info_t>> Hef::get_output_vstream_infos(const std::string& name) const {
  (void)name;
  const hailo_status status = scripted("Hef::get_output_vstream_infos");
  if (status != HAILO_SUCCESS)
    return status;
  return model->outputs;
}

// ---- infer models ----

InferModel::InferModel(std::shared_ptr<const ModelDescription> description, std::string deviceId)
    : model(std::move(description)),
      settings(std::make_shared<InferModelSettings>()),
      hefHeld(model),
      deviceId(std::move(deviceId)) {
  // The names keep the description's order; the first input matters later, as its first byte seeds
  // the outputs.
  for (const hailo_vstream_info_t& info : model->inputs)
    inputNames.emplace_back(info.name);
  for (const hailo_vstream_info_t& info : model->outputs)
    outputNames.emplace_back(info.name);
}

InferModel::~InferModel() = default;

void InferModel::set_batch_size(uint16_t batch_size) {
  // The flag tells a value that was set from a default, even when the two are equal.
  settings->batchSizeSet = true;
  settings->batchSize = batch_size;
}

void InferModel::set_power_mode(hailo_power_mode_t power_mode) {
  settings->powerModeSet = true;
  settings->powerMode = power_mode;
}

// The stream shares this model's settings, so what is set through it is seen by a later configure.
// An unknown name is an invalid argument.
Expected<InferModel::InferStream> InferModel::output(const std::string& name) {
  const hailo_status status = scripted("InferModel::output");
  if (status != HAILO_SUCCESS)
    return status;
  for (const hailo_vstream_info_t& info : model->outputs)
    if (name == info.name)
      return InferStream(settings, name, nmsOrder(info.format.order), info.nms_shape);
  return HAILO_INVALID_ARGUMENT;
}

Expected<hailo_nms_shape_t> InferModel::InferStream::get_nms_shape() const {
  const hailo_status status = scripted("InferStream::get_nms_shape");
  if (status != HAILO_SUCCESS)
    return status;
  // For other orders the shared union holds an image shape, so the stored NMS shape has no meaning
  // and is refused.
  if (!nms)
    return HAILO_INVALID_OPERATION;
  return shape;
}

// Settings are kept by output name, so outputs of one model do not affect each other. Values are
// stored for inspection and do not change what the simulation writes.
void InferModel::InferStream::set_nms_score_threshold(float threshold) { settings->nms[name].scoreThreshold = threshold; }
void InferModel::InferStream::set_nms_iou_threshold(float threshold) { settings->nms[name].iouThreshold = threshold; }
void InferModel::InferStream::set_nms_max_proposals_per_class(uint32_t max_proposals_per_class) {
  settings->nms[name].perClassSet = true;
  settings->nms[name].maxProposalsPerClass = max_proposals_per_class;
}
void InferModel::InferStream::set_nms_max_proposals_total(uint32_t max_proposals_total) {
  settings->nms[name].totalSet = true;
  settings->nms[name].maxProposalsTotal = max_proposals_total;
}

Expected<ConfiguredInferModel> InferModel::configure() {
  const hailo_status status = scripted("InferModel::configure");
  if (status != HAILO_SUCCESS)
    return status;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    lastSettings = *settings;
  }
  // Each configure makes a new run, so models configured from one infer model have separate
  // queues.
  auto run = std::make_shared<ModelRun>();
  run->model = model;
  run->deviceId = deviceId;
  // Lowered by the destructor of the object that still holds the run.
  ++configuredLive;
  return ConfiguredInferModel(std::move(run));
}

// ---- configured models ----

ConfiguredInferModel::~ConfiguredInferModel() {
  // A moved-from or default object has no run and was not counted. Returning from configure moves
  // the object, and without this test each emptied temporary would lower the count.
  if (run)
    --configuredLive;
}

// Enters each stream name with an empty view, so input and output can tell unknown names and
// run_async can tell buffers never set.
Expected<ConfiguredInferModel::Bindings> ConfiguredInferModel::create_bindings() {
  const hailo_status status = scripted("ConfiguredInferModel::create_bindings");
  if (status != HAILO_SUCCESS)
    return status;
  Bindings bindings;
  for (const hailo_vstream_info_t& info : run->model->inputs)
    bindings.inputs[info.name] = MemoryView();
  for (const hailo_vstream_info_t& info : run->model->outputs)
    bindings.outputs[info.name] = MemoryView();
  return bindings;
}

Expected<ConfiguredInferModel::Bindings::InferStream> ConfiguredInferModel::Bindings::input(const std::string& name) {
  auto found = inputs.find(name);
  if (found == inputs.end())
    return HAILO_INVALID_ARGUMENT;
  // The stream points at the entry inside this Bindings and is usable only while that entry
  // exists; setting a buffer through it does not change copies made earlier.
  return InferStream(&found->second, "Bindings::input::set_buffer");
}

Expected<ConfiguredInferModel::Bindings::InferStream> ConfiguredInferModel::Bindings::output(const std::string& name) {
  auto found = outputs.find(name);
  if (found == outputs.end())
    return HAILO_INVALID_ARGUMENT;
  return InferStream(&found->second, "Bindings::output::set_buffer");
}

// Stores the view alone: the caller keeps the memory, and its size is checked in run_async. The
// script name is shared by all streams of one direction.
hailo_status ConfiguredInferModel::Bindings::InferStream::set_buffer(MemoryView view) {
  const hailo_status status = scripted(call);
  if (status != HAILO_SUCCESS)
    return status;
  if (slot == nullptr)
    return HAILO_INVALID_OPERATION;
  *slot = view;
  return HAILO_SUCCESS;
}

Expected<size_t> ConfiguredInferModel::get_async_queue_size() const { return run->model->asyncQueueSize; }

hailo_status ConfiguredInferModel::wait_for_async_ready(std::chrono::milliseconds timeout, uint32_t frames_count) {
  const hailo_status status = scripted("ConfiguredInferModel::wait_for_async_ready");
  if (status != HAILO_SUCCESS)
    return status;
  // More frames than the queue holds could never become ready, so this fails at once instead of
  // using up the timeout.
  if (frames_count > run->model->asyncQueueSize)
    return HAILO_INVALID_OPERATION;
  std::unique_lock<std::mutex> lock(run->mutex);
  // With a queue of 2 and one in flight, 1 frame is ready (1 + 1) and 2 frames wait (1 + 2).
  // Success reserves nothing, since inFlight rises only in run_async.
  const bool ready = run->changed.wait_for(
      lock, timeout, [this, frames_count] { return run->inFlight + frames_count <= run->model->asyncQueueSize; });
  return ready ? HAILO_SUCCESS : HAILO_TIMEOUT;
}

Expected<AsyncInferJob> ConfiguredInferModel::run_async(Bindings bindings,
                                                        std::function<void(const AsyncInferCompletionInfo&)> callback) {
  const hailo_status status = scripted("ConfiguredInferModel::run_async");
  if (status != HAILO_SUCCESS)
    return status;
  // Checked before any count is raised, so a refused start has nothing to undo. A name missing
  // from bindings becomes an empty view here and fails the test.
  for (const hailo_vstream_info_t& info : run->model->inputs) {
    const MemoryView& view = bindings.inputs[info.name];
    if (view.data() == nullptr || view.size() != HailoRTCommon::get_frame_size(info, info.format))
      return HAILO_INVALID_OPERATION;
  }
  for (const hailo_vstream_info_t& info : run->model->outputs) {
    const MemoryView& view = bindings.outputs[info.name];
    // An output of size zero may have a null pointer; an input may not.
    if (view.size() != HailoRTCommon::get_frame_size(info, info.format) || (view.size() > 0 && view.data() == nullptr))
      return HAILO_INVALID_OPERATION;
  }
  {
    // Counted before the job is posted; with a short delay the completion could otherwise lower
    // the counts first.
    std::lock_guard<std::mutex> lock(run->mutex);
    ++run->inFlight;
  }
  ++pending;
  startReport(run->deviceId, 1);
  std::shared_ptr<ModelRun> state = run;
  // A runtime may report a failed start for an inference whose completion it then delivers all
  // the same; the caller has taken its buffers back by then, so they are not touched.
  const hailo_status reported = scripted("ConfiguredInferModel::run_async::started");
  // The delay runs from each start rather than from the previous completion, so two inferences
  // started together are due together.
  const auto due = CompletionEngine::Clock::now() + std::chrono::milliseconds(state->model->delayMs);
  // Captures the shared run instead of this, as the configured model may be moved or destroyed
  // before the job is due. It is mutable because the job looks up bindings with operator[] and
  // clears callback.
  engineGet().post(due, [state, reported, bindings = std::move(bindings), callback = std::move(callback)]() mutable {
    // The first failure wins: the reported start, then a scripted completion, then the model's own
    // status. A failed start does not use up a "completion" entry.
    hailo_status result = reported != HAILO_SUCCESS ? reported : scripted("completion");
    if (result == HAILO_SUCCESS)
      result = state->model->inferenceStatus;
    if (result == HAILO_SUCCESS) {
      uint8_t seed = 0;
      if (!state->model->inputs.empty()) {
        const MemoryView& first = bindings.inputs[state->model->inputs[0].name];
        // The first byte of the first input makes outputs traceable to their input. With no inputs
        // the seed is 0.
        seed = first.size() > 0 ? first.data()[0] : 0;
      }
      for (size_t j = 0; j < state->model->outputs.size(); ++j) {
        const hailo_vstream_info_t& info = state->model->outputs[j];
        const MemoryView& view = bindings.outputs[info.name];
        const std::vector<double>& pattern = state->model->outputPatterns[j];
        if (!pattern.empty()) {
          patternWrite(pattern, info.format.type, view);
          continue;
        }
        // Each output gets its own constant: a first byte of 7 gives 7 throughout output 0 and 8
        // throughout output 1, in the output's element type.
        const uint32_t value = static_cast<uint32_t>(seed) + static_cast<uint32_t>(j);
        if (info.format.type == HAILO_FORMAT_TYPE_FLOAT32) {
          const float element = static_cast<float>(value);
          for (size_t k = 0; k + 4 <= view.size(); k += 4)
            std::memcpy(view.data() + k, &element, 4);
        } else if (info.format.type == HAILO_FORMAT_TYPE_UINT16) {
          const uint16_t element = static_cast<uint16_t>(value);
          for (size_t k = 0; k + 2 <= view.size(); k += 2)
            std::memcpy(view.data() + k, &element, 2);
        } else {
          // Bytes wrap around: seed 255 on output 1 gives 256, stored here as 0, while the wider
          // types keep 256.
          std::memset(view.data(), static_cast<int>(value & 0xFF), view.size());
        }
      }
    }
    // Runs after the outputs are written, and for failed inferences too, so the caller learns of
    // each posted job that completes.
    if (callback)
      callback(AsyncInferCompletionInfo(result));
    // Releases what the callback captured before the counts drop, so whoever sees them fall knows
    // the callback has returned and let go of its objects.
    callback = nullptr;
    startReport(state->deviceId, -1);
    --pending;
    // Held to the end of the job, so a waiter cannot miss the change between its test and its
    // sleep. The captured run outlives this lock.
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->inFlight;
    state->changed.notify_all();
  });
  if (reported != HAILO_SUCCESS)
    return reported;
  return AsyncInferJob();
}

// ---- control ----

namespace standin {

// Takes precedence over the environment's file until reset; the text is parsed only when devices
// are next looked up.
void devicesSet(const std::string& json) {
  std::lock_guard<std::mutex> lock(stateMutex);
  devicesOverridden = true;
  devicesJson = json;
}

// Adds behind statuses not yet used, so two calls with one status each act like one call with
// both.
void statusScript(const std::string& call, std::vector<hailo_status> statuses) {
  std::lock_guard<std::mutex> lock(stateMutex);
  std::deque<hailo_status>& queue = scripts[call];
  queue.insert(queue.end(), statuses.begin(), statuses.end());
}

// Leaves the live and pending counters alone, because objects and inferences that still exist will
// lower them later.
void reset() {
  std::lock_guard<std::mutex> lock(stateMutex);
  scripts.clear();
  devicesOverridden = false;
  devicesJson.clear();
  vdeviceRequests.clear();
  lastSettings = InferModelSettings();
}

// Returns a copy, so the caller can read it while other threads open devices.
std::vector<VDeviceRequest> vdeviceRequestsGet() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return vdeviceRequests;
}

int vdevicesLiveGet() { return vdevicesLive.load(); }
int configuredModelsLiveGet() { return configuredLive.load(); }
// Falls only after an inference's callback has returned, so zero means no callback is still
// running or due.
int inferencesPendingGet() { return pending.load(); }

InferModelSettings configuredSettingsGet() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return lastSettings;
}

}  // namespace standin
}  // namespace hailort
