/*
 * Scales and normalises pixel values to floats, and rotates or slices images as raw bytes.
 * Normalisation first asks meanStdInForce whether the mean and deviation lists change anything: if
 * not, a plain scaling loop runs, otherwise the lists are spread over a block pattern or, for
 * planar output, looked up once per channel. Rotation and slicing treat a pixel as a run of bytes,
 * so the element type does not matter, and a switch on the pixel size picks a fixed-length copy.
 * No state is kept between calls.
 */
#include "qv_preprocess_kernels.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace QV {

namespace {

// Elements per channel in one block of the patterned loop: a block of n x 16 elements starts
// at channel 0, so the per-element means and reciprocals repeat with it and the inner loop
// runs over plain arrays, which the compiler vectorises.
constexpr size_t kBlockPixels = 16;

struct ChannelPattern {
  std::vector<float> mean;
  std::vector<float> inverse;  // 1 / standard deviation, computed in double, stored as float
};

// Spreads n means and deviations over n x 16 entries: with n = 3 there are 48, and entry 4 belongs
// to channel 4 % 3 = 1. Both lists must be non-empty and equally long, since n divides and indexes
// both; normalizeRun calls this only after meanStdInForce has shown that.
ChannelPattern channelPatternMake(const std::vector<float>& mean, const std::vector<float>& stdDev) {
  const size_t n = mean.size();
  ChannelPattern pattern;
  pattern.mean.resize(n * kBlockPixels);
  pattern.inverse.resize(n * kBlockPixels);
  for (size_t j = 0; j < n * kBlockPixels; ++j) {
    pattern.mean[j] = mean[j % n];
    pattern.inverse[j] = static_cast<float>(1.0 / static_cast<double>(stdDev[j % n]));
  }
  return pattern;
}

// Fixed runs of 16 elements vectorise also under the cheap cost model of -O2.
template <typename TIn>
void scaleRun(const TIn* __restrict in, float* __restrict out, size_t count, float c) {
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    for (size_t j = 0; j < 16; ++j) {
      out[i + j] = static_cast<float>(in[i + j]) * c;
    }
  }
  for (; i < count; ++i) {
    out[i] = static_cast<float>(in[i]) * c;
  }
}

// Takes one pointer where scaleRun takes two: __restrict promises the compiler that in and out do
// not overlap, which is untrue when they are the same buffer.
void scaleRunInPlace(float* __restrict data, size_t count, float c) {
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    for (size_t j = 0; j < 16; ++j) {
      data[i + j] = data[i + j] * c;
    }
  }
  for (; i < count; ++i) {
    data[i] = data[i] * c;
  }
}

template <typename TIn>
void blockNormalize(const TIn* __restrict in, float* __restrict out, const float* __restrict mean,
                    const float* __restrict inverse, size_t length, float c) {
  for (size_t j = 0; j < length; ++j) {
    // Scaling comes before the mean, so means and deviations are in scaled units: a value of 100
    // with c 0.5, mean 10 and inverse 0.25 gives (50 - 10) * 0.25 = 10.
    out[j] = (static_cast<float>(in[j]) * c - mean[j]) * inverse[j];
  }
}

void blockNormalizeInPlace(float* __restrict data, const float* __restrict mean, const float* __restrict inverse,
                           size_t length, float c) {
  for (size_t j = 0; j < length; ++j) {
    data[j] = (data[j] * c - mean[j]) * inverse[j];
  }
}

template <typename TIn>
void normalizeRun(bool scaleEn, float scaleCoeff, const std::vector<float>& mean, const std::vector<float>& stdDev,
                  const TIn* in, float* out, size_t count) {
  const float c = scaleEn ? scaleCoeff : 1.0f;
  const bool inPlace = static_cast<const void*>(in) == static_cast<const void*>(out);
  if (!meanStdInForce(mean, stdDev)) {
    // Only float input can share its buffer with the output, since a byte is smaller than the
    // float written for it; equal pointers must leave here and not reach scaleRun.
    if constexpr (std::is_same_v<TIn, float>) {
      if (inPlace) {
        scaleRunInPlace(out, count, c);
        return;
      }
    }
    scaleRun(in, out, count, c);
    return;
  }

  const size_t n = mean.size();
  const ChannelPattern pattern = channelPatternMake(mean, stdDev);
  const size_t block = n * kBlockPixels;
  size_t i = 0;
  // For n = 3 and count 100 the blocks cover 96 elements and the tail takes 4, on channels 0, 1, 2
  // and 0.
  for (; i + block <= count; i += block) {
    if constexpr (std::is_same_v<TIn, float>) {
      if (inPlace) {
        blockNormalizeInPlace(out + i, pattern.mean.data(), pattern.inverse.data(), block, c);
        continue;
      }
    }
    blockNormalize(in + i, out + i, pattern.mean.data(), pattern.inverse.data(), block, c);
  }
  // The tail is shorter than a block and starts at channel 0 as well.
  for (size_t j = 0; i < count; ++i, ++j) {
    out[i] = (static_cast<float>(in[i]) * c - pattern.mean[j]) * pattern.inverse[j];
  }
}

