// Instance segmentation on YOLOv8-style models: the detection heads give the boxes, a coefficient
// tensor per head gives every box its mask coefficients, and one prototype tensor shared by all
// boxes gives the mask basis. Each mask is the product of its coefficients and the prototypes
// (Eigen's dense products) on the prototype grid, inside its box; every kept detection carries
// its mask, run-length coded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_nms.h"
#include "qv_postprocess_yolov8.h"

namespace QV {

// A detection's box in image pixels (ceilings of the decoded corners, clamped to the image), in
// the order of NMS::BoxCornerEnc. Truncated, the mask covers columns x1 .. x2 - 1, rows y1 .. y2 - 1.
struct MaskImageBox {
  float y1;
  float x1;
  float y2;
  float x2;
};

// The model's ten outputs, after reshaping to [1, rows, columns], channel last: per head (three,
// the finest grid first) a box tensor [1, A, 4R], a probability tensor [1, A, K] and a
// coefficient tensor [1, A, M]; then the prototypes [1, Ph * Pw, M], pixel after pixel, row by row.
class SegmentationPostprocessYoloV8 : public DetectionPostprocessYoloV8 {
 public:
  // The frame's steps, traced under this family's own group.
  nlohmann::json forward(std::vector<BasicTensor>& inputs) override;
  void candidatesSuppress(const std::vector<NMS::BoxCornerEnc>& boxes, const std::vector<float>& scores,
                          NMS::Selection& kept) override;
  // Only the reshape: the outputs must be channel-last, OutputTensorLayout is not consulted.
  void inputLayoutNormalize(std::vector<BasicTensor>& inputs) override;
  // The candidates of the box heads, the coefficients of every candidate and the prototypes.
  void inputDataProcess(std::vector<BasicTensor>& inputs, std::vector<NMS::BoxCornerEnc>& boxes,
                        std::vector<float>& scores) override;
  // The detection objects of the kept entries, each with its "mask" record.
  void resultsPrepare(nlohmann::json& result, const NMS::Selection& kept) override;

  // The coefficient tensor of every head and the prototype tensor: by the ids at positions 6 to
  // 9 of PostProcessorInputs, else by their width M = 32 (the most rows is the prototype, then
  // the heads by their anchor counts, largest first). masks comes sized to the head count.
  // The names findPostprocessorMasksAndProtoInputs and processMasks are kept as callers know them;
  // not to be renamed.
  void findPostprocessorMasksAndProtoInputs(std::vector<BasicTensor>& inputs, std::vector<BasicTensor*>& masks,
                                            BasicTensor*& proto);

  // One mask record per coefficient row, for the kept box of the same index.
  void processMasks(const std::vector<std::vector<float>>& coefficientRows,
                    const std::vector<NMS::BoxCornerEnc>& boxes, std::vector<nlohmann::json>& masks);

  // The binary mask of the image box, one byte per pixel, row by row, from the activated mask on
  // the prototype grid (Ph x Pw) of an imageWidth x imageHeight model input.
  static void bilinearInterpolateMask(const float* activated, size_t Ph, size_t Pw, const MaskImageBox& box,
                                      int imageWidth, int imageHeight, std::vector<uint8_t>& out);

  // The mask record {"height", "width", "x_min", "y_min", "data"} of the binary mask of the
  // image box (a byte other than 0 counts as 1): "data" is the base64 text of the run values,
  // then the run lengths, as little-endian int32. Raises on a box without pixels or a mask of another size than the box.
  static nlohmann::json rle(const std::vector<uint8_t>& mask, const MaskImageBox& box);

 private:
  // Gathers the coefficient rows of the accepted anchors, in candidate order.
  void coefficientsGather(const std::vector<BasicTensor*>& masks, const std::vector<std::vector<size_t>>& accepted);
  void prototypesTake(BasicTensor* proto);

  std::vector<float> m_maskCoefficients;  // coefficient count per candidate of m_boxes
  size_t m_coefficientCount = 0;
  const float* m_protoData = nullptr;     // the float prototypes of the current call, not owned
  std::vector<float> m_protoDequantised;  // the prototypes of a uint8 model
  std::vector<size_t> m_protoShape;
  std::vector<float> m_accumulator;       // the mask of one detection on the prototype grid
  std::vector<uint8_t> m_maskBytes;       // the binary mask of one detection in image pixels
};

}  // namespace QV
