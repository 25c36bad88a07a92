#include "qv_audio_spectrogram.h"

#include <cmath>
#include <cstring>

namespace QV {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kSlaneyHzPerMel = 66.666664f;  // 200 / 3
constexpr float kSlaneyMelAt1000 = 15.000001f;  // 1000 / (200 / 3)

float slaneyLogStep() { return std::log(6.4f) / 27.0f; }

float htkMel(float hz) { return std::log(hz / 700.0f + 1.0f) * 1127.0f; }
float htkHz(float mel) { return 700.0f * (std::exp(mel / 1127.0f) - 1.0f); }

float slaneyHz(float mel) {
  if (mel < kSlaneyMelAt1000) return mel * kSlaneyHzPerMel + 0.0f;
  return 1000.0f * std::exp(slaneyLogStep() * (mel - kSlaneyMelAt1000));
}

// Band edges: mels + 2 frequencies evenly spaced on the mel scale between melMin and melMax.
template <typename ToHz>
std::vector<float> bandEdges(size_t mels, float melMin, float melMax, ToHz toHz) {
  std::vector<float> hz(mels + 2);
  for (size_t i = 0; i < hz.size(); ++i) {
    const float m = static_cast<float>(i) / static_cast<float>(mels + 1) * (melMax - melMin) + melMin;
    hz[i] = toHz(m);
  }
  return hz;
}

MelFilterBank triangularFilters(float samplingRate, int fftLength, int bins, const std::vector<float>& hz,
                                bool areaNormalise) {
  const size_t mels = hz.size() - 2;
  std::vector<float> freq(static_cast<size_t>(bins));
  for (int b = 0; b < bins; ++b) freq[b] = static_cast<float>(b) * samplingRate / static_cast<float>(fftLength);
  std::vector<float> d(mels + 1);
  for (size_t i = 0; i <= mels; ++i) d[i] = hz[i + 1] - hz[i];

  MelFilterBank bank;
  bank.start.assign(mels, 0);
  bank.length.assign(mels, 0);
  bank.offset.assign(mels, 0);
  std::vector<float> dense(static_cast<size_t>(bins));
  for (size_t j = 0; j < mels; ++j) {
    const float enorm = areaNormalise && hz[j + 2] > hz[j] ? 2.0f / (hz[j + 2] - hz[j]) : 1.0f;
    const float upperDen = d[j + 1] <= 0.0f ? 1.0f : d[j + 1];
    int first = -1;
    int last = -1;
    for (int b = 0; b < bins; ++b) {
      const float lower = d[j] <= 0.0f ? freq[b] - hz[j] : (freq[b] - hz[j]) / d[j];
      const float upper = (hz[j + 2] - freq[b]) / upperDen;
      float w = upper < lower ? upper : lower;
      if (!(w > 0.0f)) w = 0.0f;
      dense[b] = w * enorm;
      if (w > 0.0f) {
        if (first < 0) first = b;
        last = b;
      }
    }
    if (first < 0) continue;
    bank.start[j] = first;
    bank.length[j] = last - first + 1;
    bank.offset[j] = static_cast<int>(bank.weights.size());
    bank.weights.insert(bank.weights.end(), dense.begin() + first, dense.begin() + last + 1);
  }
  return bank;
}

}  // namespace

float hzToMelSlaney(float hz) {
  if (hz < 1000.0f) return (hz - 0.0f) / kSlaneyHzPerMel;
  return std::log(hz / 1000.0f) / slaneyLogStep() + kSlaneyMelAt1000;
}

MelFilterBank melFilterBankHtk(float samplingRate, int fftLength, int bins, size_t mels, float fmin, float fmax) {
  return triangularFilters(samplingRate, fftLength, bins, bandEdges(mels, htkMel(fmin), htkMel(fmax), htkHz), false);
}

MelFilterBank melFilterBankSlaney(float samplingRate, int fftLength, int bins, size_t mels, float fmin, float fmax) {
  return triangularFilters(samplingRate, fftLength, bins,
                           bandEdges(mels, hzToMelSlaney(fmin), hzToMelSlaney(fmax), slaneyHz), true);
}

std::vector<float> hannWindow(int length, int denominator) {
  std::vector<float> window(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) {
    window[i] = 0.5f - std::cos(static_cast<float>(i) / static_cast<float>(denominator) * kTwoPi) * 0.5f;
  }
  return window;
}

void framesWindow(const float* x, size_t hop, const std::vector<float>& window, size_t rowLength, size_t frames,
                  float* out) {
  const size_t n = window.size();
  const float* w = window.data();
  for (size_t f = 0; f < frames; ++f) {
    const float* src = x + f * hop;
    float* row = out + f * rowLength;
    for (size_t k = 0; k < n; ++k) row[k] = src[k] * w[k];
    if (rowLength > n) std::memset(row + n, 0, (rowLength - n) * sizeof(float));
  }
}

void reflectPad(const std::vector<float>& x, size_t pad, std::vector<float>& out) {
  const size_t n = x.size();
  out.clear();
  for (size_t k = pad; k >= 1; --k) out.push_back(x[k]);
  out.insert(out.end(), x.begin(), x.end());
  for (size_t k = 0; k < pad; ++k) out.push_back(x[n - 2 - k]);
}

void spectrumMagnitudes(const std::complex<float>* in, size_t count, float* out) {
  const float* v = reinterpret_cast<const float*>(in);
  for (size_t i = 0; i < count; ++i) {
    const float re = v[2 * i];
    const float im = v[2 * i + 1];
    out[i] = std::sqrt(re * re + im * im);
  }
}

void spectrumPowers(const std::complex<float>* in, size_t count, float* out) {
  const float* v = reinterpret_cast<const float*>(in);
  for (size_t i = 0; i < count; ++i) {
    const float re = v[2 * i];
    const float im = v[2 * i + 1];
    out[i] = im * im + re * re;
  }
}

}  // namespace QV
