// Quantisation: tensors dequantised per tensor and per channel for every element type, views
// and errors, and the rounding and blocks of the quantise and dequantise kernels.
#include "qv_quant_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "qv_tensor_structs.h"
#include "qv_test_errors.h"

using namespace QV;

namespace {

// Checks how stored numbers become floats and back, both for whole tensors and for plain arrays.
// The tensor tests build a BasicTensor with QuantParams, call dequantize once, which converts that
// same object, and then compare its type, buffer and values. The kernel tests call quantize and
// dequantize directly, compare the results with worked values or a scalar formula, and place a
// marker after the output to catch writes past the count. The kernels share the thread's rounding
// mode: quantize leaves it at nearest, so a test that changes it holds a guard first.
template <typename T>
BasicTensor tensorMake(const std::vector<size_t>& shape, const std::vector<T>& values, const QuantParams& quant) {
  BasicTensor t(5, "q", shape, QVTypeOf<T>::value, quant);
  // The shape must have room for all the values, since the copy is sized by the values and not by
  // the tensor. T also fixes the element type given to the constructor, so bytes and type agree.
  std::memcpy(t.data, values.data(), values.size() * sizeof(T));
  return t;
}

// A null pointer from dataGet becomes an empty vector, so a failed access shows up as a mismatch
// in the comparison instead of a read through null.
std::vector<float> floatsOf(const BasicTensor& t) {
  const float* p = t.dataGet<float>();
  return p == nullptr ? std::vector<float>() : std::vector<float>(p, p + t.linearSize);
}

// Restores the rounding mode a test changes on purpose.
class RoundingModeGuard {
 public:
  // Takes the mode at construction, so the guard must exist before the first fesetround of the
  // test.
  RoundingModeGuard() : m_mode(std::fegetround()) {}
  // Runs also when an ASSERT leaves the test early, so later tests in the same thread do not
  // inherit the changed mode.
  ~RoundingModeGuard() { std::fesetround(m_mode); }
  RoundingModeGuard(const RoundingModeGuard&) = delete;
  RoundingModeGuard& operator=(const RoundingModeGuard&) = delete;

 private:
  int m_mode;
};

}  // namespace

// With default parameters the values pass through unchanged, while type and element size become
// those of float; id, name and shape must survive.
TEST(TensorDequantize, PerTensor) {
  const std::vector<uint8_t> q = {0, 128, 255, 10};
  BasicTensor t = tensorMake<uint8_t>({1, 4}, q, QuantParams());
  t.dequantize<uint8_t, float>();
  EXPECT_EQ(floatsOf(t), (std::vector<float>{0, 128, 255, 10}));
  EXPECT_EQ(t.typeGet(), QV_FLT);
  EXPECT_EQ(t.elementSize, 4u);
  EXPECT_EQ(t.linearSize, 4u);
  EXPECT_EQ(t.shape, (std::vector<size_t>{1, 4}));
  EXPECT_EQ(t.id, 5);
  EXPECT_EQ(t.name, "q");
  EXPECT_FALSE(t.dataNotOwned);

  // One entry with axis -1 serves the whole tensor: (0 - 128) * 0.5 = -64, (255 - 128) * 0.5 =
  // 63.5 and (10 - 128) * 0.5 = -59. The parameters stay on the tensor after the conversion.
  BasicTensor u = tensorMake<uint8_t>({1, 4}, q, QuantParams{-1, {{0.5, 128}}});
  u.dequantize<uint8_t, float>();
  EXPECT_EQ(floatsOf(u), (std::vector<float>{-64, 0, 63.5f, -59}));
  EXPECT_EQ(u.quantization.axis, -1);
  ASSERT_EQ(u.quantization.entries.size(), 1u);
  EXPECT_EQ(u.quantization.entries[0].scale, 0.5);
  EXPECT_EQ(u.quantization.entries[0].zero, 128);
}

