// The normalisation kernel's blocked loops against the plain element formula, for lengths
// around the block size, in place and out of place.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qv_preprocess_kernels.h"

using namespace QV;

namespace {

// The tests compare floats exactly, so the order of operations matters: scale, subtract, then
// multiply by a reciprocal that is taken in double and rounded to float once. Dividing by
// stdDev[k] instead could differ in the last bit. mean must not be empty, because its size is the
// modulus; with three channels, value 4 uses entry 1.
float referenceValue(float x, float c, const std::vector<float>& mean, const std::vector<float>& stdDev, size_t i) {
  const size_t k = i % mean.size();
  return (x * c - mean[k]) * static_cast<float>(1.0 / static_cast<double>(stdDev[k]));
}

}  // namespace

TEST(ImageNormalize, BlockedLoopsGiveTheElementFormula) {
  const std::vector<std::vector<float>> means{{0.5f}, {10.0f, 20.0f, 30.0f}, {1, 2, 3, 4, 5}};
  const std::vector<std::vector<float>> stdDevs{{0.3f}, {0.229f, 0.224f, 0.225f}, {1, 3, 7, 0.1f, 2}};
  for (size_t set = 0; set < means.size(); ++set) {
    const size_t n = means[set].size();
    // For three channels the counts are 0, 3, 47, 48, 150 and 241: nothing, one pixel, one value
    // short of 16 pixels, exactly 16, two whole pixels after 48, and a count that ends inside a
    // pixel (241 % 3 = 1).
    for (size_t count : {size_t{0}, n, n * 16 - 1, n * 16, n * 16 * 3 + n * 2, n * 16 * 5 + 1}) {
      SCOPED_TRACE(testing::Message() << "channels " << n << ", count " << count);
      std::vector<uint8_t> bytes(count);
      std::vector<float> floats(count);
      for (size_t i = 0; i < count; ++i) {
        // 37 is odd, so the sequence passes through all 256 byte values before it repeats.
        bytes[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
        // The added quarter is exact in float and gives the float runs inputs that no byte could
        // hold.
        floats[i] = static_cast<float>(bytes[i]) + 0.25f;
      }
      std::vector<float> fromBytes(count), fromFloats(count), inPlace(floats);
      imageNormalize(true, 0.75f, means[set], stdDevs[set], bytes.data(), fromBytes.data(), count);
      imageNormalize(true, 0.75f, means[set], stdDevs[set], floats.data(), fromFloats.data(), count);
      // Source and destination are one buffer here, so a block that overwrote values still to be
      // read would show up as a difference from fromFloats.
      imageNormalize(true, 0.75f, means[set], stdDevs[set], inPlace.data(), inPlace.data(), count);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(fromBytes[i], referenceValue(bytes[i], 0.75f, means[set], stdDevs[set], i)) << i;
        ASSERT_EQ(fromFloats[i], referenceValue(floats[i], 0.75f, means[set], stdDevs[set], i)) << i;
        ASSERT_EQ(inPlace[i], fromFloats[i]) << i;
      }
    }
  }
}

TEST(ImageNormalize, ScaleOnlyWhenMeanAndStdChangeNothing) {
  std::vector<float> data(37);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<float>(i) * 1.5f;
  }
  const std::vector<float> original = data;
  imageNormalize(true, 0.5f, {0, 0}, {1, 1}, data.data(), data.data(), data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    ASSERT_EQ(data[i], original[i] * 0.5f);
  }
  // Without scaling the coefficient is not used.
  imageNormalize(false, 0.5f, {}, {}, original.data(), data.data(), data.size());
  // data held the halved values before this call, so equality shows that they were replaced from
  // original, with empty mean and deviation lists accepted.
  EXPECT_EQ(data, original);

  EXPECT_FALSE(meanStdInForce({}, {}));
  // A mean without deviations does not count as in force, whereas a single entry that differs from
  // mean 0 or deviation 1 is enough, as the last two checks show.
  EXPECT_FALSE(meanStdInForce({1}, {}));
  EXPECT_FALSE(meanStdInForce({0, 0}, {1, 1}));
  EXPECT_TRUE(meanStdInForce({0, 0}, {1, 2}));
  EXPECT_TRUE(meanStdInForce({0, 0.1f}, {1, 1}));
}

// Writing channel planes directly gives the values of the interleaved kernel, transposed.
TEST(ImageNormalize, PlanarOutputMatchesInterleavedThenTransposed) {
  // 83 pixels leave three over after five groups of 16, so the planar path also has to handle a
  // remainder.
  const size_t pixels = 16 * 5 + 3, channels = 3;
  std::vector<uint8_t> bytes(pixels * channels);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 53 + 7) % 256);
  struct Case {
    std::vector<float> mean, stdDev;
  };
  const std::vector<Case> cases{{{}, {}}, {{0.5f}, {0.3f}}, {{10, 20, 30}, {0.229f, 0.224f, 0.225f}}, {{0, 0, 0}, {1, 1, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "means " << c.mean.size());
    std::vector<float> interleaved(bytes.size()), planar(bytes.size(), -1.0f);
    imageNormalize(true, 1.0f / 255, c.mean, c.stdDev, bytes.data(), interleaved.data(), bytes.size());
    ASSERT_TRUE(imageNormalizePlanar(true, 1.0f / 255, c.mean, c.stdDev, bytes.data(), planar.data(), pixels, channels));
    // The same value sits at two indices: pixel 2, channel 1 is planar[85] and interleaved[7].
    for (size_t p = 0; p < pixels; ++p)
      for (size_t ch = 0; ch < channels; ++ch) ASSERT_EQ(planar[ch * pixels + p], interleaved[p * channels + ch]);
  }
  // A pattern that does not repeat with the channels is left to the two-step path.
  std::vector<float> untouched(bytes.size(), -1.0f);
  // With two entries over three channels, channel 0 would use entry 0 in pixel 0 and entry 1 in
  // pixel 1, so no plane has one fixed mean. The call must return false before it writes anything.
  EXPECT_FALSE(imageNormalizePlanar(true, 1.0f, {1, 2}, {3, 4}, bytes.data(), untouched.data(), pixels, channels));
  EXPECT_EQ(untouched, std::vector<float>(bytes.size(), -1.0f));
}
