// The oriented-box decoder of the YOLOv8 family (DetectionPostprocessYoloV8OBB): box, probability
// and angle tensors of three heads to rotated candidates, their suppression by rotated overlap,
// and results with an "angle".
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "qv_checked_size.h"
#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_postprocess_creators.h"
#include "qv_postprocess_yolov8.h"
#include "qv_postprocess_yolov8_decode.h"
#include "qv_result_records.h"
#include "qv_tensor_structs.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(DetectionPostprocess);

std::unique_ptr<Postprocess> detectionPostprocessYoloV8OBBCreate() {
  return std::make_unique<DetectionPostprocessYoloV8OBB>();
}

using namespace YoloV8Decode;

namespace {

constexpr char kFamily[] = "YOLOv8 OBB Detection Postprocessor";

// The corner type serves here as a plain holder of four floats, so its field names mislead: ymin
// and xmin are the centre, ymax and xmax the height and width. Code that reads these fields as
// corners would be wrong; resultsPrepare unpacks them in this same order.
struct RotatedBox {
  NMS::BoxCornerEnc box;  // centre y, centre x, height, width
  float angle;
};

// Rotated box and angle of anchor a. The angle is taken as radians for one bin per side, else
// mapped from a logit into [-pi/4, 3pi/4).
template <typename T>
RotatedBox rotatedBoxDecode(const BoxData<T>& box, const BoxData<T>& angle, size_t a, const HeadGeometry& g) {
  const size_t R = g.bins;
  // An anchor's row holds four runs of R values, in the order left, top, right, bottom. With R =
  // 16 the row of anchor 3 starts at value 192 and its right-hand run at 192 + 32.
  const T* row = box.data + a * 4 * R;
  const float l = sideDistance(box, row, R, 1.0f);
  const float t = sideDistance(box, row + R, R, 1.0f);
  const float r = sideDistance(box, row + 2 * R, R, 1.0f);
  const float b = sideDistance(box, row + 3 * R, R, 1.0f);
  const float raw = angle.value(angle.data[a], 1.0f);
  // With more than one bin, a raw value of 0 has sigmoid 0.5 and gives (0.5 - 0.25) * pi = pi/4,
  // the middle of the range.
  const float theta =
      R == 1 ? raw : static_cast<float>(static_cast<double>(sigmoid(raw) - 0.25f) * M_PI);
  // Anchors run row by row over the grid: on a grid 80 cells wide, anchor 85 lies in column 5 of
  // row 1.
  const float cellX = static_cast<float>(a % static_cast<size_t>(g.gridWidth));
  const float cellY = static_cast<float>(a / static_cast<size_t>(g.gridWidth));
  const float S = static_cast<float>(g.stride);
  // Half the difference of opposite sides is the offset of the box centre from the cell centre,
  // still measured along the box's own axes. With l = 2 and r = 4 the centre lies 1 cell towards
  // the right side.
  const float dx = (r - l) * 0.5f, dy = (b - t) * 0.5f;
  const float co = std::cos(theta), si = std::sin(theta);
  // The offset must be turned by theta before the cell position is added, since the cell lies on
  // the image axes and the offset does not. With theta 0, dx = 1, column 5 and stride 8 this gives
  // (1 + 5 + 0.5) * 8 = 52 pixels.
  const float cx = (dx * co - dy * si + cellX + 0.5f) * S;
  const float cy = (dx * si + dy * co + cellY + 0.5f) * S;
  // Width and height are sums of opposite sides, so the rotation leaves them alone: l = 2, r = 4
  // and stride 8 give a width of 48.
  return {{cy, cx, (t + b) * S, (l + r) * S}, theta};
}

// A box from NaN or infinite outputs is no candidate, as its axis-aligned sibling is not (there
// an infinite distance always ends in a NaN corner).
bool rotatedBoxIsNumber(const RotatedBox& r) {
  return std::isfinite(r.box.ymin) && std::isfinite(r.box.xmin) && std::isfinite(r.box.ymax) &&
         std::isfinite(r.box.xmax) && std::isfinite(r.angle);
}

}  // namespace

