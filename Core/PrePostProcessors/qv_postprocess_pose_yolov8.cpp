// The YOLOv8 pose decoder (PosePostprocessYoloV8): boxes, scores and keypoints from one decoded
// tensor or from the split heads, per-class suppression, and the pose records.
#include "qv_postprocess_pose_detection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>

#include "qv_checked_size.h"
#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_postprocess_creators.h"
#include "qv_postprocess_yolov8.h"
#include "qv_postprocess_yolov8_decode.h"
#include "qv_quant_utils.h"
#include "qv_result_records.h"
#include "qv_tensor_structs.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(PosePostprocessYoloV8);

// The decoder is handed out as a Postprocess, so callers reach it only through that interface.
std::unique_ptr<Postprocess> posePostprocessYoloV8Create() { return std::make_unique<PosePostprocessYoloV8>(); }

using namespace YoloV8Decode;

namespace {

constexpr char kFamily[] = "YOLOv8 Pose Postprocessor";

// Float tensors carry no quantisation: they read as scale 1, zero 0.
QuantScaleZero scaleZeroGet(const BasicTensor* tensor, const char* role, int index) {
  if (tensor->typeGet() == QV_FLT)
    return QuantScaleZero{};
  return quantGet(tensor, kFamily, role, index);
}

[[noreturn]] void unsupportedTypeRaise() { QV_ERROR(ErrorCode::NotSupported, "Unsupported data type"); }

// Calls fn with the typed data of a float, uint8 or uint16 tensor.
template <typename Fn>
void typedDispatch(BasicTensor* tensor, Fn&& fn) {
  // The first typed pointer that is not null picks the instantiation. A tensor for which all three
  // are null ends in the raise, so fn never sees a null pointer. fn must be generic, since its
  // body is compiled for each of the three element types.
  if (const float* f = tensor->dataGet<float>())
    fn(f);
  else if (const uint8_t* u8 = tensor->dataGet<uint8_t>())
    fn(u8);
  else if (const uint16_t* u16 = tensor->dataGet<uint16_t>())
    fn(u16);
  else
    unsupportedTypeRaise();
}

// Boxes and landmarks given in fractions of the image to pixels; each decides apart.
void fractionsScale(std::vector<NMS::BoxCornerEnc>& boxes, std::vector<PoseRecord>& poses,
                    const CoordinateExtent& boxExtent, const CoordinateExtent& landmarkExtent, float w, float h) {
  // A model may give its boxes in pixels and its landmarks in fractions, or the reverse, so one
  // extent must not decide for both. With w = 640, a fractional x of 0.5 becomes 320.
  if (boxExtent.fractional())
    boxesToPixels(boxes, w, h);
  if (landmarkExtent.fractional())
    for (PoseRecord& pose : poses)
      for (std::vector<float>& lm : pose.landmarks) {
        // Only x and y are coordinates; the values from position 2 on stay as they are. Each
        // landmark must hold at least two values, which the check in inputDataProcess ensures.
        lm[0] *= w;
        lm[1] *= h;
      }
}

}  // namespace

// Calls the configure of Postprocess, not that of the direct base, so the PoseNet parameters are
// not read here. The values are stored unchecked; inputDataProcess checks the class count and the
// landmark width on every frame.
void PosePostprocessYoloV8::configure(const ModelParamsReadAccess& params) {
  Postprocess::configure(params);
  m_maxDetections = params.MaxDetections_getOr(100, 0);
  m_outputNumClasses = params.OutputNumClasses_getOr(20, 0);
  m_maxDetectionsPerClass = params.MaxDetectionsPerClass_getOr(100, 0);
  m_landmarkLabels = params.LandmarkLabels_getOr(std::vector<std::string>(), 0);
  m_numLandmarks = params.OutputNumLandmarks_getOr(17, 0);
  m_connections = params.Connections_getOr(ModelParamsIntListMap(), 0);
  m_sigmoidOnCls = params.SigmoidOnCLS_getOr(false, 0);
  m_outputShapePerLandmark = params.OutputShapePerLandmark_getOr(3, 0);
  m_regMax = params.OutputYoloRegMax_getOr(16, 0);
}

