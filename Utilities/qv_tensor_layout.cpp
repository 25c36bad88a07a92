// In-place layout changes of BasicTensor between channel-first and channel-last order.
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "qv_checks.h"
#include "qv_tensor_structs.h"

namespace QV {
namespace {

// Scratch of the tensor's byte size; the new order is built here and copied back so that the
// tensor keeps its buffer address.
std::unique_ptr<uint8_t[]> scratchAllocate(size_t elementSize, size_t count) {
  size_t bytes;
  if (__builtin_mul_overflow(elementSize, count, &bytes) ||
      bytes > static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw std::bad_alloc();
  }
  return std::unique_ptr<uint8_t[]>(new uint8_t[bytes]);
}

// Reads src as `rows` x `cols` elements of N bytes and writes the transpose to dst; the outer
// loop runs over the columns of the source, which are the rows of the result.
template <size_t N>
void elementsTranspose(const uint8_t* src, uint8_t* dst, size_t rows, size_t cols) {
  for (size_t c = 0; c < cols; ++c) {
    for (size_t r = 0; r < rows; ++r) std::memcpy(dst + (c * rows + r) * N, src + (r * cols + c) * N, N);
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
    auto scratch = scratchAllocate(elementSize, positions * channels);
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
    auto scratch = scratchAllocate(elementSize, positions * channels);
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
    auto scratch = scratchAllocate(1, positions * channels);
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
