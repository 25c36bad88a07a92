// The clients' decoding of a stream result on any bytes a server sends. The bytes either give a
// value, with an error text exactly when the value is an object whose "success" is false, or
// they are refused with the JSON library's error or, nested too deep, with ParseError; anything
// else (another exception, a crash, a sanitizer report) is a fault. A value that is kept can
// always be written out as text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_client.h"
#include "qv_error_handling.h"

namespace {

void check(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "stream result fault: %s\n", what.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QV::StreamResult result;
  try {
    result = QV::streamResultDecode(data, size);
  } catch (const nlohmann::json::exception&) {
    return 0;
  } catch (const QVException& e) {
    check(e.code() == static_cast<int>(QV::ErrorCode::ParseError), std::string("unexpected error: ") + e.what());
    return 0;
  }
  const nlohmann::json& value = result.value;
  const bool failed = value.is_object() && value.contains("success") && value["success"] == false;
  check(failed == !result.error.empty(), "error text and \"success\" disagree");
  (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
