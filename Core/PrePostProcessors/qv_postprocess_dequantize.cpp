/*
 * Turns a model's output tensors into JSON records, one per tensor and in the order given. The
 * dequantising variant first converts each tensor in place, so the caller's tensors are changed as
 * well; the pass-through variant only reads them, and the null variant ignores them. None keeps
 * state between calls.
 */
#include "qv_postprocess_dequantize.h"

#include <memory>

#include "qv_error_handling.h"
#include "qv_postprocess_creators.h"
#include "qv_result_records.h"
#include "qv_tensor_structs.h"

namespace QV {

std::unique_ptr<Postprocess> dequantizePostprocessCreate() { return std::make_unique<DequantizePostprocess>(); }
std::unique_ptr<Postprocess> passThroughPostprocessCreate() { return std::make_unique<PassThroughPostprocess>(); }
// NullPostprocess is declared outside namespace QV; the unqualified name resolves because lookup
// goes on to the global namespace.
std::unique_ptr<Postprocess> nullPostprocessCreate() { return std::make_unique<NullPostprocess>(); }

namespace {

void tensorDequantize(BasicTensor& tensor) {
  switch (tensor.typeGet()) {
    // Float input takes the same path as the integer types instead of being passed over.
    case QV_FLT: tensor.dequantize<float, float>(); break;
    case QV_UINT8: tensor.dequantize<uint8_t, float>(); break;
    case QV_INT8: tensor.dequantize<int8_t, float>(); break;
    case QV_UINT16: tensor.dequantize<uint16_t, float>(); break;
    case QV_INT16: tensor.dequantize<int16_t, float>(); break;
    case QV_INT32: tensor.dequantize<int32_t, float>(); break;
    case QV_INT64: tensor.dequantize<int64_t, float>(); break;
    case QV_DBL: tensor.dequantize<double, float>(); break;
    case QV_UINT32: tensor.dequantize<uint32_t, float>(); break;
    case QV_UINT64: tensor.dequantize<uint64_t, float>(); break;
    default:
      QV_ERROR(ErrorCode::NotSupported,
               "Dequantize Postprocessor: not supported input tensor data type " + tensor.typeName());
  }
}

}  // namespace

nlohmann::json DequantizePostprocess::forward(std::vector<BasicTensor>& outputs) {
  nlohmann::json result;
  for (BasicTensor& tensor : outputs) {
    // An unsupported type raises here, after the tensors before it have already been converted.
    tensorDequantize(tensor);
    result.push_back(tensorToJson(tensor));
  }
  return result;
}

nlohmann::json PassThroughPostprocess::forward(std::vector<BasicTensor>& outputs) {
  nlohmann::json result;
  for (const BasicTensor& tensor : outputs)
    result.push_back(tensorToJson(tensor));
  return result;
}

}  // namespace QV

nlohmann::json NullPostprocess::forward(std::vector<QV::BasicTensor>&) { return nlohmann::json::array(); }
