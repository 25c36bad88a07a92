// Anchor-based YOLO detectors: three anchors per grid cell, sigmoid-decoded centres and sizes.
// Every output row has its own stride, grid offset and anchor size, delivered by the model as
// three constant tensors or generated from the configured anchors and strides.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "qv_postprocess_detection.h"

namespace QV {

class DetectionPostprocessYolo : public virtual DetectionPostprocessBaseIf {
 public:
  void configure(const ModelParamsReadAccess& params) override;
  void inputDataProcess(std::vector<BasicTensor>& inputs, std::vector<NMS::BoxCornerEnc>& boxes,
                        std::vector<float>& scores) override;
  std::pair<double, double> boxScaleGet() override { return {1.0, 1.0}; }

  // The box tensors (heads) in decoding order and, when the model delivers them, the tensors of
  // the row constants "xy_mul_concat", "grid_concat" and "anchor_grid_concat"; indices not
  // found keep their incoming value.
  // Name kept as callers know it; not to be renamed.
  virtual void findPostprocessorInputsOrder(std::vector<BasicTensor>& inputs, std::vector<int>& boxIndices,
                                            int& xyMulIndex, int& gridIndex, int& anchorGridIndex);

 protected:
  // Per head, per anchor: (width, height) in pixels.
  std::vector<std::vector<std::vector<int>>> m_anchors;
  // Per head, in pixels.
  std::vector<int> m_strides;

 private:
  // Row constants of the current call when generated; reused for their capacity.
  std::vector<int32_t> m_strideRows;
  std::vector<float> m_gridRows;
  std::vector<float> m_anchorGridRows;

  void constantsGenerate(const std::vector<BasicTensor>& inputs, const std::vector<int>& boxIndices, size_t total);
};

}  // namespace QV
