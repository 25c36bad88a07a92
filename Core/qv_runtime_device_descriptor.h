// The core's device table entry: a device type as its plug-in reported it, with the plug-in
// functions that serve it.
#pragma once

#include <cstddef>

#include "qv_plugin_interface.h"

namespace QV {

struct RuntimeDeviceDescriptor : RuntimeDeviceType {
  // Each null when the plug-in lacks that export; all null for the built-in type.
  // Named after the plug-in's exports, as callers know them; not to be renamed.
  CreateRuntimeAgentFunction createRuntimeAgent = nullptr;
  FreeRuntimeAgentFunction freeRuntimeAgent = nullptr;
  GetDeviceStatusFunction getDeviceStatus = nullptr;
  FreeDeviceStatusFunction freeDeviceStatus = nullptr;
  DeviceCtrlFunction deviceCtrl = nullptr;

  RuntimeDeviceDescriptor() = default;
  explicit RuntimeDeviceDescriptor(const RuntimeDeviceType& type) : RuntimeDeviceType(type) {}
};

// Position of a descriptor in the device table; the table's size stands for a type that is not
// in it.
struct DeviceTypeIndex {
  size_t index = 0;

  DeviceTypeIndex() = default;
  explicit DeviceTypeIndex(size_t i) : index(i) {}
  operator size_t() const { return index; }
};

}  // namespace QV