// Fills angleTensors with one pointer per head, either by shape or from entries 6 to 8 of a given
// list. The pointers lead into `inputs`, so that vector must not grow or be reordered while they
// are in use.
void DetectionPostprocessYoloV8OBB::findPostprocessorAnglesOrder(std::vector<BasicTensor*>& angleTensors,
                                                                 std::vector<BasicTensor>& inputs, int numClasses,
                                                                 const std::vector<int>& postProcessorInputs) {
  // With a single class the probability tensors also have a dimension of 1, so shapes alone could
  // not tell them from the angle tensors.
  QV_CHECK(numClasses != 1 || !postProcessorInputs.empty(),
           operandName("m_OutputNumClasses != 1 || !m_PostProcessorInputs.empty()")
               << "PostProcessorInputs must be specified when OutputNumClasses = 1");
  if (postProcessorInputs.empty()) {
    struct Entry {
      BasicTensor* tensor;
      size_t anchors;
    };
    std::vector<Entry> found;
    for (BasicTensor& tensor : inputs) {
      if (tensor.shape.size() != 3)
        continue;
      // One angle per anchor leaves a dimension of 1 on either side of the anchor count, so both
      // [1, 1, N] and [1, N, 1] are taken and N is kept for the sort.
      if (tensor.shape[1] == 1)
        found.push_back({&tensor, tensor.shape[2]});
      else if (tensor.shape[2] == 1)
        found.push_back({&tensor, tensor.shape[1]});
    }
    // The head with the most anchors comes first: counts of 400, 6400 and 1600 become 6400, 1600,
    // 400. Tensors of equal count keep their input order.
    std::stable_sort(found.begin(), found.end(),
                     [](const Entry& a, const Entry& b) { return a.anchors > b.anchors; });
    if (found.size() != 3)
      QV_ERROR(ErrorCode::IncorrectValue, "Mismatch in the number of angle tensors!");
    for (size_t i = 0; i < 3; ++i)
      angleTensors[i] = found[i].tensor;
    return;
  }
  // The size of a given list was checked against the nine tensors before.
  for (BasicTensor& tensor : inputs)
    for (size_t head = 0; head < 3; ++head)
      if (postProcessorInputs.at(6 + head) == tensor.id)
        angleTensors[head] = &tensor;
}

// Matches the tensors to their heads, then decodes them. Both lookups run on the shapes as they
// arrived; the angle shapes are rewritten only afterwards.
void DetectionPostprocessYoloV8OBB::inputDataProcess(std::vector<BasicTensor>& inputs,
                                                     std::vector<NMS::BoxCornerEnc>& boxes,
                                                     std::vector<float>& scores) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::inputDataProcess", Full);
  // Nine tensors are a box, a probability and an angle tensor for each of three heads.
  inputSizeCheck(inputs, 9, "YOLOv8 OBB Detection");
  std::vector<BasicTensor*> boxTensors(3, nullptr), probTensors(3, nullptr), angleTensors(3, nullptr);
  findPostprocessorAnglesOrder(angleTensors, inputs, m_outputNumClasses, m_postProcessorInputs);
  findPostprocessorInputsOrder(boxTensors, probTensors, inputs, m_outputNumClasses, m_postProcessorInputs,
                               m_outputClassIDAdjustment, m_regMax);
  // Brings [1, N, 1] to the form [1, 1, N]. The data need not move, because a single value per
  // anchor lies in the same order in both.
  for (BasicTensor* angle : angleTensors)
    if (angle != nullptr && angle->shape.size() == 3 && angle->shape[2] == 1)
      angle->shape = {1, 1, angle->shape[1]};
  decodeRecordWrite(QVTrace::RecordEnter);
  // The angles go to a member because suppression and result building look them up later by
  // candidate index.
  processTensors(boxes, scores, m_angles,
                 {boxTensors, probTensors, static_cast<float>(m_outputConfThreshold), m_outputNumClasses, m_imageWidth,
                  m_imageHeight, m_sigmoidOnCls, 0, 0.5f, {}},
                 angleTensors);
  decodeRecordWrite(QVTrace::RecordExit);
}