// Flattens the shapes, lets inputDataProcess fill m_boxes, m_scores and m_poses, suppresses
// overlaps and formats what is left. The three members carry the frame's candidates between the
// steps, so one object cannot work on two frames at the same time.
nlohmann::json PosePostprocessYoloV8::forward(std::vector<BasicTensor>& outputs) {
  QV_TRACE_SCOPE(PosePostprocessYoloV8, "PosePostprocessYoloV8::forward", Full);
  for (BasicTensor& tensor : outputs) {
    // Tensors of rank 2 or lower keep their shape; the rank checks further on have to deal with
    // them.
    if (tensor.shape.size() <= 2)
      continue;
    size_t rows = 1;
    // Folds every dimension but the last into one: [1, 80, 80, 51] becomes [1, 6400, 51], while
    // [1, 56, 8400] stays as it is. The later code relies on this form, with rows in shape[1] and
    // the last dimension in shape[2]. Only the shape changes, not the data.
    for (size_t i = 0; i + 1 < tensor.shape.size(); ++i)
      rows = checkedMul(rows, tensor.shape[i], kFamily);
    tensor.shape = {1, rows, tensor.shape.back()};
  }
  inputDataProcess(outputs);
  // No candidate is a normal result, an empty array, and not an error.
  if (m_boxes.empty())
    return nlohmann::json::array();

  NMS::Selection kept;
  {
    QV_TRACE_SCOPE(PosePostprocessYoloV8, "PosePostprocessYoloV8::NonMaxSuppression", Full);
    NMS::SuppressionOptions options =
        suppressionOptionsMake(m_outputNumClasses, m_maxDetections, m_maxDetectionsPerClass);
    // Boxes compete only within their own class, so overlapping objects of different classes do
    // not remove each other.
    options.grouping = NMS::ClassGrouping::PerClass;
    NMS::NonMaxSuppressionRegularCore(m_boxes, m_scores, options, kept);
  }
  std::vector<PoseRecord> poses;
  poses.reserve(kept.size());
  for (size_t j = 0; j < kept.size(); ++j) {
    // boxIndices refers to the candidate list before suppression, which is why m_poses must run
    // parallel to m_boxes. The record is copied and not moved, so an index that occurs twice would
    // still find its landmarks.
    poses.push_back(m_poses[static_cast<size_t>(kept.boxIndices[j])]);
    // Replaces the score set while decoding with the one the box was kept with, so that it belongs
    // to the class reported.
    poses.back().score = kept.scores[j];
  }
  return poseYoloV8ResultsPrepare(poses, kept.boxes, kept.classes, kept.scores);
}

void PosePostprocessYoloV8::inputDataProcess(std::vector<BasicTensor>& inputs) {
  QV_TRACE_SCOPE(PosePostprocessYoloV8, "PosePostprocessYoloV8::inputDataProcess", Full);
  // The count is cast to size_t further on, where a negative value would turn into a huge one.
  if (m_outputNumClasses < 0)
    QV_ERROR(ErrorCode::IncorrectParameter, std::string(kFamily) + ": OutputNumClasses must not be negative, " +
                                                "while it is " + std::to_string(m_outputNumClasses));
  // A landmark has at least its x and y.
  if (m_outputShapePerLandmark < 2)
    QV_ERROR(ErrorCode::IncorrectParameter, std::string(kFamily) + ": OutputShapePerLandmark must be at least 2, " +
                                                "while it is " + std::to_string(m_outputShapePerLandmark));
  // The number of tensors alone selects the layout: one is the decoded tensor, any other number
  // goes to the split heads, which accept 7 or 9.
  if (inputs.size() == 1)
    singleTensorDecode(inputs[0]);
  else
    processQVOutput(inputs);
}

