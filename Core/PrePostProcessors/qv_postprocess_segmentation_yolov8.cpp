/*
 * Decodes YOLOv8 segmentation outputs into detections that each carry a run-length coded mask. The
 * output tensors are told apart as boxes, class scores, mask coefficients and prototypes; the
 * coefficients of the accepted anchors are gathered in box order, and the prototypes are kept by
 * pointer or dequantised. For the kept boxes, coefficients times prototypes give a small mask,
 * which is resampled to model input pixels, thresholded and coded. The result step reads the
 * member buffers filled by inputDataProcess, so it must come after it, while the input tensors are
 * still alive.
 */
#include "qv_postprocess_segmentation_yolov8.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include <Eigen/Core>

#include "qv_checked_size.h"
#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_postprocess_creators.h"
#include "qv_postprocess_yolov8_decode.h"
#include "qv_result_records.h"
#include "qv_string_utilities.h"
#include "qv_tensor_structs.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(SegmentationPostprocessYoloV8);

std::unique_ptr<Postprocess> segmentationPostprocessYoloV8Create() {
  return std::make_unique<SegmentationPostprocessYoloV8>();
}

using namespace YoloV8Decode;

namespace {

constexpr char kFamily[] = "YOLOv8 Segmentation Postprocessor";
// Three heads with a box, a class and a coefficient tensor each, plus one prototype tensor: 3 * 3
// + 1.
constexpr size_t kOutputs = 10;
// Coefficients per anchor of the models whose tensors are found by their shapes.
constexpr size_t kDiscoveredCoefficients = 32;

std::string roleText(const char* role, size_t index) {
  return std::string(kFamily) + ": " + role + " tensor #" + std::to_string(index);
}

// Mask coefficients and prototypes are read as float32 or dequantised from uint8.
bool maskTypeDecoded(const BasicTensor* tensor) {
  return tensor->data != nullptr && (tensor->typeGet() == QV_FLT || tensor->typeGet() == QV_UINT8);
}

// v clamped to [lo, hi]; a NaN gives lo, so that no cast below sees it.
float clampFinite(float v, float lo, float hi) {
  // The test is negated because a comparison with NaN is false: written as v < lo, it would let a
  // NaN through to the return below.
  if (!(v >= lo))
    return lo;
  return v > hi ? hi : v;
}

// One corner of a crop window on the prototype grid: computed in double, rounded to float,
// clamped, truncated.
size_t windowEdge(double value, size_t limit) {
  // The result may equal limit, so it can serve as an exclusive end: on a grid 160 wide, 161
  // becomes 160 and -1 becomes 0.
  return static_cast<size_t>(clampFinite(static_cast<float>(value), 0.0f, static_cast<float>(limit)));
}

}  // namespace

nlohmann::json SegmentationPostprocessYoloV8::forward(std::vector<BasicTensor>& inputs) {
  QV_TRACE_SCOPE(SegmentationPostprocessYoloV8, "SegmentationPostprocessYoloV8::forward", Full);
  return stepsRun(inputs);
}

// The indices in kept must refer to positions in boxes, since resultsPrepare uses them to find the
// coefficient rows.
void SegmentationPostprocessYoloV8::candidatesSuppress(const std::vector<NMS::BoxCornerEnc>& boxes,
                                                       const std::vector<float>& scores, NMS::Selection& kept) {
  QV_TRACE_SCOPE(SegmentationPostprocessYoloV8, "SegmentationPostprocessYoloV8::NonMaxSuppression", Full);
  suppressionRun(boxes, scores, kept);
}

