#include "qv_postprocess_factory.h"

#include <memory>
#include <string>

#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_postprocess_classification.h"
#include "qv_postprocess_creators.h"
#include "qv_postprocess_dequantize.h"

namespace QV {
namespace {

using Creator = std::unique_ptr<Postprocess> (*)();

template <typename T>
std::unique_ptr<Postprocess> postprocessorMake() {
  return std::make_unique<T>();
}

struct PostprocessorType {
  const char* name;  // OutputPostprocessType, compared exactly
  Creator create;    // null: the family is not part of this build
};

// Searched in this order; the first exact match wins.
const PostprocessorType postprocessorTypes[] = {
    {"Classification", &postprocessorMake<ClassificationPostprocess>},
    {"Dequantization", &postprocessorMake<DequantizePostprocess>},
    {"Segmentation", nullptr},
    {"SegmentationYoloV8", nullptr},
    {"FaceDetection", nullptr},
    {"HandDetection", nullptr},
    {"PoseDetection", nullptr},
    {"PoseDetectionYoloV8", nullptr},
    {"TFLiteDetection", nullptr},
    {"DetectionYoloPlates", nullptr},
    {"DetectionYoloV8Plates", nullptr},
    {"DetectionDamoYolo", &detectionPostprocessDamoYoloCreate},
    {"DetectionYoloV8OBB", &detectionPostprocessYoloV8OBBCreate},
    {"DetectionYoloV8", &detectionPostprocessYoloV8Create},
    {"DetectionYoloV10", &detectionPostprocessYoloV10Create},
    {"DetectionYoloHailo", nullptr},
    {"DetectionYolo", nullptr},
    {"Detection", nullptr},
    {"BodyPix", nullptr},
    {"Null", &postprocessorMake<NullPostprocess>},
};

std::unique_ptr<Postprocess> postprocessorSelect(const ModelParamsReadAccess& params) {
  if (!params.PythonFile_get(0).empty())
    postprocessorUnavailableRaise("Python");

  const std::string type = params.OutputPostprocessType_get(0);
  for (const PostprocessorType& candidate : postprocessorTypes) {
    if (type != candidate.name)
      continue;
    if (candidate.create == nullptr)
      postprocessorUnavailableRaise(type);
    return candidate.create();
  }
  // An unknown type is not an error: the outputs are passed on as they are.
  return std::make_unique<PassThroughPostprocess>();
}

}  // namespace

Postprocess* postprocessorCreate(const ModelParamsReadAccess& params) {
  // Owned until configured, so a configuration error destroys the object.
  std::unique_ptr<Postprocess> postprocessor = postprocessorSelect(params);
  postprocessor->configure(params);
  return postprocessor.release();
}

}  // namespace QV