// The same six values are read under different shapes and axes, so only the choice of entry for
// each element changes. For shape 1x2x3, axis 1 gives the first three values to entry 0 and the
// rest to entry 1: (4 - 1) * 2 = 6. Axis 2 cycles through the entries instead: 6 belongs to entry
// 2 and gives (6 - 3) * -1 = -3.
TEST(TensorDequantize, PerChannel) {
  struct Case {
    std::vector<size_t> shape;
    QuantParams quant;
    std::vector<float> expected;
  };
  const std::vector<int8_t> q = {1, 2, 3, 4, 5, 6};
  const Case cases[] = {
      {{1, 2, 3}, {1, {{1.0, 0}, {2.0, 1}}}, {1, 2, 3, 6, 8, 10}},
      {{1, 2, 3}, {2, {{1.0, 0}, {2.0, 1}, {-1.0, 3}}}, {1, 2, 0, 4, 8, -3}},
      {{2, 3}, {0, {{0.5, 1}, {1.0, 4}}}, {0, 0.5f, 1, 0, 1, 2}},
      {{3, 2}, {0, {{1.0, 0}, {1.0, 10}, {1.0, 100}}}, {1, 2, -7, -6, -95, -94}},
      // more entries than channels: the extra ones are not used
      {{6}, {0, {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 6}, {9, 9}}}, {1, 2, 3, 4, 5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shapeToString(c.shape) + " axis " + std::to_string(c.quant.axis));
    BasicTensor t = tensorMake<int8_t>(c.shape, q, c.quant);
    t.dequantize<int8_t, float>();
    EXPECT_EQ(floatsOf(t), c.expected);
  }
}

// Each element type; wide elements and zero points pass through single precision first, so
// 16777219 - 16777217 gives 4, not 2.
TEST(TensorDequantize, EveryElementType) {
  const QuantParams q{-1, {{0.5, 2}}};
  // The tag only carries the element type; its value is not used. Values come in as doubles, which
  // hold each integer used here exactly, so precision is lost only inside dequantize.
  auto run = [&](auto tag, std::vector<double> values, std::vector<float> expected, const QuantParams& quant) {
    using T = decltype(tag);
    SCOPED_TRACE(qvType2String(QVTypeOf<T>::value));
    std::vector<T> typed(values.begin(), values.end());
    BasicTensor t = tensorMake<T>({typed.size()}, typed, quant);
    t.dequantize<T, float>();
    EXPECT_EQ(floatsOf(t), expected);
  };
  run(int8_t{}, {-128, 2, 127}, {-65, 0, 62.5f}, q);
  run(uint8_t{}, {0, 255}, {-1, 126.5f}, q);
  run(int16_t{}, {-32768, 32767}, {-16385, 16382.5f}, q);
  run(uint16_t{}, {0, 65535}, {-1, 32766.5f}, q);
  run(int32_t{}, {-7, 9}, {-4.5f, 3.5f}, q);
  // As floats the value becomes 16777220 and the zero point 16777216, hence 4.
  run(uint32_t{}, {16777219}, {4}, QuantParams{-1, {{1.0, 16777217}}});
  run(float{}, {2.5f, -1.0f}, {0.25f, -1.5f}, q);
  // 16777217.0 is rounded to 16777216 before the arithmetic, so the result is 8388607; in double
  // precision it would be 8388607.5.
  run(double{}, {16777217.0, 0.1}, {8388607.0f, -0.95f}, q);
  // At 2^40 a float cannot resolve the subtraction of 2, so the result is exactly half, 2^39.
  run(int64_t{}, {int64_t(1) << 40, -4}, {549755813888.0f, -3}, q);
  run(uint64_t{}, {16777219}, {4}, QuantParams{-1, {{1.0, 16777217}}});
}

// The floats need twice the bytes of the int16 storage, so converting in place would overrun the
// caller's memory. The tensor must move to a buffer it owns and leave the storage as it was.
TEST(TensorDequantize, ViewGetsItsOwnBuffer) {
  std::vector<int16_t> storage = {10, -20, 30};
  BasicTensor t(0, "", {3}, QV_INT16, QuantParams{-1, {{0.1, 0}}}, storage.data());
  t.dequantize<int16_t, float>();
  EXPECT_FALSE(t.dataNotOwned);
  EXPECT_NE(t.data, static_cast<void*>(storage.data()));
  EXPECT_EQ(floatsOf(t), (std::vector<float>{1.0f, -2.0f, 3.0f}));
  EXPECT_EQ(storage, (std::vector<int16_t>{10, -20, 30}));
}

