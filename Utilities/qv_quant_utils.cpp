#include "qv_quant_utils.h"

#include <cfenv>
#include <cmath>
#include <exception>

#include "qv_error_handling.h"

namespace QV {
namespace {

bool rangesOverlap(const void* a, size_t aBytes, const void* b, size_t bBytes) {
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(a);
  const uintptr_t b0 = reinterpret_cast<uintptr_t>(b);
  return a0 < b0 + bBytes && b0 < a0 + aBytes;
}

}  // namespace

template <typename TIn, typename TOut>
void dequantize(TIn* in, TOut* out, const size_t count, float scale, float zeroPoint) {
  static_assert(sizeof(TIn) == 1 && sizeof(TOut) == sizeof(float), "8-bit to float only");
  try {
    size_t i = 0;
    if (!rangesOverlap(in, count, out, count * sizeof(float))) {
      // Fixed-width blocks the compiler turns into vector code; each element still gets the
      // scalar result, as there is no reassociation across elements.
      for (; i + 16 <= count; i += 16) {
        for (size_t j = 0; j < 16; ++j) out[i + j] = (static_cast<float>(in[i + j]) - zeroPoint) * scale;
      }
      for (; i + 4 <= count; i += 4) {
        for (size_t j = 0; j < 4; ++j) out[i + j] = (static_cast<float>(in[i + j]) - zeroPoint) * scale;
      }
    }
    for (; i < count; ++i) out[i] = (static_cast<float>(in[i]) - zeroPoint) * scale;
  } catch (const std::exception& e) {
    QV_RERAISE(e, "dequantize failed");
  }
}

template void dequantize<const unsigned char, float>(const unsigned char*, float*, const size_t, float, float);

template <typename TIn, typename TOut>
void quantize(TIn* in, TOut* out, const size_t count, float multiplier, float zeroPoint) {
  try {
    std::fesetround(FE_TONEAREST);
    size_t i = 0;
    // Rounding by adding and removing 1.5 * 2^23 is round-to-nearest-even, as nearbyint under
    // FE_TONEAREST, for |v| < 2^22; beyond that both roundings lie so far outside 0..255 that,
    // with a small zero point, the limits give the same byte. NaN stays NaN and ends as 0, as
    // in the scalar form. Without calls or branches the blocks vectorise. An in-place call (in
    // and out sharing the buffer) is safe: each block is read whole before it is written.
    if (std::fabs(zeroPoint) <= 65536.0f) {
      constexpr float kRound = 12582912.0f;
      for (; i + 16 <= count; i += 16) {
        float block[16];
        for (size_t j = 0; j < 16; ++j) {
          const float v = static_cast<float>(in[i + j]) * multiplier;
          float s = ((v + kRound) - kRound) + zeroPoint;
          s = s > 255.0f ? 255.0f : s;
          s = s >= 0.0f ? s : 0.0f;
          block[j] = s;
        }
        for (size_t j = 0; j < 16; ++j)
          out[i + j] = static_cast<TOut>(static_cast<int>(block[j]));
      }
    }
    for (; i < count; ++i) {
      const float v = static_cast<float>(in[i]) * multiplier;
      const float s = std::nearbyintf(v) + zeroPoint;
      // Written so that NaN takes the first branch.
      TOut q;
      if (!(s >= 0.0f)) {
        q = 0;
      } else if (s > 255.0f) {
        q = 255;
      } else {
        q = static_cast<TOut>(s);
      }
      out[i] = q;
    }
  } catch (const std::exception& e) {
    QV_RERAISE(e, "quantize failed");
  }
}

template void quantize<const float, uint8_t>(const float*, uint8_t*, const size_t, float, float);
template void quantize<float, uint8_t>(float*, uint8_t*, const size_t, float, float);
template void quantize<uint8_t, uint8_t>(uint8_t*, uint8_t*, const size_t, float, float);

}  // namespace QV