// Reads a tensor of R rows by N anchors: four box rows, then C class rows, then D rows for each
// landmark. Everything about one anchor lies in one column, so value r of anchor a is at r * N +
// a. Anchors without a passing class are skipped before their box and landmarks are read.
void PosePostprocessYoloV8::singleTensorDecode(BasicTensor& tensor) {
  BasicTensor* input_tensor = &tensor;
  rankCheck(input_tensor, kFamily, "decoded", 0);
  const size_t C = static_cast<size_t>(m_outputNumClasses);
  const size_t D = static_cast<size_t>(m_outputShapePerLandmark);
  const size_t kpt_start_idx = C + 4;
  // With 1 class and 17 landmarks of 3 values, the landmarks start at row 5 and the tensor needs 5
  // + 51 = 56 rows. The checked arithmetic keeps an oversized parameter from wrapping round to a
  // count that happens to match.
  const size_t rowsExpected = checkedAdd(kpt_start_idx, checkedMul(m_numLandmarks, D, kFamily), kFamily);
  QV_CHECK_EQ(input_tensor->shape[1], rowsExpected,
              operandName("input_tensor->shape()[ 1 ]")
                  << operandName("kpt_start_idx + m_num_landmarks * m_output_shape_per_landmark"));
  const size_t R = input_tensor->shape[1];
  const size_t K = m_numLandmarks;
  const size_t N = input_tensor->shape[2];
  elementsCheck(input_tensor, R, N, kFamily, "decoded", 0);

  // The members still hold the previous frame's candidates, and the loop below only appends.
  m_boxes.clear();
  m_poses.clear();
  m_scores.clear();
  m_boxes.reserve(N);
  m_poses.reserve(N);
  m_scores.reserve(checkedMul(C, N, kFamily));

  CoordinateExtent boxExtent, landmarkExtent;
  typedDispatch(input_tensor, [&](const auto* T) {
    const QuantScaleZero quant = scaleZeroGet(input_tensor, "decoded", 0);
    const double s = quant.scale, z = static_cast<double>(quant.zero);
    // Moves the threshold into the raw domain once, so that class values are compared without
    // dequantising each. With scale 0.005, zero 10 and a threshold of 0.5, g is 0.5 / 0.005 + 10 =
    // 110: raw 110 passes, raw 109 does not.
    const double g = m_outputConfThreshold / s + z;
    auto value = [&](size_t r, size_t a) {
      return static_cast<float>((static_cast<double>(T[r * N + a]) - z) * s);
    };
    // NaN never reaches the threshold.
    auto passes = [&](size_t r, size_t a) { return static_cast<double>(T[r * N + a]) >= g; };
    for (size_t a = 0; a < N; ++a) {
      // C stands for "no class passed". The search stops at the first passing class, which need
      // not be the best one. With C = 0 every anchor is skipped.
      size_t first = C;
      for (size_t c = 0; c < C && first == C; ++c)
        if (passes(4 + c, a))
          first = c;
      if (first == C)
        continue;
      // The tensor gives centre and size, the box needs corners: cx = 100 with width 40 gives xmin
      // 80 and xmax 120.
      const float cx = value(0, a), cy = value(1, a);
      const float halfW = static_cast<float>(static_cast<double>(value(2, a)) * 0.5);
      const float halfH = static_cast<float>(static_cast<double>(value(3, a)) * 0.5);
      const NMS::BoxCornerEnc current_box{cy - halfH, cx - halfW, cy + halfH, cx + halfW};
      // A box that is not a number can be no candidate; one of negative size means outputs of
      // another layout, as for the YOLOv8 box decoder.
      if (std::isnan(current_box.ymin) || std::isnan(current_box.xmin) || std::isnan(current_box.ymax) ||
          std::isnan(current_box.xmax))
        continue;
      QV_CHECK_LE(current_box.ymin, current_box.ymax);
      QV_CHECK_LE(current_box.xmin, current_box.xmax);
      const NMS::BoxCornerEnc& box = current_box;
      // From here on the anchor must not be dropped: its box, its pose and its C scores are
      // appended together, which keeps the three lists parallel.
      m_boxes.push_back(box);
      boxExtent.boxAdd(box);

      PoseRecord pose;
      // A provisional score, that of the first passing class; forward overwrites it after
      // suppression.
      pose.score = value(4 + first, a);
      pose.landmarks.resize(K);
      pose.landmarkScores.assign(K, 0.0f);
      for (size_t k = 0; k < K; ++k) {
        std::vector<float>& lm = pose.landmarks[k];
        lm.resize(D);
        // Landmark k begins D rows after landmark k - 1. With C = 1 and D = 3, the x of landmark 2
        // is in row 5 + 2 * 3 = 11.
        for (size_t l = 0; l < D; ++l)
          lm[l] = value(kpt_start_idx + k * D + l, a);
        // The third value is taken as the score without a sigmoid, unlike in landmarksDecode. With
        // D = 2 there is no such value, and the fixed 2.0 lies above anything a sigmoid can give.
        pose.landmarkScores[k] = D >= 3 ? lm[2] : 2.0f;
        landmarkExtent.pointAdd(lm[0], lm[1]);
      }
      m_poses.push_back(std::move(pose));
      // Classes below the threshold are stored as 0 and not left out, because the suppression
      // expects C scores for each box.
      for (size_t c = 0; c < C; ++c)
        m_scores.push_back(passes(4 + c, a) ? value(4 + c, a) : 0.0f);
    }
  });

  // Runs after the loop because the extents are complete only once every candidate has been added.
  // Scaling earlier would treat candidates of one frame differently.
  fractionsScale(m_boxes, m_poses, boxExtent, landmarkExtent, static_cast<float>(m_imageWidth),
                 static_cast<float>(m_imageHeight));
}

