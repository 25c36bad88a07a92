// A software stand-in for the accelerator runtime Brivane is written against. It declares, with
// the runtime's own names and values, only the calls, types, enumerations and status codes the
// agent uses, and simulates the devices (see hailort_standin.h for how they are described and
// scripted). Built when QV_HAILORT_STANDIN is on; with it off, Brivane includes the installed
// runtime's header of the same name instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Declares the types and calls through which a client finds devices, loads a model and runs
// inferences asynchronously. Control goes from a virtual device to an infer model, where batch,
// power and NMS settings are made, and then to a configured model, whose bindings name the
// caller's buffers for each run. Results come back as a value or a status, and an inference's end
// is told through its callback. The classes hand shared pointers along, so a model description
// lives as long as something uses it, while buffers stay the caller's throughout.
typedef enum {
  HAILO_SUCCESS = 0,
  HAILO_UNINITIALIZED = 1,
  HAILO_INVALID_ARGUMENT = 2,
  HAILO_OUT_OF_HOST_MEMORY = 3,
  HAILO_TIMEOUT = 4,
  HAILO_INSUFFICIENT_BUFFER = 5,
  HAILO_INVALID_OPERATION = 6,
  HAILO_NOT_IMPLEMENTED = 7,
  HAILO_INTERNAL_FAILURE = 8,
  HAILO_DATA_ALIGNMENT_FAILURE = 9,
  HAILO_CHUNK_TOO_LARGE = 10,
  HAILO_INVALID_LOGGER_LEVEL = 11,
  HAILO_CLOSE_FAILURE = 12,
  HAILO_OPEN_FILE_FAILURE = 13,
  HAILO_FILE_OPERATION_FAILURE = 14,
  HAILO_UNSUPPORTED_CONTROL_PROTOCOL_VERSION = 15,
  HAILO_UNSUPPORTED_FW_VERSION = 16,
  HAILO_INVALID_CONTROL_RESPONSE = 17,
  HAILO_FW_CONTROL_FAILURE = 18,
  HAILO_ETH_FAILURE = 19,
  HAILO_ETH_INTERFACE_NOT_FOUND = 20,
  HAILO_ETH_RECV_FAILURE = 21,
  HAILO_ETH_SEND_FAILURE = 22,
  HAILO_INVALID_FIRMWARE = 23,
  HAILO_INVALID_CONTEXT_COUNT = 24,
  HAILO_INVALID_FRAME = 25,
  HAILO_INVALID_HEF = 26,
  HAILO_PCIE_NOT_SUPPORTED_ON_PLATFORM = 27,
  HAILO_INTERRUPTED_BY_SIGNAL = 28,
  HAILO_START_VDMA_CHANNEL_FAIL = 29,
  HAILO_SYNC_VDMA_BUFFER_FAIL = 30,
  HAILO_STOP_VDMA_CHANNEL_FAIL = 31,
  HAILO_CLOSE_VDMA_CHANNEL_FAIL = 32,
  HAILO_ATR_TABLES_CONF_VALIDATION_FAIL = 33,
  HAILO_EVENT_CREATE_FAIL = 34,
  HAILO_READ_EVENT_FAIL = 35,
  HAILO_DRIVER_OPERATION_FAILED = 36,
  HAILO_INVALID_FIRMWARE_MAGIC = 37,
  HAILO_INVALID_FIRMWARE_CODE_SIZE = 38,
  HAILO_INVALID_KEY_CERTIFICATE_SIZE = 39,
  HAILO_INVALID_CONTENT_CERTIFICATE_SIZE = 40,
  HAILO_MISMATCHING_FIRMWARE_BUFFER_SIZES = 41,
  HAILO_INVALID_FIRMWARE_CPU_ID = 42,
  HAILO_CONTROL_RESPONSE_MD5_MISMATCH = 43,
  HAILO_GET_CONTROL_RESPONSE_FAIL = 44,
  HAILO_GET_D2H_EVENT_MESSAGE_FAIL = 45,
  HAILO_MUTEX_INIT_FAIL = 46,
  HAILO_OUT_OF_DESCRIPTORS = 47,
  HAILO_UNSUPPORTED_OPCODE = 48,
  HAILO_USER_MODE_RATE_LIMITER_NOT_SUPPORTED = 49,
  HAILO_RATE_LIMIT_MAXIMUM_BANDWIDTH_ERROR = 50,
  HAILO_ANSI_TO_UTF16_CONVERSION_FAILED = 51,
  HAILO_UTF16_TO_ANSI_CONVERSION_FAILED = 52,
  HAILO_UNEXPECTED_INTERFACE_INFO_FAILURE = 53,
  HAILO_UNEXPECTED_ARP_TABLE_FAILURE = 54,
  HAILO_MAC_ADDRESS_NOT_FOUND = 55,
  HAILO_NO_IPV4_INTERFACES_FOUND = 56,
  HAILO_SHUTDOWN_EVENT_SIGNALED = 57,
  HAILO_THREAD_ALREADY_ACTIVATED = 58,
  HAILO_THREAD_NOT_ACTIVATED = 59,
  HAILO_THREAD_NOT_JOINABLE = 60,
  HAILO_NOT_FOUND = 61,
  HAILO_COMMUNICATION_CLOSED = 62,
  HAILO_STREAM_ABORT = 63,
  HAILO_DRIVER_NOT_INSTALLED = 64,
  HAILO_NOT_AVAILABLE = 65,
  HAILO_TRAFFIC_CONTROL_FAILURE = 66,
  HAILO_INVALID_SECOND_STAGE = 67,
  HAILO_INVALID_PIPELINE = 68,
  HAILO_NETWORK_GROUP_NOT_ACTIVATED = 69,
  HAILO_VSTREAM_PIPELINE_NOT_ACTIVATED = 70,
  HAILO_OUT_OF_FW_MEMORY = 71,
  HAILO_STREAM_NOT_ACTIVATED = 72,
  HAILO_DEVICE_IN_USE = 73,
  HAILO_OUT_OF_PHYSICAL_DEVICES = 74,
  HAILO_INVALID_DEVICE_ARCHITECTURE = 75,
  HAILO_INVALID_DRIVER_VERSION = 76,
  HAILO_RPC_FAILED = 77,
  HAILO_INVALID_SERVICE_VERSION = 78,
  HAILO_NOT_SUPPORTED = 79,
  HAILO_NMS_BURST_INVALID_DATA = 80,
  HAILO_OUT_OF_HOST_CMA_MEMORY = 81,
  HAILO_QUEUE_IS_FULL = 82,
  HAILO_DMA_MAPPING_ALREADY_EXISTS = 83,
  HAILO_CANT_MEET_BUFFER_REQUIREMENTS = 84,
  HAILO_DRIVER_INVALID_RESPONSE = 85,
  HAILO_DRIVER_INVALID_IOCTL = 86,
  HAILO_DRIVER_TIMEOUT = 87,
  HAILO_DRIVER_INTERRUPTED = 88,
  HAILO_CONNECTION_REFUSED = 89,
  HAILO_DRIVER_WAIT_CANCELED = 90,
  // One more than the last status, so valid statuses run from 0 to 90.
  HAILO_STATUS_COUNT = 91,
  // Widens the range of the enum to 31 bits, so a non-negative number read from JSON can be cast
  // to it even when no enumerator has that value. The other enums end the same way.
  HAILO_STATUS_MAX_ENUM = 0x7FFFFFFF
} hailo_status;

