#include "qv_core_runtime.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qv_checks.h"
#include "qv_json_helpers.h"
#include "qv_string_utilities.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(CoreRuntime);

nlohmann::json CoreRuntime::traceManage(const nlohmann::json& request) {
  QV_TRACE_SCOPE(CoreRuntime, "CoreRuntime::traceManage", Detailed);
  nlohmann::json reply;
  if (!request.is_object())
    return reply;
  QVTrace::TracingFacility* facility = QVTrace::tracingFacilityGet();
  QV_CHECK_NE(facility, nullptr, "no tracing facility");
  QVTrace::TraceGroupRegistry& registry = facility->registryGet();

  if (request.contains("config_get")) {
    nlohmann::json levels = nlohmann::json::object();
    const size_t count = registry.groupCountGet();
    for (size_t i = 0; i < count; ++i) {
      const QVTrace::TraceGroup group = registry.groupGet(i);
      levels[group.name] = QVTrace::traceLevelText(group.level->load(std::memory_order_relaxed));
    }
    reply["config_get"] = std::move(levels);
  }

  if (request.contains("config_set")) {
    // Every entry is converted before any level changes, so a bad entry changes nothing.
    const nlohmann::json& config = request.at("config_set");
    std::vector<std::pair<std::string, int>> entries;
    for (auto it = config.begin(); it != config.end(); ++it) {
      std::string name = it.key();  // first: what is not an object fails here, whatever it holds
      const nlohmann::json& value = it.value();
      // A level beyond the four would read as none at all: tracing would go off unnoticed.
      if (value.is_number() && !(value.get<double>() >= 0.0 && value.get<double>() < 4.0))
        QV_ERROR(ErrorCode::IncorrectParameter, "trace_manage: level " + value.dump() + " of trace group '" + name +
                                                    "' is not one of 0 to 3");
      entries.emplace_back(std::move(name), jsonIntegerGet<int>(value));
    }

    const size_t count = registry.groupCountGet();
    for (size_t i = 0; i < count; ++i) {
      const QVTrace::TraceGroup group = registry.groupGet(i);
      int level = 0;
      for (const auto& [name, value] : entries) {
        if (asciiEqualNoCase(group.name, name)) {
          level = value;
          break;
        }
      }
      group.level->store(level, std::memory_order_relaxed);
    }
    // A new file, so that its header lists the levels now in force.
    if (!entries.empty())
      facility->fileReopen();
  }

  if (request.contains("trace_read")) {
    const nlohmann::json& read = request.at("trace_read");
    uint64_t offset = 0;
    uint64_t size = ~uint64_t{0};
    // Null asks for the whole file; any other kind than an object is a mistake, not that.
    if (!read.is_object() && !read.is_null())
      throw nlohmann::json::type_error::create(
          302, std::string("trace_read: type must be object, but is ") + read.type_name(), nullptr);
    if (read.is_object()) {
      if (read.contains("offset"))
        offset = jsonIntegerGet<uint64_t>(read.at("offset"));
      if (read.contains("size"))
        size = jsonIntegerGet<uint64_t>(read.at("size"));
    }
    reply["trace_read"] = utf8Repair(facility->traceFileRead(offset, size));
  }
  return reply;
}

}  // namespace QV