void PosePostprocessYoloV8::findPostprocessorKptsInput(std::vector<BasicTensor>& inputs,
                                                       std::vector<BasicTensor*>& kpts) {
  // Computed in 64 bits, so that a large landmark count does not overflow int before the
  // comparisons.
  const int64_t expected_shape_2 = static_cast<int64_t>(m_outputShapePerLandmark) *
                                   static_cast<int64_t>(m_numLandmarks);
  // Without ids, tensors are told apart by their last dimension. With 17 landmarks of 3 values, a
  // model of 51 classes would have class and keypoint tensors of equal width, so the ids are
  // required in that case.
  QV_CHECK(m_outputNumClasses != expected_shape_2 || !m_postProcessorInputs.empty(),
           "PostProcessorInputs must be specified when OutputNumClasses = " << expected_shape_2);
  if (!m_postProcessorInputs.empty()) {
    // The first six ids are not keypoint tensors and are passed over. The list must hold at least
    // six entries for the iterator to be valid; processQVOutput checks for 7 or 9 before it calls.
    for (BasicTensor& tensor : inputs)
      if (std::find(m_postProcessorInputs.begin() + 6, m_postProcessorInputs.end(), tensor.id) !=
          m_postProcessorInputs.end())
        kpts.push_back(&tensor);
    return;
  }
  std::vector<BasicTensor*> found;
  for (BasicTensor& tensor : inputs)
    if (tensor.shape.size() == 3 && static_cast<int64_t>(tensor.shape[2]) == expected_shape_2)
      found.push_back(&tensor);
  if (found.empty())
    QV_ERROR(ErrorCode::IncorrectValue, "No output tensor found for keypoints");
  // More rows mean a finer grid, and keypoint tensor i is later paired with box head i, so the
  // order matters. Tensors of equal size keep their input order.
  std::stable_sort(found.begin(), found.end(),
                   [](const BasicTensor* a, const BasicTensor* b) { return a->shape[1] > b->shape[1]; });
  kpts.insert(kpts.end(), found.begin(), found.end());
}

