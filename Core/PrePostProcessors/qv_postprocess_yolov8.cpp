/*
 * Decodes YOLO outputs in three layouts: pairs of box and class heads, one tensor with boxes
 * already decoded, and one tensor of finished detections. For pairs, findPostprocessorInputsOrder
 * matches the tensors, headsValidate checks them all before any value is read, and processTensors
 * decodes head by head against a threshold moved into the domain of the stored values. The helpers
 * in YoloV8Decode take the family name from their caller for the error texts. The decoder of
 * finished detections leaves the classes in a member that its candidatesSuppress reads, so the two
 * must run in that order on the same frame.
 */
#include "qv_postprocess_yolov8.h"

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
#include "qv_postprocess_yolov8_decode.h"
#include "qv_tensor_structs.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(DetectionPostprocess);

std::unique_ptr<Postprocess> detectionPostprocessYoloV8Create() {
  return std::make_unique<DetectionPostprocessYoloV8>();
}
std::unique_ptr<Postprocess> detectionPostprocessDamoYoloCreate() {
  return std::make_unique<DetectionPostprocessDamoYolo>();
}
std::unique_ptr<Postprocess> detectionPostprocessYoloV10Create() {
  return std::make_unique<DetectionPostprocessYoloV10>();
}

namespace YoloV8Decode {

// Writes a bare enter or exit record, for a span that does not coincide with a C++ block. Nothing
// is written unless the group is traced at the Full level.
void decodeRecordWrite(QVTrace::TraceRecordType type) {
  if (QV_TRACE_ENABLED(DetectionPostprocess, Full))
    QVTrace::tracingFacilityGet()->recordWrite(type, "DetectionPostprocess::decode", QVTrace::TraceLevel::Full,
                                               nullptr, 0);
}

// Must come before code that reads shape[1] or shape[2], which a tensor of lower rank does not
// have.
void rankCheck(const BasicTensor* tensor, const char* family, const char* role, int head) {
  if (tensor->shape.size() != 3)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(family) + ": " + role + " tensor #" + std::to_string(head) +
                                            " has " + std::to_string(tensor->shape.size()) +
                                            " dimensions, while three are expected");
}

// Type and presence of data are tested together, since the decoders fetch a raw pointer of the one
// type chosen from the first box tensor.
void typeMatchCheck(const BasicTensor* tensor, QVType expected, const char* family, const char* role, int head) {
  if (tensor->typeGet() != expected || tensor->data == nullptr)
    QV_ERROR(ErrorCode::NotSupported, std::string(family) + ": " + role + " tensor #" + std::to_string(head) +
                                          " is of type " + tensor->typeName() + ", while the box tensors are " +
                                          qvType2String(expected));
}

// Serves as a check and as an accessor. The reference points into the tensor, so it lives no
// longer than the tensor's parameters do. Only the first entry is used, meaning one scale for the
// whole tensor.
const QuantScaleZero& quantGet(const BasicTensor* tensor, const char* family, const char* role, int head) {
  if (tensor->quantization.entries.empty())
    QV_ERROR(ErrorCode::IncorrectValue, std::string(family) + ": " + role + " tensor #" + std::to_string(head) +
                                            " is quantised but has no quantisation parameters");
  const QuantScaleZero& quant = tensor->quantization.entries[0];
  // A zero scale maps every stored byte to one value: an all-zero output would become a full
  // list of detections of one score.
  if (!(std::isfinite(quant.scale) && quant.scale != 0.0))
    QV_ERROR(ErrorCode::IncorrectValue, std::string(family) + ": " + role + " tensor #" + std::to_string(head) +
                                            " has the quantisation scale " + std::to_string(quant.scale) +
                                            ", which maps every value to one");
  return quant;
}

// A tensor may hold more values than its shape needs, but not fewer.
void elementsCheck(const BasicTensor* tensor, size_t rows, size_t width, const char* family, const char* role,
                   int head) {
  // Runs for every head of every frame: the texts are built only on failure.
  size_t needed = 0;
  // mulFits fails on a product too large for size_t; that case and a short tensor both go on to
  // the error path.
  if (mulFits(rows, width, needed) && needed <= tensor->linearSize)
    return;
  const std::string context = std::string(family) + ": " + role + " tensor #" + std::to_string(head);
  needed = checkedMul(rows, width, context);  // raises Overflow when the product does not fit
  QV_ERROR(ErrorCode::IncorrectValue, context + " holds " + std::to_string(tensor->linearSize) +
                                          " values, while its shape " + shapeToString(tensor->shape) + " needs " +
                                          std::to_string(needed));
}

