// Control of the simulated accelerator runtime (stand-in builds only).
//
// Devices: the JSON file named by the environment variable QV_HAILO_STANDIN_DEVICES, read at
// every scan, unless a test set them with devicesSet. Its form:
//   {"multi_process_service": false,          (a running service; default false)
//    "devices": [{"id": "0000:01:00.0", "architecture": "HAILO8" (name or number),
//                 "board_name": "...", "serial_number": "...", "part_number": "...",
//                 "product_name": "...", "firmware": [4, 20, 0],
//                 "identifiable": true,        (false: create fails with HAILO_INTERNAL_FAILURE)
//                 "in_use": false}]}           (held by another process: a virtual device
//                                               without the service gets HAILO_DEVICE_IN_USE)
// A plain array stands for "devices".
//
// Models: "<hef path>.json" beside the HEF file:
//   {"multi_context": false, "async_queue_size": 2, "delay_ms": 1, "inference_status": 0,
//    "inputs":  [{"name": "in", "type": "UINT8", "order": "NHWC", "shape": [H, W, F]}],
//    "outputs": [{"name": "out", "type": "FLOAT32", "order": "NHWC", "shape": [H, W, F],
//                 "quant": {"scale": 1.0, "zero_point": 0},
//                 "nms": {"classes": 80, "max_bboxes_per_class": 100, "max_bboxes_total": 100,
//                         "max_accumulated_mask_size": 0, "order": "BY_SCORE"},
//                 "pattern": [values]}]}   (optional: what every run writes to the output)
// Types and orders are the enumerators without their prefix, or their numbers.
//
// Runs: one completion thread of the process completes every started inference delay_ms after
// its start, in the order of their due times: an output with a pattern gets its values as its
// first elements and zeros after them; each element of another output j becomes s + j, s being
// the first byte of the first input (0 without inputs), in the output's element type; then the
// completion function gets inference_status (or the scripted "completion" status). With
// QV_HAILO_STANDIN_REPORT naming a file, every start appends the line
// {"device": id, "devices_busy": n}: n devices have inferences in flight, this one included.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hailo/hailort.hpp"

namespace hailort {

struct InferModelSettings {
  struct Nms {
    float scoreThreshold = -1.0f;
    float iouThreshold = -1.0f;
    bool perClassSet = false;
    uint32_t maxProposalsPerClass = 0;
    bool totalSet = false;
    uint32_t maxProposalsTotal = 0;
  };
  bool batchSizeSet = false;
  uint16_t batchSize = 0;
  bool powerModeSet = false;
  hailo_power_mode_t powerMode = HAILO_POWER_MODE_PERFORMANCE;
  std::map<std::string, Nms> nms;  // by output name
};

namespace standin {

// What one VDevice::create was asked for, successful or not.
struct VDeviceRequest {
  std::vector<std::string> deviceIds;
  std::string groupId;
  bool multiProcessService = false;
  hailo_scheduling_algorithm_t schedulingAlgorithm = HAILO_SCHEDULING_ALGORITHM_NONE;
  hailo_status status = HAILO_SUCCESS;
};

// Replaces the devices of the environment's file by this JSON text (same form).
void devicesSet(const std::string& json);
// The next calls of the named operation return these statuses in turn (HAILO_SUCCESS is a
// pass), then they behave normally again. Names: "Device::scan", "Device::create",
// "Device::identify", "hailo_init_vdevice_params", "VDevice::create",
// "VDevice::create_infer_model", "InferModel::output", "InferStream::get_nms_shape",
// "InferModel::configure", "Hef::get_network_groups_infos", "Hef::get_input_vstream_infos",
// "Hef::get_output_vstream_infos", "ConfiguredInferModel::create_bindings",
// "ConfiguredInferModel::wait_for_async_ready", "ConfiguredInferModel::run_async",
// "Bindings::input::set_buffer", "Bindings::output::set_buffer", "completion", and
// "ConfiguredInferModel::run_async::started" (run_async returns the status, and the completion
// function is still called, with that status, its buffers untouched).
void statusScript(const std::string& call, std::vector<hailo_status> statuses);
// Forgets scripts, records and devices set by devicesSet.
void reset();

std::vector<VDeviceRequest> vdeviceRequestsGet();
int vdevicesLiveGet();
int configuredModelsLiveGet();
// The settings of the latest configure() that succeeded.
InferModelSettings configuredSettingsGet();
// Started inferences not yet completed, over all configured models.
int inferencesPendingGet();

}  // namespace standin
}  // namespace hailort
