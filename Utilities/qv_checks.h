// Condition checks: typed preconditions that cost one comparison when they hold and, only when
// they fail, raise QVException (severity Error, code ExecutionFailed) with a text that names the
// unmet condition, the operands' values and the caller's message.
//
// Check macros (the message is optional and streamed, so "size " << n works):
//   QV_CHECK(cond, msg)                       cond must be true (bool, integer or pointer)
//   QV_CHECK_FALSE(cond, msg)                 cond must be false
//   QV_CHECK_EQ(a, b, msg)                    a == b
//   QV_CHECK_NE(a, b, msg)                    a != b     (QV_CHECK_NE(ptr, nullptr) for pointers)
//   QV_CHECK_LT(a, b, msg)                    a <  b
//   QV_CHECK_LE(a, b, msg)                    a <= b
//   QV_CHECK_GT(a, b, msg)                    a >  b
//   QV_CHECK_GE(a, b, msg)                    a >= b
//   QV_CHECK_IN_RANGE(x, lo, hi, msg)         lo <= x <= hi
//   QV_CHECK_IN_RANGE_LEFT_OPEN(x, lo, hi, msg) lo < x <= hi
//   QV_ASSERT(cond, msg)                      like QV_CHECK, but reported as an assertion
//                                             (trace, error log and standard output) before
//                                             it throws
//
// Example:
//   QV_CHECK_EQ(inputs.size(), 3u, QV::operandName("number of input tensors") << "model " << name);
// QV::operandName(text) puts a readable name in place of the next operand's source text (first
// operand first); names beyond the operand count are ignored.
//
// Operands are evaluated exactly once. Mixed operand types compare as the language compares
// them: an int against a size_t is converted to size_t first, so a negative index is never less
// than a size. A NaN fails every comparison but !=.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "qv_error_handling.h"

namespace QV {

// Failure record of a check with N operands (1: truth check, 2: comparison, 3: range test).
template <size_t N>
struct CheckFailure {
  static_assert(N >= 1 && N <= 3, "a check has one, two or three operands");
  // One operator for truth checks (empty) and comparisons, two for range tests.
  std::array<std::string, N == 3 ? 2 : 1> operatorTexts;
  // (expression text, value text) per operand; a range test stores x, lower, upper.
  std::array<std::pair<std::string, std::string>, N> operands;
};

// What a check function returns: ok, and the failure record only when the check failed, so a
// passing check allocates nothing.
template <size_t N>
class CheckResult {
 public:
  CheckResult() = default;
  explicit CheckResult(std::unique_ptr<CheckFailure<N>> failure) : ok(false), m_failure(std::move(failure)) {}
  CheckResult(CheckResult&&) noexcept = default;
  CheckResult& operator=(CheckResult&&) noexcept = default;
  CheckResult(const CheckResult&) = delete;
  CheckResult& operator=(const CheckResult&) = delete;

  // A copy of the record; an empty record when the check passed.
  CheckFailure<N> failureGet() const { return m_failure ? *m_failure : CheckFailure<N>{}; }

  bool ok = true;

 private:
  std::unique_ptr<CheckFailure<N>> m_failure;
};

// Marks a message part as the name of the next operand.
struct CheckOperandName {
  std::string name;
};
inline CheckOperandName operandName(std::string name) { return CheckOperandName{std::move(name)}; }

// The caller's part of a failed check: operand names and the message text.
template <size_t N>
class CheckMessage {
 public:
  CheckMessage() = default;
  CheckMessage(const CheckMessage&) = delete;
  CheckMessage& operator=(const CheckMessage&) = delete;

  CheckMessage& operator<<(const CheckOperandName& part) {
    if (m_nextName < static_cast<int>(N))
      m_operandNames[static_cast<size_t>(m_nextName++)] = part.name;
    return *this;
  }
  CheckMessage& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    m_stream << manipulator;
    return *this;
  }
  template <typename T>
  CheckMessage& operator<<(const T& part) {
    m_stream << part;
    return *this;
  }

