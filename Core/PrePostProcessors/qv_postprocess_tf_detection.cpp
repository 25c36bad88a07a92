#include "qv_postprocess_tf_detection.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "qv_checked_size.h"
#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_nms.h"
#include "qv_postprocess_creators.h"
#include "qv_result_records.h"
#include "qv_tensor_structs.h"

namespace QV {

std::unique_ptr<Postprocess> tfliteDetectionPostprocessCreate() {
  return std::make_unique<TFLiteDetectionPostprocess>();
}

namespace {

using Box = std::array<float, 4>;  // x1, y1, x2, y2, normalised

// NaN fails both comparisons, so a NaN lower corner becomes 0 and a NaN upper corner 1.
float lowerClamp(float v) { return v > 0.0f ? v : 0.0f; }
float upperClamp(float v) { return v < 1.0f ? v : 1.0f; }

float iouGet(const Box& a, const Box& b) {
  const float areaA = (a[2] - a[0]) * (a[3] - a[1]);
  const float areaB = (b[2] - b[0]) * (b[3] - b[1]);
  if (!(areaA > 0.0f) || !(areaB > 0.0f))
    return 0.0f;
  const float w = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
  const float h = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
  const float intersection = w * h;
  return intersection / (areaA + areaB - intersection);
}

// Truncation toward zero; a value beyond int32 (only a malformed model gives one) saturates, and
// NaN becomes the lowest value, so the class check refuses it when it is kept.
int32_t classIdGet(float value) {
  if (!(value > static_cast<float>(std::numeric_limits<int32_t>::min())))
    return std::numeric_limits<int32_t>::min();
  if (value >= 2147483648.0f)
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

void floatTypeCheck(const BasicTensor& tensor) {
  if (tensor.typeGet() != QV_FLT)
    QV_ERROR(ErrorCode::IncorrectParameter, "TFLite detection post processor: the input tensor #" +
                                                std::to_string(tensor.id) + " type " + tensor.typeName() +
                                                " is not supported");
}

// One more than the largest class id the dictionary names; ids are keys in decimal, and a key
// that is no such number (or names no id a detection can carry) names no class.
int64_t dictionaryClassesGet(const nlohmann::json& labels) {
  int64_t largest = -1;
  if (!labels.is_object())
    return 0;
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    const std::string& key = it.key();
    int32_t id = 0;
    // The lookup writes ids in decimal: "05" or "+5" would never be found.
    if (std::from_chars(key.data(), key.data() + key.size(), id).ec != std::errc() || id < 0 ||
        std::to_string(id) != key)
      continue;
    largest = std::max<int64_t>(largest, id);
  }
  return largest + 1;
}

}  // namespace

void TFLiteDetectionPostprocess::configure(const ModelParamsReadAccess& params) {
  Postprocess::configure(params);
  if (params.OutputNumClasses_defined(0)) {
    m_knownClasses = params.OutputNumClasses_get(0);
    if (m_knownClasses < 0)
      QV_ERROR(ErrorCode::IncorrectParameter, "TFLite detection post processor: OutputNumClasses must not be negative, "
                                              "while it is " + std::to_string(m_knownClasses));
    return;
  }
  // Without a dictionary the post-processor knows no class count, so only negative ids are refused.
  const int64_t named = dictionaryClassesGet(*m_labels);
  m_knownClasses = named > 0 ? named : static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
}

nlohmann::json TFLiteDetectionPostprocess::forward(std::vector<BasicTensor>& input) {
  QV_CHECK_EQ(input.size(), 4, operandName("number of input tensors"));
  const std::vector<size_t>& boxes_shape = input[0].shape;
  const std::vector<size_t>& classes_shape = input[1].shape;
  const std::vector<size_t>& probabilities_shape = input[2].shape;
  const std::vector<size_t>& total_objects_shape = input[3].shape;
  QV_CHECK_EQ(boxes_shape.size(), 3, operandName("shape of boxes tensor"));
  QV_CHECK_EQ(classes_shape.size(), 2, operandName("shape of classes tensor"));
  QV_CHECK_EQ(probabilities_shape.size(), 2, operandName("shape of probabilities tensor"));
  QV_CHECK_EQ(total_objects_shape.size(), 1, operandName("shape of total detected objects tensor"));
  for (const BasicTensor& tensor : input)
    floatTypeCheck(tensor);
  QV_CHECK_GE(input[3].linearSize, 1, operandName("number of total detected objects values"));
  QV_CHECK_EQ(boxes_shape[2], 4, operandName("boxes coordinates"));

  // The layer pads its outputs to a fixed row count and reports how many rows hold detections.
  const double countValue = std::trunc(static_cast<double>(input[3].dataGet<float>()[0]));
  QV_CHECK_GE(countValue, 0, operandName("total objects found"));
  QV_CHECK_LE(countValue, static_cast<double>(boxes_shape[1]), operandName("total objects found") << operandName("number of boxes"));
  QV_CHECK_LE(countValue, static_cast<double>(classes_shape[1]),
              operandName("total objects found") << operandName("number of classes"));
  QV_CHECK_LE(countValue, static_cast<double>(probabilities_shape[1]),
              operandName("total objects found") << operandName("number of probabilities"));
  const size_t total_objects_found = static_cast<size_t>(countValue);
  // A zero leading dimension gives no rows at all, whatever the row count says.
  QV_CHECK_GE(input[0].linearSize, checkedMul(total_objects_found, 4, "TFLite detection boxes"),
              operandName("number of box values"));
  QV_CHECK_GE(input[1].linearSize, total_objects_found, operandName("number of class values"));
  QV_CHECK_GE(input[2].linearSize, total_objects_found, operandName("number of probability values"));

  const float* rawBoxes = input[0].dataGet<float>();
  const float* rawClasses = input[1].dataGet<float>();
  const float* probabilities = input[2].dataGet<float>();

  std::vector<Box> boxes(total_objects_found);
  std::vector<int32_t> classes(total_objects_found);
  std::map<int32_t, std::vector<size_t>> groups;
  for (size_t i = 0; i < total_objects_found; ++i) {
    const float* r = rawBoxes + 4 * i;
    boxes[i] = {lowerClamp(r[1]), lowerClamp(r[0]), upperClamp(r[3]), upperClamp(r[2])};
    classes[i] = classIdGet(rawClasses[i]);
    if (static_cast<double>(probabilities[i]) >= m_outputConfThreshold)
      groups[classes[i]].push_back(i);
  }

  const auto higher = [probabilities](size_t a, size_t b) { return probabilities[a] > probabilities[b]; };
  std::vector<size_t> kept;
  for (auto& [classId, group] : groups) {
    std::stable_sort(group.begin(), group.end(), higher);
    // The shared greedy suppression, over this decoder's own boxes and overlap rule.
    const std::vector<int> candidates(group.begin(), group.end());
    const std::vector<int> selected = NMS::candidatesSelect(
        candidates, static_cast<int>(candidates.size()), [this, &boxes](int keptBox, int candidate) {
          return static_cast<double>(iouGet(boxes[static_cast<size_t>(keptBox)], boxes[static_cast<size_t>(candidate)])) >
                 m_outputNMSThreshold;
        });
    const std::vector<size_t> survivors(selected.begin(), selected.end());
    // Merging keeps the list in score order; std::merge takes equal scores from the kept list
    // first, so a smaller class id stays ahead.
    std::vector<size_t> merged;
    merged.reserve(kept.size() + survivors.size());
    std::merge(kept.begin(), kept.end(), survivors.begin(), survivors.end(), std::back_inserter(merged), higher);
    kept.swap(merged);
  }

  const float width = static_cast<float>(m_imageWidth), height = static_cast<float>(m_imageHeight);
  nlohmann::json result = nlohmann::json::array();
  for (const size_t selected_index : kept) {
    const int64_t classIndex = static_cast<int64_t>(classes[selected_index]) - m_outputClassIDAdjustment;
    QV_CHECK_GE(classIndex, 0, operandName("found class index"));
    QV_CHECK_LT(classIndex, m_knownClasses, operandName("found class index") << operandName("total number of known classes"));
    const Box& b = boxes[selected_index];
    result.push_back(detectionObjectMake(b[0] * width, b[1] * height, b[2] * width, b[3] * height,
                                         static_cast<int32_t>(classIndex), labelGet(static_cast<int32_t>(classIndex)),
                                         probabilities[selected_index]));
  }
  return result;
}

}  // namespace QV