// Moves a threshold from real values to stored bytes, so the scan can compare integers. With scale
// 0.25 and zero 10, a threshold of 0.6 gives 2.4 + 10 = 12.4, cut to 12.
int quantThresholdGet(float threshold, const QuantScaleZero& quant) {
  double q = std::trunc(static_cast<double>(threshold) / quant.scale + static_cast<double>(quant.zero));
  // Negated so that NaN is caught as well as a negative value.
  if (!(q >= 0))  // every value passes, as for any threshold below 0
    q = 0;
  // 256 lies above the largest byte and stands for a threshold that no stored value reaches.
  // Limiting before the conversion also keeps a huge quotient from overflowing int.
  return static_cast<int>(std::min(q, 256.0));
}

}  // namespace YoloV8Decode

using namespace YoloV8Decode;

namespace {
constexpr char kFamily[] = "YOLOv8 Detection Postprocessor";
}  // namespace

void DetectionPostprocessYoloV8::configure(const ModelParamsReadAccess& params) {
  DetectionPostprocessBaseIf::configure(params);
  // Used to recognise box tensors by their width of 4 * m_regMax; the decoding takes its number of
  // bins from the tensor's shape instead.
  m_regMax = params.OutputYoloRegMax_getOr(16, 0);
  m_cellOffset = 0.5f;
  // An empty list means a scale of 1 for each head.
  m_boxScales = params.OutputYoloBoxScales_getOr(std::vector<float>(), 0);
}

// The base call sets the cell offset to 0.5, so the 0 must be written after it. The other settings
// and defaults are those of YOLOv8.
void DetectionPostprocessDamoYolo::configure(const ModelParamsReadAccess& params) {
  DetectionPostprocessYoloV8::configure(params);
  m_cellOffset = 0.0f;
}

// One tensor means the boxes are already decoded and takes the baseline path. Otherwise half of
// the tensors are box heads and half are class heads, so six tensors make three heads.
void DetectionPostprocessYoloV8::inputDataProcess(std::vector<BasicTensor>& inputs,
                                                  std::vector<NMS::BoxCornerEnc>& boxes, std::vector<float>& scores) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::inputDataProcess", Full);
  if (inputs.size() == 1) {
    inputDataProcessBaseline(inputs, boxes, scores);
    return;
  }
  const size_t heads = inputs.size() / 2;
  if (heads == 0)
    QV_ERROR(ErrorCode::IncorrectValue, "YOLOv8 Detection Postprocessor: the model produced no output tensors");
  // Entries that the search does not fill stay null, and validateTensors later reports them by
  // head number.
  std::vector<BasicTensor*> boxTensors(heads, nullptr);
  std::vector<BasicTensor*> probTensors(heads, nullptr);
  findPostprocessorInputsOrder(boxTensors, probTensors, inputs, m_outputNumClasses, m_postProcessorInputs,
                               m_outputClassIDAdjustment, m_regMax);
  decodeRecordWrite(QVTrace::RecordEnter);
  // The request is filled by position, so this list must follow the order in which DecodeRequest
  // declares its fields. The class id adjustment goes in as the number of extra class channels.
  processTensors(boxes, scores,
                 {boxTensors, probTensors, static_cast<float>(m_outputConfThreshold), m_outputNumClasses, m_imageWidth,
                  m_imageHeight, m_sigmoidOnCls, m_outputClassIDAdjustment, m_cellOffset, m_boxScales});
  decodeRecordWrite(QVTrace::RecordExit);
}

