#include "qv_error_drop.h"

#include <exception>

#include "qv_trace.h"

namespace QV {

void errorDropRecord(const char* doing) noexcept {
  // Rethrown to read it; the text goes straight into the record, which copies nothing first.
  try {
    if (const std::exception_ptr current = std::current_exception())
      std::rethrow_exception(current);
    QV_TRACE_POINT_FORCED("Error dropped", None, "%s: no exception is being handled", doing);
  } catch (const std::exception& e) {
    QV_TRACE_POINT_FORCED("Error dropped", None, "%s: %s", doing, e.what());
  } catch (...) {
    QV_TRACE_POINT_FORCED("Error dropped", None, "%s: an exception of no standard type", doing);
  }
}

}  // namespace QV
