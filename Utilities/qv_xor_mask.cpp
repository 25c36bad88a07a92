#include "qv_xor_mask.h"

#include <cstring>

namespace QV {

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
