#include "qv_audio_fft.h"

#include <unsupported/Eigen/FFT>

#include <string>
#include <vector>

#include "qv_error_handling.h"

namespace QV {

template <typename T>
struct RealFft<T>::Plan {
  Eigen::FFT<T> fft;
};

template <typename T>
RealFft<T>::RealFft(size_t length) : m_length(length), m_plan(std::make_unique<Plan>()) {
  if (length == 0 || length > (size_t(1) << 30)) {
    QV_ERROR(ErrorCode::IncorrectParameter, "FFT length must be between 1 and 2^30. Actual: " + std::to_string(length));
  }
  m_plan->fft.SetFlag(Eigen::FFT<T>::HalfSpectrum);
  if (length < 2) return;  // one sample: the transform is the sample itself
  // The library plans on first use and keeps the plan, so one transform here is the planning.
  std::vector<T> in(length);
  std::vector<std::complex<T>> out(binsGet());
  m_plan->fft.fwd(out.data(), in.data(), static_cast<Eigen::Index>(length));
}

template <typename T>
RealFft<T>::~RealFft() = default;

template <typename T>
void RealFft<T>::forward(const T* in, std::complex<T>* out, size_t frames) {
  const size_t bins = binsGet();
  for (size_t f = 0; f < frames; ++f) {
    if (m_length < 2) {
      out[f] = {in[f], T(0)};
    } else {
      m_plan->fft.fwd(out + f * bins, in + f * m_length, static_cast<Eigen::Index>(m_length));
    }
  }
}

template class RealFft<float>;
template class RealFft<double>;

}  // namespace QV