// Appends the candidates of all heads in head order. Entry i of `boxes` and entry i of `angles`
// must describe the same candidate, so the two are pushed together or not at all.
void DetectionPostprocessYoloV8OBB::processTensors(std::vector<NMS::BoxCornerEnc>& boxes, std::vector<float>& scores,
                                                   std::vector<float>& angles, const DecodeRequest& request,
                                                   const std::vector<BasicTensor*>& angleTensors) {
  const std::vector<BasicTensor*>& boxTensors = request.boxTensors;
  const std::vector<BasicTensor*>& probTensors = request.probTensors;
  const int numClasses = request.numClasses;
  const int imageWidth = request.imageWidth;
  const bool sigmoidOnCls = request.sigmoidOnCls;
  const HeadsLayout layout = headsValidate(kFamily, boxTensors, probTensors, numClasses, angleTensors);

  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::processTensors", Detailed);
  boxes.clear();
  scores.clear();
  angles.clear();
  boxes.reserve(layout.totalAnchors);
  angles.reserve(layout.totalAnchors);
  // A negative class count is taken as 0 here, since its cast to size_t would ask for an enormous
  // reservation.
  scores.reserve(checkedMul(layout.totalAnchors, static_cast<size_t>(std::max(numClasses, 0)), kFamily));
  const float threshold = classThresholdGet(request.confThreshold, sigmoidOnCls);

  for (size_t i = 0; i < boxTensors.size(); ++i) {
    const size_t anchors = boxTensors[i]->shape[1];
    // An empty head is passed over before its stride is worked out from the anchor count.
    if (anchors == 0)
      continue;
    const int stride = headStrideGet(static_cast<int>(i), imageWidth, request.imageHeight, anchors, kFamily);
    // The grid width follows from the stride: an image 640 pixels wide at stride 8 has 80 cells in
    // a row.
    const HeadGeometry geometry{stride, imageWidth / stride, layout.bins, 0.5f, 1.0f};
    // The outer lambda binds one head's tensors and the inner one decodes a single anchor of it,
    // returning false when the anchor yields no candidate. The tensors are held by reference, so
    // the result must not outlive boxData and angleData.
    auto candidate = [&](const auto& boxData, const auto& angleData) {
      return [&](size_t a) {
        const RotatedBox rotated = rotatedBoxDecode(boxData, angleData, a, geometry);
        if (!rotatedBoxIsNumber(rotated))
          return false;
        boxes.push_back(rotated.box);
        angles.push_back(rotated.angle);
        return true;
      };
    };
    if (layout.quantised) {
      QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::per_tensor_quant", Detailed);
      // Box, probability and angle tensors each bring their own scale and zero point, so the
      // threshold is converted with the probability tensor's values for this head.
      const QuantScaleZero& probQuant = probTensors[i]->quantization.entries[0];
      const BoxData<uint8_t> boxData(boxTensors[i]->dataGet<uint8_t>(), boxTensors[i]->quantization.entries[0]);
      const BoxData<uint8_t> angleData(angleTensors[i]->dataGet<uint8_t>(), angleTensors[i]->quantization.entries[0]);
      ClassRows<uint8_t>{probTensors[i]->dataGet<uint8_t>(), static_cast<size_t>(numClasses)}.candidatesDecode(
          anchors, quantThresholdGet(threshold, probQuant), numClasses, sigmoidOnCls, probQuant,
          candidate(boxData, angleData), scores);
    } else {
      QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::per_tensor_float", Detailed);
      const BoxData<float> boxData(boxTensors[i]->dataGet<float>(), QuantScaleZero{});
      const BoxData<float> angleData(angleTensors[i]->dataGet<float>(), QuantScaleZero{});
      ClassRows<float>{probTensors[i]->dataGet<float>(), static_cast<size_t>(numClasses)}.candidatesDecode(
          anchors, threshold, numClasses, sigmoidOnCls, QuantScaleZero{}, candidate(boxData, angleData), scores);
    }
  }
}

// Relies on m_angles still matching `boxes` index for index, so it must follow inputDataProcess
// for the same inputs.
void DetectionPostprocessYoloV8OBB::candidatesSuppress(const std::vector<NMS::BoxCornerEnc>& boxes,
                                                       const std::vector<float>& scores, NMS::Selection& kept) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::NonMaxSuppression", Full);
  NMS::SuppressionOptions options = suppressionOptionsGet();
  options.angles = m_angles;
  options.grouping = m_useRegularNMS ? NMS::ClassGrouping::PerClass : NMS::ClassGrouping::Agnostic;
  NMS::NonMaxSuppressionFastCore(boxes, scores, options, kept);
}

// Writes the box as it would stand unrotated about its centre, with the rotation given apart as
// the angle; a reader needs both to rebuild the rotated shape. An empty selection gives an empty
// array.
void DetectionPostprocessYoloV8OBB::resultsPrepare(nlohmann::json& result, const NMS::Selection& kept) {
  const auto [sx, sy] = boxScaleGet();
  result = nlohmann::json::array();
  for (size_t j = 0; j < kept.size(); ++j) {
    const NMS::BoxCornerEnc& box = kept.boxes[j];
    const float cy = box.ymin, cx = box.xmin, h = box.ymax, w = box.xmax;
    const float hw = w * 0.5f, hh = h * 0.5f;
    // Edges are the centre minus and plus half the size, scaled and then clamped one by one:
    // centre 52 and width 48 at scale 1 give 28 and 76. A box cut by the image border therefore no
    // longer has its decoded centre or size.
    nlohmann::json object = detectionObjectMake(
        coordinateClamp((cx - hw) * sx, m_imageWidth), coordinateClamp((cy - hh) * sy, m_imageHeight),
        coordinateClamp((cx + hw) * sx, m_imageWidth), coordinateClamp((cy + hh) * sy, m_imageHeight),
        kept.classes[j], labelGet(kept.classes[j]), static_cast<double>(kept.scores[j]));
    // boxIndices refers to the candidates before suppression, which is the numbering m_angles
    // uses; j would pick the angle of another box.
    object[ResultKey::angle] = static_cast<double>(m_angles[static_cast<size_t>(kept.boxIndices[j])]);
    result.push_back(std::move(object));
  }
}

}  // namespace QV
