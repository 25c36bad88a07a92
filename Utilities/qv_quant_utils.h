// Array kernels between real values and 8-bit quantised values: q stands for (q - zero) * scale.
// The in-place dequantisation of a whole tensor is BasicTensor::dequantize.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QV {

// out[i] = (float(in[i]) - zeroPoint) * scale in single precision. Instantiated for
// TIn const unsigned char, TOut float. The arrays must not overlap.
template <typename TIn, typename TOut>
void dequantize(TIn* in, TOut* out, const size_t count, float scale, float zeroPoint);

// out[i] = clamp(nearbyint(float(in[i]) * multiplier) + zeroPoint, 0, 255), truncated; NaN gives 0.
// Callers pass the reciprocal of the quantisation scale as the multiplier. Sets the calling
// thread's rounding mode to round-to-nearest and leaves it so. Instantiated for TOut uint8_t and
// TIn const float, float and uint8_t.
template <typename TIn, typename TOut>
void quantize(TIn* in, TOut* out, const size_t count, float multiplier, float zeroPoint);

}  // namespace QV
