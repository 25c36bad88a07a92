// In-place layout changes of BasicTensor between channel-first and channel-last order.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "qv_checked_size.h"
#include "qv_checks.h"
#include "qv_tensor_structs.h"

namespace QV {
namespace {

// Scratch of the tensor's byte size; the new order is built here and copied back so that the
// tensor keeps its buffer address. Frames of one model convert tensors of one size again and
// again: the last block is kept for the next call, so that it is not mapped and faulted in anew
// every frame (the C heap maps blocks of this size afresh on each allocation).
class ScratchBlock {
 public:
  ScratchBlock(size_t elementSize, size_t count) {
    if (!mulFits(elementSize, count, m_size) ||
        m_size > static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
      throw std::bad_alloc();
    }
    {
      std::lock_guard<std::mutex> lock(cacheMutex());
      std::unique_ptr<uint8_t[]>& kept = cachedBlock();
      if (kept && cachedSize() == m_size) {
        m_block = std::move(kept);
        return;
      }
    }
    m_block.reset(new uint8_t[m_size]);
  }
  ~ScratchBlock() {
    std::lock_guard<std::mutex> lock(cacheMutex());
    cachedBlock() = std::move(m_block);
    cachedSize() = m_size;
  }
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;
  uint8_t* get() const { return m_block.get(); }