  const std::array<std::string, N>& operandNamesGet() const { return m_operandNames; }
  std::string textGet() const { return m_stream.str(); }

 private:
  std::array<std::string, N> m_operandNames;  // empty: keep the operand's source text
  std::ostringstream m_stream;
  int m_nextName = 0;
};

// The signature of errorRaise; the raise callback of a check report.
using CheckRaiseCallback = void (*)(const char* filePath, const char* lineText, const char* functionSignature,
                                    int severity, int code, const std::string& message, const std::string& prefix);

// "Condition '...' is not met", the listed operand values and the message, composed from a
// failure record whose operands already carry the caller's names.
std::string checkTextCompose(const std::string* operatorTexts, std::pair<std::string, std::string>* operands,
                             size_t operandCount, const std::string& message);

// The descriptor handed to the raise of a failed check.
template <size_t N>
struct CheckReport {
  int severity;
  int code;
  const char* filePath;
  const char* lineText;
  const char* functionSignature;
  CheckFailure<N> failure;
  CheckRaiseCallback callback;

  // Composes the check text and hands it to the callback. Never returns: should a callback
  // come back, the check still must not pass, so the text is thrown here.
  [[noreturn]] void raise(const CheckMessage<N>& message) const {
    CheckFailure<N> named = failure;
    const auto& names = message.operandNamesGet();
    for (size_t i = 0; i < N; ++i)
      if (!names[i].empty())
        named.operands[i].first = names[i];
    const std::string text = checkTextCompose(named.operatorTexts.data(), named.operands.data(), N, message.textGet());
    callback(filePath, lineText, functionSignature, severity, code, text, std::string());
    throw QVException(text, code, severity);
  }
};

// "Assertion failed: '" + message + "'. " + location, written to the trace, the error log and
// standard output; returns the report text.
std::string assertionReport(const char* filePath, const char* lineText, const char* functionSignature,
                            const std::string& message);

// Raise callback of assertion-type checks: reports, then throws the report text.
[[noreturn]] void assertionRaise(const char* filePath, const char* lineText, const char* functionSignature,
                                 int severity, int code, const std::string& message, const std::string& prefix);

// A pointer's address as sixteen upper-case hexadecimal digits.
std::string checkPointerText(std::uintptr_t address);

