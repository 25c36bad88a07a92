/*
 * Raises threadStart's error out of line, sparing that template's header the platform include.
 */
#include "qv_thread_start.h"

#include "qv_error_handling.h"
#include "qv_platform.h"

namespace QV {

void threadStartFailureRaise(const std::string& what, const std::system_error& failure) {
  // Must not return: threadStart's handler has no thread to give.
  QV_ERROR(ErrorCode::OperationFailed, Platform::threadStartFailureText(what, failure.code().message()));
}

}  // namespace QV
