#include "qv_sw_ops.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "qv_error_handling.h"

namespace QV {

template <typename TIn, typename TOut>
void Softmax(const TIn* input, TOut* output, size_t count) {
  // Shifting by the largest value keeps every exponent at or below 0, so nothing overflows.
  double largest = -HUGE_VAL;
  for (size_t k = 0; k < count; ++k)
    if (static_cast<double>(input[k]) > largest)
      largest = static_cast<double>(input[k]);
  double sum = 0.0;
  for (size_t k = 0; k < count; ++k)
    if (!std::isnan(static_cast<double>(input[k])))
      sum += std::exp(static_cast<double>(input[k]) - largest);
  // With the largest value contributing exp(0) = 1, only an input without a number sums below
  // this.
  if (!(sum >= DBL_MIN))
    QV_ERROR(ErrorCode::OperationFailed, "Softmax failed: zero-sum data");
  const double shift = largest + std::log(sum);
  for (size_t k = 0; k < count; ++k)
    output[k] = static_cast<TOut>(std::exp(static_cast<double>(input[k]) - shift));
}

template void Softmax<float, float>(const float* input, float* output, size_t count);

std::vector<size_t> argsort(const float* values, size_t count, bool ascending) {
  std::vector<size_t> indices(count);
  std::iota(indices.begin(), indices.end(), size_t{0});
  // A strict weak order also with NaN, which compares false with everything and would
  // otherwise scramble the sort.
  const auto below = [values](size_t a, size_t b) {
    if (std::isnan(values[a]))
      return !std::isnan(values[b]);
    return !std::isnan(values[b]) && values[a] < values[b];
  };
  if (ascending)
    std::stable_sort(indices.begin(), indices.end(), below);
  else
    std::stable_sort(indices.begin(), indices.end(), [&below](size_t a, size_t b) { return below(b, a); });
  return indices;
}

}  // namespace QV