// Folds the dimensions before the last into one row count, so that the later steps can read
// shape[1] as rows and shape[2] as values per row. A shape of {1, 80, 80, 32} becomes {1, 6400,
// 32}. Only the shape is rewritten, and a tensor with fewer than two dimensions is left alone for
// the rank checks.
void SegmentationPostprocessYoloV8::inputLayoutNormalize(std::vector<BasicTensor>& inputs) {
  for (BasicTensor& tensor : inputs) {
    if (tensor.shape.size() < 2)
      continue;
    const std::vector<size_t> leading(tensor.shape.begin(), tensor.shape.end() - 1);
    const size_t rows = checkedShapeSize(leading, 1, std::string(kFamily) + ": output tensor '" + tensor.name + "'");
    tensor.shape = {1, rows, tensor.shape.back()};
  }
}

// Finds the role of the tensors, decodes boxes and scores, then validates the mask tensors before
// anything is read from them. The gathering and dequantising at the end do no checks of their own
// and rely on those made here.
void SegmentationPostprocessYoloV8::inputDataProcess(std::vector<BasicTensor>& inputs,
                                                     std::vector<NMS::BoxCornerEnc>& boxes,
                                                     std::vector<float>& scores) {
  QV_TRACE_SCOPE(SegmentationPostprocessYoloV8, "SegmentationPostprocessYoloV8::inputDataProcess", Full);
  inputSizeCheck(inputs, kOutputs, "YOLOv8 Segmentation");
  const size_t heads = (inputs.size() - 1) / 3;
  // These vectors hold pointers into inputs, which must therefore not be resized while they are in
  // use.
  std::vector<BasicTensor*> boxTensors(heads, nullptr);
  std::vector<BasicTensor*> probTensors(heads, nullptr);
  std::vector<BasicTensor*> maskTensors(heads, nullptr);
  BasicTensor* proto = nullptr;

  findPostprocessorMasksAndProtoInputs(inputs, maskTensors, proto);
  findPostprocessorInputsOrder(boxTensors, probTensors, inputs, m_outputNumClasses, m_postProcessorInputs,
                               m_outputClassIDAdjustment, m_regMax);
  // accepted[h] lists the anchors of head h that passed. Boxes and coefficients are matched by
  // this order alone, so both must follow it, head by head.
  const std::vector<std::vector<size_t>> accepted =
      processTensors(boxes, scores,
                     {boxTensors, probTensors, static_cast<float>(m_outputConfThreshold), m_outputNumClasses,
                      m_imageWidth, m_imageHeight, m_sigmoidOnCls, 0, 0.5f, {}});

  // The coefficient tensors are read like tensor #0, row a of head h for anchor a of head h.
  static const std::string mismatch =
      std::string(kFamily) +
      ": postprocessor inputs specified in model JSON parameters do not match actual model results: ";
  // A role stays null when no output has the id given for it, so this must be ruled out before the
  // pointers are followed.
  for (size_t h = 0; h < heads; ++h)
    if (maskTensors[h] == nullptr)
      QV_ERROR(ErrorCode::OperationFailed, mismatch + "missing mask coefficient tensor #" + std::to_string(h));
  if (proto == nullptr)
    QV_ERROR(ErrorCode::OperationFailed, mismatch + "missing prototype tensor");
  // The ranks are checked first because the code below indexes shape[1] and shape[2].
  for (size_t h = 0; h < heads; ++h)
    rankCheck(maskTensors[h], kFamily, "mask coefficient", static_cast<int>(h));
  rankCheck(proto, kFamily, "prototype", 0);

  // Tensor #0 sets the coefficient count and the element type that the other heads are compared
  // with. Only its type is tested for being decodable; the others pass by having the same type and
  // non-null data.
  m_coefficientCount = maskTensors[0]->shape[2];
  const QVType maskType = maskTensors[0]->typeGet();
  if (!maskTypeDecoded(maskTensors[0]))
    QV_ERROR(ErrorCode::NotSupported, roleText("mask coefficient", 0) + " is of type " + maskTensors[0]->typeName() +
                                          ", while float32 and uint8 are decoded");
  for (size_t h = 0; h < heads; ++h) {
    const BasicTensor* t = maskTensors[h];
    const int head = static_cast<int>(h);
    if (t->shape[2] != m_coefficientCount)
      QV_ERROR(ErrorCode::IncorrectValue, roleText("mask coefficient", h) + " has " + std::to_string(t->shape[2]) +
                                              " coefficients per anchor, while tensor #0 has " +
                                              std::to_string(m_coefficientCount));
    // An accepted anchor number is used as a row number in the coefficient tensor too, so a
    // shorter tensor would be read past its end.
    if (t->shape[1] != boxTensors[h]->shape[1])
      QV_ERROR(ErrorCode::IncorrectValue, roleText("mask coefficient", h) + " has " + std::to_string(t->shape[1]) +
                                              " rows, while head #" + std::to_string(h) + " has " +
                                              std::to_string(boxTensors[h]->shape[1]) + " anchors");
    if (t->typeGet() != maskType || t->data == nullptr)
      QV_ERROR(ErrorCode::NotSupported, roleText("mask coefficient", h) + " is of type " + t->typeName() +
                                            ", while tensor #0 is " + qvType2String(maskType));
    elementsCheck(t, t->shape[1], m_coefficientCount, kFamily, "mask coefficient", head);
    // The result of quantGet is not used here; coefficientsGather later reads
    // quantization.entries[0] directly.
    if (maskType == QV_UINT8)
      quantGet(t, kFamily, "mask coefficient", head);
  }
  // A mask value is the dot product of a detection's coefficients and a prototype pixel's values,
  // so both must have the same length.
  if (proto->shape[2] != m_coefficientCount)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": the prototype tensor has " +
                                            std::to_string(proto->shape[2]) +
                                            " values per pixel, while the mask coefficient tensors have " +
                                            std::to_string(m_coefficientCount) + " coefficients per anchor");
  if (!maskTypeDecoded(proto))
    QV_ERROR(ErrorCode::NotSupported, std::string(kFamily) + ": the prototype tensor is of type " +
                                          proto->typeName() + ", while float32 and uint8 are decoded");
  elementsCheck(proto, proto->shape[1], proto->shape[2], kFamily, "prototype", 0);
  if (proto->typeGet() == QV_UINT8)
    quantGet(proto, kFamily, "prototype", 0);

  // Gathering copies the coefficients, while float prototypes are only pointed to.
  coefficientsGather(maskTensors, accepted);
  prototypesTake(proto);
}

