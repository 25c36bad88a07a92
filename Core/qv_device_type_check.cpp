#include "qv_device_type_check.h"

#include <filesystem>
#include <system_error>

#include "qv_error_handling.h"
#include "qv_file_utilities.h"
#include "qv_model_parameters.h"
#include "qv_resource_allocator.h"

namespace QV {

namespace {

// Whether a file of the Hailo plug-in lies where the plug-ins are loaded from, beside the module.
bool hailoPluginIsBeside() {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(FileHelper::moduleFileNameGet()).parent_path();
  for (std::filesystem::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string name = entry->path().filename().string();
    if (name.rfind("Brivane", 0) == 0 && entry->path().extension() == ".qvp")
      return true;
  }
  return false;
}

}  // namespace

std::tuple<std::string, std::string> deviceTypeValidate(const ModelParamsReadAccess& params) {
  const std::string agent = params.RuntimeAgent_get(0);
  const std::string device = params.DeviceType_get(0);
  const std::string list = params.SupportedDeviceTypes_get(0);
  if (list.empty())
    return {agent, device};
  if (deviceTypeListMatch(agent, device, list).first.empty())
    QV_ERROR(ErrorCode::IncorrectParameter, "Device type " + valueQuote(agent) + "/" + valueQuote(device) +
                                                " is not supported by model " + valueQuote(params.ModelPath_get(0)) +
                                                ". Supported device types are: " + valueQuote(list));
  return {agent, device};
}

DeviceTypeIndex deviceTypeGet(const CoreJobContext& context, const ModelParamsReadAccess& params,
                              std::string* deviceTypeOut) {
  const auto [agent, device] = deviceTypeValidate(params);
  const DeviceTypeIndex index = context.allocator.deviceTypeIndexGet(agent, device);
  if (index >= context.allocator.deviceTableGet().size()) {
    // The Hailo plug-in is built against the simulated HailoRT library by default, which has no
    // device until it is told of some; a build of some targets only has no plug-in at all.
    std::string hint;
    if (agent == "HAILORT" && !hailoPluginIsBeside())
      hint = " (the Hailo plug-in Brivane--*.qvp is not beside the core module in " +
             std::filesystem::path(FileHelper::moduleFileNameGet()).parent_path().string() +
             ": build the target qv_brivane, which a whole build and pip install make)";
    else if (agent == "HAILORT")
      hint = " (no Hailo device of that type was found; the simulated HailoRT library that the Hailo plug-in is "
             "built against by default simulates the devices of the JSON file named by QV_HAILO_STANDIN_DEVICES)";
    QV_ERROR(ErrorCode::IncorrectParameter,
             "Device type " + valueQuote(agent) + "/" + valueQuote(device) + " is not supported by the system" + hint);
  }
  if (deviceTypeOut != nullptr)
    *deviceTypeOut = device;
  return index;
}

}  // namespace QV
