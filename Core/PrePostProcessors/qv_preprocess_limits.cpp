/*
 * Lets a value equal to its limit pass and builds the error text only for one above it, so a
 * passing check formats nothing.
 */
#include "qv_preprocess_limits.h"

#include "qv_error_handling.h"

namespace QV {

void preprocessLimitCheck(const char* step, const std::string& what, size_t value, size_t limit, const char* unit) {
  if (value <= limit)
    return;
  QV_ERROR(ErrorCode::IncorrectParameter, std::string(step) + ": " + what + " " + std::to_string(value) +
                                              " is above the limit of " + std::to_string(limit) + " " + unit);
}

}  // namespace QV
