// Detectors whose boxes come out as fractions of the image: SSD-style outputs (offsets from prior
// boxes and per-class logits, both quantised) and the stream of boxes a device has already
// suppressed.
#pragma once

#include <utility>
#include <vector>

#include "qv_postprocess_detection.h"

namespace QV {

class DetectionPostprocess : public DetectionPostprocessBaseIf {
 public:
  void configure(const ModelParamsReadAccess& params) override;
  // Anchors (float, centre y, centre x, height, width), uint8 box offsets (y, x, h, w) and uint8
  // class logits, with or without a leading background column, to candidate boxes and one
  // sigmoid score per column.
  void inputDataProcess(std::vector<BasicTensor>& inputs, std::vector<NMS::BoxCornerEnc>& boxes,
                        std::vector<float>& scores) override;
  std::pair<double, double> boxScaleGet() override {
    return {static_cast<double>(m_imageWidth), static_cast<double>(m_imageHeight)};
  }

 protected:
  // Which of the three inputs holds the anchors, the boxes and the class probabilities.
  struct SsdRoles {
    size_t anchors;
    size_t boxes;
    size_t probabilities;
  };
  // The roles by the ids of PostProcessorInputs or, without them, by the tensors' shapes; raises
  // when a role is not filled or a tensor fits none.
  SsdRoles rolesFind(std::vector<BasicTensor>& input);

  // Divisors of the centre offsets and of the log sizes, as the model was trained with them.
  double m_xScale = 1.0;
  double m_yScale = 1.0;
  double m_hScale = 1.0;
  double m_wScale = 1.0;
};

// One float tensor from a device that suppressed on its own: per class a count, then that many
// records (ymin, xmin, ymax, xmax, score). Only the confidence threshold is applied here; the
// device has capped and suppressed already.
class DetectionPostprocessYoloHailo : public DetectionPostprocess {
 public:
  // The stream is read as the device wrote it.
  void inputLayoutNormalize(std::vector<BasicTensor>&) override {}
  // The records that pass the threshold, class by class and in stream order: their boxes, one
  // score per box, and their classes in m_classes.
  void inputDataProcess(std::vector<BasicTensor>& inputs, std::vector<NMS::BoxCornerEnc>& boxes,
                        std::vector<float>& scores) override;
  // Every record stays, in stream order.
  void candidatesSuppress(const std::vector<NMS::BoxCornerEnc>& boxes, const std::vector<float>& scores,
                          NMS::Selection& kept) override;

 private:
  // One more than the highest class beyond OutputNumClasses that holds a detection (0: none),
  // reading on from `position`, where class OutputNumClasses starts.
  size_t classesBeyondGet(const float* data, size_t total, size_t position) const;

  std::vector<int> m_classes;  // one per candidate
  bool m_classesBeyondWarned = false;
};

}  // namespace QV
