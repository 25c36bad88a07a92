// BasicTensor's layout conversions between channel-first and channel-last against an independent
// reference: every type, other ranks, zero dimensions, views and refused tensors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "qv_tensor_structs.h"
#include "qv_test_errors.h"

using namespace QV;

namespace {

// Reads the elements out through the typed accessor, so a tensor whose type is not T gives an
// empty vector. The comparison with a non-empty expectation then fails instead of reading through
// a null pointer.
template <typename T>
std::vector<T> elementsOf(const BasicTensor& t) {
  const T* p = t.dataGet<T>();
  return p == nullptr ? std::vector<T>() : std::vector<T>(p, p + t.linearSize);
}

// Makes a tensor that owns its buffer and fills it with the given elements. The copy has no size
// check, so values must hold exactly as many elements as the shape describes. The id 11, the name
// and the axis 2 are what roundTripCheck looks for after the conversions.
template <typename T>
BasicTensor layoutTensorMake(const std::vector<size_t>& shape, const std::vector<T>& values) {
  BasicTensor t(11, "layout", shape, QVTypeOf<T>::value, QuantParams{2, {{0.25, 4}}});
  std::memcpy(t.data, values.data(), values.size() * sizeof(T));
  return t;
}

// Independent reference: walks the image by its four indices.
template <typename T>
std::vector<T> planarToInterleaved(const std::vector<T>& in, size_t n, size_t c, size_t h, size_t w) {
  // With c = 3 and h = w = 2, the element of channel 1, row 0, column 1 is read at ((0 * 3 + 1) *
  // 2 + 0) * 2 + 1 = 5 and written at ((0 * 2 + 0) * 2 + 1) * 3 + 1 = 4.
  std::vector<T> out(in.size());
  for (size_t in_ = 0; in_ < n; ++in_)
    for (size_t ic = 0; ic < c; ++ic)
      for (size_t ih = 0; ih < h; ++ih)
        for (size_t iw = 0; iw < w; ++iw) out[((in_ * h + ih) * w + iw) * c + ic] = in[((in_ * c + ic) * h + ih) * w + iw];
  return out;
}

// The same seed gives the same values on each run, so a failure can be repeated. The remainders 0
// to 250 fit the unsigned types as they are; signed and floating types are shifted by 120 so that
// negative values take part too. For int8_t the sum wraps: 250 ends as -126.
template <typename T>
std::vector<T> valuesMake(size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<T> v(count);
  for (T& x : v) x = static_cast<T>(gen() % 251) - static_cast<T>(std::is_signed_v<T> ? 120 : 0);
  return v;
}

// Converts a planar tensor to channel-last, compares it with the reference, then converts it back
// and expects the first values again. The reference check in the middle matters: two conversions
// that are wrong in opposite ways would still pass a pure round trip.
template <typename T>
void roundTripCheck(size_t c, size_t h, size_t w) {
  SCOPED_TRACE(std::string(qvType2String(QVTypeOf<T>::value)) + " " + shapeToString({1, c, h, w}));
  const std::vector<T> planar = valuesMake<T>(c * h * w, static_cast<unsigned>(c * 100 + h * 10 + w));
  const std::vector<T> interleaved = planarToInterleaved(planar, 1, c, h, w);

  BasicTensor t = layoutTensorMake<T>({1, c, h, w}, planar);
  // The conversion has to leave its result in the buffer the tensor already had, so that pointers
  // taken before it still point at the tensor's data. Both directions are compared with this
  // address.
  void* const buffer = t.data;
  t.NCHWToNHWC();
  EXPECT_EQ(t.shape, (std::vector<size_t>{1, h, w, c}));
  EXPECT_EQ(elementsOf<T>(t), interleaved);
  EXPECT_EQ(t.data, buffer);

  t.NHWCToNCHW();
  EXPECT_EQ(t.shape, (std::vector<size_t>{1, c, h, w}));
  EXPECT_EQ(elementsOf<T>(t), planar);
  EXPECT_EQ(t.data, buffer);
  EXPECT_EQ(t.id, 11);
  EXPECT_EQ(t.name, "layout");
  EXPECT_EQ(t.quantization.axis, 2);
  EXPECT_EQ(t.typeGet(), QVTypeOf<T>::value);
  EXPECT_FALSE(t.dataNotOwned);
}

template <typename... T>
void roundTripAllTypes(size_t c, size_t h, size_t w) {
  (roundTripCheck<T>(c, h, w), ...);
}

}  // namespace

