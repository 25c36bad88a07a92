// The in-process runtime's management entry points that need no model: inspecting and changing
// the trace levels of this process and reading its trace file.
#pragma once

#include <nlohmann/json.hpp>

namespace QV {

class CoreRuntime {
 public:
  CoreRuntime() = delete;

  // One trace management request on the facility this module traces into (which also holds
  // the groups of attached plug-ins); callable from any thread. The request is an object with
  // any of:
  //   "config_get": anything  reply "config_get": every registered group's level text
  //   "config_set": {group: level, ...}  every group takes the level of the entry that names it
  //       ignoring case, and 0 without one; with at least one entry a new trace file is started
  //   "trace_read": {"offset", "size"}  reply "trace_read": that stretch of the trace file
  //       (defaults 0 and all ones, i.e. to the end), cut sequences and invalid bytes made
  //       valid UTF-8
  // The reply is null when the request asks for neither reply key. A member of the wrong JSON
  // kind raises the JSON library's error; a failing "config_set" changes no level.
  static nlohmann::json traceManage(const nlohmann::json& request);
};

}  // namespace QV