// The order of steps is fixed: the keypoint tensors are found first, then the box and class
// tensors, then the box decoder reports the anchors it accepted, and only for those are landmarks
// decoded. Seven tensors mean one keypoint tensor shared by the heads, nine mean one for each.
void PosePostprocessYoloV8::processQVOutput(std::vector<BasicTensor>& input) {
  QV_CHECK(input.size() == 7 || input.size() == 9, "input.size() == 7 || input.size() == 9");
  if (!m_postProcessorInputs.empty())
    QV_CHECK(m_postProcessorInputs.size() == 7 || m_postProcessorInputs.size() == 9,
             "m_PostProcessorInputs.size() == 7 || m_PostProcessorInputs.size() == 9");

  std::vector<BasicTensor*> input_kpts;
  findPostprocessorKptsInput(input, input_kpts);
  // The heads share one keypoint tensor or have one each; any other count leaves heads without
  // landmarks or tensors unread.
  if (input_kpts.size() != 1 && input_kpts.size() != 3)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": " + std::to_string(input_kpts.size()) +
                                            " keypoint tensors found, while the three heads need one or three");

  constexpr size_t kHeads = 3;
  std::vector<BasicTensor*> boxTensors(kHeads, nullptr);
  std::vector<BasicTensor*> probTensors(kHeads, nullptr);
  DetectionPostprocessYoloV8::findPostprocessorInputsOrder(boxTensors, probTensors, input, m_outputNumClasses,
                                                           m_postProcessorInputs, m_outputClassIDAdjustment,
                                                           m_regMax);
  // Gives one list of accepted anchor indices per head. landmarksDecode follows these lists to
  // append poses, so their order must be that of m_boxes.
  const std::vector<std::vector<size_t>> accepted = DetectionPostprocessYoloV8::processTensors(
      m_boxes, m_scores,
      {boxTensors, probTensors, static_cast<float>(m_outputConfThreshold), m_outputNumClasses, m_imageWidth,
       m_imageHeight, m_sigmoidOnCls, 0, 0.5f, {}});

  keypointTensorsCheck(input_kpts, boxTensors);
  landmarksDecode(input_kpts, boxTensors, accepted);
}

void PosePostprocessYoloV8::keypointTensorsCheck(const std::vector<BasicTensor*>& input_kpts,
                                                 const std::vector<BasicTensor*>& boxTensors) const {
  // An overflow is caught here, which lets landmarksDecode multiply the same two numbers
  // unchecked.
  const size_t block = checkedMul(m_numLandmarks, static_cast<size_t>(m_outputShapePerLandmark), kFamily);
  // Every keypoint tensor is read like tensor 0: its rank, width, type and data are checked
  // before any is read.
  const QVType kptType = input_kpts[0]->typeGet();
  // These are the types typedDispatch can handle. Reading input_kpts[0] needs a list that is not
  // empty, which processQVOutput has ensured.
  if (kptType != QV_FLT && kptType != QV_UINT8 && kptType != QV_UINT16)
    unsupportedTypeRaise();
  // A shared keypoint tensor holds the anchors of all heads one after the other: grids of 80 x 80,
  // 40 x 40 and 20 x 20 need 6400 + 1600 + 400 = 8400 rows.
  size_t sharedRows = 0;
  for (const BasicTensor* boxTensor : boxTensors)
    sharedRows = checkedAdd(sharedRows, boxTensor->shape[1], kFamily);
  for (size_t i = 0; i < input_kpts.size(); ++i) {
    BasicTensor* P = input_kpts[i];
    const int index = static_cast<int>(i);
    rankCheck(P, kFamily, "keypoint", index);
    if (i == 0)
      QV_CHECK_EQ(input_kpts[0]->shape[2], block,
                  operandName("input_kpts[ 0 ]->shape()[ 2 ]")
                      << operandName("m_output_shape_per_landmark * m_num_landmarks"));
    else if (P->shape[2] != block)
      QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": keypoint tensor #" + std::to_string(i) +
                                              " has " + std::to_string(P->shape[2]) +
                                              " values per anchor, while the landmarks need " +
                                              std::to_string(block));
    if (P->typeGet() != kptType || P->data == nullptr)
      QV_ERROR(ErrorCode::NotSupported, std::string(kFamily) + ": keypoint tensor #" + std::to_string(i) +
                                            " is of type " + P->typeName() + ", while keypoint tensor #0 is " +
                                            qvType2String(kptType));
    const size_t rows = input_kpts.size() == 1 ? sharedRows : boxTensors[i]->shape[1];
    // More rows than needed are accepted; the surplus is not read. Fewer would send
    // landmarksDecode past the end of the data.
    if (P->shape[1] < rows)
      QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": keypoint tensor #" + std::to_string(i) +
                                              " has " + std::to_string(P->shape[1]) + " anchors, while its heads have " +
                                              std::to_string(rows));
    elementsCheck(P, rows, block, kFamily, "keypoint", index);
    // The result is dropped, since landmarksDecode fetches it again; an error raised by the lookup
    // comes up here, before any landmark is decoded.
    scaleZeroGet(P, "keypoint", index);
  }
}