// Fills both lists so that entry i of each belongs to the same head. The pointers refer to
// elements of `inputs`, which must therefore not be resized while they are in use.
void DetectionPostprocessYoloV8::findPostprocessorInputsOrder(std::vector<BasicTensor*>& boxTensors,
                                                              std::vector<BasicTensor*>& probTensors,
                                                              std::vector<BasicTensor>& inputs, const int numClasses,
                                                              const std::vector<int>& input_ids,
                                                              const int classIdAdjustment, const int regMax) {
  const size_t heads = boxTensors.size();
  const int64_t box_tensor_shape = 4 * static_cast<int64_t>(regMax);
  const int64_t prob_tensor_shape = static_cast<int64_t>(numClasses) + classIdAdjustment;
  // Shapes can tell the two roles apart only if their widths differ. With 16 bins a box tensor is
  // 64 wide, so a model with 64 class channels has to name its tensors by id.
  QV_CHECK(prob_tensor_shape != box_tensor_shape || !input_ids.empty(),
           "PostProcessorInputs must be specified when OutputNumClasses = " << prob_tensor_shape);

  if (input_ids.empty()) {
    struct Entry {
      BasicTensor* tensor;
      size_t anchors;
    };
    std::vector<Entry> boxList, probList;
    for (BasicTensor& tensor : inputs) {
      // The anchor count is read from shape[1], so tensors of lower rank cannot take part.
      if (tensor.shape.size() < 2)
        continue;
      // A tensor of any other width is ignored here; if a head is missing as a result, the count
      // check below raises.
      const int64_t width = static_cast<int64_t>(tensor.shape.back());
      if (width == box_tensor_shape)
        boxList.push_back({&tensor, tensor.shape[1]});
      else if (width == prob_tensor_shape)
        probList.push_back({&tensor, tensor.shape[1]});
    }
    // Sorting both lists by anchor count is what pairs them: at 640x640 the heads of 6400, 1600
    // and 400 anchors come in that order in each. Configured box scales are applied in this order
    // too. The sort is stable, so heads of equal size are paired in input order.
    auto largestFirst = [](const Entry& a, const Entry& b) { return a.anchors > b.anchors; };
    std::stable_sort(boxList.begin(), boxList.end(), largestFirst);
    std::stable_sort(probList.begin(), probList.end(), largestFirst);
    if (boxList.size() != heads || probList.size() != heads)
      QV_ERROR(ErrorCode::IncorrectValue, "Mismatch in the number of box/prob tensors!");
    for (size_t i = 0; i < heads; ++i) {
      boxTensors[i] = boxList[i].tensor;
      probTensors[i] = probList[i].tensor;
    }
    return;
  }

  // The ids of the box heads come first, then those of the class heads. With three heads, position
  // 4 is class head 1. Ids past the first 2 * heads are not looked at.
  if (input_ids.size() < 2 * heads)
    QV_ERROR(ErrorCode::IncorrectValue, "YOLOv8 Detection Postprocessor: PostProcessorInputs lists " +
                                            std::to_string(input_ids.size()) + " tensor ids, while the " +
                                            std::to_string(heads) + " heads of the model need " +
                                            std::to_string(2 * heads));
  for (BasicTensor& tensor : inputs)
    for (size_t p = 0; p < 2 * heads; ++p)
      if (input_ids[p] == tensor.id)
        (p < heads ? boxTensors[p] : probTensors[p - heads]) = &tensor;
}

// Null is tested before rank, and rank before the sizes, because each test reads what the previous
// one has established. Element types and amounts of data are left to headsValidate.
void DetectionPostprocessYoloV8::validateTensors(int head, BasicTensor* input_box, BasicTensor* input_prob,
                                                 int total_num_classes) {
  static const std::string mismatch =
      "YOLOv8 Detection Postprocessor: postprocessor inputs specified in model JSON parameters do not match actual "
      "model results: ";
  if (input_box == nullptr)
    QV_ERROR(ErrorCode::OperationFailed, mismatch + "missing bounding box tensor #" + std::to_string(head));
  if (input_prob == nullptr)
    QV_ERROR(ErrorCode::OperationFailed, mismatch + "missing probability tensor #" + std::to_string(head));
  rankCheck(input_box, kFamily, "box", head);
  rankCheck(input_prob, kFamily, "probability", head);
  // One anchor number addresses a row in both tensors, so their row counts must agree.
  QV_CHECK_EQ(input_box->shape[1], input_prob->shape[1],
              operandName("input_box->shape()[ 1 ]") << operandName("input_prob->shape()[ 1 ]"));
  QV_CHECK_EQ(input_prob->shape[2], static_cast<size_t>(total_num_classes),
              operandName("input_prob->shape()[ 2 ]") << operandName("total_num_classes"));
}

