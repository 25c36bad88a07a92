#include "qv_postprocess_factory.h"

#include <memory>
#include <string>
#include <vector>

#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_postprocess_creators.h"
#include "qv_string_utilities.h"
#include "qv_warned_once.h"

namespace QV {
namespace {

using Creator = std::unique_ptr<Postprocess> (*)();

// How a family finds the roles of its output tensors.
enum class InputRoles {
  ByShape,  // from the tensors' shapes when PostProcessorInputs is empty (or it needs no roles)
  ByIds,    // only from PostProcessorInputs, which models of ConfigVersion 2 on must give
};

struct PostprocessorType {
  const char* name;  // OutputPostprocessType, compared exactly
  Creator create;    // null: the family is not part of this build
  InputRoles roles;
};

constexpr InputRoles kByShape = InputRoles::ByShape;
constexpr InputRoles kByIds = InputRoles::ByIds;

// Searched in this order; the first exact match wins.
const PostprocessorType postprocessorTypes[] = {
    {"Classification", &classificationPostprocessCreate, kByShape},
    {"Dequantization", &dequantizePostprocessCreate, kByShape},
    {"Segmentation", &segmentationPostprocessCreate, kByShape},
    {"SegmentationYoloV8", &segmentationPostprocessYoloV8Create, kByShape},
    {"FaceDetection", &facePostprocessCreate, kByShape},
    {"HandDetection", &handDetectionPostprocessCreate, kByShape},
    {"PoseDetection", &poseDetectionPostprocessCreate, kByShape},
    {"PoseDetectionYoloV8", &posePostprocessYoloV8Create, kByShape},
    {"TFLiteDetection", &tfliteDetectionPostprocessCreate, kByShape},
    {"DetectionYoloPlates", &detectionPostprocessYoloPlatesCreate, kByIds},
    {"DetectionYoloV8Plates", &detectionPostprocessYoloV8PlatesCreate, kByIds},
    {"DetectionDamoYolo", &detectionPostprocessDamoYoloCreate, kByShape},
    {"DetectionYoloV8OBB", &detectionPostprocessYoloV8OBBCreate, kByShape},
    {"DetectionYoloV8", &detectionPostprocessYoloV8Create, kByShape},
    {"DetectionYoloV10", &detectionPostprocessYoloV10Create, kByIds},
    {"DetectionYoloHailo", &detectionPostprocessYoloHailoCreate, kByShape},
    {"DetectionYolo", &detectionPostprocessYoloCreate, kByShape},
    {"Detection", &detectionPostprocessCreate, kByIds},
    {"BodyPix", &bodyPixPostprocessCreate, kByShape},
    {"Null", &nullPostprocessCreate, kByShape},
};

// An unknown type is not an error: the outputs are passed on as they are.
const PostprocessorType passThroughType = {"None", &passThroughPostprocessCreate, kByShape};

const PostprocessorType& postprocessorTypeFind(const std::string& type) {
  for (const PostprocessorType& candidate : postprocessorTypes)
    if (type == candidate.name)
      return candidate;
  return passThroughType;
}

// A type that names no post-processor passes the outputs on as they are, as "None" does; since a
// slip reads the same way, it is named once per process (for the first few such texts) with the
// nearest known type and the list.
void unknownTypeWarn(const std::string& typeName) {
  static WarnedOnce warned(32);
  if (!warned.take(typeName))
    return;
  std::vector<std::string> names;
  for (const PostprocessorType& candidate : postprocessorTypes) names.push_back(candidate.name);
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  const std::string nearest = textClosestGet(typeName, names);
  QV_WARNING(ErrorCode::IncorrectParameter,
             "Unknown post-processor type '" + textQuote(typeName) + "' (parameter 'OutputPostprocessType'): the "
             "model's outputs are passed on as they are" + (nearest.empty() ? "" : " (did you mean '" + nearest + "'?)") +
                 "; the known types: None, " + list);
}

// Runs after configure, so that the family's own checks (and the mandatory ConfigVersion of the
// detection frame) come first.
void inputRolesCheck(const PostprocessorType& type, const ModelParamsReadAccess& params) {
  if (type.roles != InputRoles::ByIds)
    return;
  if (jsonGetMandatoryValue<int>(params.jsonGet(), "", 0, "ConfigVersion") < 2)
    return;
  if (params.PostProcessorInputs_getOr(std::vector<int>(), 0).empty())
    QV_ERROR(ErrorCode::IncorrectParameter,
             "DetectionPostprocess: parameter 'PostProcessorInputs' in section 'POST_PROCESS' is missing");
}

}  // namespace

std::unique_ptr<Postprocess> postprocessorCreate(const ModelParamsReadAccess& params) {
  if (!params.PythonFile_get(0).empty()) {
    std::unique_ptr<Postprocess> postprocessor = pythonPostprocessCreate();
    postprocessor->configure(params);
    return postprocessor;
  }

  const std::string typeName = params.OutputPostprocessType_get(0);
  const PostprocessorType& type = postprocessorTypeFind(typeName);
  if (&type == &passThroughType && typeName != passThroughType.name)
    unknownTypeWarn(typeName);
  if (type.create == nullptr)
    postprocessorUnavailableRaise(typeName);
  // Owned until configured, so a configuration error destroys the object.
  std::unique_ptr<Postprocess> postprocessor = type.create();
  postprocessor->configure(params);
  inputRolesCheck(type, params);
  return postprocessor;
}

}  // namespace QV