namespace CheckDetail {

template <typename T, typename = void>
struct IsStreamable : std::false_type {};
template <typename T>
struct IsStreamable<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>>
    : std::true_type {};

template <typename T>
using Plain = std::remove_cv_t<std::decay_t<T>>;

template <typename T>
constexpr bool isCharPointer = std::is_same_v<Plain<T>, const char*> || std::is_same_v<Plain<T>, char*>;

// Printed value of an operand; built only when a check fails.
template <typename T>
std::string valueText(const T& value) {
  using P = Plain<T>;
  if constexpr (std::is_null_pointer_v<P>) {
    return "nullptr";
  } else if constexpr (isCharPointer<T>) {
    const char* text = value;
    return text ? std::string(text) : checkPointerText(0);
  } else if constexpr (std::is_pointer_v<P>) {
    return checkPointerText(reinterpret_cast<std::uintptr_t>(value));
  } else if constexpr (std::is_same_v<P, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<P, signed char> || std::is_same_v<P, unsigned char>) {
    return std::to_string(static_cast<int>(value));
  } else if constexpr (std::is_enum_v<P>) {
    return std::to_string(static_cast<std::underlying_type_t<P>>(value));
  } else if constexpr (IsStreamable<T>::value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
  } else {
    return "(not printable)";
  }
}

// A NUL-terminated text compared with a string: a null text equals no string (comparing it
// directly would read through the null pointer).
template <typename A, typename B>
bool equal(const A& a, const B& b) {
  if constexpr (isCharPointer<B> && !isCharPointer<A> && !std::is_pointer_v<Plain<A>>) {
    const char* text = b;
    if (text == nullptr)
      return false;
  } else if constexpr (isCharPointer<A> && !isCharPointer<B> && !std::is_pointer_v<Plain<B>>) {
    const char* text = a;
    if (text == nullptr)
      return false;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wfloat-equal"
  return a == b;
#pragma GCC diagnostic pop
}

template <typename A, typename B>
CheckResult<2> comparisonFailure(const A& a, const B& b, const char* aText, const char* bText, const char* op) {
  auto failure = std::make_unique<CheckFailure<2>>();
  failure->operatorTexts[0] = op;
  failure->operands[0] = {aText, valueText(a)};
  failure->operands[1] = {bText, valueText(b)};
  return CheckResult<2>(std::move(failure));
}

template <typename X, typename L, typename U>
CheckResult<3> rangeFailure(const X& x, const L& lower, const U& upper, const char* xText, const char* lowerText,
                            const char* upperText, const char* firstOp, const char* secondOp) {
  auto failure = std::make_unique<CheckFailure<3>>();
  failure->operatorTexts[0] = firstOp;
  failure->operatorTexts[1] = secondOp;
  failure->operands[0] = {xText, valueText(x)};
  failure->operands[1] = {lowerText, valueText(lower)};
  failure->operands[2] = {upperText, valueText(upper)};
  return CheckResult<3>(std::move(failure));
}

}  // namespace CheckDetail

// The check* functions below keep the names callers know; not to be renamed.
// Truth check. valueText is the value that fails: "false" when the expression must hold (the
// condition is the expression), "true" when it must not (the condition is its negation).
template <typename T>
CheckResult<1> checkCondition(const T& condition, const char* expressionText, const char* valueText) {
  if (static_cast<bool>(condition))
    return CheckResult<1>();
  auto failure = std::make_unique<CheckFailure<1>>();
  failure->operands[0] = {expressionText, valueText};
  return CheckResult<1>(std::move(failure));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wfloat-equal"

template <typename A, typename B>
CheckResult<2> checkEqual(const A& a, const B& b, const char* aText, const char* bText) {
  if (CheckDetail::equal(a, b))
    return CheckResult<2>();
  return CheckDetail::comparisonFailure(a, b, aText, bText, "==");
}

template <typename A, typename B>
CheckResult<2> checkNotEqual(const A& a, const B& b, const char* aText, const char* bText) {
  if (!CheckDetail::equal(a, b))
    return CheckResult<2>();
  return CheckDetail::comparisonFailure(a, b, aText, bText, "!=");
}

template <typename A, typename B>
CheckResult<2> checkLess(const A& a, const B& b, const char* aText, const char* bText) {
  if (a < b)
    return CheckResult<2>();
  return CheckDetail::comparisonFailure(a, b, aText, bText, "<");
}

template <typename A, typename B>
CheckResult<2> checkLessEqual(const A& a, const B& b, const char* aText, const char* bText) {
  if (a <= b)
    return CheckResult<2>();
  return CheckDetail::comparisonFailure(a, b, aText, bText, "<=");
}

template <typename A, typename B>
CheckResult<2> checkGreater(const A& a, const B& b, const char* aText, const char* bText) {
  if (a > b)
    return CheckResult<2>();
  return CheckDetail::comparisonFailure(a, b, aText, bText, ">");
}

template <typename A, typename B>
CheckResult<2> checkGreaterEqual(const A& a, const B& b, const char* aText, const char* bText) {
  if (a >= b)
    return CheckResult<2>();
  return CheckDetail::comparisonFailure(a, b, aText, bText, ">=");
}

// lower <= x <= upper.
template <typename X, typename L, typename U = L>
CheckResult<3> checkInRange(const X& x, const L& lower, const U& upper, const char* xText, const char* lowerText,
                            const char* upperText) {
  if (lower <= x && x <= upper)
    return CheckResult<3>();
  return CheckDetail::rangeFailure(x, lower, upper, xText, lowerText, upperText, "<=", "<=");
}

// lower < x <= upper.
template <typename X, typename L, typename U = L>
CheckResult<3> checkInRangeLeftOpen(const X& x, const L& lower, const U& upper, const char* xText,
                                    const char* lowerText, const char* upperText) {
  if (lower < x && x <= upper)
    return CheckResult<3>();
  return CheckDetail::rangeFailure(x, lower, upper, xText, lowerText, upperText, "<", "<=");
}

#pragma GCC diagnostic pop

}  // namespace QV

// One check site: the check call, then, only on failure, the message and the report. The
// message parts are streamed into a CheckMessage (operand names first come first served).
#define QV_CHECK_SITE_(count, callback, checkCall, ...)                                                         \
  do {                                                                                                          \
    if (auto qvCheckResult = checkCall; __builtin_expect(!qvCheckResult.ok, 0)) {                               \
      ::QV::CheckMessage<count> qvCheckMessage;                                                                 \
      static_cast<void>(qvCheckMessage __VA_OPT__(<<) __VA_ARGS__);                                             \
      ::QV::CheckReport<count>{static_cast<int>(::QV::ErrorSeverity::Error),                                    \
                               static_cast<int>(::QV::ErrorCode::ExecutionFailed),                              \
                               __FILE__,                                                                        \
                               QV_LINE_TEXT,                                                                    \
                               __PRETTY_FUNCTION__,                                                             \
                               qvCheckResult.failureGet(),                                                      \
                               (callback)}                                                                      \
          .raise(qvCheckMessage);                                                                               \
    }                                                                                                           \
  } while (false)

#define QV_CHECK(cond, ...) \
  QV_CHECK_SITE_(1, &::QV::errorRaise, ::QV::checkCondition((cond), #cond, "false"), __VA_ARGS__)
#define QV_CHECK_FALSE(cond, ...) \
  QV_CHECK_SITE_(1, &::QV::errorRaise, ::QV::checkCondition(!(cond), #cond, "true"), __VA_ARGS__)
#define QV_ASSERT(cond, ...) \
  QV_CHECK_SITE_(1, &::QV::assertionRaise, ::QV::checkCondition((cond), #cond, "false"), __VA_ARGS__)

#define QV_CHECK_EQ(a, b, ...) \
  QV_CHECK_SITE_(2, &::QV::errorRaise, ::QV::checkEqual((a), (b), #a, #b), __VA_ARGS__)
#define QV_CHECK_NE(a, b, ...) \
  QV_CHECK_SITE_(2, &::QV::errorRaise, ::QV::checkNotEqual((a), (b), #a, #b), __VA_ARGS__)
#define QV_CHECK_LT(a, b, ...) \
  QV_CHECK_SITE_(2, &::QV::errorRaise, ::QV::checkLess((a), (b), #a, #b), __VA_ARGS__)
#define QV_CHECK_LE(a, b, ...) \
  QV_CHECK_SITE_(2, &::QV::errorRaise, ::QV::checkLessEqual((a), (b), #a, #b), __VA_ARGS__)
#define QV_CHECK_GT(a, b, ...) \
  QV_CHECK_SITE_(2, &::QV::errorRaise, ::QV::checkGreater((a), (b), #a, #b), __VA_ARGS__)
#define QV_CHECK_GE(a, b, ...) \
  QV_CHECK_SITE_(2, &::QV::errorRaise, ::QV::checkGreaterEqual((a), (b), #a, #b), __VA_ARGS__)

#define QV_CHECK_IN_RANGE(x, lo, hi, ...) \
  QV_CHECK_SITE_(3, &::QV::errorRaise, ::QV::checkInRange((x), (lo), (hi), #x, #lo, #hi), __VA_ARGS__)
#define QV_CHECK_IN_RANGE_LEFT_OPEN(x, lo, hi, ...) \
  QV_CHECK_SITE_(3, &::QV::errorRaise, ::QV::checkInRangeLeftOpen((x), (lo), (hi), #x, #lo, #hi), __VA_ARGS__)
