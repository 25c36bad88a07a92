// The software operations: softmax against its definition (large inputs, NaN, in place, empty
// input) and the stable argsort.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qv_sw_ops.h"
#include "qv_test_errors.h"

namespace {

// Independent of the shifted form under test: the plain definition, safe for small inputs.
std::vector<double> softmaxReference(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x)
    sum += std::exp(static_cast<double>(v));
  std::vector<double> out;
  for (float v : x)
    out.push_back(std::exp(static_cast<double>(v)) / sum);
  return out;
}

}  // namespace

TEST(Softmax, MatchesDefinitionAndStaysFiniteForLargeInputs) {
  struct Case {
    std::vector<float> input;
    std::vector<double> expected;  // empty: use the reference
  };
  const Case cases[] = {
      {{1.0f, 2.0f, 3.0f}, {0.09003057, 0.24472847, 0.66524096}},
      {{1000.0f, 1000.0f}, {0.5, 0.5}},
      {{-1000.0f, 0.0f}, {0.0, 1.0}},
      {{0.5f}, {1.0}},
      {{-4.0f, 1.0f, 0.25f, 7.5f, -0.125f}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<double> expected = c.expected.empty() ? softmaxReference(c.input) : c.expected;
    std::vector<float> out(c.input.size(), -1.0f);
    QV::Softmax<float, float>(c.input.data(), out.data(), c.input.size());
    for (size_t k = 0; k < out.size(); ++k)
      EXPECT_NEAR(out[k], expected[k], 1e-6) << "case of " << c.input.size() << " values, element " << k;
  }
}

TEST(Softmax, NaNTakesNoShareAndAnInputWithoutANumberRaises) {
  std::vector<float> x = {1.0f, NAN, 2.0f};
  QV::Softmax<float, float>(x.data(), x.data(), x.size());
  EXPECT_NEAR(x[0], 0.26894142, 1e-6);
  EXPECT_TRUE(std::isnan(x[1]));
  EXPECT_NEAR(x[2], 0.73105858, 1e-6);
  std::vector<float> none = {NAN, NAN};
  QVTest::expectRaise([&] { QV::Softmax<float, float>(none.data(), none.data(), none.size()); },
                      QV::ErrorCode::OperationFailed, "Softmax failed: zero-sum data");
}

TEST(Softmax, InPlace) {
  std::vector<float> x = {3.0f, 1.0f, 2.0f};
  const std::vector<double> expected = softmaxReference(x);
  QV::Softmax<float, float>(x.data(), x.data(), x.size());
  for (size_t k = 0; k < x.size(); ++k)
    EXPECT_NEAR(x[k], expected[k], 1e-6);
}

TEST(Softmax, EmptyInputRaisesWithoutReading) {
  // A null input makes any read of the empty array a sanitizer failure.
  float out = 42.0f;
  QVTest::expectRaise([&] { QV::Softmax<float, float>(nullptr, &out, 0); }, QV::ErrorCode::OperationFailed,
                      "Softmax failed: zero-sum data");
  EXPECT_EQ(out, 42.0f);
}

TEST(Argsort, StableInBothDirections) {
  struct Case {
    std::vector<float> values;
    bool ascending;
    std::vector<size_t> expected;
  };
  const Case cases[] = {
      {{0.1f, 0.7f, 0.2f}, true, {0, 2, 1}},
      {{0.1f, 0.7f, 0.2f}, false, {1, 2, 0}},
      {{0.5f, 0.5f, 0.1f, 0.5f}, true, {2, 0, 1, 3}},
      {{0.5f, 0.5f, 0.1f, 0.5f}, false, {0, 1, 3, 2}},
      {{-4.0f, 1.0f}, true, {0, 1}},
      {{}, true, {}},
      // NaN ranks below every number, and the numbers keep their order around it.
      {{0.9f, NAN, 0.1f}, true, {1, 2, 0}},
      {{0.9f, NAN, 0.1f}, false, {0, 2, 1}},
      {{NAN, 0.3f, NAN, -INFINITY, 0.3f}, false, {1, 4, 3, 0, 2}},
      {{NAN, 0.3f, NAN, -INFINITY, 0.3f}, true, {0, 2, 3, 1, 4}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QV::argsort(c.values.data(), c.values.size(), c.ascending), c.expected)
        << (c.ascending ? "ascending" : "descending") << " over " << c.values.size() << " values";
}