// Fills masks, one per head, and proto, either by tensor width or by the ids in
// m_postProcessorInputs. With ids, a role without a match stays null and is reported by the
// caller.
void SegmentationPostprocessYoloV8::findPostprocessorMasksAndProtoInputs(std::vector<BasicTensor>& inputs,
                                                                       std::vector<BasicTensor*>& masks,
                                                                       BasicTensor*& proto) {
  const int64_t expected_shape_2 = static_cast<int64_t>(kDiscoveredCoefficients);
  // With 32 classes a class tensor is as wide as a coefficient tensor, so the width could not tell
  // them apart and the ids are required.
  QV_CHECK(m_outputNumClasses != expected_shape_2 || !m_postProcessorInputs.empty(),
           operandName("m_OutputNumClasses != expected_shape_2 || !m_PostProcessorInputs.empty()")
               << "PostProcessorInputs must be specified when OutputNumClasses = " << expected_shape_2);
  const size_t heads = masks.size();

  if (m_postProcessorInputs.empty()) {
    std::vector<BasicTensor*> found;
    // The rank of 3 is what inputLayoutNormalize leaves behind; a tensor still in four dimensions
    // would not be found.
    for (BasicTensor& tensor : inputs)
      if (tensor.shape.size() == 3 && tensor.shape[2] == kDiscoveredCoefficients)
        found.push_back(&tensor);
    if (found.empty())
      QV_ERROR(ErrorCode::IncorrectValue, "No output tensors found for masks");
    // Box tensors of 8 bins are as wide: the roles are then told only by PostProcessorInputs.
    if (found.size() != heads + 1)
      QV_ERROR(ErrorCode::IncorrectValue,
               std::string(kFamily) + ": " + std::to_string(found.size()) + " output tensors have " +
                   std::to_string(kDiscoveredCoefficients) + " values per row, while the prototypes and the " +
                   std::to_string(heads) + " heads' mask coefficients are " + std::to_string(heads + 1) +
                   "; PostProcessorInputs must name them");
    // Most rows first: for a 640x640 input the prototypes have 160 * 160 = 25600 rows and the
    // heads 6400, 1600 and 400. The prototypes thus come out at index 0 and the heads follow from
    // the finest grid to the coarsest.
    std::stable_sort(found.begin(), found.end(),
                     [](const BasicTensor* a, const BasicTensor* b) { return a->shape[1] > b->shape[1]; });
    proto = found[0];
    for (size_t h = 0; h < heads; ++h)
      masks[h] = found[h + 1];
    return;
  }

  // inputSizeCheck has established one id per output.
  const size_t first = 2 * heads;
  // The ids are ordered by role. With three heads, entries 6 to 8 name the coefficient tensors and
  // entry 9 the prototypes.
  for (BasicTensor& tensor : inputs) {
    for (size_t h = 0; h < heads; ++h)
      if (m_postProcessorInputs[first + h] == tensor.id)
        masks[h] = &tensor;
    if (m_postProcessorInputs[first + heads] == tensor.id)
      proto = &tensor;
  }
}