// Works in two passes. The first checks presence, rank and matching sizes of the heads and adds up
// the anchors; the second checks types, widths, element counts and quantisation against box tensor
// #0. The passes cannot be merged simply, because the reference values are read from tensor #0
// only after it has been checked. An empty angle list means that the boxes are not oriented.
DetectionPostprocessYoloV8::HeadsLayout DetectionPostprocessYoloV8::headsValidate(
    const char* family, const std::vector<BasicTensor*>& boxTensors, const std::vector<BasicTensor*>& probTensors,
    int totalNumClasses, const std::vector<BasicTensor*>& angleTensors) {
  const size_t heads = boxTensors.size();
  const bool oriented = !angleTensors.empty();
  // Zero heads must be refused here, since boxTensors[0] is read further down.
  if (heads == 0 || probTensors.size() != heads || (oriented && angleTensors.size() != heads))
    QV_ERROR(ErrorCode::IncorrectValue, std::string(family) + ": " + std::to_string(heads) + " box tensors and " +
                                            std::to_string(probTensors.size()) +
                                            " probability tensors cannot form detection heads");
  HeadsLayout layout{0, false, 0};
  for (size_t i = 0; i < heads; ++i) {
    const int head = static_cast<int>(i);
    validateTensors(head, boxTensors[i], probTensors[i], totalNumClasses);
    if (oriented) {
      BasicTensor* input_box = boxTensors[i];
      BasicTensor* input_angle = angleTensors[i];
      if (input_angle == nullptr)
        QV_ERROR(ErrorCode::OperationFailed,
                 std::string(family) +
                     ": postprocessor inputs specified in model JSON parameters do not match actual model results: "
                     "missing angle tensor #" +
                     std::to_string(i));
      rankCheck(input_angle, family, "angle", head);
      // The angle tensor is laid out as [1, 1, anchors], so its anchor count sits in the last
      // dimension, unlike that of the box and class tensors.
      QV_CHECK_EQ(input_box->shape[1], input_angle->shape[2],
                  operandName("input_box->shape()[ 1 ]") << operandName("input_angle->shape()[ 2 ]"));
      QV_CHECK_EQ(input_angle->shape[1], 1u, operandName("input_angle->shape()[ 1 ]"));
    }
    layout.totalAnchors = checkedAdd(layout.totalAnchors, boxTensors[i]->shape[1], family);
  }

  // The width holds four box sides of equally many bins, so 64 values give 16 bins. A remainder is
  // lost in the division and caught in the second pass.
  layout.bins = boxTensors[0]->shape[2] / 4;
  if (layout.bins == 0)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(family) + ": box tensor #0 has " +
                                            std::to_string(boxTensors[0]->shape[2]) +
                                            " values per anchor, fewer than the four box sides");
  // Tensor #0 sets the element type for the whole set; the loop below holds the other tensors to
  // it.
  layout.quantised = boxTensors[0]->typeGet() == QV_UINT8 && boxTensors[0]->data != nullptr;
  if (!layout.quantised && !(boxTensors[0]->typeGet() == QV_FLT && boxTensors[0]->data != nullptr))
    QV_ERROR(ErrorCode::NotSupported, "DetectionPostprocess: input boxes tensor type is unknown");
  const QVType type = layout.quantised ? QV_UINT8 : QV_FLT;
  for (size_t i = 0; i < heads; ++i) {
    const int head = static_cast<int>(i);
    QV_CHECK_NE(boxTensors[i], nullptr, operandName("input_boxes[ i ]"));
    if (layout.quantised)
      QV_CHECK_NE(boxTensors[i]->dataGet<uint8_t>(), nullptr, operandName("input_boxes[ i ]->data< uint8_t >()"));
    else
      QV_CHECK_NE(boxTensors[i]->dataGet<float>(), nullptr, operandName("input_boxes[ i ]->data< float32_t >()"));
    typeMatchCheck(boxTensors[i], type, family, "box", head);
    typeMatchCheck(probTensors[i], type, family, "probability", head);
    if (oriented)
      typeMatchCheck(angleTensors[i], type, family, "angle", head);
    // Also meaningful for head 0: a width of 66 gives 16 bins, and 4 * 16 = 64 differs from 66, so
    // widths that four does not divide are refused.
    if (boxTensors[i]->shape[2] != 4 * layout.bins)
      QV_ERROR(ErrorCode::IncorrectValue, std::string(family) + ": box tensor #" + std::to_string(i) + " has " +
                                              std::to_string(boxTensors[i]->shape[2]) +
                                              " values per anchor, while box tensor #0 has " +
                                              std::to_string(4 * layout.bins));
    const size_t anchors = boxTensors[i]->shape[1];
    elementsCheck(boxTensors[i], anchors, 4 * layout.bins, family, "box", head);
    elementsCheck(probTensors[i], anchors, probTensors[i]->shape[2], family, "probability", head);
    if (oriented)
      elementsCheck(angleTensors[i], anchors, 1, family, "angle", head);
    if (layout.quantised) {
      // Called for its checks, with the result dropped. It is what lets processTensors read
      // entries[0] directly.
      quantGet(boxTensors[i], family, "box", head);
      quantGet(probTensors[i], family, "probability", head);
      if (oriented)
        quantGet(angleTensors[i], family, "angle", head);
    }
  }
  return layout;
}

