// The spectral half of the audio feature pipelines: windows, framing, reflect padding, spectra
// of a batch of frames and the two triangular mel filter banks (HTK scale without normalisation,
// Slaney scale with area normalisation). All arithmetic is in single precision.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace QV {

// Triangular filters kept sparse: filter j covers bins start[j] ... start[j] + length[j] - 1 with
// the weights weights[offset[j] ... offset[j] + length[j] - 1]. A filter without a positive
// weight has start, length and offset 0 and yields 0.
struct MelFilterBank {
  std::vector<int> start;
  std::vector<int> length;
  std::vector<int> offset;
  std::vector<float> weights;

  size_t size() const { return start.size(); }

  // Filter j applied to one spectrum row, summed in increasing bin order.
  float apply(size_t j, const float* row) const {
    const float* w = weights.data() + offset[j];
    const float* s = row + start[j];
    float sum = 0.0f;
    for (int k = 0; k < length[j]; ++k) sum += s[k] * w[k];
    return sum;
  }
};

// The mel of `hz` on the Slaney scale: linear below 1000 Hz, logarithmic above.
float hzToMelSlaney(float hz);

// HTK-scale bank of `mels` filters over `bins` bins of an FFT of `fftLength` samples at
// `samplingRate`, from fmin to fmax; weights are not normalised.
MelFilterBank melFilterBankHtk(float samplingRate, int fftLength, int bins, size_t mels, float fmin, float fmax);

// Slaney-scale bank; each triangle is scaled to an area of 1 in Hz.
MelFilterBank melFilterBankSlaney(float samplingRate, int fftLength, int bins, size_t mels, float fmin, float fmax);

// Hann window of `length` values 0.5 - 0.5 cos(2 pi i / denominator).
std::vector<float> hannWindow(int length, int denominator);

// Row f of `out` (rowLength values) = x[f * hop + k] * window[k] for k < window.size(), then
// zeros, multiplied in the precision of Out; the caller guarantees that every frame lies
// inside x.
template <typename Out>
void framesWindow(const float* x, size_t hop, const std::vector<float>& window, size_t rowLength, size_t frames,
                  Out* out);

// `out` = x[pad] ... x[1], x[0] ... x[N-1], x[N-2] ... x[N-1-pad]; needs N >= pad + 1. Keeps the
// capacity of `out`.
void reflectPad(const std::vector<float>& x, size_t pad, std::vector<float>& out);

// |X|: sqrt(re^2 + im^2), in the precision of the spectrum, rounded to float.
template <typename T>
void spectrumMagnitudes(const std::complex<T>* in, size_t count, float* out);
// |X|^2: im^2 + re^2.
void spectrumPowers(const std::complex<float>* in, size_t count, float* out);

}  // namespace QV