void PosePostprocessYoloV8::landmarksDecode(const std::vector<BasicTensor*>& input_kpts,
                                            const std::vector<BasicTensor*>& boxTensors,
                                            const std::vector<std::vector<size_t>>& accepted) {
  const size_t K = m_numLandmarks;
  const size_t D = static_cast<size_t>(m_outputShapePerLandmark);
  const size_t block = K * D;  // checked by keypointTensorsCheck
  m_poses.clear();
  m_poses.reserve(m_boxes.size());
  // Box tensors with four values per anchor go with the landmark formula that adds half a cell;
  // other widths use the one that doubles the offset. Head 0 decides for all heads.
  const bool decodedBoxes = boxTensors[0]->shape[2] == 4;
  const float W = static_cast<float>(m_imageWidth), H = static_cast<float>(m_imageHeight);
  size_t rowOffset = 0;
  for (size_t h = 0; h < boxTensors.size(); ++h) {
    // With one tensor the index is 0 for every head, with three it is h. Separate tensors count
    // their rows from 0, so the offset is reset; in a shared one it keeps growing.
    BasicTensor* P = input_kpts[h % input_kpts.size()];
    if (input_kpts.size() != 1)
      rowOffset = 0;
    const size_t A = boxTensors[h]->shape[1];
    // The offset moves on before the skip below, because a head without accepted anchors still
    // occupies its rows in a shared tensor.
    const size_t headOffset = rowOffset;
    rowOffset += A;
    if (accepted[h].empty())
      continue;
    const int64_t area = static_cast<int64_t>(m_imageWidth) * m_imageHeight;
    // The stride follows from the anchor count: 640 x 640 with 6400 anchors gives 409600 / 6400 =
    // 64, so stride 8 and G = 80 columns. A head with no anchors has no accepted ones and was
    // skipped above, so A is not 0 here. More anchors than pixels give stride 0 and end in the
    // error.
    const int stride = static_cast<int>(std::sqrt(static_cast<double>(area / static_cast<int64_t>(A))));
    const int G = stride > 0 ? m_imageWidth / stride : 0;
    if (G <= 0)
      QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": the grid of head #" + std::to_string(h) +
                                              " cannot be derived from the model input size " +
                                              std::to_string(m_imageWidth) + "x" + std::to_string(m_imageHeight) +
                                              " and its " + std::to_string(A) + " anchors");
    const QuantScaleZero quant = scaleZeroGet(P, "keypoint", static_cast<int>(h % input_kpts.size()));
    const double s = quant.scale, z = static_cast<double>(quant.zero);
    typedDispatch(P, [&](const auto* data) {
      for (const size_t a : accepted[h]) {
        // Anchors are numbered row by row: with G = 80, anchor 165 is column 5 of row 2.
        const double column = static_cast<double>(a % static_cast<size_t>(G));
        const double gridRow = static_cast<double>(a / static_cast<size_t>(G));
        // Here the values of one anchor lie side by side, unlike in the single tensor, where they
        // are N elements apart.
        const auto* lmData = data + (headOffset + a) * block;
        PoseRecord pose;
        pose.landmarks.resize(K);
        pose.landmarkScores.assign(K, 0.0f);
        for (size_t k = 0; k < K; ++k) {
          const auto* v = lmData + k * D;
          auto q = [&](size_t j) { return (static_cast<double>(v[j]) - z) * s; };
          double x, y;
          if (decodedBoxes) {
            // Offsets are in cells. For column 5, stride 8 and an offset of 0.5, this branch gives
            // (0.5 + 5 + 0.5) * 8 = 48; the other one gives (2 * 0.5 + 5) * 8 = 48 as well, but
            // the two differ for any other offset.
            x = (q(0) + column + 0.5) * stride;
            y = (q(1) + gridRow + 0.5) * stride;
          } else {
            x = (2 * q(0) + column) * stride;
            y = (2 * q(1) + gridRow) * stride;
          }
          std::vector<float>& lm = pose.landmarks[k];
          lm.resize(D);
          // Landmarks outside the model input are moved to its border, not dropped, so each pose
          // keeps K landmarks and their indices.
          lm[0] = std::clamp(static_cast<float>(x), 0.0f, W);
          lm[1] = std::clamp(static_cast<float>(y), 0.0f, H);
          for (size_t j = 2; j < D; ++j)
            lm[j] = static_cast<float>(q(j));
          if (D >= 3) {
            // The third value is a logit in this layout: 0 becomes 0.5. It replaces the raw value
            // in the landmark too; values from position 3 on stay as dequantised.
            lm[2] = 1.0f / (std::exp(-lm[2]) + 1.0f);
            pose.landmarkScores[k] = lm[2];
          } else {
            pose.landmarkScores[k] = 2.0f;
          }
        }
        m_poses.push_back(std::move(pose));
      }
    });
  }
}