// With sigmoidOnCls the class values are compared as they are. Otherwise they are logits, and as
// the sigmoid is increasing, the threshold can be inverted once in place of a sigmoid per value:
// 0.25 becomes -log(4 - 1), about -1.10.
float DetectionPostprocessYoloV8::classThresholdGet(float confThreshold, bool sigmoidOnCls) {
  if (sigmoidOnCls)
    return confThreshold;
  // Keeps the result finite at the ends of the range: 0 would divide by zero and 1 would take the
  // logarithm of zero. The result stays between about -18.4 and 15.9.
  const float c = std::clamp(confThreshold, 1e-8f, 1.0f - 1e-7f);
  return -std::log(1.0f / c - 1.0f);
}

// Derives the stride from the number of cells, since area / anchors is the area of one cell: 640 *
// 640 / 6400 = 64, whose root is 8. This presumes one anchor per cell and square cells.
int DetectionPostprocessYoloV8::headStrideGet(int head, int imageWidth, int imageHeight, size_t anchors,
                                              const char* family) {
  // Multiplied in 64 bits, because the product of two int sizes may not fit in int.
  const float area = static_cast<float>(static_cast<int64_t>(imageWidth) * imageHeight);
  const float root = std::sqrt(area / static_cast<float>(anchors));
  // The range is tested before the conversion, which is undefined for NaN, infinity and values
  // beyond int; those become 0 and raise below.
  const int stride = root >= 1.0f && root < 1e9f ? static_cast<int>(root) : 0;
  // A stride larger than the image width would leave a grid without columns. A 10x1000 input with
  // one anchor gives stride 100 and 10 / 100 = 0.
  if (stride <= 0 || imageWidth / stride <= 0)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(family) + ": the grid of head #" + std::to_string(head) +
                                            " cannot be derived from the model input size " +
                                            std::to_string(imageWidth) + "x" + std::to_string(imageHeight) +
                                            " and its " + std::to_string(anchors) + " anchors");
  return stride;
}

