/*
 * Builds the tables and runs the per-frame steps that surround the Fourier transform in a mel
 * spectrogram. Padded samples are cut into overlapping windowed rows, the complex spectrum of
 * those rows is reduced to magnitudes or powers, and a filter bank then weighs each such row into
 * mel bands. Both banks share one path: edges spaced evenly in mel, converted back to Hz, then
 * turned into sparse triangles. The functions keep no state between calls, so windows and banks
 * can be built once and reused.
 */
#include "qv_audio_spectrogram.h"

#include <cmath>
#include <cstring>

namespace QV {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kSlaneyHzPerMel = 66.666664f;  // 200 / 3
constexpr float kSlaneyMelAt1000 = 15.000001f;  // 1000 / (200 / 3)

float slaneyLogStep() { return std::log(6.4f) / 27.0f; }

// The banks are built in double precision and stored in single: a weight near a triangle's
// foot that meets a strong bin carries its rounding straight into a quiet band's logarithm.
double htkMel(double hz) { return std::log(hz / 700.0 + 1.0) * 1127.0; }
double htkHz(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

constexpr double kSlaneyHzPerMelD = 200.0 / 3.0;
constexpr double kSlaneyMelAt1000D = 15.0;
double slaneyLogStepD() { return std::log(6.4) / 27.0; }

// Both branches meet at 1000 Hz, where the logarithm is 0 and the mel is 15. For example, 500 Hz
// gives 7.5 and 6400 Hz gives 15 + 27 = 42. slaneyHz inverts this, switching at mel 15.
double slaneyMel(double hz) {
  if (hz < 1000.0) return hz / kSlaneyHzPerMelD;
  return std::log(hz / 1000.0) / slaneyLogStepD() + kSlaneyMelAt1000D;
}

double slaneyHz(double mel) {
  if (mel < kSlaneyMelAt1000D) return mel * kSlaneyHzPerMelD;
  return 1000.0 * std::exp(slaneyLogStepD() * (mel - kSlaneyMelAt1000D));
}

// Band edges: mels + 2 frequencies evenly spaced on the mel scale between melMin and melMax.
template <typename ToHz>
std::vector<double> bandEdges(size_t mels, double melMin, double melMax, ToHz toHz) {
  // Filter j rises from edge j to a peak at edge j + 1 and falls to edge j + 2, so neighbours
  // overlap and two extra edges are needed.
  std::vector<double> hz(mels + 2);
  for (size_t i = 0; i < hz.size(); ++i) {
    const double m = static_cast<double>(i) / static_cast<double>(mels + 1) * (melMax - melMin) + melMin;
    hz[i] = toHz(m);
  }
  return hz;
}

// Each weight is the lower of the rising and falling lines, cut off at 0. With edges 100, 200 and
// 300 Hz, a bin at 150 Hz gets min(0.5, 1.5) = 0.5; area normalisation multiplies that by 2 / 200,
// giving 0.005.
MelFilterBank triangularFilters(float samplingRate, int fftLength, int bins, const std::vector<double>& hz,
                                bool areaNormalise) {
  const size_t mels = hz.size() - 2;
  std::vector<double> freq(static_cast<size_t>(bins));
  for (int b = 0; b < bins; ++b) freq[b] = static_cast<double>(b) * samplingRate / static_cast<double>(fftLength);
  std::vector<double> d(mels + 1);
  for (size_t i = 0; i <= mels; ++i) d[i] = hz[i + 1] - hz[i];

  MelFilterBank bank;
  bank.start.assign(mels, 0);
  bank.length.assign(mels, 0);
  bank.offset.assign(mels, 0);
  std::vector<float> dense(static_cast<size_t>(bins));
  for (size_t j = 0; j < mels; ++j) {
    // A triangle of height 1 has an area of half its base, hence 2 / base. Coinciding outer edges
    // keep the factor 1 instead of dividing by zero.
    const double enorm = areaNormalise && hz[j + 2] > hz[j] ? 2.0 / (hz[j + 2] - hz[j]) : 1.0;
    const double upperDen = d[j + 1] <= 0.0 ? 1.0 : d[j + 1];
    int first = -1;
    int last = -1;
    for (int b = 0; b < bins; ++b) {
      const double lower = d[j] <= 0.0 ? freq[b] - hz[j] : (freq[b] - hz[j]) / d[j];
      const double upper = (hz[j + 2] - freq[b]) / upperDen;
      double w = upper < lower ? upper : lower;
      // The negated test also turns a NaN into 0.
      if (!(w > 0.0)) w = 0.0;
      dense[b] = static_cast<float>(w * enorm);
      // Tested after rounding to float, so a weight that vanishes in single precision does not
      // widen the stored range.
      if (dense[b] > 0.0f) {
        if (first < 0) first = b;
        last = b;
      }
    }
    // A triangle narrower than the bin spacing can fall between two bins; its entries then keep
    // the zeros assigned above.
    if (first < 0) continue;
    bank.start[j] = first;
    bank.length[j] = last - first + 1;
    // Taken before the insertion, while the size still equals the position of this filter's first
    // weight.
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
                           bandEdges(mels, slaneyMel(fmin), slaneyMel(fmax), slaneyHz), true);
}

// A denominator equal to length gives the periodic window, length - 1 the symmetric one: for
// length 4 these are 0, 0.5, 1, 0.5 and 0, 0.75, 0.75, 0. It must not be 0.
std::vector<float> hannWindow(int length, int denominator) {
  std::vector<float> window(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) {
    window[i] = 0.5f - std::cos(static_cast<float>(i) / static_cast<float>(denominator) * kTwoPi) * 0.5f;
  }
  return window;
}

template <typename Out>
void framesWindow(const float* x, size_t hop, const std::vector<float>& window, size_t rowLength, size_t frames,
                  Out* out) {
  const size_t n = window.size();
  const float* w = window.data();
  for (size_t f = 0; f < frames; ++f) {
    const float* src = x + f * hop;
    Out* row = out + f * rowLength;
    // Writes window.size() values whatever rowLength is, so rowLength must not be smaller.
    for (size_t k = 0; k < n; ++k) row[k] = static_cast<Out>(src[k]) * static_cast<Out>(w[k]);
    if (rowLength > n) std::memset(row + n, 0, (rowLength - n) * sizeof(Out));
  }
}
template void framesWindow<float>(const float*, size_t, const std::vector<float>&, size_t, size_t, float*);
template void framesWindow<double>(const float*, size_t, const std::vector<float>&, size_t, size_t, double*);

// The edge samples are not repeated: {1, 2, 3, 4} with pad 2 becomes 3, 2, 1, 2, 3, 4, 3, 2. `out`
// must not be x itself, because it is cleared first.
void reflectPad(const std::vector<float>& x, size_t pad, std::vector<float>& out) {
  const size_t n = x.size();
  out.clear();
  for (size_t k = pad; k >= 1; --k) out.push_back(x[k]);
  out.insert(out.end(), x.begin(), x.end());
  for (size_t k = 0; k < pad; ++k) out.push_back(x[n - 2 - k]);
}

template <typename T>
void spectrumMagnitudes(const std::complex<T>* in, size_t count, float* out) {
  // The standard guarantees that an array of std::complex can be read as alternating real and
  // imaginary parts.
  const T* v = reinterpret_cast<const T*>(in);
  for (size_t i = 0; i < count; ++i) {
    const T re = v[2 * i];
    const T im = v[2 * i + 1];
    out[i] = static_cast<float>(std::sqrt(re * re + im * im));
  }
}
template void spectrumMagnitudes<float>(const std::complex<float>*, size_t, float*);
template void spectrumMagnitudes<double>(const std::complex<double>*, size_t, float*);

void spectrumPowers(const std::complex<float>* in, size_t count, float* out) {
  const float* v = reinterpret_cast<const float*>(in);
  for (size_t i = 0; i < count; ++i) {
    const float re = v[2 * i];
    const float im = v[2 * i + 1];
    out[i] = im * im + re * re;
  }
}

}  // namespace QV
