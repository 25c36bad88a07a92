/*
 * Turns a model's output tensors into JSON records, shrinking integer tensors on the way. Float
 * and double tensors are written as they are; any other type goes through tensorConvert, which
 * scans the elements for their range, picks the narrowest type for it and converts to that type. A
 * tensor whose element type has no match there fails the check.
 */
#include "qv_postprocess_segmentation.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_postprocess_creators.h"
#include "qv_result_records.h"

namespace QV {

std::unique_ptr<Postprocess> segmentationPostprocessCreate() { return std::make_unique<SegmentationPostprocess>(); }

namespace {

template <typename T>
bool narrowedTypeGet(const BasicTensor& tensor, QVType& target) {
  const T* data = tensor.dataGet<T>();
  if (data == nullptr)
    return false;
  target = tensor.typeGet();
  // minmax_element returns the end pointer for an empty range, which must not be dereferenced
  // below.
  if (tensor.linearSize == 0)
    return true;
  const auto [lo, hi] = std::minmax_element(data, data + tensor.linearSize);
  const T smallest = *lo, largest = *hi;
  bool negative = false;
  if constexpr (std::is_signed_v<T>)
    negative = smallest < 0;
  // Candidates narrowest first; the first that holds the range is never wider than the source.
  if (!negative) {
    // A range of 0 to 300 fails the uint8 test and gets uint16.
    const uint64_t top = static_cast<uint64_t>(largest);
    target = top <= UINT8_MAX ? QV_UINT8 : top <= UINT16_MAX ? QV_UINT16 : top <= UINT32_MAX ? QV_UINT32 : QV_UINT64;
  } else {
    // Both ends must fit: -1 to 200 misses int8, whose top is 127, and gets int16.
    const int64_t a = static_cast<int64_t>(smallest), b = static_cast<int64_t>(largest);
    auto holds = [a, b](int64_t min, int64_t max) { return a >= min && b <= max; };
    target = holds(INT8_MIN, INT8_MAX)     ? QV_INT8
             : holds(INT16_MIN, INT16_MAX) ? QV_INT16
             : holds(INT32_MIN, INT32_MAX) ? QV_INT32
                                           : QV_INT64;
  }
  return true;
}

}  // namespace

BasicTensor tensorConvert(const BasicTensor& tensor) {
  QVType target = QV_UNDEFINED;
  // The chain stops at the first element type for which dataGet gives data; that call has set
  // target.
  const bool known = narrowedTypeGet<uint8_t>(tensor, target) || narrowedTypeGet<int8_t>(tensor, target) ||
                     narrowedTypeGet<uint16_t>(tensor, target) || narrowedTypeGet<int16_t>(tensor, target) ||
                     narrowedTypeGet<int32_t>(tensor, target) || narrowedTypeGet<uint32_t>(tensor, target) ||
                     narrowedTypeGet<int64_t>(tensor, target) || narrowedTypeGet<uint64_t>(tensor, target);
  if (!known)
    QV_CHECK(0, "The type of tensor is not supported: " << qvType2String(tensor.typeGet()));
  return tensor.convert(target);
}

nlohmann::json SegmentationPostprocess::forward(std::vector<BasicTensor>& inputs) {
  nlohmann::json result;
  for (const BasicTensor& tensor : inputs) {
    const QVType type = tensor.typeGet();
    if (type == QV_FLT || type == QV_DBL)
      result.push_back(tensorToJson(tensor));
    else
      result.push_back(tensorToJson(tensorConvert(tensor)));
  }
  return result;
}

}  // namespace QV