// Appends candidates head by head and returns, per head, the anchor numbers of the accepted boxes.
// Since boxes are appended in the same order, these lists tell a caller which anchor a box came
// from.
std::vector<std::vector<size_t>> DetectionPostprocessYoloV8::processTensors(std::vector<NMS::BoxCornerEnc>& boxes,
                                                                           std::vector<float>& scores,
                                                                           const DecodeRequest& request) {
  std::vector<BasicTensor*> input_boxes = request.boxTensors;
  std::vector<BasicTensor*> probTensors = request.probTensors;
  const float confThreshold = request.confThreshold;
  const int numClasses = request.numClasses;
  const int imageWidth = request.imageWidth;
  const int imageHeight = request.imageHeight;
  const bool sigmoidOnCls = request.sigmoidOnCls;
  const int extraChannels = request.extraChannels;
  const float cellOffset = request.cellOffset;
  std::vector<float> box_scales = request.boxScales;
  const size_t num_heads = input_boxes.size();
  QV_CHECK(box_scales.size() == 0 || box_scales.size() == num_heads,
           "YOLOv8 Detection Postprocessor: OutputYoloBoxScales should have size 0 or "
               << num_heads << ", but instead it is " << box_scales.size());
  // The full row width of a class tensor, extra channels included. The number of real classes is
  // passed on separately.
  const int total_num_classes = numClasses + extraChannels;
  const HeadsLayout layout = headsValidate(kFamily, input_boxes, probTensors, total_num_classes);

  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::processTensors", Detailed);
  boxes.clear();
  scores.clear();
  // Reserves for the case that each anchor becomes a candidate; the product for the scores is
  // checked because it could exceed size_t.
  boxes.reserve(layout.totalAnchors);
  scores.reserve(checkedMul(layout.totalAnchors, static_cast<size_t>(std::max(numClasses, 0)), kFamily));
  std::vector<std::vector<size_t>> indices(num_heads);
  for (size_t i = 0; i < num_heads; ++i)
    indices[i].reserve(input_boxes[i]->shape[1]);
  const float threshold = classThresholdGet(confThreshold, sigmoidOnCls);

  for (size_t i = 0; i < num_heads; ++i) {
    const size_t anchors = input_boxes[i]->shape[1];
    // An empty head must be skipped before the stride is derived, which would divide by zero
    // anchors. Its index list remains, empty, so the result keeps one entry per head.
    if (anchors == 0)
      continue;
    const int stride = headStrideGet(static_cast<int>(i), imageWidth, imageHeight, anchors, kFamily);
    const float boxScale = box_scales.empty() ? 1.0f : box_scales[i];
    const HeadGeometry geometry{stride, imageWidth / stride, layout.bins, cellOffset, boxScale};
    // Builds the callback that the row scan receives for one head. The outer lambda is generic so
    // that byte and float box data share the code. For an anchor number it decodes the box and
    // records box and anchor together; false means that nothing was added for this anchor.
    auto candidate = [&](const auto& boxData) {
      return [&](size_t a) {
        const NMS::BoxCornerEnc box = distanceBoxDecode(boxData, a, geometry);
        if (!boxOrdered(box))
          return false;
        boxes.push_back(box);
        indices[i].push_back(a);
        return true;
      };
    };
    if (layout.quantised) {
      QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::per_tensor_quant", Detailed);
      const QuantScaleZero& probQuant = probTensors[i]->quantization.entries[0];
      // Converted per head, because the same real threshold falls on different bytes when the
      // scales differ.
      const int qThreshold = quantThresholdGet(threshold, probQuant);
      const ClassRows<uint8_t> rows{probTensors[i]->dataGet<uint8_t>(), static_cast<size_t>(total_num_classes)};
      const BoxData<uint8_t> boxData(input_boxes[i]->dataGet<uint8_t>(), input_boxes[i]->quantization.entries[0]);
      rows.candidatesDecode(anchors, qThreshold, numClasses, sigmoidOnCls, probQuant, candidate(boxData), scores);
    } else {
      QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::per_tensor_float", Detailed);
      const ClassRows<float> rows{probTensors[i]->dataGet<float>(), static_cast<size_t>(total_num_classes)};
      // Float data is not scaled; the default parameters only fill the argument that the byte
      // variant needs.
      const BoxData<float> boxData(input_boxes[i]->dataGet<float>(), QuantScaleZero{});
      rows.candidatesDecode(anchors, threshold, numClasses, sigmoidOnCls, QuantScaleZero{}, candidate(boxData),
                            scores);
    }
  }
  return indices;
}