 private:
  static std::mutex& cacheMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::unique_ptr<uint8_t[]>& cachedBlock() {
    static std::unique_ptr<uint8_t[]> block;
    return block;
  }
  static size_t& cachedSize() {
    static size_t size = 0;
    return size;
  }
  size_t m_size = 0;
  std::unique_ptr<uint8_t[]> m_block;
};

// Element of N bytes, copied as a whole.
template <size_t N>
struct Element {
  uint8_t bytes[N];
};

// Reads src as `rows` x `cols` elements of N bytes and writes the transpose to dst. Few columns
// (the channels of an image) take one pass over the source writing `cols` streams; many columns
// go through square tiles that stay in the cache.
template <size_t N>
void elementsTranspose(const uint8_t* srcBytes, uint8_t* dstBytes, size_t rows, size_t cols) {
  using E = Element<N>;
  const E* src = reinterpret_cast<const E*>(srcBytes);
  E* dst = reinterpret_cast<E*>(dstBytes);
  if (cols == 3) {
    E* d0 = dst;
    E* d1 = dst + rows;
    E* d2 = dst + 2 * rows;
    for (size_t r = 0; r < rows; ++r) {
      d0[r] = src[3 * r];
      d1[r] = src[3 * r + 1];
      d2[r] = src[3 * r + 2];
    }
    return;
  }
  if (cols <= 16) {
    for (size_t r = 0; r < rows; ++r)
      for (size_t c = 0; c < cols; ++c) dst[c * rows + r] = src[r * cols + c];
    return;
  }
  constexpr size_t tile = 32;
  for (size_t r0 = 0; r0 < rows; r0 += tile) {
    const size_t r1 = std::min(rows, r0 + tile);
    for (size_t c0 = 0; c0 < cols; c0 += tile) {
      const size_t c1 = std::min(cols, c0 + tile);
      for (size_t r = r0; r < r1; ++r)
        for (size_t c = c0; c < c1; ++c) dst[c * rows + r] = src[r * cols + c];
    }
  }
}

void transposeBySize(size_t elementSize, const uint8_t* src, uint8_t* dst, size_t rows, size_t cols) {
  switch (elementSize) {
    case 1: elementsTranspose<1>(src, dst, rows, cols); break;
    case 2: elementsTranspose<2>(src, dst, rows, cols); break;
    case 4: elementsTranspose<4>(src, dst, rows, cols); break;
    default: elementsTranspose<8>(src, dst, rows, cols); break;
  }
}

// 8-bit, 3-channel pixels eight at a time: 24 interleaved bytes in three 64-bit words become
// one 8-byte run in each channel plane.
void rgbPlanesSplit(const uint8_t* src, uint8_t* dst, size_t positions) {
  for (size_t group = 0; group < positions / 8; ++group) {
    uint64_t words[3];
    std::memcpy(words, src + group * 24, sizeof(words));
    uint64_t planes[3] = {0, 0, 0};
    for (unsigned j = 0; j < 24; ++j) {
      const uint64_t byte = (words[j / 8] >> (8 * (j % 8))) & 0xFFu;
      planes[j % 3] |= byte << (8 * (j / 3));
    }
    for (unsigned c = 0; c < 3; ++c) std::memcpy(dst + c * positions + group * 8, &planes[c], 8);
  }
}

}  // namespace

void BasicTensor::NCHWToNHWC() {
  const QVType type = typeGet();
  if (type == QV_UNDEFINED) QV_CHECK(0, "The type of tensor is not supported: " << qvType2String(type));
  QV_CHECK_GE(shape.size(), 2, "A tensor of shape " << shapeToString(shape) << " has no channel dimension");
  const size_t channels = shape[1];
  // Nothing to move without elements (a zero dimension, the channel one included).
  if (channels != 0 && linearSize != 0 && data != nullptr) {
    const size_t positions = linearSize / channels;
    ScratchBlock scratch(elementSize, positions * channels);
    uint8_t* bytes = static_cast<uint8_t*>(data);
    transposeBySize(elementSize, bytes, scratch.get(), channels, positions);
    std::memcpy(bytes, scratch.get(), elementSize * positions * channels);
  }
  shape.erase(shape.begin() + 1);
  shape.push_back(channels);
}

void BasicTensor::NHWCToNCHW() {
  const QVType type = typeGet();
  if (type == QV_UNDEFINED) QV_CHECK(0, "The type of tensor is not supported: " << qvType2String(type));
  if (elementSize == 1) {
    NHWCToNCHWBytewise();
    return;
  }
  QV_CHECK_GE(shape.size(), 3, "A tensor of shape " << shapeToString(shape) << " has no image layout");
  const size_t channels = shape.back();
  if (channels != 0 && linearSize != 0 && data != nullptr) {
    const size_t positions = linearSize / channels;
    ScratchBlock scratch(elementSize, positions * channels);
    uint8_t* bytes = static_cast<uint8_t*>(data);
    transposeBySize(elementSize, bytes, scratch.get(), positions, channels);
    std::memcpy(bytes, scratch.get(), elementSize * positions * channels);
  }
  // {N, A, B, ..., C}: dimensions 1 and 2 move behind all later ones; a 3-D shape stays.
  if (shape.size() >= 4) {
    std::vector<size_t> moved(shape.begin() + 1, shape.begin() + 3);
    shape.erase(shape.begin() + 1, shape.begin() + 3);
    shape.insert(shape.end(), moved.begin(), moved.end());
  }
}

void BasicTensor::NHWCToNCHWBytewise() {
  const QVType type = typeGet();
  if (type != QV_UINT8 && type != QV_INT8) QV_CHECK(0, "The type of tensor is not supported: " << qvType2String(type));
  QV_CHECK_GE(shape.size(), 3, "A tensor of shape " << shapeToString(shape) << " has no image layout");
  const size_t channels = shape.back();
  if (channels != 0 && linearSize != 0 && data != nullptr) {
    const size_t positions = linearSize / channels;
    ScratchBlock scratch(1, positions * channels);
    uint8_t* bytes = static_cast<uint8_t*>(data);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const bool grouped = channels == 3 && positions != 0 && positions % 8 == 0;
#else
    const bool grouped = false;
#endif
    if (grouped) {
      rgbPlanesSplit(bytes, scratch.get(), positions);
    } else {
      elementsTranspose<1>(bytes, scratch.get(), positions, channels);
    }
    std::memcpy(bytes, scratch.get(), positions * channels);
  }
  if (shape.size() >= 4) {
    std::vector<size_t> moved(shape.begin() + 1, shape.begin() + 3);
    shape.erase(shape.begin() + 1, shape.begin() + 3);
    shape.insert(shape.end(), moved.begin(), moved.end());
  }
}

}  // namespace QV
