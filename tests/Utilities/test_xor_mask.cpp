// The XOR mask of WebSocket payloads against its plain rule (each byte XOR the key byte at its
// offset modulo 4): every length of 0 to 300 bytes (past two of the widest steps, 128 bytes, and
// the narrower ones after them) from every starting offset, copying and in place, and one buffer
// masked in two pieces cut at every point, as frames arrive in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qv_xor_mask.h"

namespace {

constexpr size_t kMaskLengthMax = 300;

std::vector<uint8_t> maskBytesMake(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  return bytes;
}

// The rule, one byte at a time.
std::vector<uint8_t> maskPlain(const std::vector<uint8_t>& in, const uint8_t* key, size_t offset) {
  std::vector<uint8_t> out(in.size());
  for (size_t i = 0; i < in.size(); ++i)
    out[i] = in[i] ^ key[(offset + i) % 4];
  return out;
}

// Keys whose bytes all differ, so that a byte masked with its neighbour's key byte shows.
const uint8_t kMaskKeys[][4] = {{0x5a, 0xc3, 0x01, 0xff}, {0x80, 0x7f, 0x10, 0x02}};

}  // namespace

TEST(XorMask, EveryLengthAndOffset) {
  for (const auto& key : kMaskKeys)
    for (size_t size = 0; size <= kMaskLengthMax; ++size)
      for (size_t offset = 0; offset < 4; ++offset) {
        SCOPED_TRACE("size " + std::to_string(size) + ", offset " + std::to_string(offset));
        const std::vector<uint8_t> in = maskBytesMake(size);
        const std::vector<uint8_t> expected = maskPlain(in, key, offset);
        // One byte beyond, which the routine must leave alone.
        std::vector<uint8_t> copied(size + 1, 0xEE);
        QV::xorMaskApply(copied.data(), in.data(), size, key, offset);
        EXPECT_EQ(std::vector<uint8_t>(copied.begin(), copied.begin() + size), expected);
        EXPECT_EQ(copied[size], 0xEE);
        std::vector<uint8_t> inPlace = in;
        QV::xorMaskApply(inPlace.data(), inPlace.data(), size, key, offset);
        EXPECT_EQ(inPlace, expected);
      }
}

TEST(XorMask, BufferCutAtEveryPoint) {
  const uint8_t* key = kMaskKeys[0];
  const std::vector<uint8_t> in = maskBytesMake(kMaskLengthMax);
  const std::vector<uint8_t> expected = maskPlain(in, key, 0);
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::vector<uint8_t> copied(in.size());
    QV::xorMaskApply(copied.data(), in.data(), cut, key, 0);
    QV::xorMaskApply(copied.data() + cut, in.data() + cut, in.size() - cut, key, cut);
    EXPECT_EQ(copied, expected);
    std::vector<uint8_t> inPlace = in;
    QV::xorMaskApply(inPlace.data(), inPlace.data(), cut, key, 0);
    QV::xorMaskApply(inPlace.data() + cut, inPlace.data() + cut, in.size() - cut, key, cut);
    EXPECT_EQ(inPlace, expected);
  }
}

// Large payloads from source and destination addresses of every alignment against each other
// (the widest steps load and store 32 bytes at a time), each starting offset of the key.
TEST(XorMask, LargeBuffersAtAnyAlignment) {
  const uint8_t* key = kMaskKeys[1];
  for (const size_t size : {size_t{1000}, size_t{4096 + 7}, size_t{(1 << 20) + 5}})
    for (const size_t inShift : {0, 1, 3, 17, 31})
      for (const size_t outShift : {0, 2, 13, 31}) {
        SCOPED_TRACE("size " + std::to_string(size) + ", shifts " + std::to_string(inShift) + " and " +
                     std::to_string(outShift));
        const size_t offset = (inShift + outShift) % 4;
        const std::vector<uint8_t> bytes = maskBytesMake(size + 32);
        const std::vector<uint8_t> in(bytes.begin() + inShift, bytes.begin() + inShift + size);
        const std::vector<uint8_t> expected = maskPlain(in, key, offset);
        std::vector<uint8_t> copied(size + 64, 0xEE);
        QV::xorMaskApply(copied.data() + outShift, bytes.data() + inShift, size, key, offset);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), copied.begin() + outShift));
        EXPECT_EQ(copied[outShift + size], 0xEE);
        if (outShift > 0) {
          EXPECT_EQ(copied[outShift - 1], 0xEE);
        }
        std::vector<uint8_t> inPlace = bytes;
        QV::xorMaskApply(inPlace.data() + inShift, inPlace.data() + inShift, size, key, offset);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), inPlace.begin() + inShift));
      }
}
