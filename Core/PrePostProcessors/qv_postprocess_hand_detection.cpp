/*
 * Turns the four outputs of a hand landmark model into a JSON list holding one hand or none. The
 * forward step converts each tensor to floats, assigns it a role by where its id stands in
 * m_postProcessorInputs, and packs the values into one flat HandRecord. The result builder then
 * unpacks the records into named landmarks, linked by neighbour lists taken from the edge table.
 * Both halves rely on the same record positions, so a change of layout must be made on both sides.
 */
#include "qv_postprocess_hand_detection.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_postprocess_creators.h"
#include "qv_result_records.h"
#include "qv_tensor_structs.h"

namespace QV {

std::unique_ptr<Postprocess> handDetectionPostprocessCreate() { return std::make_unique<HandDetectionPostprocess>(); }

namespace {

// Indexed by landmark number, so the order must agree with the model's landmarks and with the
// numbers in handEdgeTable.
const char* const handLandmarkNames[hand::kLandmarkCount] = {
    "Wrist",           "ThumbCMC",        "ThumbMCP",        "ThumbIP",         "ThumbTip",
    "IndexFingerMCP",  "IndexFingerPIP",  "IndexFingerDIP",  "IndexFingerTip",  "MiddleFingerMCP",
    "MiddleFingerPIP", "MiddleFingerDIP", "MiddleFingerTip", "RingFingerMCP",   "RingFingerPIP",
    "RingFingerDIP",   "RingFingerTip",   "PinkyFingerMCP",  "PinkyFingerPIP",  "PinkyFingerDIP",
    "PinkyFingerTip",
};

// The 20 bones, then the same bones reversed: each landmark's neighbours list its outward bones
// before the one back towards the wrist.
const std::pair<int, int> handEdgeTable[40] = {
    {0, 1},  {1, 2},   {2, 3},   {3, 4},   {0, 5},   {5, 6},   {6, 7},   {7, 8},   {0, 9},   {9, 10},
    {10, 11}, {11, 12}, {0, 13},  {13, 14}, {14, 15}, {15, 16}, {0, 17},  {17, 18}, {18, 19}, {19, 20},
    {1, 0},  {2, 1},   {3, 2},   {4, 3},   {5, 0},   {6, 5},   {7, 6},   {8, 7},   {9, 0},   {10, 9},
    {11, 10}, {12, 11}, {13, 0},  {14, 13}, {15, 14}, {16, 15}, {17, 0},  {18, 17}, {19, 18}, {20, 19},
};

// Below 0 gives 0, above the bound the bound; NaN passes unchanged.
double coordinateClamp(float value, int bound) {
  // Both comparisons are false for NaN, which is how it reaches the last return. With a bound of
  // 224, -3 gives 0 and 230 gives 224.
  const double v = value;
  if (v < 0.0)
    return 0.0;
  if (v > bound)
    return bound;
  return v;
}

}  // namespace

std::vector<float> hand::tensorDequantize(const BasicTensor& tensor) {
  // Each typed pointer is tested in turn, and a null one hands over to the next element type; a
  // tensor that matches none ends in the error.
  if (const int32_t* ints = tensor.dataGet<int32_t>())
    return std::vector<float>(ints, ints + tensor.linearSize);
  if (const uint8_t* bytes = tensor.dataGet<uint8_t>()) {
    const std::vector<QuantScaleZero>& quant_params = tensor.quantization.entries;
    // One scale and one zero point serve the whole tensor, so exactly one entry must exist before
    // entry 0 is read.
    QV_CHECK_EQ(quant_params.size(), 1, operandName("quantization vector size") << "Per axis quantization is not supported");
    const float scale = static_cast<float>(quant_params[0].scale);
    const float zero = static_cast<float>(quant_params[0].zero);
    std::vector<float> values(tensor.linearSize);
    // With scale 0.5 and zero point 10, byte 14 gives (14 - 10) * 0.5 = 2.
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = (static_cast<float>(bytes[i]) - zero) * scale;
    return values;
  }
  if (const float* floats = tensor.dataGet<float>())
    return std::vector<float>(floats, floats + tensor.linearSize);
  QV_ERROR(ErrorCode::IncorrectParameter, "Hand detection post processor: the input tensor #" + std::to_string(tensor.id) +
                                              " type " + tensor.typeName() + " is not supported");
}

nlohmann::json HandDetectionPostprocess::forward(std::vector<BasicTensor>& input) {
  QV_CHECK_EQ(input.size(), 4, operandName("number of input tensors"));
  // Exactly four ids are required, because an id's position becomes an index into the four-entry
  // roles array.
  QV_CHECK_EQ(m_postProcessorInputs.size(), 4, operandName("configuration number of input tensors"));

  std::vector<float> frame_coords, input_score, right_score, world_coords;
  // This order fixes what each place in PostProcessorInputs means: frame landmarks, presence
  // score, handedness, world landmarks.
  std::vector<float>* roles[4] = {&frame_coords, &input_score, &right_score, &world_coords};
  for (BasicTensor& tensor : input) {
    // With ids {7, 3, 9, 5}, the tensor with id 9 is at position 2 and fills right_score. A tensor
    // whose id is not listed is released unread.
    const auto position = std::find(m_postProcessorInputs.begin(), m_postProcessorInputs.end(), tensor.idGet());
    if (position != m_postProcessorInputs.end())
      *roles[position - m_postProcessorInputs.begin()] = hand::tensorDequantize(tensor);
    // Each raw output goes as soon as it is read, so at most one is held beside the converted lists.
    tensor.reset();
  }
  input.clear();

  // A list is still empty here when no tensor carried its id or the tensor had no values; the two
  // score lists are read at index 0 below.
  QV_CHECK_FALSE(frame_coords.empty());
  QV_CHECK_FALSE(input_score.empty());
  QV_CHECK_FALSE(right_score.empty());
  QV_CHECK_FALSE(world_coords.empty());

  // A record reads 63 values of each landmark list; a shorter output is a malformed model,
  // refused whether or not this frame shows a hand.
  QV_CHECK_GE(frame_coords.size(), hand::kCoordinateCount, operandName("number of frame landmark values"));
  QV_CHECK_GE(world_coords.size(), hand::kCoordinateCount, operandName("number of world landmark values"));

  std::vector<HandRecord> hands;
  // The comparison is strict, so a score equal to the threshold, or NaN, gives no hand and the
  // result is an empty array.
  if (static_cast<double>(input_score[0]) > m_outputConfThreshold) {
    HandRecord record{};
    record[hand::kScorePosition] = input_score[0];
    record[hand::kHandednessPosition] = right_score[0];
    handRecordFill(frame_coords, world_coords, record);
    hands.push_back(record);
  }
  return handResultsPrepare(hands, m_imageWidth, m_imageHeight);
}

void handRecordFill(const std::vector<float>& frameCoords, const std::vector<float>& worldCoords, HandRecord& record) {
  // copy_n does not look at the length of its source, so both lists are measured before anything
  // is copied.
  QV_CHECK_GE(frameCoords.size(), hand::kCoordinateCount, operandName("number of frame landmark values"));
  QV_CHECK_GE(worldCoords.size(), hand::kCoordinateCount, operandName("number of world landmark values"));
  std::copy_n(frameCoords.begin(), hand::kCoordinateCount, record.begin());
  std::copy_n(worldCoords.begin(), hand::kCoordinateCount, record.begin() + hand::kCoordinateCount);
}

std::vector<std::vector<int>> handSkeletonBuild() {
  std::vector<std::vector<int>> neighbours(hand::kLandmarkCount);
  // Table order sets list order: landmark 0 gets 1, 5, 9, 13, 17, and landmark 5 gets 6 and then
  // 0.
  for (const auto& [from, to] : handEdgeTable)
    neighbours[static_cast<size_t>(from)].push_back(to);
  return neighbours;
}

nlohmann::json handResultsPrepare(const std::vector<HandRecord>& hands, int imageWidth, int imageHeight) {
  const std::vector<std::vector<int>> skeleton = handSkeletonBuild();
  nlohmann::json result = nlohmann::json::array();
  for (const HandRecord& record : hands) {
    nlohmann::json landmarks = nlohmann::json::array();
    for (size_t l = 0; l < hand::kLandmarkCount; ++l) {
      // For landmark 2 the frame values start at 6 and the world values at 63 + 6 = 69. Only the
      // frame x and y are clamped to the image; z and the world values are passed on as they are.
      const size_t frame = 3 * l, world = hand::kCoordinateCount + 3 * l;
      landmarks.push_back({
          {ResultKey::categoryId, static_cast<int>(l)},
          {ResultKey::connect, skeleton[l]},
          {ResultKey::label, handLandmarkNames[l]},
          {ResultKey::landmark,
           {coordinateClamp(record[frame], imageWidth), coordinateClamp(record[frame + 1], imageHeight),
            static_cast<double>(record[frame + 2])}},
          {ResultKey::worldLandmark,
           {static_cast<double>(record[world]), static_cast<double>(record[world + 1]),
            static_cast<double>(record[world + 2])}},
      });
    }
    result.push_back({
        {ResultKey::handedness, static_cast<double>(record[hand::kHandednessPosition])},
        {ResultKey::landmarks, std::move(landmarks)},
        {ResultKey::score, static_cast<double>(record[hand::kScorePosition])},
    });
  }
  return result;
}

}  // namespace QV
