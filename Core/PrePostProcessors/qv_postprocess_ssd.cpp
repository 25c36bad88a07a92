/*
 * Turns model outputs into corner boxes with scores, in two ways. One decodes quantised box
 * offsets against float anchors, testing candidates on the stored probability bytes so that boxes
 * without a hit are never decoded. The other reads a float stream of detections that were
 * suppressed before they arrive here. That second path keeps each box's class in a member, filled
 * while the stream is read and used again in the suppress step, so the two steps must run in that
 * order on the same boxes and scores.
 */
#include "qv_postprocess_ssd.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "qv_checked_size.h"
#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_postprocess_creators.h"
#include "qv_tensor_structs.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(DetectionPostprocess);

std::unique_ptr<Postprocess> detectionPostprocessCreate() { return std::make_unique<DetectionPostprocess>(); }
std::unique_ptr<Postprocess> detectionPostprocessYoloHailoCreate() {
  return std::make_unique<DetectionPostprocessYoloHailo>();
}

namespace {

constexpr char kPrefix[] = "DetectionPostprocess: ";

// The last dimension other than 1, scanning from the end; -1 when every dimension is 1.
int64_t lastNonUnitDimension(const std::vector<size_t>& shape) {
  // Trailing dimensions of 1 are skipped: [1, 1917, 4, 1] gives 4, and so does [1, 1917, 4].
  for (auto it = shape.rbegin(); it != shape.rend(); ++it)
    if (*it != 1)
      return static_cast<int64_t>(*it);
  return -1;
}

// Only the first entry is read, so one scale and one zero point hold for the whole tensor. The
// reference points into the tensor and is valid no longer than its quantisation entries.
const QuantScaleZero& ssdQuantGet(const BasicTensor& tensor, const char* role) {
  if (tensor.quantization.entries.empty())
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kPrefix) + "the " + role + " tensor '" + tensor.name +
                                            "' is quantised but has no quantisation parameters");
  const QuantScaleZero& quant = tensor.quantization.entries[0];
  // A zero scale maps every stored byte to one value: the scores would all pass or all fail.
  if (!(std::isfinite(quant.scale) && quant.scale != 0.0))
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kPrefix) + "the " + role + " tensor '" + tensor.name +
                                            "' has the quantisation scale " + std::to_string(quant.scale) +
                                            ", which maps every value to one");
  return quant;
}

// The logit threshold in stored bytes, truncated toward zero; beyond the int range it saturates,
// and a NaN admits every byte, as any threshold below 0 does.
int64_t ssdQuantThresholdGet(double confThreshold, const QuantScaleZero& quant) {
  // The inverse of the sigmoid, so bytes can be compared without computing a score for each.
  // Threshold 0.8 gives the logit 1.386; with scale 0.1 and zero point 128 that is 141.86,
  // truncated to 141. Byte 142 then passes with the score 0.802, byte 141 with 0.786 does not.
  const double L = confThreshold > 0 && confThreshold < 1 ? -std::log(1.0 / confThreshold - 1.0)
                                                          : static_cast<double>(std::numeric_limits<float>::max());
  const float T = static_cast<float>(L) / static_cast<float>(quant.scale) + static_cast<float>(quant.zero);
  // Reached when the scale is too small for a float and becomes 0 while the logit is 0 too, as
  // with a threshold of 0.5.
  if (std::isnan(T))
    return -1;
  // Also catches an infinite quotient, whose conversion to an integer would be undefined.
  if (T >= static_cast<float>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  if (T <= static_cast<float>(std::numeric_limits<int>::min()))
    return std::numeric_limits<int>::min();
  return static_cast<int64_t>(std::trunc(T));
}

}  // namespace

void DetectionPostprocess::configure(const ModelParamsReadAccess& params) {
  DetectionPostprocessBaseIf::configure(params);
  // These four divide the box offsets in the decode, so the default of 1.0 leaves an offset as it
  // is.
  m_xScale = params.XScale_getOr(1.0, 0);
  m_yScale = params.YScale_getOr(1.0, 0);
  m_hScale = params.HScale_getOr(1.0, 0);
  m_wScale = params.WScale_getOr(1.0, 0);
}