// The values index the table of architecture names, so a new one needs its name at the same
// position there.
typedef enum {
  HAILO_ARCH_HAILO8_A0 = 0,
  HAILO_ARCH_HAILO8 = 1,
  HAILO_ARCH_HAILO8L = 2,
  HAILO_ARCH_HAILO15H = 3,
  HAILO_ARCH_PLUTO = 4,
  HAILO_ARCH_HAILO15M = 5,
  HAILO_ARCH_HAILO10H = 6,
  // Doubles as the mark for an architecture the description does not give in a readable way.
  HAILO_ARCH_MAX_ENUM = 0x7FFFFFFF
} hailo_device_architecture_t;

// The numbers match the order of the type names accepted in descriptions, so UINT16 is both value
// 2 and the name at index 2.
typedef enum {
  HAILO_FORMAT_TYPE_AUTO = 0,
  HAILO_FORMAT_TYPE_UINT8 = 1,
  HAILO_FORMAT_TYPE_UINT16 = 2,
  HAILO_FORMAT_TYPE_FLOAT32 = 3,
  HAILO_FORMAT_TYPE_MAX_ENUM = 0x7FFFFFFF
} hailo_format_type_t;

// Besides the layout, the order decides how a frame's size is computed: the five NMS orders use
// box limits, the others height, width and features.
typedef enum {
  HAILO_FORMAT_ORDER_AUTO = 0,
  HAILO_FORMAT_ORDER_NHWC = 1,
  HAILO_FORMAT_ORDER_NHCW = 2,
  HAILO_FORMAT_ORDER_FCR = 3,
  HAILO_FORMAT_ORDER_F8CR = 4,
  HAILO_FORMAT_ORDER_NHW = 5,
  HAILO_FORMAT_ORDER_NC = 6,
  HAILO_FORMAT_ORDER_BAYER_RGB = 7,
  HAILO_FORMAT_ORDER_12_BIT_BAYER_RGB = 8,
  HAILO_FORMAT_ORDER_HAILO_NMS = 9,
  HAILO_FORMAT_ORDER_RGB888 = 10,
  HAILO_FORMAT_ORDER_NCHW = 11,
  HAILO_FORMAT_ORDER_YUY2 = 12,
  HAILO_FORMAT_ORDER_NV12 = 13,
  HAILO_FORMAT_ORDER_NV21 = 14,
  HAILO_FORMAT_ORDER_HAILO_YYUV = 15,
  HAILO_FORMAT_ORDER_HAILO_YYVU = 16,
  HAILO_FORMAT_ORDER_RGB4 = 17,
  HAILO_FORMAT_ORDER_I420 = 18,
  HAILO_FORMAT_ORDER_HAILO_YYYYUV = 19,
  HAILO_FORMAT_ORDER_HAILO_NMS_WITH_BYTE_MASK = 20,
  HAILO_FORMAT_ORDER_HAILO_NMS_ON_CHIP = 21,
  HAILO_FORMAT_ORDER_HAILO_NMS_BY_CLASS = 22,
  HAILO_FORMAT_ORDER_HAILO_NMS_BY_SCORE = 23,
  HAILO_FORMAT_ORDER_MAX_ENUM = 0x7FFFFFFF
} hailo_format_order_t;

