// Licence plates: the characters of one plate detected as boxes, one class per character, and
// reported as one text read from left to right with one confidence for the whole plate.
#pragma once

#include <nlohmann/json.hpp>

#include "qv_postprocess_detection.h"
#include "qv_postprocess_yolo.h"
#include "qv_postprocess_yolov8.h"

namespace QV {

// The plate result builder, for any decoder of the frame.
class DetectionPostprocessPlates : public virtual DetectionPostprocessBaseIf {
 public:
  // [{"label": the kept characters' labels ordered by left edge (then label, then score),
  //   "score": the geometric mean of their scores}]; [{"label": "", "score": 0}] without any.
  void resultsPrepare(nlohmann::json& result, const NMS::Selection& kept) override;
};

class DetectionPostprocessYoloPlates : public DetectionPostprocessYolo, public DetectionPostprocessPlates {};

class DetectionPostprocessYoloV8Plates : public DetectionPostprocessYoloV8, public DetectionPostprocessPlates {};

}  // namespace QV
