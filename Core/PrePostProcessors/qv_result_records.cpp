/*
 * Builds JSON from plain arguments or from a tensor, and tells error results from others. The
 * three functions share no state and do not call one another. The record built from a tensor owns
 * a copy of the element bytes, so it does not depend on the tensor's buffer afterwards.
 */
#include "qv_result_records.h"

#include <cstring>
#include <vector>

#include "qv_tensor_structs.h"

namespace QV {

bool errorResultIs(const nlohmann::json& result) {
  if (!result.is_object())
    return false;
  const auto success = result.find("success");
  // The type test has to come before get<bool>(), which throws on any other type. A missing
  // "success", or one holding 0 or "false", is therefore not an error result.
  return success != result.end() && success->is_boolean() && !success->get<bool>();
}

nlohmann::json detectionObjectMake(double x1, double y1, double x2, double y2, int32_t categoryId,
                                   const std::string& label, double score) {
  nlohmann::json object = nlohmann::json::object();
  object[ResultKey::bbox] = nlohmann::json::array({x1, y1, x2, y2});
  object[ResultKey::categoryId] = categoryId;
  object[ResultKey::label] = label;
  object[ResultKey::score] = score;
  return object;
}

nlohmann::json tensorToJson(const BasicTensor& tensor) {
  nlohmann::json scales = nlohmann::json::array();
  nlohmann::json zeros = nlohmann::json::array();
  // Both arrays stay parallel: index i of each comes from the same entry.
  for (const QuantScaleZero& entry : tensor.quantization.entries) {
    scales.push_back(static_cast<double>(entry.scale));
    zeros.push_back(static_cast<int64_t>(entry.zero));
  }

  std::vector<uint8_t> bytes;
  // A tensor without a buffer has nothing to copy, whatever its sizes say.
  if (tensor.data != nullptr) {
    const auto* first = static_cast<const uint8_t*>(tensor.data);
    bytes.assign(first, first + tensor.byteSizeGet());
  }

  nlohmann::json record = nlohmann::json::object();
  record["id"] = tensor.id;
  record["name"] = tensor.name;
  record["shape"] = tensor.shape;
  record["quantization"] = {{"axis", tensor.quantization.axis}, {"scale", std::move(scales)}, {"zero", std::move(zeros)}};
  record["type"] = qvType2String(tensor.typeGet());
  record["size"] = tensor.linearSize;
  record["data"] = nlohmann::json::binary(std::move(bytes));
  return record;
}

}  // namespace QV