// A length known at compile time lets memcpy become a few plain moves; the run-time length is used
// only by the <0> specialisation.
template <size_t Bytes>
inline void pixelCopy(uint8_t* to, const uint8_t* from, size_t) {
  std::memcpy(to, from, Bytes);
}

template <>
inline void pixelCopy<0>(uint8_t* to, const uint8_t* from, size_t bytes) {
  std::memcpy(to, from, bytes);
}

// Bytes 0 means a pixel size known only at run time.
template <size_t Bytes>
void rotateRun(uint8_t* base, size_t m, size_t pixelBytes, int quarters) {
  // Fixed sizes keep the spare pixel on the stack. For Bytes 0 the array gets length 1, as zero is
  // not allowed, and wideTmp holds the pixel instead.
  uint8_t tmp[Bytes == 0 ? 1 : Bytes];
  std::vector<uint8_t> wideTmp(Bytes == 0 ? pixelBytes : 0);
  uint8_t* t = Bytes == 0 ? wideTmp.data() : tmp;
  auto at = [base, m, pixelBytes](size_t r, size_t c) { return base + (r * m + c) * pixelBytes; };
  // Each pass moves a ring of four pixels, so i and j span only a quarter of the image; a wider
  // range would turn pixels again. For m = 3 the passes (0, 0) and (0, 1) move eight pixels and
  // the centre stays. Rounding j up covers the middle column of odd sizes.
  for (size_t i = 0; i < m / 2; ++i) {
    for (size_t j = 0; j < (m + 1) / 2; ++j) {
      uint8_t* a = at(i, j);
      uint8_t* b = at(m - 1 - j, i);
      uint8_t* c = at(m - 1 - i, m - 1 - j);
      uint8_t* d = at(j, m - 1 - i);
      if (quarters == 1) {  // new(r, c) = old(m-1-c, r): every pixel takes its successor's value
        pixelCopy<Bytes>(t, a, pixelBytes);
        pixelCopy<Bytes>(a, b, pixelBytes);
        pixelCopy<Bytes>(b, c, pixelBytes);
        pixelCopy<Bytes>(c, d, pixelBytes);
        pixelCopy<Bytes>(d, t, pixelBytes);
      } else if (quarters == 3) {  // new(r, c) = old(c, m-1-r): the cycle the other way round
        pixelCopy<Bytes>(t, a, pixelBytes);
        pixelCopy<Bytes>(a, d, pixelBytes);
        pixelCopy<Bytes>(d, c, pixelBytes);
        pixelCopy<Bytes>(c, b, pixelBytes);
        pixelCopy<Bytes>(b, t, pixelBytes);
      } else {  // half turn: opposite corners of the cycle exchange places
        pixelCopy<Bytes>(t, a, pixelBytes);
        pixelCopy<Bytes>(a, c, pixelBytes);
        pixelCopy<Bytes>(c, t, pixelBytes);
        pixelCopy<Bytes>(t, b, pixelBytes);
        pixelCopy<Bytes>(b, d, pixelBytes);
        pixelCopy<Bytes>(d, t, pixelBytes);
      }
    }
  }
}

template <size_t Bytes>
void spaceToDepthRun(const uint8_t* in, uint8_t* out, size_t height, size_t width, size_t pixelBytes) {
  const size_t rowBytes = width * pixelBytes;
  // Halving rounds down, so with height 5 the fifth row is left out; the row step still uses the
  // full width, which keeps rows of odd width aligned.
  for (size_t i = 0; i < height / 2; ++i) {
    const uint8_t* top = in + 2 * i * rowBytes;
    const uint8_t* bottom = top + rowBytes;
    for (size_t j = 0; j < width / 2; ++j) {
      // For width 4 and 3-byte pixels, j = 1 gives left 6: the pixels at bytes 6 and 9 of both
      // rows become bytes 12 to 23 of the output row.
      const size_t left = 2 * j * pixelBytes;
      pixelCopy<Bytes>(out, top + left, pixelBytes);
      pixelCopy<Bytes>(out + pixelBytes, bottom + left, pixelBytes);
      pixelCopy<Bytes>(out + 2 * pixelBytes, top + left + pixelBytes, pixelBytes);
      pixelCopy<Bytes>(out + 3 * pixelBytes, bottom + left + pixelBytes, pixelBytes);
      out += 4 * pixelBytes;
    }
  }
}

}  // namespace

