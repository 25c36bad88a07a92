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

namespace {

// Length of the well-formed UTF-8 sequence at text[at], or, when there is none, the negated
// length of its longest start that could have begun one (at least 1): the part that one
// replacement character stands for.
int utf8SequenceLength(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80)
    return 1;
  int length;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;  // the second byte's range depends on the lead
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      secondLow = 0xA0;  // no overlong forms
    if (lead == 0xED)
      secondHigh = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      secondLow = 0x90;
    if (lead == 0xF4)
      secondHigh = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    const size_t i = at + static_cast<size_t>(k);
    const unsigned char low = k == 1 ? secondLow : 0x80;
    const unsigned char high = k == 1 ? secondHigh : 0xBF;
    if (i >= text.size() || byte(i) < low || byte(i) > high)
      return -k;
  }
  return length;
}

// The text with every ill-formed part replaced by U+FFFD. A stretch of a file cut at arbitrary
// offsets starts and ends inside characters, and the reply must be valid UTF-8 JSON.
std::string utf8Repair(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const int length = utf8SequenceLength(text, at);
    if (length > 0) {
      out.append(text, at, static_cast<size_t>(length));
      at += static_cast<size_t>(length);
    } else {
      out += "\xEF\xBF\xBD";
      at += static_cast<size_t>(-length);
    }
  }
  return out;
}

}  // namespace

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
      levels[group.name] = QVTrace::traceLevelText(*group.level);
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
      *group.level = level;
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