// Builds a dense table with one row of M floats per accepted anchor, so that row i belongs to box
// i and suppression indices can address it directly.
void SegmentationPostprocessYoloV8::coefficientsGather(const std::vector<BasicTensor*>& masks,
                                                       const std::vector<std::vector<size_t>>& accepted) {
  QV_TRACE_SCOPE(SegmentationPostprocessYoloV8, "SegmentationPostprocessYoloV8::get_mask_tensor", Full);
  const size_t M = m_coefficientCount;
  // The table is sized by m_boxes, while the loops below write one row per accepted anchor. The
  // two counts must agree, or out would run past the end or leave zero rows.
  m_maskCoefficients.assign(checkedMul(m_boxes.size(), M, kFamily), 0.0f);
  float* out = m_maskCoefficients.data();
  for (size_t h = 0; h < masks.size(); ++h) {
    // A null float pointer means uint8 here, as inputDataProcess has admitted no other type.
    if (const float* data = masks[h]->dataGet<float>()) {
      for (const size_t a : accepted[h]) {
        std::copy_n(data + a * M, M, out);
        out += M;
      }
    } else {
      const uint8_t* q = masks[h]->dataGet<uint8_t>();
      const QuantScaleZero& quant = masks[h]->quantization.entries[0];
      const float s = static_cast<float>(quant.scale), z = static_cast<float>(quant.zero);
      for (const size_t a : accepted[h]) {
        const uint8_t* row = q + a * M;
        // With scale 0.05 and zero point 128, a stored 148 becomes (148 - 128) * 0.05 = 1.0.
        for (size_t k = 0; k < M; ++k)
          out[k] = (static_cast<float>(row[k]) - z) * s;
        out += M;
      }
    }
  }
}

// Makes the prototypes readable as floats through m_protoData. Float data is not copied, so the
// tensor must outlive the mask computation; uint8 data is dequantised into a member buffer.
void SegmentationPostprocessYoloV8::prototypesTake(BasicTensor* proto) {
  QV_TRACE_SCOPE(SegmentationPostprocessYoloV8, "SegmentationPostprocessYoloV8::get_proto_tensor", Full);
  m_protoShape = proto->shape;
  if (const float* data = proto->dataGet<float>()) {
    m_protoData = data;
    m_protoDequantised.clear();
    return;
  }
  const uint8_t* q = proto->dataGet<uint8_t>();
  const QuantScaleZero& quant = proto->quantization.entries[0];
  const float s = static_cast<float>(quant.scale), z = static_cast<float>(quant.zero);
  m_protoDequantised.resize(proto->linearSize);
  for (size_t i = 0; i < proto->linearSize; ++i)
    m_protoDequantised[i] = s * (static_cast<float>(q[i]) - z);
  // Taken after the resize, which may have moved the buffer.
  m_protoData = m_protoDequantised.data();
}

