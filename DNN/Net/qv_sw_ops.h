// Software operations on plain arrays, shared by the post-processors.
#pragma once

#include <cstddef>
#include <vector>

namespace QV {

// Numerically stable softmax of count values; output may be the input array. NaN values stay
// NaN and take no share. Raises ErrorCode::OperationFailed for an input without a number.
template <typename TIn, typename TOut>
void Softmax(const TIn* input, TOut* output, size_t count);

// The permutation that sorts values stably: equal values keep their index order. NaN ranks
// below every number (first when ascending, last when descending).
std::vector<size_t> argsort(const float* values, size_t count, bool ascending);

}  // namespace QV
