// Creators of the post-processor families that live in their own sources. The factory knows
// the families only through these functions, so it needs none of their headers; each creator is
// defined beside its class and returns a new, not yet configured object.
#pragma once

#include <memory>
#include <string>

namespace QV {

class Postprocess;

std::unique_ptr<Postprocess> detectionPostprocessYoloV8Create();
std::unique_ptr<Postprocess> detectionPostprocessDamoYoloCreate();
std::unique_ptr<Postprocess> detectionPostprocessYoloV8OBBCreate();
std::unique_ptr<Postprocess> detectionPostprocessYoloV10Create();

// Raises ErrorCode::NotImplemented for a post-processor type whose class this build lacks.
[[noreturn]] void postprocessorUnavailableRaise(const std::string& typeName);

}  // namespace QV