// Picks the coefficient rows of the kept boxes, computes their masks and attaches mask j to record
// j. This needs detectionsWrite to write its records in the order of kept.
void SegmentationPostprocessYoloV8::resultsPrepare(nlohmann::json& result, const NMS::Selection& kept) {
  QV_TRACE_SCOPE(SegmentationPostprocessYoloV8, "SegmentationPostprocessYoloV8::resultsPrepare", Full);
  std::vector<std::vector<float>> rows;
  rows.reserve(kept.size());
  const size_t M = m_coefficientCount;
  for (size_t j = 0; j < kept.size(); ++j) {
    // boxIndices count boxes as they were before suppression, which is the row order of the table:
    // box 5 with 32 coefficients starts at float 160.
    const float* row = m_maskCoefficients.data() + static_cast<size_t>(kept.boxIndices[j]) * M;
    rows.emplace_back(row, row + M);
  }
  std::vector<nlohmann::json> masks;
  processMasks(rows, kept.boxes, masks);
  detectionsWrite(result, kept.boxes, kept.classes, kept.scores);
  for (size_t j = 0; j < masks.size(); ++j)
    result[j][ResultKey::mask] = std::move(masks[j]);
}

// Computes one mask record per detection, in order. Only the grid cells around a box are
// evaluated, in a scratch grid shared by all detections, and the resampled mask covers only the
// box.
void SegmentationPostprocessYoloV8::processMasks(const std::vector<std::vector<float>>& coefficientRows,
                                                 const std::vector<NMS::BoxCornerEnc>& boxes,
                                                 std::vector<nlohmann::json>& masks) {
  QV_TRACE_SCOPE(SegmentationPostprocessYoloV8, "SegmentationPostprocessYoloV8::processMasks", Full);
  masks.clear();
  masks.resize(coefficientRows.size());
  if (coefficientRows.empty())
    return;

  const int W = m_imageWidth, H = m_imageHeight;
  if (W <= 0 || H <= 0)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": masks need the model input size, while it is " +
                                            std::to_string(W) + "x" + std::to_string(H));
  // The prototypes arrive as a flat pixel count, so the grid is recovered from the aspect of the
  // model input: height = sqrt(N * H / W).
  const size_t N = m_protoShape[1];
  const size_t Mp = m_protoShape[2];
  // Multiplying before dividing keeps the integer division from losing the ratio. For a 640x384
  // input and N = 15360, 15360 * 384 / 640 = 9216, whose root gives 96 rows and 15360 / 96 = 160
  // columns.
  const uint64_t scaled = checkedMul(N, static_cast<size_t>(H), kFamily) / static_cast<uint64_t>(W);
  const size_t Ph = static_cast<size_t>(std::sqrt(static_cast<double>(scaled)));
  const size_t Pw = Ph == 0 ? 0 : N / Ph;
  // Every prototype pixel must sit on the grid, else the masks land elsewhere than their boxes.
  if (Ph == 0 || Pw == 0 || Ph * Pw != N)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": the " + std::to_string(N) +
                                            " prototype pixels do not form a grid of the model input's " +
                                            std::to_string(W) + "x" + std::to_string(H) + " aspect");
  // Grid cells per model input pixel, such as 160 / 640 = 0.25. Multiplying a box coordinate by sx
  // or sy gives input pixels, and by ax or ay after that gives grid cells.
  const float ax = static_cast<float>(Pw) / static_cast<float>(W);
  const float ay = static_cast<float>(Ph) / static_cast<float>(H);
  const auto [sx, sy] = boxScaleGet();

  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const RowMajor> P(m_protoData, static_cast<Eigen::Index>(N), static_cast<Eigen::Index>(Mp));
  // Zero outside every window: each detection sets its window back to zero when it is done.
  m_accumulator.assign(N, 0.0f);
  float* A = m_accumulator.data();

  for (size_t i = 0; i < coefficientRows.size(); ++i) {
    const NMS::BoxCornerEnc& b = boxes[i];
    const std::vector<float>& c = coefficientRows[i];
    // The Eigen map below reads Mp values from c, whatever its size.
    if (c.size() != Mp)
      QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": detection #" + std::to_string(i) + " has " +
                                              std::to_string(c.size()) + " mask coefficients, while the prototypes have " +
                                              std::to_string(Mp));
    // One grid cell beyond the box on every side, so that the resampling finds computed
    // neighbours at the box border.
    const size_t x0 = windowEdge(std::floor(b.xmin * sx * ax) - 1, Pw);
    const size_t y0 = windowEdge(std::floor(b.ymin * sy * ay) - 1, Ph);
    // The far edges are exclusive. A box from 100 to 200 input pixels at 0.25 cells per pixel
    // starts at 25 - 1 = 24 and ends at 50 + 1 = 51, so cells 24 to 50 are computed.
    const size_t x1 = windowEdge(std::ceil(b.xmax * sx * ax) + 1, Pw);
    const size_t y1 = windowEdge(std::ceil(b.ymax * sy * ay) + 1, Ph);

    // The values are listed as ymin, xmin, ymax, xmax and must match the member order of
    // MaskImageBox. Both ends are rounded up and the far one is exclusive: 10.2 to 20.7 covers
    // pixels 11 to 20.
    const MaskImageBox box{clampFinite(static_cast<float>(std::ceil(b.ymin * sy)), 0.0f, static_cast<float>(H)),
                           clampFinite(static_cast<float>(std::ceil(b.xmin * sx)), 0.0f, static_cast<float>(W)),
                           clampFinite(static_cast<float>(std::ceil(b.ymax * sy)), 0.0f, static_cast<float>(H)),
                           clampFinite(static_cast<float>(std::ceil(b.xmax * sx)), 0.0f, static_cast<float>(W))};
    const int top = static_cast<int>(box.y1), left = static_cast<int>(box.x1);
    const int height = static_cast<int>(box.y2) - top, width = static_cast<int>(box.x2) - left;
    // A box without a pixel (outside the image, or thinner than one pixel) has no runs.
    if (height <= 0 || width <= 0) {
      // Such a box must not reach rle, which raises an error for a box without pixels. A far edge
      // before the near one would give a negative extent, which is reported as 0.
      masks[i] = {{"height", std::max(height, 0)}, {"width", std::max(width, 0)}, {"x_min", left},
                  {"y_min", top}, {"data", ""}};
      continue;
    }

    const bool window = x1 > x0 && y1 > y0;
    if (window) {
      const Eigen::Map<const Eigen::VectorXf> coefficients(c.data(), static_cast<Eigen::Index>(Mp));
      const Eigen::Index cols = static_cast<Eigen::Index>(x1 - x0);
      // Row r of the window is a contiguous block of prototype pixels starting at r * Pw + x0.
      // Multiplying that block by the coefficients gives one logit per cell, written straight into
      // the scratch grid.
      for (size_t r = y0; r < y1; ++r) {
        float* cells = A + r * Pw + x0;
        Eigen::Map<Eigen::VectorXf> out(cells, cols);
        out.noalias() = P.middleRows(static_cast<Eigen::Index>(r * Pw + x0), cols) * coefficients;
        // Above 0.5 exactly when the logit is positive; the rest counts as 0.
        for (Eigen::Index k = 0; k < cols; ++k)
          cells[k] = cells[k] > 0.0f ? 1.0f / (1.0f + std::exp(-cells[k])) : 0.0f;
      }
    }
    // m_maskBytes is overwritten for each detection, so it has to be coded before the next one.
    bilinearInterpolateMask(A, Ph, Pw, box, W, H, m_maskBytes);
    masks[i] = rle(m_maskBytes, box);
    // Clearing just the window avoids refilling the whole grid. Values left behind could be picked
    // up by the resampling of a later box nearby.
    if (window)
      for (size_t r = y0; r < y1; ++r)
        std::fill(A + r * Pw + x0, A + r * Pw + x1, 0.0f);
  }
}