bool meanStdInForce(const std::vector<float>& mean, const std::vector<float>& stdDev) {
  // Lists of unequal length, such as three means and one deviation, switch the step off without an
  // error, which leaves plain scaling.
  if (mean.empty() || stdDev.empty() || mean.size() != stdDev.size()) {
    return false;
  }
  for (size_t k = 0; k < mean.size(); ++k) {
    if (mean[k] != 0.0f || stdDev[k] != 1.0f) {
      return true;
    }
  }
  return false;
}

void imageNormalize(bool scaleEn, float scaleCoeff, const std::vector<float>& mean, const std::vector<float>& stdDev,
                    const uint8_t* in, float* out, size_t count) {
  normalizeRun(scaleEn, scaleCoeff, mean, stdDev, in, out, count);
}

void imageNormalize(bool scaleEn, float scaleCoeff, const std::vector<float>& mean, const std::vector<float>& stdDev,
                    const float* in, float* out, size_t count) {
  normalizeRun(scaleEn, scaleCoeff, mean, stdDev, in, out, count);
}

bool imageNormalizePlanar(bool scaleEn, float scaleCoeff, const std::vector<float>& mean,
                          const std::vector<float>& stdDev, const uint8_t* in, float* out, size_t pixels,
                          size_t channels) {
  const float c = scaleEn ? scaleCoeff : 1.0f;
  const bool inForce = meanStdInForce(mean, stdDev);
  // The channel index of normalizeRun runs on across pixels, so other lengths need not stay with a
  // channel: with 2 means and 3 channels, channel 0 uses mean 0 in the first pixel and mean 1 in
  // the second. The test comes before any write, so the caller can still take the two-step way.
  if (inForce && mean.size() != 1 && mean.size() != channels)
    return false;
  // Per channel: value * c, then (- mean) * inverse when the step is in force; with a step not
  // in force the identity pair (0, 1) gives the same floats as the plain scaling.
  std::vector<float> channelMean(channels, 0.0f), channelInverse(channels, 1.0f);
  if (inForce) {
    for (size_t ch = 0; ch < channels; ++ch) {
      const size_t k = mean.size() == 1 ? 0 : ch;
      channelMean[ch] = mean[k];
      // Divided in double and rounded to float as in channelPatternMake, so planar and interleaved
      // output use the same factors.
      channelInverse[ch] = static_cast<float>(1.0 / static_cast<double>(stdDev[k]));
    }
  }
  // With 4 pixels and 3 channels, channel 1 reads bytes 1, 4, 7 and 10 and fills out[4] to out[7].
  for (size_t ch = 0; ch < channels; ++ch) {
    const uint8_t* from = in + ch;
    float* to = out + ch * pixels;
    const float m = channelMean[ch], inv = channelInverse[ch];
    if (inForce) {
      for (size_t p = 0; p < pixels; ++p)
        to[p] = (static_cast<float>(from[p * channels]) * c - m) * inv;
    } else {
      for (size_t p = 0; p < pixels; ++p)
        to[p] = static_cast<float>(from[p * channels]) * c;
    }
  }
  return true;
}

void imageRotate(void* pixels, size_t size, size_t pixelBytes, int quarters) {
  // Without this return a value such as 0 would reach the last branch of rotateRun and give a half
  // turn.
  if (quarters != 1 && quarters != 2 && quarters != 3) {
    return;
  }
  auto* base = static_cast<uint8_t*>(pixels);
  switch (pixelBytes) {
    case 1: return rotateRun<1>(base, size, pixelBytes, quarters);
    case 3: return rotateRun<3>(base, size, pixelBytes, quarters);
    case 4: return rotateRun<4>(base, size, pixelBytes, quarters);
    case 12: return rotateRun<12>(base, size, pixelBytes, quarters);
    default: return rotateRun<0>(base, size, pixelBytes, quarters);
  }
}

void imageSpaceToDepth(const void* in, void* out, size_t height, size_t width, size_t pixelBytes) {
  const auto* from = static_cast<const uint8_t*>(in);
  auto* to = static_cast<uint8_t*>(out);
  switch (pixelBytes) {
    case 1: return spaceToDepthRun<1>(from, to, height, width, pixelBytes);
    case 3: return spaceToDepthRun<3>(from, to, height, width, pixelBytes);
    case 4: return spaceToDepthRun<4>(from, to, height, width, pixelBytes);
    case 12: return spaceToDepthRun<12>(from, to, height, width, pixelBytes);
    default: return spaceToDepthRun<0>(from, to, height, width, pixelBytes);
  }
}

}  // namespace QV