// Describes the result order inside the NMS shape; the frame size depends on the format order, not
// on this.
typedef enum {
  HAILO_NMS_RESULT_ORDER_HW = 0,
  HAILO_NMS_RESULT_ORDER_BY_CLASS = 1,
  HAILO_NMS_RESULT_ORDER_BY_SCORE = 2,
  HAILO_NMS_RESULT_ORDER_MAX_ENUM = 0x7FFFFFFF
} hailo_nms_result_order_type_t;

typedef enum {
  HAILO_POWER_MODE_PERFORMANCE = 0,
  HAILO_POWER_MODE_ULTRA_PERFORMANCE = 1,
  HAILO_POWER_MODE_MAX_ENUM = 0x7FFFFFFF
} hailo_power_mode_t;

typedef enum {
  HAILO_SCHEDULING_ALGORITHM_NONE = 0,
  HAILO_SCHEDULING_ALGORITHM_ROUND_ROBIN = 1,
  HAILO_SCHEDULING_ALGORITHM_MAX_ENUM = 0x7FFFFFFF
} hailo_scheduling_algorithm_t;

// Named from the host's side: H2D marks model inputs and D2H marks outputs.
typedef enum { HAILO_H2D_STREAM = 0, HAILO_D2H_STREAM = 1, HAILO_STREAM_DIRECTION_MAX_ENUM = 0x7FFFFFFF } hailo_stream_direction_t;

