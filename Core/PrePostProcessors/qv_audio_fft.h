// The real-to-complex transform behind the audio spectrograms: the unnormalised forward DFT of
// a batch of equal frames, X[b] = sum_t x[t] e^(-2 pi i b t / n) for b = 0 ... n / 2, in single
// or double precision, on Eigen's FFT module.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace QV {

template <typename T>
class RealFft {
 public:
  // Plans the transform of frames of `length` samples (1 ... 2^30) once; every later call
  // reuses the plan.
  explicit RealFft(size_t length);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  size_t lengthGet() const { return m_length; }
  size_t binsGet() const { return m_length / 2 + 1; }

  // Transforms `frames` rows of lengthGet() samples (row f at in + f * lengthGet()) into rows of
  // binsGet() complex values (row f at out + f * binsGet()). Single-threaded; allocates nothing.
  void forward(const T* in, std::complex<T>* out, size_t frames);

 private:
  struct Plan;
  size_t m_length;
  std::unique_ptr<Plan> m_plan;
};

extern template class RealFft<float>;
extern template class RealFft<double>;

}  // namespace QV
