// Pixel kernels of the image pre-processor: normalisation (also used for audio frames),
// in-place rotation and space-to-depth slicing. They work on whole buffers of one image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QV {

// True when the mean/std step changes values: both lists non-empty, of equal length, and some
// mean is not 0 or some standard deviation is not 1.
bool meanStdInForce(const std::vector<float>& mean, const std::vector<float>& stdDev);

// out[i] = (in[i] * c - mean[k]) * (1 / stdDev[k]) with k = i mod n when the mean/std step is in
// force, else out[i] = in[i] * c; c is scaleCoeff when scaleEn, else 1. Float arithmetic in
// exactly this order. The float form may run in place (in == out); otherwise the buffers must
// not overlap.
void imageNormalize(bool scaleEn, float scaleCoeff, const std::vector<float>& mean, const std::vector<float>& stdDev,
                    const uint8_t* in, float* out, size_t count);
void imageNormalize(bool scaleEn, float scaleCoeff, const std::vector<float>& mean, const std::vector<float>& stdDev,
                    const float* in, float* out, size_t count);

// imageNormalize of pixels x channels interleaved bytes, written channel-planar: the value of
// element (p, ch) goes to out[ch * pixels + p], with the same arithmetic. Returns false, writing
// nothing, when the mean/std pattern does not repeat with the channels (its length is neither 1
// nor channels); the caller then normalises and transposes in two steps.
bool imageNormalizePlanar(bool scaleEn, float scaleCoeff, const std::vector<float>& mean,
                          const std::vector<float>& stdDev, const uint8_t* in, float* out, size_t pixels,
                          size_t channels);

// Turns a square image of size x size pixels of pixelBytes bytes in place: quarters 1 clockwise,
// 2 a half turn, 3 counter-clockwise; any other value leaves the image as it is.
void imageRotate(void* pixels, size_t size, size_t pixelBytes, int quarters);

// Space-to-depth by two: output pixel (i, j), for i < height / 2 and j < width / 2, holds input
// pixels (2i, 2j), (2i+1, 2j), (2i, 2j+1), (2i+1, 2j+1) in this order. `out` receives
// (height / 2) x (width / 2) x 4 pixels and must not overlap `in`.
void imageSpaceToDepth(const void* in, void* out, size_t height, size_t width, size_t pixelBytes);

}  // namespace QV