// An id may use all 32 characters, as it is read with a bounded length and needs no terminating
// zero.
#define HAILO_MAX_DEVICE_ID_LENGTH (32)
// The name sizes from here on include the terminating zero the simulation writes, so a stream name
// keeps at most 127 characters.
#define HAILO_MAX_STREAM_NAME_SIZE (128)
#define HAILO_MAX_NETWORK_NAME_SIZE (128)
#define HAILO_MAX_NETWORK_GROUP_NAME_SIZE (128)
#define HAILO_MAX_BOARD_NAME_LENGTH (32)
// Leaves 15 characters for the number itself.
#define HAILO_MAX_SERIAL_NUMBER_LENGTH (16)
#define HAILO_MAX_PART_NUMBER_LENGTH (16)
#define HAILO_MAX_PRODUCT_NAME_LENGTH (42)

typedef struct {
  char id[HAILO_MAX_DEVICE_ID_LENGTH];
} hailo_device_id_t;

typedef struct {
  uint32_t major;
  uint32_t minor;
  uint32_t revision;
} hailo_firmware_version_t;

// Each length field gives the characters before the terminating zero. The simulation fills the
// firmware version, architecture and texts, and leaves the remaining fields zero.
typedef struct {
  uint32_t protocol_version;
  hailo_firmware_version_t fw_version;
  uint32_t logger_version;
  uint8_t board_name_length;
  char board_name[HAILO_MAX_BOARD_NAME_LENGTH];
  bool is_release;
  bool extended_context_switch_buffer;
  hailo_device_architecture_t device_architecture;
  uint8_t serial_number_length;
  char serial_number[HAILO_MAX_SERIAL_NUMBER_LENGTH];
  uint8_t part_number_length;
  char part_number[HAILO_MAX_PART_NUMBER_LENGTH];
  uint8_t product_name_length;
  char product_name[HAILO_MAX_PRODUCT_NAME_LENGTH];
} hailo_device_identity_t;

typedef struct {
  hailo_format_type_t type;
  hailo_format_order_t order;
  uint32_t flags;
} hailo_format_t;

// The frame size is the product of the three times the element size, so a zero in any of them
// makes an empty frame.
typedef struct {
  uint32_t height;
  uint32_t width;
  uint32_t features;
} hailo_3d_image_shape_t;

// For BY_SCORE the frame size uses max_bboxes_total alone; for the other NMS orders it uses the
// classes and the boxes per class.
typedef struct {
  uint32_t number_of_classes;
  uint32_t max_bboxes_per_class;
  uint32_t max_bboxes_total;
  uint32_t max_accumulated_mask_size;
  hailo_nms_result_order_type_t order_type;
} hailo_nms_shape_t;

// Descriptions without quantization get scale 1 and zero point 0; the limits stay zero in the
// simulation.
typedef struct {
  float qp_zp;
  float qp_scale;
  float limvals_min;
  float limvals_max;
} hailo_quant_info_t;

typedef struct {
  char name[HAILO_MAX_STREAM_NAME_SIZE];
  char network_name[HAILO_MAX_NETWORK_NAME_SIZE];
  hailo_stream_direction_t direction;
  hailo_format_t format;
  // Both shapes occupy the same bytes, so read the one that suits format.order; the other would
  // show the same numbers under wrong names.
  union {
    hailo_3d_image_shape_t shape;
    hailo_nms_shape_t nms_shape;
  };
  hailo_quant_info_t quant_info;
} hailo_vstream_info_t;

typedef struct {
  char name[HAILO_MAX_NETWORK_GROUP_NAME_SIZE];
  bool is_multi_context;
} hailo_network_group_info_t;

typedef struct {
  uint32_t device_count;
  // Points to the caller's array, which must hold at least device_count entries during
  // VDevice::create; the ids are copied there.
  hailo_device_id_t* device_ids;
  hailo_scheduling_algorithm_t scheduling_algorithm;
  // May be null, which is recorded as an empty group name.
  const char* group_id;
  bool multi_process_service;
} hailo_vdevice_params_t;

// Call it before setting fields, because it overwrites the whole structure.
hailo_status hailo_init_vdevice_params(hailo_vdevice_params_t* params);