// Writes one byte, 0 or 1, per image pixel of the box, row by row. A pixel is mapped to the grid
// by its centre, and its value is blended from the four cells around it.
void SegmentationPostprocessYoloV8::bilinearInterpolateMask(const float* A, size_t Ph, size_t Pw,
                                                            const MaskImageBox& box, int imageWidth,
                                                            int imageHeight, std::vector<uint8_t>& out) {
  QV_TRACE_SCOPE(SegmentationPostprocessYoloV8, "SegmentationPostprocessYoloV8::bilinearInterpolateMask", Full);
  const int X1 = static_cast<int>(box.x1), Y1 = static_cast<int>(box.y1);
  const int X2 = static_cast<int>(box.x2), Y2 = static_cast<int>(box.y2);
  const size_t h = static_cast<size_t>(std::max(Y2 - Y1, 0));
  const size_t w = static_cast<size_t>(std::max(X2 - X1, 0));
  out.assign(h * w, 0);
  if (h == 0 || w == 0 || Ph == 0 || Pw == 0)
    return;
  const float ax = static_cast<float>(Pw) / static_cast<float>(imageWidth);
  const float ay = static_cast<float>(Ph) / static_cast<float>(imageHeight);

  // The neighbours and weights of a column are the same in every row.
  struct Column {
    size_t k, k1;
    float wx;
  };
  std::vector<Column> columns(w);
  for (size_t j = 0; j < w; ++j) {
    // Pixel 10 at 0.25 cells per pixel lies at 10.5 * 0.25 - 0.5 = 2.125: left neighbour 2, right
    // neighbour 3, weight 0.125 for the right one.
    const float fx = (static_cast<float>(X1 + static_cast<int>(j)) + 0.5f) * ax - 0.5f;
    // Near the left border fx lies in (-0.5, 0): it truncates to 0 and extrapolates.
    const size_t k = std::min(static_cast<size_t>(std::max(static_cast<int>(fx), 0)), Pw - 1);
    // In the last column both neighbours are the same cell, so the weights add up to 1 on it and
    // the value is simply continued to the border.
    columns[j] = {k, std::min(Pw - 1, k + 1), fx - static_cast<float>(k)};
  }
  for (size_t i = 0; i < h; ++i) {
    const float fy = (static_cast<float>(Y1 + static_cast<int>(i)) + 0.5f) * ay - 0.5f;
    // Rows follow the same rule as columns: cast to int, raise to 0, then cap at the last row, so
    // that neither index leaves the grid.
    const size_t l = std::min(static_cast<size_t>(std::max(static_cast<int>(fy), 0)), Ph - 1);
    const size_t m = std::min(Ph - 1, l + 1);
    const float wy = fy - static_cast<float>(l);
    const float* upper = A + l * Pw;
    const float* lower = A + m * Pw;
    uint8_t* row = out.data() + i * w;
    for (size_t j = 0; j < w; ++j) {
      const Column& col = columns[j];
      // Blends horizontally in the upper and the lower grid row, then vertically between the two
      // results.
      const float v = (col.wx * upper[col.k1] + (1 - col.wx) * upper[col.k]) * (1 - wy) +
                      (col.wx * lower[col.k1] + (1 - col.wx) * lower[col.k]) * wy;
      // The comparison is strict: a pixel halfway between a cell of 1 and a cell of 0 gets 0.5 and
      // stays outside the mask.
      row[j] = v > 0.5f ? 1 : 0;
    }
  }
}

