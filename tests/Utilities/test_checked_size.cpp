// Checked size arithmetic: products and sums that do not fit size_t, shapes with zero and
// negative dimensions, and the errors raised with the caller's context.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qv_checked_size.h"
#include "qv_test_errors.h"

using namespace QV;
using QVTest::expectRaise;

namespace {

// Adding 1 to kMax wraps to 0, which makes it the edge for sums; it is also the result expected
// from the saturated functions.
constexpr size_t kMax = std::numeric_limits<size_t>::max();
// 2^63, so doubling it gives 2^64, which is 0 in a 64-bit size_t. The shift needs a size_t of at
// least 64 bits.
constexpr size_t kHalf = size_t(1) << 63;

}  // namespace

// Each shape goes through the fitting, the saturated and the checked function, which must agree on
// whether it fits. {kHalf + 1, 4} makes 2^65 + 4, so the wrapped size is 4 and not 0: a test for a
// zero product would miss that overflow.
TEST(CheckedSize, ShapeSizes) {
  struct Case {
    std::vector<size_t> shape;
    size_t elementSize;
    bool fits;
    size_t size;  // modulo 2^64 when it does not fit
  } cases[] = {
      {{}, 4, true, 4},
      {{2, 3}, 4, true, 24},
      {{2, 3}, 1, true, 6},
      {{kHalf, 2}, 1, false, 0},
      {{kHalf + 1, 4}, 1, false, 4},
      {{2}, kHalf, false, 0},
      {{kMax}, 1, true, kMax},
      // No elements: 0 fits, wherever the zero stands and whatever the others are.
      {{kHalf, 4, 0}, 8, true, 0},
      {{0, kHalf, kHalf}, 8, true, 0},
      {{3, 0}, kMax, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape) + " x " + std::to_string(c.elementSize));
    // A start value that no case expects, so a call that leaves size unwritten shows up, also when
    // the product does not fit.
    size_t size = 12345;
    EXPECT_EQ(shapeSizeFits(c.shape, c.elementSize, size), c.fits);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(shapeSizeSaturated(c.shape, c.elementSize), c.fits ? c.size : kMax);

    if (c.fits)
      EXPECT_EQ(checkedShapeSize(c.shape, c.elementSize, "shape"), c.size);
    else
      expectRaise([&] { checkedShapeSize(c.shape, c.elementSize, "shape"); }, ErrorCode::Overflow,
                  "shape: size overflows");
  }
}

TEST(CheckedSize, SignedShapes) {
  EXPECT_EQ(checkedShapeSize(std::vector<int64_t>{2, 5}, 2, "model input"), 20u);
  EXPECT_EQ(checkedShapeSize(std::vector<int>{}, 3, "model input"), 3u);

  // The zero would make the product 0, which fits, so the negative dimension has to be reported on
  // its own account.
  const std::vector<int64_t> negative{2, -1, 0};
  expectRaise([&] { checkedShapeSize(negative, 1, "model input"); }, ErrorCode::IncorrectValue,
              "model input: negative dimension in shape");

  // 2^62 * 8 is 2^65: both dimensions are valid, only their product is too large.
  const std::vector<int64_t> huge{int64_t(1) << 62, 8};
  expectRaise([&] { checkedShapeSize(huge, 1, "model input"); }, ErrorCode::Overflow, "model input: size overflows");
}

TEST(CheckedSize, ProductsAndSums) {
  // Shared by the calls below; each expected value belongs to the call right before it.
  size_t value = 0;
  EXPECT_TRUE(mulFits(kHalf, 1, value));
  EXPECT_EQ(value, kHalf);
  EXPECT_FALSE(mulFits(kHalf, 2, value));
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(addFits(kMax - 1, 1, value));
  EXPECT_EQ(value, kMax);
  // kMax + 2 wraps to 1.
  EXPECT_FALSE(addFits(kMax, 2, value));
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(mulSaturated(3, 5), 15u);
  EXPECT_EQ(mulSaturated(kMax, 2), kMax);
  EXPECT_EQ(mulSaturated(kMax, 0), 0u);

  EXPECT_EQ(checkedMul(kHalf, 1, "x"), kHalf);
  EXPECT_EQ(checkedAdd(kMax - 1, 1, "x"), kMax);
  EXPECT_EQ(checkedSum({1, 2, 3}, "x"), 6u);
  EXPECT_EQ(checkedSum({}, "x"), 0u);

  // In the last case kHalf + (kHalf - 1) is exactly kMax and still fits; only the final 1
  // overflows, so every step of the sum has to be checked.
  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"product", [] { checkedMul(kHalf, 2, "frame length"); }},
      {"sum", [] { checkedAdd(kMax, 1, "frame length"); }},
      {"sum of parts", [] { checkedSum({kHalf, kHalf - 1, 1}, "frame length"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectRaise(c.call, ErrorCode::Overflow, "frame length: size overflows");
  }
}