// Gives positions in input, found by shape when no ids are configured and by id otherwise. For 90
// classes, [1917, 4] is the anchors, [1, 1917, 4] the boxes and [1, 1917, 91] the probabilities.
DetectionPostprocess::SsdRoles DetectionPostprocess::rolesFind(std::vector<BasicTensor>& input) {
  int input_anchores_idx = -1;
  int input_box_idx = -1;
  int input_perclass_probabilities_idx = -1;
  if (m_postProcessorInputs.empty()) {
    const int64_t C = m_outputNumClasses;
    for (size_t i = 0; i < input.size(); ++i) {
      const std::vector<size_t>& shape = input[i].shape;
      // A scalar has no first dimension to tell its role by.
      if (shape.empty())
        QV_ERROR(ErrorCode::NotSupported, std::string(kPrefix) + "input tensor '" + input[i].name +
                                              "' has no dimensions, so its role cannot be told from its shape");
      const int64_t d0 = static_cast<int64_t>(shape[0]);
      const int64_t dL = lastNonUnitDimension(shape);
      // Must be tested before the width: the anchors are four wide as well, and only their missing
      // batch dimension sets them apart from the boxes.
      if (d0 != 1)
        input_anchores_idx = static_cast<int>(i);
      else if (dL == 4)
        input_box_idx = static_cast<int>(i);
      else if (dL == C + m_outputClassIDAdjustment || dL == C + 1 || dL == C)
        input_perclass_probabilities_idx = static_cast<int>(i);
      else
        QV_ERROR(ErrorCode::NotSupported, std::string(kPrefix) + "input tensor is unknown");
    }
  } else {
    inputSizeCheck(input, 3, "Detection");
    // The configured ids stand in the order anchors, boxes, probabilities; the tensors themselves
    // may come in any order.
    for (size_t i = 0; i < input.size(); ++i) {
      if (input[i].id == m_postProcessorInputs[0])
        input_anchores_idx = static_cast<int>(i);
      if (input[i].id == m_postProcessorInputs[1])
        input_box_idx = static_cast<int>(i);
      if (input[i].id == m_postProcessorInputs[2])
        input_perclass_probabilities_idx = static_cast<int>(i);
    }
  }
  // An id that matches no tensor leaves its role at -1. By shape, two of the three tensors falling
  // into one role do the same to another role.
  QV_CHECK_NE(input_anchores_idx, -1);
  QV_CHECK_NE(input_box_idx, -1);
  QV_CHECK_NE(input_perclass_probabilities_idx, -1);
  return {static_cast<size_t>(input_anchores_idx), static_cast<size_t>(input_box_idx),
          static_cast<size_t>(input_perclass_probabilities_idx)};
}