namespace hailort {

// Holds a result or the status explaining its absence. On failure the value is still there but
// default-made, so T must have a default constructor; this is why the classes returned here have
// one.
template <typename T>
class Expected {
 public:
  // Both constructors are implicit, so a function can return either a plain value or a plain
  // status.
  Expected(T value) : valueHeld(std::move(value)), statusHeld(HAILO_SUCCESS) {}
  // For failures only: a success status given here would make has_value true with a default-made
  // value.
  Expected(hailo_status status) : statusHeld(status) {}
  hailo_status status() const { return statusHeld; }
  bool has_value() const { return statusHeld == HAILO_SUCCESS; }
  explicit operator bool() const { return has_value(); }
  // Does not check the status; after a failure it gives the default-made value, so test has_value
  // first.
  T& value() { return valueHeld; }
  const T& value() const { return valueHeld; }
  // Moves the value out while the status stays success, so take it once and do not read the value
  // afterwards.
  T release() { return std::move(valueHeld); }
  T* operator->() { return &valueHeld; }
  T& operator*() { return valueHeld; }

 private:
  T valueHeld{};
  hailo_status statusHeld;
};

// A pointer and a size without ownership: copying it copies no data, and the memory must outlive
// the inferences that use it.
class MemoryView {
 public:
  MemoryView() = default;
  MemoryView(void* data, size_t size) : dataHeld(static_cast<uint8_t*>(data)), sizeHeld(size) {}
  // Gives a writable pointer even from a const view, which is how outputs are filled through const
  // references.
  uint8_t* data() const { return dataHeld; }
  size_t size() const { return sizeHeld; }

 private:
  uint8_t* dataHeld = nullptr;
  size_t sizeHeld = 0;
};

class HailoRTCommon {
 public:
  static std::string get_device_arch_str(hailo_device_architecture_t arch);
  static uint32_t get_frame_size(const hailo_vstream_info_t& info, hailo_format_t format);
};

class Device {
 public:
  static Expected<std::vector<std::string>> scan();
  static Expected<std::unique_ptr<Device>> create(const std::string& deviceId);
  Expected<hailo_device_identity_t> identify();

  // Public because create builds the object with std::make_unique, which cannot reach a private
  // constructor.
  explicit Device(hailo_device_identity_t identity) : identity(identity) {}

 private:
  hailo_device_identity_t identity;
};

struct ModelDescription;  // the simulated model of one HEF file
struct ModelRun;          // the shared state of a configured model and its runs

class Hef {
 public:
  // Allows empty holders. The queries read through the model pointer, so they need a Hef made with
  // a description.
  Hef() = default;
  explicit Hef(std::shared_ptr<const ModelDescription> model) : model(std::move(model)) {}
  Expected<std::vector<hailo_network_group_info_t>> get_network_groups_infos() const;
  Expected<std::vector<hailo_vstream_info_t>> get_input_vstream_infos(const std::string& name = "") const;
  Expected<std::vector<hailo_vstream_info_t>> get_output_vstream_infos(const std::string& name = "") const;

 private:
  std::shared_ptr<const ModelDescription> model;
};

struct AsyncInferCompletionInfo {
  // Explicit, so a bare status is not taken for completion info by accident.
  explicit AsyncInferCompletionInfo(hailo_status status) : status(status) {}
  hailo_status status;
};

// Has no link to the inference it was returned for: destroying it neither waits nor cancels, and
// the callback is what tells the end.
class AsyncInferJob {
 public:
  AsyncInferJob() = default;
  void detach() { detached = true; }

 private:
  bool detached = false;
};

// Declared early because InferModel::configure returns one before the class is defined.
class ConfiguredInferModel;
struct InferModelSettings;  // what the agent set on an infer model

class InferModel {
 public:
  // A handle to one output that shares the model's settings, so it can be copied or dropped and
  // what was set through it stays.
  class InferStream {
   public:
    InferStream() = default;
    InferStream(std::shared_ptr<InferModelSettings> settings, std::string name, bool nms, hailo_nms_shape_t shape)
        : settings(std::move(settings)), name(std::move(name)), nms(nms), shape(shape) {}
    bool is_nms() const { return nms; }
    Expected<hailo_nms_shape_t> get_nms_shape() const;
    void set_nms_score_threshold(float threshold);
    void set_nms_iou_threshold(float threshold);
    void set_nms_max_proposals_per_class(uint32_t max_proposals_per_class);
    void set_nms_max_proposals_total(uint32_t max_proposals_total);