// Nothing to do without elements: neither the type nor the axis is looked at.
TEST(TensorDequantize, EmptyTensorIsLeftAlone) {
  // The requested type, the axis and the missing entries would each be an error on a tensor with
  // elements; the zero in the shape makes the call return before those checks.
  BasicTensor t(0, "", {2, 0}, QV_INT32, QuantParams{7, {}});
  void* const buffer = t.data;
  t.dequantize<uint8_t, float>();
  EXPECT_EQ(t.typeGet(), QV_INT32);
  EXPECT_EQ(t.data, buffer);
  BasicTensor none;
  none.dequantize<float, float>();
  EXPECT_EQ(none.typeGet(), QV_UNDEFINED);
}

TEST(TensorDequantize, ErrorsLeaveTheTensorUnchanged) {
  // Backs the tensors that are views, so it must outlive the cases, whose lambdas capture it by
  // reference.
  char message[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    std::function<BasicTensor()> make;
    std::function<void(BasicTensor&)> op;
    std::string message;
  };
  const Case cases[] = {
      {"uint8 asked of floats", [] { return BasicTensor(0, "", {1, 2}, QV_FLT, QuantParams()); },
       [](BasicTensor& t) { t.dequantize<uint8_t, float>(); },
       "Dequantize: tensor data type float32 does not match requested char"},
      {"int16 asked of uint16", [] { return BasicTensor(0, "", {2}, QV_UINT16, QuantParams()); },
       [](BasicTensor& t) { t.dequantize<int16_t, float>(); },
       "Dequantize: tensor data type uint16 does not match requested short"},
      {"uint32 asked of int32", [] { return BasicTensor(0, "", {2}, QV_INT32, QuantParams()); },
       [](BasicTensor& t) { t.dequantize<uint32_t, float>(); },
       "Dequantize: tensor data type int32 does not match requested int"},
      {"int64 asked of doubles", [] { return BasicTensor(0, "", {2}, QV_DBL, QuantParams()); },
       [](BasicTensor& t) { t.dequantize<uint64_t, float>(); },
       "Dequantize: tensor data type float64 does not match requested __int64"},
      {"double asked of a char view",
       [&] {
         // Assembled by hand to get plain char, a type distinct from both int8_t and uint8_t,
         // which the error message reports as void.
         BasicTensor t;
         t.data = message;
         t.dataNotOwned = true;
         t.elementSize = 1;
         t.linearSize = 4;
         t.shape = {4};
         t.elementType = &typeid(char);
         return t;
       },
       [](BasicTensor& t) { t.dequantize<double, float>(); },
       "Dequantize: tensor data type void does not match requested double"},
      {"axis equal to the rank", [] { return BasicTensor(0, "", {1, 2, 2, 2}, QV_UINT8, QuantParams{4, {{1, 0}}}); },
       [](BasicTensor& t) { t.dequantize<uint8_t, float>(); },
       "Dequantize: tensor quantization axis 4 is out of range 0..4"},
      {"axis beyond the rank", [] { return BasicTensor(0, "", {3}, QV_INT8, QuantParams{9, {{1, 0}}}); },
       [](BasicTensor& t) { t.dequantize<int8_t, float>(); },
       "Dequantize: tensor quantization axis 9 is out of range 0..1"},
      {"fewer entries than channels",
       [] { return BasicTensor(0, "", {1, 3, 2}, QV_UINT8, QuantParams{1, {{1, 0}, {2, 0}}}); },
       [](BasicTensor& t) { t.dequantize<uint8_t, float>(); },
       "Dequantize: tensor quantization has 2 entries, fewer than the 3 required"},
      {"no entry at all", [] { return BasicTensor(0, "", {4}, QV_UINT8, QuantParams{-1, {}}); },
       [](BasicTensor& t) { t.dequantize<uint8_t, float>(); },
       "Dequantize: tensor quantization has 0 entries, fewer than the 1 required"},
      {"shape without elements over a filled view",
       [&] {
         BasicTensor t(0, "", {1, 0}, QV_UINT8, QuantParams{1, {{1, 0}}}, message);
         // The constructor would see no elements in shape 1x0. Forcing the count to 4 gets past
         // the early return for empty tensors and reaches the check of shape against count.
         t.linearSize = 4;
         return t;
       },
       [](BasicTensor& t) { t.dequantize<uint8_t, float>(); },
       "Dequantize: tensor shape 1x0 does not match its 4 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BasicTensor t = c.make();
    // Type, buffer address and parameters are noted before the call, to show that the checks come
    // before any change to the tensor.
    const QVType type = t.typeGet();
    void* const buffer = t.data;
    const QuantParams quant = t.quantization;
    const auto r = QVTest::expectRaise([&] { c.op(t); }, ErrorCode::IncorrectParameter, c.message);
    ASSERT_TRUE(r.raised);
    EXPECT_EQ(r.severity, static_cast<int>(ErrorSeverity::Error));
    EXPECT_EQ(r.head, "[ERROR]Incorrect value of parameter");

    EXPECT_TRUE(QVTest::locationIsIn(r, "qv_tensor_structs.cpp", "QV::BasicTensor::dequantize"));
    EXPECT_EQ(t.typeGet(), type);
    EXPECT_EQ(t.data, buffer);
    EXPECT_EQ(t.quantization.axis, quant.axis);
    EXPECT_EQ(t.quantization.entries.size(), quant.entries.size());
  }
  // Axis 3 of rank 4 is the last one accepted, next to the refused axis 4 above. Its two entries
  // alternate: (3 - 1) * 1 = 2, then (3 - 0) * 2 = 6.
  std::vector<uint8_t> q(8, 3);
  BasicTensor lastAxis = tensorMake<uint8_t>({1, 2, 2, 2}, q, QuantParams{3, {{1, 1}, {2, 0}}});
  lastAxis.dequantize<uint8_t, float>();
  EXPECT_EQ(floatsOf(lastAxis), (std::vector<float>{2, 6, 2, 6, 2, 6, 2, 6}));
}

// The product is rounded first, then the zero point is added, and the sum is clamped and cut to a
// byte. So 2.0 with zero 0.7 gives 2.7 and then 2, where rounding the sum would give 3.
TEST(QuantizeKernel, RoundsHalvesToEvenAndClamps) {
  struct Case {
    float in;
    float multiplier;
    float zero;
    uint8_t out;
  };
  // A NaN in the input or in the multiplier ends as 0, whatever the zero point is.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {2.5f, 1, 0, 2},       {3.5f, 1, 0, 4},     {-3.0f, 1, 0, 0},    {300.0f, 1, 0, 255},  {0.5f, 1, 0, 0},
      {1.5f, 1, 0, 2},       {-0.5f, 1, 0, 0},    {254.6f, 1, 0, 255}, {255.4f, 1, 0, 255}, {nan, 1, 0, 0},
      {2.0f, 1, 0.7f, 2},    {2.6f, 1, 0.7f, 3},  {10, 0.25f, 0, 2},   {10, 0.25f, 100, 102}, {-1e30f, 1, 128, 0},
      {1e30f, 1, 128, 255},  {-3, 2, 10, 4},      {1, nan, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " * " + std::to_string(c.multiplier) + " + " + std::to_string(c.zero));
    const float constIn[1] = {c.in};
    float in[1] = {c.in};
    uint8_t out[2] = {77, 77};
    quantize<const float, uint8_t>(constIn, out, 1, c.multiplier, c.zero);
    EXPECT_EQ(out[0], c.out);
    EXPECT_EQ(out[1], 77);  // nothing beyond the count
    out[0] = 77;
    quantize<float, uint8_t>(in, out, 1, c.multiplier, c.zero);
    EXPECT_EQ(out[0], c.out);
    // Long runs go through the vectorised blocks: the same bytes, the tail included.
    const std::vector<float> run(35, c.in);
    // 35 is odd, so blocks of any even size leave a tail; the 36th byte is the marker.
    std::vector<uint8_t> runOut(36, 77);
    quantize<const float, uint8_t>(run.data(), runOut.data(), run.size(), c.multiplier, c.zero);
    for (size_t i = 0; i < run.size(); ++i) ASSERT_EQ(runOut[i], c.out) << i;
    EXPECT_EQ(runOut[35], 77);
  }
  uint8_t bytes[3] = {100, 0, 255};
  uint8_t out[3] = {};
  quantize<uint8_t, uint8_t>(bytes, out, 3, 0.5f, 128.0f);
  EXPECT_EQ(out[0], 178);
  EXPECT_EQ(out[1], 128);
  EXPECT_EQ(out[2], 255);  // 127.5 rounds to 128, plus 128 clamps

  // In place over whole blocks, against the scalar formula of every byte value.
  std::vector<uint8_t> all(256 + 7);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  // Source and destination are the same array, so a block must be read before its bytes are
  // overwritten.
  quantize<uint8_t, uint8_t>(all.data(), all.data(), all.size(), 0.5f, 3.0f);
  for (size_t i = 0; i < all.size(); ++i) {
    // nearbyintf follows the current rounding mode, which the quantize call above has left at
    // nearest: 255 gives 127.5, then 128, then 131.
    const float s = std::nearbyintf(static_cast<float>(i % 256) * 0.5f) + 3.0f;
    ASSERT_EQ(all[i], static_cast<uint8_t>(std::min(s, 255.0f))) << i;
  }
}

