#include "qv_audio_fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <new>

#include "qv_error_handling.h"

namespace QV {

static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>), "complex layouts must agree");

// The real transform of the library needs an even length; odd lengths go through the complex
// transform with a zero imaginary part, which gives the same first n / 2 + 1 bins.
struct RealFft::Plan {
  kiss_fftr_cfg real = nullptr;
  kiss_fft_cfg complex = nullptr;
  std::vector<kiss_fft_cpx> complexIn;
  std::vector<kiss_fft_cpx> complexOut;

  ~Plan() {
    if (real) kiss_fftr_free(real);
    if (complex) kiss_fft_free(complex);
  }
};

RealFft::RealFft(size_t length) : m_length(length), m_plan(std::make_unique<Plan>()) {
  if (length == 0 || length > (size_t(1) << 30)) {
    QV_ERROR(ErrorCode::IncorrectParameter, "FFT length must be between 1 and 2^30. Actual: " + std::to_string(length));
  }
  if (length < 2) return;  // one sample: the transform is the sample itself
  const int n = static_cast<int>(length);
  if (length % 2 == 0) {
    m_plan->real = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  } else {
    m_plan->complex = kiss_fft_alloc(n, 0, nullptr, nullptr);
    m_plan->complexIn.resize(length);
    m_plan->complexOut.resize(length);
  }
  if (!m_plan->real && !m_plan->complex) throw std::bad_alloc();
}

RealFft::~RealFft() = default;

void RealFft::forward(const float* in, std::complex<float>* out, size_t frames) {
  const size_t bins = binsGet();
  for (size_t f = 0; f < frames; ++f) {
    const float* row = in + f * m_length;
    std::complex<float>* spectrum = out + f * bins;
    if (m_plan->real) {
      kiss_fftr(m_plan->real, row, reinterpret_cast<kiss_fft_cpx*>(spectrum));
    } else if (m_plan->complex) {
      for (size_t t = 0; t < m_length; ++t) m_plan->complexIn[t] = kiss_fft_cpx{row[t], 0.0f};
      kiss_fft(m_plan->complex, m_plan->complexIn.data(), m_plan->complexOut.data());
      for (size_t b = 0; b < bins; ++b) spectrum[b] = {m_plan->complexOut[b].r, m_plan->complexOut[b].i};
    } else {
      spectrum[0] = {row[0], 0.0f};
    }
  }
}

}  // namespace QV
