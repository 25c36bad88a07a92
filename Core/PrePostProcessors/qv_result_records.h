// The vocabulary of results: the keys of result objects, the generic detection object, the test
// of a frame's error result and the tensor record, the JSON form of one tensor.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace QV {

class BasicTensor;

// Result keys. Post-processors never spell them inline. Constant-initialised, so they are valid
// before any static initialiser runs.
namespace ResultKey {
inline constexpr char bbox[] = "bbox";                      // [x1, y1, x2, y2] in input-image pixels
inline constexpr char score[] = "score";                    // confidence of an object, landmark or class
inline constexpr char categoryId[] = "category_id";         // class index
inline constexpr char label[] = "label";                    // class label text
inline constexpr char angle[] = "angle";                    // rotation of an oriented box
inline constexpr char landmarks[] = "landmarks";            // key points of a pose, face or hand
inline constexpr char landmark[] = "landmark";              // coordinates of one key point
inline constexpr char connect[] = "connect";                // indices of the key points joined to this one
inline constexpr char worldLandmark[] = "world_landmark";   // key point in world coordinates
inline constexpr char handedness[] = "handedness";          // score of the hand being a right hand
inline constexpr char mask[] = "mask";                      // run-length encoded instance mask
}  // namespace ResultKey

// {"bbox": [x1, y1, x2, y2], "category_id", "label", "score"}; families add their own keys.
nlohmann::json detectionObjectMake(double x1, double y1, double x2, double y2, int32_t categoryId,
                                   const std::string& label, double score);

// A result that is the error result of its frame ({"success": false, ...}: errorResponseCreate of
// qv_data_stream.h).
bool errorResultIs(const nlohmann::json& result);

// The tensor record of a tensor: "id", "name", "shape", "quantization" {"axis", "scale", "zero"},
// "type" (the element type's enumerator name), "size" (elements) and "data" (the element bytes
// as a binary value). The bytes are copied; the tensor is not changed.
nlohmann::json tensorToJson(const BasicTensor& tensor);

}  // namespace QV