// The kernel rounds to nearest whatever mode the thread was in, and leaves that mode set.
TEST(QuantizeKernel, SetsRoundToNearest) {
  RoundingModeGuard guard;
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    // Rounding upward would turn 2.5 and 2.2 into 3, and rounding downward would turn -0.2 into
    // -1. Toward zero gives the same bytes as nearest, so there only the mode check below can
    // tell.
    const float in[3] = {2.5f, 2.2f, -0.2f};
    uint8_t out[3] = {};
    quantize<const float, uint8_t>(in, out, 3, 1.0f, 10.0f);
    EXPECT_EQ(out[0], 12);
    EXPECT_EQ(out[1], 12);
    EXPECT_EQ(out[2], 10);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  }
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  // With a count of 0 the null pointers are not touched, yet the mode is still set.
  quantize<float, uint8_t>(nullptr, nullptr, 0, 1.0f, 0.0f);
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

// Every length around the 16- and 4-element blocks gives exactly the scalar result.
TEST(DequantizeKernel, BlocksMatchTheScalarFormula) {
  std::mt19937 gen(3);
  std::vector<unsigned char> in(70);
  for (auto& b : in) b = static_cast<unsigned char>(gen());
  const float scale = 0.0173f;
  const float zero = 131.0f;
  for (size_t count = 0; count <= 40; ++count) {
    SCOPED_TRACE(count);
    std::vector<float> out(count + 1, -1.0f);
    // Starting 3 bytes into the input gives the blocks an unaligned source; 70 bytes cover the
    // longest read, 3 + 40.
    dequantize<const unsigned char, float>(in.data() + 3, out.data(), count, scale, zero);
    for (size_t i = 0; i < count; ++i) {
      const float expected = (static_cast<float>(in[3 + i]) - zero) * scale;
      // Compares bits, not values, so a different order of operations that changes the last digit
      // would fail.
      ASSERT_EQ(std::memcmp(&out[i], &expected, sizeof(float)), 0) << i;
    }
    EXPECT_EQ(out[count], -1.0f);
  }
  const unsigned char q[4] = {0, 128, 255, 10};
  float out[4];
  dequantize<const unsigned char, float>(q, out, 4, 0.5f, 128.0f);
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{-64, 0, 63.5f, -59}));
}
