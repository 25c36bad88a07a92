// The device type a model-parameter collection asks for, checked against the model's supported
// device types and against the device table of the system that is to run it.
#pragma once

#include <string>
#include <tuple>

#include "qv_job_context.h"
#include "qv_runtime_device_descriptor.h"

namespace QV {

class ModelParamsReadAccess;

// DEVICE[0].RuntimeAgent and DeviceType, checked against DEVICE[0].SupportedDeviceTypes when that
// list is not empty (IncorrectParameter when it does not allow them).
std::tuple<std::string, std::string> deviceTypeValidate(const ModelParamsReadAccess& params);

// The device table index of the validated pair in the context's table (IncorrectParameter when
// the system lacks it); the device type goes to deviceTypeOut when given.
DeviceTypeIndex deviceTypeGet(const CoreJobContext& context, const ModelParamsReadAccess& params,
                              std::string* deviceTypeOut);

}  // namespace QV
