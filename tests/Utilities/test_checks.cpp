#include "qv_checks.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The check text of a failed check: the second line of the raised error text.
std::string checkTextOf(const QVException& e) {
  const std::string text = e.what();
  const size_t first = text.find('\n');
  const size_t second = text.find('\n', first + 1);
  return text.substr(first + 1, second - first - 1);
}

// Runs a check site and returns its exception; fails the test when nothing is thrown.
template <typename F>
QVException raisedBy(F&& site) {
  try {
    site();
  } catch (const QVException& e) {
    return e;
  }
  ADD_FAILURE() << "the check did not raise";
  return QVException("", -1, -1);
}

TEST(CheckTexts, FailedChecksComposeConditionValuesAndMessage) {
  const std::vector<size_t> input{1, 2};
  const int zero = 0;
  const float half = 0.5f;
  const double tiny = 1e-7;
  const std::string name = "abc";
  struct Case {
    const char* what;
    std::function<void()> site;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"truth check with message",
       [&] { QV_CHECK(input.empty(), "ModelParams must be initialized with string containing json object"); },
       "Condition 'input.empty() is true' is not met: input.empty() is false. ModelParams must be initialized "
       "with string containing json object"},
      {"truth check that must be false",
       [&] { QV_CHECK_FALSE(input.size() == 2); },
       "Condition 'input.size() == 2 is false' is not met: input.size() == 2 is true"},
      {"unconditional failure lists nothing",
       [&] { QV_CHECK(false, "always"); },
       "Condition 'false is true' is not met. always"},
      {"literal right operand is not listed",
       [&] { QV_CHECK_EQ(input.size(), 3); },
       "Condition 'input.size() == 3' is not met: input.size() is 2"},
      {"both operands listed",
       [&] { QV_CHECK_GT(zero, input.size() - 2 + zero); },
       "Condition 'zero > input.size() - 2 + zero' is not met: zero is 0, input.size() - 2 + zero is 0"},
      {"operand name replaces the source text in both places",
       [&] { QV_CHECK_EQ(input.size(), 3, QV::operandName("number of input tensors") << "got " << input.size()); },
       "Condition 'number of input tensors == 3' is not met: number of input tensors is 2. got 2"},
      {"second operand named after the first",
       [&] { QV_CHECK_LT(half, tiny, QV::operandName("h") << QV::operandName("t")); },
       "Condition 'h < t' is not met: h is 0.5, t is 1e-07"},
      {"surplus names are ignored and not streamed",
       [&] { QV_CHECK(zero, QV::operandName("z") << QV::operandName("ignored") << "m"); },
       "Condition 'z is true' is not met: z is false. m"},
      {"both literals: nothing listed, no message",
       [&] { QV_CHECK_EQ(1, 2); },
       "Condition '1 == 2' is not met"},
      {"range prints bounds around x, lists x first",
       [&] { QV_CHECK_IN_RANGE(zero - 1, zero, 5); },
       "Condition 'zero <= zero - 1 <= 5' is not met: zero - 1 is -1, zero is 0"},
      {"left-open range",
       [&] { QV_CHECK_IN_RANGE_LEFT_OPEN(tiny * 0, 0, 1, "x"); },
       "Condition '0 < tiny * 0 <= 1' is not met: tiny * 0 is 0. x"},
      {"strings print their characters",
       [&] { QV_CHECK_EQ(name, "abd"); },
       "Condition 'name == \"abd\"' is not met: name is abc, \"abd\" is abd"},
      {"null pointer prints sixteen zeros, nullptr is left out",
       [&] {
         const uint8_t* data = nullptr;
         QV_CHECK_NE(data, nullptr, "no data");
       },
       "Condition 'data != nullptr' is not met: data is 0000000000000000. no data"},
      {"source spacing of the operands is kept",
       [&] { QV_CHECK_GE(zero,   input.size()*2); },
       "Condition 'zero >= input.size()*2' is not met: zero is 0, input.size()*2 is 4"},
  };
  for (const Case& c : cases) {
    const QVException e = raisedBy(c.site);
    EXPECT_EQ(checkTextOf(e), c.expected) << c.what;
    EXPECT_EQ(e.code(), static_cast<int>(QV::ErrorCode::ExecutionFailed)) << c.what;
    EXPECT_EQ(e.severity(), static_cast<int>(QV::ErrorSeverity::Error)) << c.what;
  }
}

TEST(CheckTexts, ErrorTextFramesTheCheckTextWithTagCodeAndLocation) {
  const int line = __LINE__ + 1;
  const QVException e = raisedBy([] { QV_CHECK(false); });
  const std::string text = e.what();
  const std::string head = "[ERROR]Execution failed\nCondition 'false is true' is not met\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  const std::string location = text.substr(head.size());
  EXPECT_TRUE(std::regex_match(location, std::regex("test_checks\\.cpp: " + std::to_string(line) + " \\[[^ \\]]+\\]\n")))
      << location;
}

}  // namespace