// Reads one tensor of shape [1, 4 + K, N] stored channel by channel, so value c of candidate n is
// at c * N + n. With N = 8400 the width of candidate 5 is at 2 * 8400 + 5 = 16805. Channels 0 to 3
// are centre x, centre y, width and height. Candidates are found first, then their boxes are
// built, and scores are gathered only for the boxes accepted.
void DetectionPostprocessYoloV8::inputDataProcessBaseline(std::vector<BasicTensor>& input,
                                                          std::vector<NMS::BoxCornerEnc>& boxes,
                                                          std::vector<float>& scores) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::inputDataProcessBaseline", Full);
  if (input.size() != 1)
    QV_ERROR(ErrorCode::InconsistentData, std::string(kFamily) + ": the decoded layout is one tensor, while the " +
                                              "model produces " + std::to_string(input.size()));
  // Must precede the conversions to size_t below, which would turn a negative count into a huge
  // one.
  if (m_outputNumClasses < 0)
    QV_ERROR(ErrorCode::IncorrectParameter, std::string(kFamily) + ": OutputNumClasses must not be negative, " +
                                                "while it is " + std::to_string(m_outputNumClasses));
  BasicTensor* input_tensor = &input[0];
  rankCheck(input_tensor, kFamily, "decoded", 0);
  QV_CHECK_EQ(input_tensor->shape[1], static_cast<size_t>(4 + m_outputNumClasses),
              operandName("input_tensor->shape()[ 1 ]") << operandName("4 + m_OutputNumClasses"));

  const size_t N = input_tensor->shape[2];
  const size_t K = static_cast<size_t>(m_outputNumClasses);
  elementsCheck(input_tensor, 4 + K, N, kFamily, "decoded", 0);
  boxes.clear();
  scores.clear();
  boxes.reserve(N);
  scores.reserve(checkedMul(N, K, kFamily));
  // Holds the column numbers of the accepted boxes, in the order of `boxes`, so that the scores
  // gathered later line up with them.
  std::vector<size_t> candidates;
  candidates.reserve(N);

  CoordinateExtent extent;
  // A candidate whose box is not a number is skipped, as a NaN score would be.
  auto boxAppend = [&](float cx, float cy, float halfW, float halfH) {
    const NMS::BoxCornerEnc b{cy - halfH, cx - halfW, cy + halfH, cx + halfW};
    if (!boxOrdered(b))
      return false;
    // Only accepted boxes may widen the extent, because it later decides how all of them are
    // scaled.
    extent.boxAdd(b);
    boxes.push_back(b);
    return true;
  };

  if (const float* data = input_tensor->dataGet<float>()) {
    // The smallest float not below the threshold: a float passes it exactly when it passes the
    // threshold in double, and the scan stays in single precision, where it vectorises.
    float threshold = static_cast<float>(m_outputConfThreshold);
    // A double threshold of 0.7 becomes about 0.69999999 as a float, which is too low, so the next
    // float, about 0.70000005, is taken.
    if (static_cast<double>(threshold) < m_outputConfThreshold)
      threshold = std::nextafter(threshold, std::numeric_limits<float>::infinity());
    const std::vector<uint8_t> passes =
        baselineCandidatesFind(data, N, K, [threshold](float v) { return v >= threshold; });
    for (size_t n = 0; n < N; ++n)
      if (passes[n] && boxAppend(data[n], data[N + n], data[2 * N + n] / 2, data[3 * N + n] / 2))
        candidates.push_back(n);
    // Scores go on unchanged, but a NaN one, which can pass no threshold, counts as 0.
    baselineScoresGather(data, N, K, candidates, scores, [](float v) { return std::isnan(v) ? 0.0f : v; });
  } else if (const uint8_t* q = input_tensor->dataGet<uint8_t>()) {
    const QuantScaleZero& quant = quantGet(input_tensor, kFamily, "decoded", 0);
    const double s = quant.scale;
    const double z = static_cast<double>(quant.zero);
    // The threshold in stored units, rounded up below: 0.25 with scale 0.004 and zero 0 gives 62.5
    // and a ceiling of 63. Byte 63 stands for 0.252 and passes, byte 62 for 0.248 and does not. A
    // ceiling limited to 0 lets any byte pass, and 256 lets none.
    const double qThreshold = m_outputConfThreshold / s + z;
    auto value = [s, z](uint8_t v) { return (static_cast<double>(v) - z) * s; };
    // Stored bytes are whole numbers: they pass the threshold exactly when they reach its ceiling.
    const int qCeiling = static_cast<int>(std::clamp(std::ceil(qThreshold), 0.0, 256.0));
    const std::vector<uint8_t> passes =
        baselineCandidatesFind(q, N, K, [qCeiling](uint8_t v) { return static_cast<int>(v) >= qCeiling; });
    for (size_t n = 0; n < N; ++n)
      if (passes[n] &&
          boxAppend(static_cast<float>(value(q[n])), static_cast<float>(value(q[N + n])),
                    static_cast<float>(value(q[2 * N + n]) / 2), static_cast<float>(value(q[3 * N + n]) / 2)))
        candidates.push_back(n);
    // Class bytes below the ceiling are written as 0, whereas the float path hands such scores on
    // as they are.
    baselineScoresGather(q, N, K, candidates, scores, [&](uint8_t v) {
      return static_cast<int>(v) >= qCeiling ? static_cast<float>(value(v)) : 0.0f;
    });
  } else {
    QV_ERROR(ErrorCode::NotSupported, "DetectionPostprocess: input boxes tensor type is unknown");
  }

  // The choice between fractions and pixels is made once for the whole tensor, so it has to wait
  // until the last box has been added.
  if (extent.fractional())
    boxesToPixels(boxes, static_cast<float>(m_imageWidth), static_cast<float>(m_imageHeight));
  decodeRecordWrite(QVTrace::RecordExit);
}

