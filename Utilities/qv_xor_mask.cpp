#include "qv_xor_mask.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QV_XOR_MASK_AVX2 1
#endif

namespace QV {

namespace {

#ifdef QV_XOR_MASK_AVX2
// Where the processor has AVX2: 32 bytes a register, four registers a step, about twice the rate
// of the portable loop below on a frame in the cache. Masks the whole 128-byte steps of size and
// returns how many bytes that was (a multiple of 4, so the key goes on unturned after them).
__attribute__((target("avx2"))) size_t xorMaskWide(uint8_t* out, const uint8_t* in, size_t size, uint32_t word) {
  const __m256i key = _mm256_set1_epi32(static_cast<int>(word));
  size_t k = 0;
  for (; k + 128 <= size; k += 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_xor_si256(a, key));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k + 32), _mm256_xor_si256(b, key));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k + 64), _mm256_xor_si256(c, key));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k + 96), _mm256_xor_si256(d, key));
  }
  return k;
}

bool xorMaskWideIs() {
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return wide;
}
#endif

}  // namespace

void xorMaskApply(uint8_t* out, const uint8_t* in, size_t size, const uint8_t* key, size_t offset) {
  // The key turned to the first byte's offset, laid twice into a word: four such words a step,
  // which the compiler keeps in vector registers.
  uint8_t turned[4];
  for (size_t i = 0; i < 4; ++i)
    turned[i] = key[(offset + i) % 4];
  uint64_t wide = 0;
  std::memcpy(&wide, turned, 4);
  std::memcpy(reinterpret_cast<uint8_t*>(&wide) + 4, turned, 4);
  size_t k = 0;
#ifdef QV_XOR_MASK_AVX2
  if (size >= 128 && xorMaskWideIs())
    k = xorMaskWide(out, in, size, static_cast<uint32_t>(wide));
#endif
  for (; k + 32 <= size; k += 32) {
    uint64_t words[4];
    std::memcpy(words, in + k, sizeof words);
    words[0] ^= wide;
    words[1] ^= wide;
    words[2] ^= wide;
    words[3] ^= wide;
    std::memcpy(out + k, words, sizeof words);
  }
  for (; k + 8 <= size; k += 8) {
    uint64_t word;
    std::memcpy(&word, in + k, sizeof word);
    word ^= wide;
    std::memcpy(out + k, &word, sizeof word);
  }
  for (; k < size; ++k)
    out[k] = in[k] ^ turned[k % 4];
}

}  // namespace QV