// The four lists are parallel: boxes, classes and scores must have at least as many entries as
// poses, since the second loop indexes them by result position.
nlohmann::json PosePostprocessYoloV8::poseYoloV8ResultsPrepare(const std::vector<PoseRecord>& poses,
                                                               const std::vector<NMS::BoxCornerEnc>& boxes,
                                                               const std::vector<int>& classes,
                                                               const std::vector<float>& scores) const {
  const double W = m_imageWidth, H = m_imageHeight;
  const size_t K = m_numLandmarks;
  // Labels are used only when there is exactly one per landmark; with any other count the "label"
  // field is left out of the landmarks.
  const bool labelled = m_landmarkLabels.size() == K;
  nlohmann::json result = nlohmann::json::array();
  for (const PoseRecord& pose : poses) {
    nlohmann::json landmarks = nlohmann::json::array();
    for (size_t i = 0; i < K && i < pose.landmarks.size(); ++i) {
      const std::vector<float>& lm = pose.landmarks[i];
      // The single tensor's landmarks have not been clamped before, so both layouts are limited to
      // the image here.
      nlohmann::json point = nlohmann::json::array(
          {std::clamp(static_cast<double>(lm[0]), 0.0, W), std::clamp(static_cast<double>(lm[1]), 0.0, H)});
      for (size_t j = 2; j < lm.size(); ++j)
        point.push_back(static_cast<double>(lm[j]));
      nlohmann::json object = {{"landmark", point},
                               {"category_id", static_cast<int>(i)},
                               {"score", static_cast<double>(pose.landmarkScores[i])}};
      if (labelled)
        object["label"] = m_landmarkLabels[i];
      // The map is keyed by the landmark's index as text, so landmark 5 is looked up as "5".
      // Without an entry "connect" is an empty array, and the field is present in every landmark.
      const auto connected = m_connections.find(std::to_string(i));
      object["connect"] = connected != m_connections.end() ? nlohmann::json(connected->second)
                                                           : nlohmann::json::array();
      landmarks.push_back(std::move(object));
    }
    result.push_back({{"score", static_cast<double>(pose.score)}, {"landmarks", std::move(landmarks)}});
  }
  for (size_t j = 0; j < result.size(); ++j) {
    const NMS::BoxCornerEnc& b = boxes[j];
    result[j]["category_id"] = classes[j];
    result[j]["label"] = labelGet(classes[j]);
    result[j]["score"] = static_cast<double>(scores[j]);
    // The order changes here: the struct is built with y first, while the record lists xmin, ymin,
    // xmax, ymax.
    result[j]["bbox"] = {std::clamp(static_cast<double>(b.xmin), 0.0, W), std::clamp(static_cast<double>(b.ymin), 0.0, H),
                         std::clamp(static_cast<double>(b.xmax), 0.0, W), std::clamp(static_cast<double>(b.ymax), 0.0, H)};
  }
  return result;
}

}  // namespace QV