// Takes rows of six values: x1, y1, x2, y2, score and class. Boxes, scores and m_classes are
// filled in step, one entry each per accepted row; unlike in the other decoders there is one score
// per box, not one per class.
void DetectionPostprocessYoloV10::inputDataProcess(std::vector<BasicTensor>& input,
                                                   std::vector<NMS::BoxCornerEnc>& boxes,
                                                   std::vector<float>& scores) {
  static const char family[] = "YOLOv10 Detection Postprocessor";
  if (input.size() != 1)
    QV_ERROR(ErrorCode::InconsistentData, std::string(family) + ": the model must produce one tensor, while it " +
                                              "produces " + std::to_string(input.size()));
  BasicTensor* input_tensor = &input[0];
  if (input_tensor->shape.size() != 3 || input_tensor->shape[2] != 6)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(family) + ": the detections tensor has the shape " +
                                            shapeToString(input_tensor->shape) + ", while [1, N, 6] is expected");

  const size_t N = input_tensor->shape[1];
  elementsCheck(input_tensor, N, 6, family, "detections", 0);
  boxes.clear();
  scores.clear();
  m_classes.clear();
  boxes.reserve(N);
  m_classes.reserve(N);
  scores.reserve(N);
  auto rowTake = [&](size_t n, float x1, float y1, float x2, float y2, float score, float cls) {
    // Written so that a NaN score drops the row. The threshold comes before the class check, so a
    // row with a low score is skipped whatever its class value is.
    if (!(m_outputConfThreshold <= score))
      return;
    // The class indexes the per-class counters: a value the model cannot mean is refused.
    if (!(cls >= 0.0f && cls < static_cast<float>(m_outputNumClasses)))
      QV_ERROR(ErrorCode::IncorrectValue, std::string(family) + ": detection #" + std::to_string(n) +
                                              " has the class " + std::to_string(cls) + ", outside 0.." +
                                              std::to_string(m_outputNumClasses - 1));
    // A box with a NaN corner, or turned inside out, is no detection, as in the YOLOv8 decoders.
    const NMS::BoxCornerEnc box{y1, x1, y2, x2};
    if (!boxOrdered(box))
      return;
    // The three lists grow together and only after the last test; candidatesSuppress relies on
    // index i meaning the same detection in each.
    boxes.push_back(box);
    m_classes.push_back(static_cast<int>(cls));
    scores.push_back(score);
  };
  if (const float* d = input_tensor->dataGet<float>()) {
    for (size_t n = 0; n < N; ++n, d += 6)
      rowTake(n, d[0], d[1], d[2], d[3], d[4], d[5]);
  } else if (const uint8_t* q = input_tensor->dataGet<uint8_t>()) {
    const QuantScaleZero& quant = quantGet(input_tensor, family, "detections", 0);
    const float s = static_cast<float>(quant.scale), z = static_cast<float>(quant.zero);
    auto v = [s, z](uint8_t x) { return (static_cast<float>(x) - z) * s; };
    for (size_t n = 0; n < N; ++n, q += 6)
      rowTake(n, v(q[0]), v(q[1]), v(q[2]), v(q[3]), v(q[4]), v(q[5]));
  }
  decodeRecordWrite(QVTrace::RecordExit);
}

// Applies only the two limits and compares no boxes with each other. Candidates are taken in the
// order of the model's rows, so the earlier ones win. With one detection allowed per class, the
// classes 2, 2, 5 keep candidates 0 and 2.
void DetectionPostprocessYoloV10::candidatesSuppress(const std::vector<NMS::BoxCornerEnc>& boxes,
                                                     const std::vector<float>& scores, NMS::Selection& kept) {
  // Indexed by class without a further test, which holds because inputDataProcess refuses classes
  // outside 0 to m_outputNumClasses - 1.
  std::vector<int> perClass(static_cast<size_t>(std::max(m_outputNumClasses, 0)), 0);
  // A negative limit counts as 0 and keeps nothing.
  const size_t limit = static_cast<size_t>(std::max(m_maxDetections, 0));
  kept.clear();
  for (size_t i = 0; i < boxes.size() && kept.size() < limit; ++i) {
    // A full class only skips the candidate, since later ones may be of other classes; the total
    // limit ends the loop.
    int& count = perClass[static_cast<size_t>(m_classes[i])];
    if (count >= m_maxDetectionsPerClass)
      continue;
    ++count;
    // The index refers to the incoming lists, not to the kept ones.
    kept.boxIndices.push_back(static_cast<int>(i));
    kept.boxes.push_back(boxes[i]);
    kept.classes.push_back(m_classes[i]);
    kept.scores.push_back(scores[i]);
  }
}

}  // namespace QV