// The expectation is written out by hand and does not lean on planarToInterleaved. The planes are
// 0 to 3, 4 to 7 and 8 to 11, so the first pixel gathers 0, 4, 8 and the second 1, 5, 9.
TEST(TensorLayout, ChannelFirstToLastAndBack) {
  std::vector<float> values(12);
  std::iota(values.begin(), values.end(), 0.0f);
  BasicTensor t = layoutTensorMake<float>({1, 3, 2, 2}, values);
  t.NCHWToNHWC();
  EXPECT_EQ(t.shape, (std::vector<size_t>{1, 2, 2, 3}));
  EXPECT_EQ(elementsOf<float>(t), (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
  t.NHWCToNCHW();
  EXPECT_EQ(t.shape, (std::vector<size_t>{1, 3, 2, 2}));
  EXPECT_EQ(elementsOf<float>(t), values);
}

// Every element type and width, against the index-walking reference; the 8-bit shapes cover the
// eight-pixel 3-channel path (16 and 8 pixels) and the plain byte loop (9 pixels, 4 channels).
TEST(TensorLayout, EveryTypeMatchesTheReference) {
  // Each row is channels, height, width. Shapes with a single channel, row or column are included
  // because a mix-up of two dimensions shows there in the shape or the order.
  const size_t shapes[][3] = {{3, 2, 2}, {3, 4, 4}, {3, 3, 3}, {3, 2, 4}, {4, 2, 4}, {1, 5, 1}, {2, 1, 7}};
  for (const auto& s : shapes) {
    roundTripAllTypes<float, uint8_t, int8_t, uint16_t, int16_t, int32_t, int64_t, double, uint32_t, uint64_t>(
        s[0], s[1], s[2]);
  }
}

TEST(TensorLayout, BytewiseLargeImage) {
  const size_t c = 3, h = 17, w = 24;  // 408 pixels: 51 groups of eight
  const std::vector<uint8_t> planar = valuesMake<uint8_t>(c * h * w, 7);
  // The tensor starts out channel-last, so its shape is given as {1, h, w, c} and its bytes come
  // from the reference. The byte conversion is called directly here, not through NHWCToNCHW.
  BasicTensor t = layoutTensorMake<uint8_t>({1, h, w, c}, planarToInterleaved(planar, 1, c, h, w));
  t.NHWCToNCHWBytewise();
  EXPECT_EQ(t.shape, (std::vector<size_t>{1, c, h, w}));
  EXPECT_EQ(elementsOf<uint8_t>(t), planar);
}

// To channel-last moves dimension 1 to the end. To channel-first puts the dimensions from index 3
// on ahead of dimensions 1 and 2, so {1, 2, 3, 4, 5} becomes {1, 4, 5, 2, 3}, while a rank 3 shape
// has none to move and stays as it is.
TEST(TensorLayout, ShapesOfOtherRanks) {
  struct Case {
    std::vector<size_t> before;
    std::vector<size_t> afterToLast;   // NCHWToNHWC
    std::vector<size_t> afterToFirst;  // NHWCToNCHW
  };
  const Case cases[] = {
      {{1, 4}, {1, 4}, {}},
      {{2, 3, 5}, {2, 5, 3}, {2, 3, 5}},
      {{1, 2, 3, 4, 5}, {1, 3, 4, 5, 2}, {1, 4, 5, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shapeToString(c.before));
    size_t count = 1;
    for (size_t d : c.before) count *= d;
    std::vector<int32_t> values(count);
    std::iota(values.begin(), values.end(), 1);
    BasicTensor t = layoutTensorMake<int32_t>(c.before, values);
    t.NCHWToNHWC();
    EXPECT_EQ(t.shape, c.afterToLast);
    if (c.before.size() == 2) {
      EXPECT_EQ(elementsOf<int32_t>(t), values);  // {1, C}: nothing moves
    }
    // An empty expectation marks the rank 2 shape, which NHWCToNCHW refuses; that refusal is
    // covered by UnsupportedTensorsRaiseAndStayUnchanged.
    if (c.afterToFirst.empty()) continue;

    // Channel-last to first moves the elements as positions x last dimension for any rank.
    BasicTensor u = layoutTensorMake<int32_t>(c.before, values);
    u.NHWCToNCHW();
    EXPECT_EQ(u.shape, c.afterToFirst);
    // For {2, 3, 5} there are 5 channels and 6 positions. Position 1, channel 2 is read at 1 * 5 +
    // 2 = 7 and expected at 2 * 6 + 1 = 13. The division needs a last dimension above zero, which
    // holds for the shapes in this table.
    const size_t channels = c.before.back();
    const size_t positions = count / channels;
    std::vector<int32_t> expected(count);
    for (size_t p = 0; p < positions; ++p)
      for (size_t ch = 0; ch < channels; ++ch) expected[ch * positions + p] = values[p * channels + ch];
    EXPECT_EQ(elementsOf<int32_t>(u), expected);
  }
}

// Tensors without elements only change their shape, a zero channel dimension included.
TEST(TensorLayout, ZeroDimensionsMoveNothing) {
  struct Case {
    QVType type;
    std::vector<size_t> shape;
    bool toLast;
    std::vector<size_t> after;
  };
  const Case cases[] = {
      {QV_FLT, {1, 0, 2, 2}, true, {1, 2, 2, 0}},  {QV_FLT, {0, 3, 2, 2}, true, {0, 2, 2, 3}},
      {QV_UINT8, {1, 0, 4}, true, {1, 4, 0}},      {QV_FLT, {1, 2, 2, 0}, false, {1, 0, 2, 2}},
      {QV_UINT8, {1, 2, 2, 0}, false, {1, 0, 2, 2}}, {QV_INT64, {1, 0, 2, 3}, false, {1, 3, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shapeToString(c.shape));
    BasicTensor t(0, "", c.shape, c.type, QuantParams());
    void* const buffer = t.data;
    if (c.toLast) {
      t.NCHWToNHWC();
    } else {
      t.NHWCToNCHW();
    }
    EXPECT_EQ(t.shape, c.after);
    EXPECT_EQ(t.data, buffer);
    EXPECT_EQ(t.linearSize, 0u);
  }
}

// A view is converted in the caller's memory, with no switch to a buffer of its own. The planes
// {1, 2}, {3, 4}, {5, 6} become the pixels {1, 3, 5} and {2, 4, 6} in storage itself.
TEST(TensorLayout, ViewIsConvertedInItsOwnStorage) {
  std::vector<uint16_t> storage = {1, 2, 3, 4, 5, 6};  // {1, 3, 2, 1} planar
  BasicTensor t(0, "", {1, 3, 2, 1}, QV_UINT16, QuantParams(), storage.data());
  t.NCHWToNHWC();
  EXPECT_TRUE(t.dataNotOwned);
  EXPECT_EQ(t.data, storage.data());
  EXPECT_EQ(storage, (std::vector<uint16_t>{1, 3, 5, 2, 4, 6}));
}

TEST(TensorLayout, UnsupportedTensorsRaiseAndStayUnchanged) {
  char message[12] = "abcdefghijk";
  // The view is put together by hand because the constructor takes a QVType and none stands for
  // plain char. Its 12 elements are the 11 letters and the closing NUL, matching 1 * 2 * 2 * 3.
  // Both char cases share this array, so it has to outlive their tensors.
  auto charView = [&] {
    BasicTensor t;
    t.data = message;
    t.dataNotOwned = true;
    t.elementSize = 1;
    t.linearSize = 12;
    t.shape = {1, 2, 2, 3};
    t.elementType = &typeid(char);
    return t;
  };
  struct Case {
    const char* what;
    std::function<BasicTensor()> make;
    void (BasicTensor::*op)();
    const char* function;
    std::string message;
  };
  const std::string typeText = "Condition '0 is true' is not met: 0 is false. The type of tensor is not supported: ";
  // The expected texts also fix the order of the checks. The default tensor has rank 0 as well as
  // no type, and the type is what gets reported. The rank 0 byte tensor is refused inside
  // NHWCToNCHWBytewise although NHWCToNCHW was called, so bytes are handed on before the rank is
  // tested.
  const Case cases[] = {
      {"char view to last", charView, &BasicTensor::NCHWToNHWC, "QV::BasicTensor::NCHWToNHWC",
       typeText + "QV_UNDEFINED"},
      {"char view to first", charView, &BasicTensor::NHWCToNCHW, "QV::BasicTensor::NHWCToNCHW",
       typeText + "QV_UNDEFINED"},
      {"default tensor", [] { return BasicTensor(); }, &BasicTensor::NHWCToNCHW, "QV::BasicTensor::NHWCToNCHW",
       typeText + "QV_UNDEFINED"},
      {"bytewise on floats", [] { return BasicTensor(0, "", {1, 2, 2, 3}, QV_FLT, QuantParams()); },
       &BasicTensor::NHWCToNCHWBytewise, "QV::BasicTensor::NHWCToNCHWBytewise", typeText + "QV_FLT"},
      {"rank 1 to last", [] { return BasicTensor(0, "", {5}, QV_FLT, QuantParams()); }, &BasicTensor::NCHWToNHWC,
       "QV::BasicTensor::NCHWToNHWC",
       "Condition 'shape.size() >= 2' is not met: shape.size() is 1. A tensor of shape 5 has no channel dimension"},
      {"rank 2 to first", [] { return BasicTensor(0, "", {2, 3}, QV_INT32, QuantParams()); },
       &BasicTensor::NHWCToNCHW, "QV::BasicTensor::NHWCToNCHW",
       "Condition 'shape.size() >= 3' is not met: shape.size() is 2. A tensor of shape 2x3 has no image layout"},
      {"rank 0 bytes to first", [] { return BasicTensor(0, "", {}, QV_UINT8, QuantParams()); },
       &BasicTensor::NHWCToNCHW, "QV::BasicTensor::NHWCToNCHWBytewise",
       "Condition 'shape.size() >= 3' is not met: shape.size() is 0. A tensor of shape  has no image layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BasicTensor t = c.make();
    const std::vector<size_t> shape = t.shape;
    // Snapshot to compare with after the raise. The default tensor has null data and a byte size
    // of 0, which makes an empty range and so an empty vector.
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(t.data), static_cast<uint8_t*>(t.data) + t.byteSizeGet());
    const auto r = QVTest::expectRaise([&] { (t.*c.op)(); }, ErrorCode::ExecutionFailed, c.message);
    ASSERT_TRUE(r.raised);
    EXPECT_EQ(r.severity, static_cast<int>(ErrorSeverity::Error));
    EXPECT_EQ(r.head, "[ERROR]Execution failed");

    EXPECT_TRUE(QVTest::locationIsIn(r, "qv_tensor_layout.cpp", c.function));
    EXPECT_EQ(t.shape, shape);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(t.data), static_cast<uint8_t*>(t.data) + t.byteSizeGet()),
              bytes);
  }
}