// The two outputs stay parallel: entry i of boxes owns the S scores starting at i * S. Only boxes
// with at least one class above the threshold are added, so i counts candidates and not anchors.
void DetectionPostprocess::inputDataProcess(std::vector<BasicTensor>& input, std::vector<NMS::BoxCornerEnc>& boxes,
                                            std::vector<float>& scores) {
  QV_CHECK_EQ(input.size(), 3u, operandName("input.size()") << "number of input tensors");

  const SsdRoles roles = rolesFind(input);
  const BasicTensor& anchorTensor = input[roles.anchors];
  const BasicTensor& boxTensor = input[roles.boxes];
  const BasicTensor& probTensor = input[roles.probabilities];
  const uint8_t* input_boxes_raw = boxTensor.dataGet<uint8_t>();
  const uint8_t* input_perclass_probabilities_raw = probTensor.dataGet<uint8_t>();
  const float* input_anchores_raw = anchorTensor.dataGet<float>();
  QV_CHECK_NE(input_boxes_raw, nullptr);
  QV_CHECK_NE(input_perclass_probabilities_raw, nullptr);
  QV_CHECK_NE(input_anchores_raw, nullptr);

  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::decode", Full);
  const size_t N = boxTensor.linearSize / 4;
  // Without one whole box there is no column count to derive.
  if (N == 0)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kPrefix) + "the box tensor '" + boxTensor.name + "' holds " +
                                            std::to_string(boxTensor.linearSize) +
                                            " values, fewer than the four of one box");
  // More anchors than boxes are accepted; the surplus is not read.
  if (anchorTensor.linearSize / 4 < N)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kPrefix) + "the anchor tensor '" + anchorTensor.name +
                                            "' holds " + std::to_string(anchorTensor.linearSize) +
                                            " values, while the " + std::to_string(N) + " boxes need " +
                                            std::to_string(checkedMul(N, 4, kPrefix)));
  // The column count follows from the box count: 174447 probabilities over 1917 boxes make 91
  // columns.
  const size_t S = probTensor.linearSize / N;
  boxes.clear();
  scores.clear();
  boxes.reserve(N);
  scores.reserve(probTensor.linearSize);

  const QuantScaleZero& boxQuant = ssdQuantGet(boxTensor, "box");
  const QuantScaleZero& probQuant = ssdQuantGet(probTensor, "probability");
  const float sb = static_cast<float>(boxQuant.scale), zb = static_cast<float>(boxQuant.zero);
  const float sp = static_cast<float>(probQuant.scale), zp = static_cast<float>(probQuant.zero);
  const int64_t T = ssdQuantThresholdGet(m_outputConfThreshold, probQuant);

  // 1 when the tensor has one column more than OutputNumClasses, as 91 against 90, else 0. Any
  // other difference means the class count does not fit the model, and raises.
  const int64_t label_offset = static_cast<int64_t>(S) - m_outputNumClasses;
  QV_CHECK_IN_RANGE(label_offset, 0, 1);

  // A byte's score does not depend on its box: one table per call.
  float sigmoidOf[256];
  for (int q = 0; q < 256; ++q)
    sigmoidOf[q] = 1.0f / (std::exp(-((static_cast<float>(q) - zp) * sp)) + 1.0f);
  // The highest byte that is no candidate: every byte passes below 0, none from 255 on.
  const int passAbove = static_cast<int>(std::max<int64_t>(std::min<int64_t>(T, 255), -1));

  for (size_t i = 0; i < N; ++i) {
    const uint8_t* classBytes = input_perclass_probabilities_raw + i * S;
    bool candidate = false;
    // An extra leading column is left out of the test, so a high value there alone makes no
    // candidate. One passing class is enough to end the search.
    for (size_t k = static_cast<size_t>(label_offset); k < S && !candidate; ++k)
      candidate = static_cast<int>(classBytes[k]) > passAbove;
    if (!candidate)
      continue;
    const uint8_t* b = input_boxes_raw + i * 4;
    const double ty = static_cast<double>((static_cast<float>(b[0]) - zb) * sb);
    const double tx = static_cast<double>((static_cast<float>(b[1]) - zb) * sb);
    const double th = static_cast<double>((static_cast<float>(b[2]) - zb) * sb);
    const double tw = static_cast<double>((static_cast<float>(b[3]) - zb) * sb);
    const float* anchor = input_anchores_raw + i * 4;
    const double ya = anchor[0], xa = anchor[1], ha = anchor[2], wa = anchor[3];
    // The centre moves by a fraction of the anchor's size: offset 1, scale 10, anchor height 0.2
    // and centre 0.5 give 0.52. The sizes go through exp, so they stay positive for a positive
    // anchor; a size offset of 0 gives half the anchor's height, here 0.1.
    const double yc = ty / m_yScale * ha + ya;
    const double xc = tx / m_xScale * wa + xa;
    const double hh = std::exp(th / m_hScale) * 0.5 * ha;
    const double hw = std::exp(tw / m_wScale) * 0.5 * wa;
    boxes.push_back(centredBoxMake(yc, xc, hh, hw));
    // The whole row is copied, with the extra leading column and the classes below the threshold,
    // so that every box has the same S scores.
    for (size_t k = 0; k < S; ++k)
      scores.push_back(sigmoidOf[classBytes[k]]);
  }
}

