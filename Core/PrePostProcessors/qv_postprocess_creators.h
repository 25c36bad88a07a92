// Creators of the post-processor families, one per class. The factory knows the families only
// through these functions and its table of rows, so it needs none of their headers; each creator
// is defined beside its class and returns a new, not yet configured object.
#pragma once

#include <memory>
#include <string>

namespace QV {

class Postprocess;

std::unique_ptr<Postprocess> classificationPostprocessCreate();
std::unique_ptr<Postprocess> dequantizePostprocessCreate();
std::unique_ptr<Postprocess> passThroughPostprocessCreate();
std::unique_ptr<Postprocess> nullPostprocessCreate();
std::unique_ptr<Postprocess> detectionPostprocessYoloV8Create();
std::unique_ptr<Postprocess> detectionPostprocessDamoYoloCreate();
std::unique_ptr<Postprocess> detectionPostprocessYoloV8OBBCreate();
std::unique_ptr<Postprocess> detectionPostprocessYoloV10Create();
std::unique_ptr<Postprocess> detectionPostprocessCreate();
std::unique_ptr<Postprocess> detectionPostprocessYoloHailoCreate();
std::unique_ptr<Postprocess> detectionPostprocessYoloCreate();
std::unique_ptr<Postprocess> detectionPostprocessYoloPlatesCreate();
std::unique_ptr<Postprocess> detectionPostprocessYoloV8PlatesCreate();
std::unique_ptr<Postprocess> poseDetectionPostprocessCreate();
std::unique_ptr<Postprocess> posePostprocessYoloV8Create();
std::unique_ptr<Postprocess> bodyPixPostprocessCreate();
std::unique_ptr<Postprocess> segmentationPostprocessCreate();
std::unique_ptr<Postprocess> handDetectionPostprocessCreate();
std::unique_ptr<Postprocess> facePostprocessCreate();
std::unique_ptr<Postprocess> tfliteDetectionPostprocessCreate();
std::unique_ptr<Postprocess> segmentationPostprocessYoloV8Create();
std::unique_ptr<Postprocess> pythonPostprocessCreate();

// Raises ErrorCode::NotImplemented for a post-processor type whose class this build lacks.
[[noreturn]] void postprocessorUnavailableRaise(const std::string& typeName);

}  // namespace QV