// Codes the mask as alternating runs over its pixels in row order; a run may continue from one row
// into the next. The pixels 0 0 1 1 1 0 give the values 0, 1, 0 and the lengths 2, 3, 1, which
// take 24 bytes before the base64 step.
nlohmann::json SegmentationPostprocessYoloV8::rle(const std::vector<uint8_t>& mask, const MaskImageBox& box) {
  QV_TRACE_SCOPE(SegmentationPostprocessYoloV8, "SegmentationPostprocessYoloV8::rle", Full);
  // Coordinates are image pixels: anything else cannot be truncated to an int.
  for (const float v : {box.x1, box.y1, box.x2, box.y2})
    if (!(v >= 0.0f && v < 1e9f))
      QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": the image box coordinate " + std::to_string(v) +
                                              " is no image pixel");
  const int left = static_cast<int>(box.x1), top = static_cast<int>(box.y1);
  const int height = static_cast<int>(box.y2) - top, width = static_cast<int>(box.x2) - left;
  const std::string boxText = "[" + std::to_string(left) + ", " + std::to_string(top) + ", " +
                              std::to_string(static_cast<int>(box.x2)) + ", " +
                              std::to_string(static_cast<int>(box.y2)) + "]";
  if (height <= 0 || width <= 0)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": the image box " + boxText +
                                            " has no pixels, while run-length coding needs at least one");
  // A run length is an int32: the mask must have fewer pixels.
  if (static_cast<int64_t>(height) * width > INT32_MAX)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": the image box " + boxText +
                                            " has more pixels than a run length can count");
  // Together with the test for an empty box, this guarantees that mask[0] exists below.
  if (mask.size() != static_cast<size_t>(height) * static_cast<size_t>(width))
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": the mask holds " + std::to_string(mask.size()) +
                                            " pixels, while its image box " + boxText + " has " +
                                            std::to_string(height) + "x" + std::to_string(width));

  // Run lengths first, then the payload: values, then lengths, as little-endian int32.
  std::vector<int32_t> lengths;
  lengths.reserve(64);
  // The first pixel is already counted, so the loop starts at the second and compares each pixel
  // with the one before it.
  int32_t length = 1;
  for (size_t p = 1; p < mask.size(); ++p) {
    // Any non-zero byte counts as set, so different non-zero values stay in one run.
    if ((mask[p] != 0) == (mask[p - 1] != 0)) {
      ++length;
      continue;
    }
    lengths.push_back(length);
    length = 1;
  }
  // The loop stores a run only when the next one begins, so the last is added here. The lengths
  // then sum to the number of pixels.
  lengths.push_back(length);

  const size_t runs = lengths.size();
  // Four bytes for the value and four for the length of each run. The zero fill supplies the upper
  // three bytes of the values, of which only the lowest is written.
  std::vector<uint8_t> payload(8 * runs, 0);
  // Runs alternate, so the value of run r is the first pixel's when r is even.
  const uint8_t first = mask[0] != 0 ? 1 : 0;
  for (size_t r = 0; r < runs; ++r)
    payload[4 * r] = static_cast<uint8_t>(first ^ (r & 1));
  // The lengths begin after all the values, at byte 4 * runs.
  uint8_t* out = payload.data() + 4 * runs;
  for (const int32_t n : lengths) {
    // Shifting an unsigned copy gives the same byte order on every host: 300 is written as 44, 1,
    // 0, 0.
    const uint32_t u = static_cast<uint32_t>(n);
    out[0] = static_cast<uint8_t>(u);
    out[1] = static_cast<uint8_t>(u >> 8);
    out[2] = static_cast<uint8_t>(u >> 16);
    out[3] = static_cast<uint8_t>(u >> 24);
    out += 4;
  }
  // The runs carry no row breaks, so a reader needs the width to restore the rows, and x_min and
  // y_min to place them in the model input.
  return {{"height", height},
          {"width", width},
          {"x_min", left},
          {"y_min", top},
          {"data", base64Encode(payload.data(), payload.size())}};
}

}  // namespace QV