// For each class in turn the stream holds a count, then that many records of four corner values
// and a score. With two classes, the seven values 1, 0.1, 0.2, 0.3, 0.4, 0.9, 0 are one box of
// class 0 with score 0.9 and none of class 1.
void DetectionPostprocessYoloHailo::inputDataProcess(std::vector<BasicTensor>& input,
                                                     std::vector<NMS::BoxCornerEnc>& boxes,
                                                     std::vector<float>& scores) {
  QV_CHECK_EQ(input.size(), 1u, operandName("input.size()"));
  const float* data = input[0].dataGet<float>();
  if (data == nullptr)
    QV_ERROR(ErrorCode::NotSupported, std::string(kPrefix) + "input boxes tensor type is unknown");

  boxes.clear();
  scores.clear();
  m_classes.clear();
  const size_t total = input[0].linearSize;
  size_t p = 0;
  for (int j = 0; j < m_outputNumClasses && p < total; ++j) {
    const float count = data[p];
    // A count that is no number of records, or that runs past the stream, means the stream is
    // not what the device writes: reading on would take box values for counts.
    if (!(count >= 0.0f) || count > static_cast<float>(total))
      QV_ERROR(ErrorCode::IncorrectValue, std::string(kPrefix) + "the suppressed-detections stream gives class " +
                                              std::to_string(j) + " the record count " + std::to_string(count) +
                                              " at position " + std::to_string(p));
    const size_t n = static_cast<size_t>(count);
    ++p;
    // Dividing what is left, rather than multiplying n by 5, cannot overflow. With 6 values left
    // one whole record fits, so a count of 2 raises.
    if (n > (total - p) / 5)
      QV_ERROR(ErrorCode::IncorrectValue,
               std::string(kPrefix) + "the suppressed-detections stream gives class " + std::to_string(j) + " " +
                   std::to_string(n) + " records at position " + std::to_string(p - 1) + ", but only " +
                   std::to_string(total - p) + " of its " + std::to_string(total) + " values follow");
    // The position advances past rejected records too, or the next class's count would be read
    // from the wrong place.
    for (size_t r = 0; r < n; ++r, p += 5) {
      const float score = data[p + 4];
      // A box with a NaN corner, or turned inside out, is no detection, whatever its score.
      const bool boxed = data[p] <= data[p + 2] && data[p + 1] <= data[p + 3];
      // The threshold itself passes, and a NaN score fails the comparison.
      if (boxed && static_cast<double>(score) >= m_outputConfThreshold) {
        boxes.push_back({data[p], data[p + 1], data[p + 2], data[p + 3]});
        scores.push_back(score);
        m_classes.push_back(j);
      }
    }
  }
  // Only OutputNumClasses classes are read; a model of more classes loses the others' detections,
  // which is said once rather than never.
  if (!m_classesBeyondWarned && p < total) {
    const size_t classes = classesBeyondGet(data, total, p);
    if (classes > 0) {
      m_classesBeyondWarned = true;
      QV_WARNING(ErrorCode::IncorrectParameter,
                 std::string(kPrefix) + "the suppressed-detections stream holds detections of class " +
                     std::to_string(classes - 1) + " (" + std::to_string(classes) +
                     " classes at least), but OutputNumClasses is " +
                     std::to_string(m_outputNumClasses) + ": the detections of classes " +
                     std::to_string(m_outputNumClasses) + " and above are dropped");
    }
  }
}

// Starts at p, the count of the first class not read, and gives the highest class that has records
// plus one, or 0 if none has. With OutputNumClasses 2 and 0, 1 and five values left, class 3 has a
// record and the result is 4. Zero padding therefore reports nothing, and a bad count ends the
// scan instead of raising, as this serves only the warning.
size_t DetectionPostprocessYoloHailo::classesBeyondGet(const float* data, size_t total, size_t p) const {
  size_t classes = 0;
  for (size_t j = static_cast<size_t>(std::max(m_outputNumClasses, 0)); p < total; ++j) {
    const float count = data[p];
    // What does not read as a count ends the classes: the stream's padding, or no stream at all.
    if (!(count >= 0.0f) || count > static_cast<float>(total))
      break;
    const size_t n = static_cast<size_t>(count);
    ++p;
    if (n > (total - p) / 5)
      break;
    if (n > 0)
      classes = j + 1;
    p += 5 * n;
  }
  return classes;
}

// Overlaps were already resolved before the stream was written, so every box is kept under its own
// index. The classes come from m_classes, which has to be as long as boxes.
void DetectionPostprocessYoloHailo::candidatesSuppress(const std::vector<NMS::BoxCornerEnc>& boxes,
                                                       const std::vector<float>& scores, NMS::Selection& kept) {
  kept.clear();
  for (size_t i = 0; i < boxes.size(); ++i) {
    kept.boxIndices.push_back(static_cast<int>(i));
    kept.boxes.push_back(boxes[i]);
    kept.classes.push_back(m_classes[i]);
    kept.scores.push_back(scores[i]);
  }
}

}  // namespace QV