   private:
    std::shared_ptr<InferModelSettings> settings;
    std::string name;
    bool nms = false;
    hailo_nms_shape_t shape{};
  };

  InferModel(std::shared_ptr<const ModelDescription> model, std::string deviceId);
  ~InferModel();

  // A reference into this object, valid only as long as the infer model.
  Hef& hef() { return hefHeld; }
  void set_batch_size(uint16_t batch_size);
  void set_power_mode(hailo_power_mode_t power_mode);
  const std::vector<std::string>& get_input_names() const { return inputNames; }
  const std::vector<std::string>& get_output_names() const { return outputNames; }
  Expected<InferStream> output(const std::string& name);
  // Takes the settings as they are at the call, so make them beforehand.
  Expected<ConfiguredInferModel> configure();

 private:
  // Must stay declared before hefHeld: members are initialised in declaration order, and the
  // constructor makes hefHeld from this one.
  std::shared_ptr<const ModelDescription> model;
  std::shared_ptr<InferModelSettings> settings;
  Hef hefHeld;
  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;
  // A copy of the virtual device's id, so the infer model does not refer back to that object.
  std::string deviceId;
};

class ConfiguredInferModel {
 public:
  // Names a buffer for each stream of one inference. Get it from create_bindings, as one made by
  // default knows no names and refuses each lookup.
  class Bindings {
   public:
    class InferStream {
     public:
      InferStream() = default;
      InferStream(MemoryView* slot, const char* call) : slot(slot), call(call) {}
      hailo_status set_buffer(MemoryView view);

     private:
      // Points into the map of a Bindings, whose entries keep their address when others are added.
      // Null in a default-made stream, where set_buffer fails.
      MemoryView* slot = nullptr;
      // Not copied, so it must outlive the stream; the callers pass string literals.
      const char* call = "";
    };

    Bindings() = default;
    Expected<InferStream> input(const std::string& name);
    Expected<InferStream> output(const std::string& name);

   private:
    // Lets create_bindings enter the names and run_async read the views, while clients go through
    // input and output.
    friend class ConfiguredInferModel;
    std::map<std::string, MemoryView> inputs;
    std::map<std::string, MemoryView> outputs;
  };

  ConfiguredInferModel() = default;
  explicit ConfiguredInferModel(std::shared_ptr<ModelRun> run) : run(std::move(run)) {}
  // Declaring the moves rules out copies, which matters because each object holding a run lowers
  // the live count when destroyed. A move leaves the source without a run.
  ConfiguredInferModel(ConfiguredInferModel&&) = default;
  ConfiguredInferModel& operator=(ConfiguredInferModel&&) = default;
  // Does not wait for inferences in flight; their jobs keep the run alive and still call back.
  ~ConfiguredInferModel();

  Expected<Bindings> create_bindings();
  Expected<size_t> get_async_queue_size() const;
  // Blocks until frames_count more inferences fit in the queue or the timeout passes. It must
  // succeed before each start for the queue limit to be kept.
  hailo_status wait_for_async_ready(std::chrono::milliseconds timeout, uint32_t frames_count = 1);
  // Takes the bindings by value, so the caller can set other buffers for the next run at once; the
  // buffers themselves must stay until the callback. The callback runs on the completion thread
  // and may be left out.
  Expected<AsyncInferJob> run_async(Bindings bindings,
                                    std::function<void(const AsyncInferCompletionInfo&)> callback = nullptr);

 private:
  // Null in default-made and moved-from objects, on which the calls above must not be made.
  std::shared_ptr<ModelRun> run;
};

// Opens one device and creates infer models for it. These copy what they need, so they remain
// usable after it is destroyed.
class VDevice {
 public:
  static Expected<std::unique_ptr<VDevice>> create(const hailo_vdevice_params_t& params);
  Expected<std::shared_ptr<InferModel>> create_infer_model(const std::string& hef_path, const std::string& name = "");
  explicit VDevice(std::string deviceId);
  ~VDevice();

 private:
  std::string deviceId;
};

}  // namespace hailort
