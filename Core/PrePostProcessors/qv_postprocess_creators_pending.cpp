// Stand-ins for the creators of the YOLOv8 family until its classes land: each raises the
// not-available error. Delete a stand-in in the change that defines its creator beside the class.
#include "qv_postprocess.h"
#include "qv_postprocess_creators.h"

namespace QV {

std::unique_ptr<Postprocess> detectionPostprocessYoloV8Create() { postprocessorUnavailableRaise("DetectionYoloV8"); }
std::unique_ptr<Postprocess> detectionPostprocessDamoYoloCreate() {
  postprocessorUnavailableRaise("DetectionDamoYolo");
}
std::unique_ptr<Postprocess> detectionPostprocessYoloV8OBBCreate() {
  postprocessorUnavailableRaise("DetectionYoloV8OBB");
}
std::unique_ptr<Postprocess> detectionPostprocessYoloV10Create() {
  postprocessorUnavailableRaise("DetectionYoloV10");
}

}  // namespace QV
