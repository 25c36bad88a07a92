/*
 * Gives creators that have no class to build one shared way to fail, naming the type.
 */
#include "qv_postprocess_creators.h"

#include "qv_error_handling.h"

namespace QV {

void postprocessorUnavailableRaise(const std::string& typeName) {
  QV_ERROR(ErrorCode::NotImplemented, "Postprocessor type '" + valueQuote(typeName) + "' is not available");
}

}  // namespace QV
