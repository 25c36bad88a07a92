// Condition checks: the texts of failed checks, comparisons as the language compares, operands
// evaluated once, the message stream, the raise callback, and assertions.
#include "qv_checks.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_error_log.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"
#include "qv_trace.h"

namespace {


// Each site is a lambda holding one check that must fail, run later by the loop, which compares
// the raised text with the expected one. The checks print the source text of their operands, so
// renaming a variable or respacing an operand here changes the expected texts too.
TEST(CheckTexts, FailedChecksComposeConditionValuesAndMessage) {
  // Operands come from variables wherever their values should be listed, since literals are left
  // out of the list. With two elements, input.size() - 2 + zero is 0 and input.size()*2 is 4.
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
      {"both literals and an empty message: nothing listed, nothing appended",
       [&] { QV_CHECK_EQ(1, 2, ""); },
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
         // A typed null pointer: as a variable it is listed with its value, while the literal
         // nullptr beside it is not.
         const uint8_t* data = nullptr;
         QV_CHECK_NE(data, nullptr, "no data");
       },
       "Condition 'data != nullptr' is not met: data is 0000000000000000. no data"},
      {"source spacing of the operands is kept",
       [&] { QV_CHECK_GE(zero,   input.size()*2); },
       "Condition 'zero >= input.size()*2' is not met: zero is 0, input.size()*2 is 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sites give no code of their own, so each one must raise ExecutionFailed, and with
    // severity Error as checked next.
    const QVTest::RaisedError e = QVTest::expectRaise(c.site, QV::ErrorCode::ExecutionFailed, c.expected);
    EXPECT_EQ(e.severity, static_cast<int>(QV::ErrorSeverity::Error));
  }
}

TEST(CheckTexts, ErrorTextFramesTheCheckTextWithTagCodeAndLocation) {
  // The check stands two lines below this one, and its line number is part of the expected
  // location. Keep that distance when adding or moving lines.
  const int line = __LINE__ + 2;
  const QVTest::RaisedError e =
      QVTest::expectRaise([] { QV_CHECK(false); }, QV::ErrorCode::ExecutionFailed,
                          "Condition 'false is true' is not met");
  // The expected string above covers only the check's own text; this is the full text, with the
  // tag and code line before it and the location after it.
  const std::string text = e.text;
  const std::string head = "[ERROR]Execution failed\nCondition 'false is true' is not met\n";
  // Has to stop the test on a mismatch: substr below throws when the text is shorter than head.
  ASSERT_EQ(text.substr(0, head.size()), head);
  const std::string location = text.substr(head.size());
  // The function name depends on how the compiler spells the signature, so only its shape is
  // matched: no blank and no closing bracket inside the brackets.
  EXPECT_TRUE(std::regex_match(location, std::regex("test_checks\\.cpp: " + std::to_string(line) + " \\[[^ \\]]+\\]\n")))
      << location;
}

// The checks run while the table is being built and only their ok flags are kept; the loop then
// compares these flags. Nothing raises here, as the functions return a result instead of throwing.
TEST(CheckFunctions, HoldOrFailAsTheLanguageCompares) {
  // Every ordered comparison with NaN is false and only != is true. NaN therefore fails the less
  // and range checks but passes checkNotEqual, whichever side it stands on.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  // The value -1 takes when it is converted to size_t, so the equality case with minusOne must
  // hold.
  const size_t largest = std::numeric_limits<size_t>::max();
  const int minusOne = -1;
  const int one = 1;
  const int three = 3;
  // Only its address is used, as a pointer that is certainly not null.
  const uint8_t byte = 7;
  // Compared by characters, whether the other side is an array or a pointer; a null pointer must
  // count as unequal instead of being read.
  const std::string text = "abc";
  struct Case {
    const char* what;
    bool ok;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"bool true", QV::checkCondition(true, "e", "false").ok, true},
      {"bool false", QV::checkCondition(false, "e", "false").ok, false},
      {"int non-zero", QV::checkCondition(-2, "e", "false").ok, true},
      {"int zero", QV::checkCondition(0, "e", "false").ok, false},
      {"null pointer", QV::checkCondition(static_cast<const void*>(nullptr), "e", "false").ok, false},
      // An int meets a size_t as a size_t: -1 is the largest size_t and not less than 5.
      {"-1 < 5 as size_t", QV::checkLess(minusOne, size_t{5}, "a", "b").ok, false},
      {"-1 == largest size_t", QV::checkEqual(minusOne, largest, "a", "b").ok, true},
      {"size_t == int", QV::checkEqual(size_t{3}, three, "a", "b").ok, true},
      {"size_t != int", QV::checkNotEqual(size_t{3}, three, "a", "b").ok, false},
      {"size_t > int", QV::checkGreater(size_t{4}, three, "a", "b").ok, true},
      {"size_t >= size_t", QV::checkGreaterEqual(size_t{3}, size_t{3}, "a", "b").ok, true},
      {"int > int", QV::checkGreater(three, three, "a", "b").ok, false},
      {"int != int", QV::checkNotEqual(one, three, "a", "b").ok, true},
      {"string == text", QV::checkEqual(text, "abc", "a", "b").ok, true},
      {"string == other text", QV::checkEqual(text, "abd", "a", "b").ok, false},
      {"string == text pointer", QV::checkEqual(text, static_cast<const char*>("abc"), "a", "b").ok, true},
      {"string == null text", QV::checkEqual(text, static_cast<const char*>(nullptr), "a", "b").ok, false},
      {"byte pointer != nullptr", QV::checkNotEqual(&byte, nullptr, "a", "b").ok, true},
      {"NaN != 0", QV::checkNotEqual(nan, 0, "a", "b").ok, true},
      {"NaN < 1", QV::checkLess(nan, 1.0f, "a", "b").ok, false},
      {"0 < NaN", QV::checkLess(0.0f, nan, "a", "b").ok, false},
      {"NaN <= NaN", QV::checkLessEqual(nan, nan, "a", "b").ok, false},
      {"float <= float", QV::checkLessEqual(0.5f, 0.5f, "a", "b").ok, true},
      {"range at lower bound", QV::checkInRange(0, 0, 5, "x", "l", "u").ok, true},
      {"range at upper bound", QV::checkInRange(5, 0, 5, "x", "l", "u").ok, true},
      {"range below", QV::checkInRange(-1, 0, 5, "x", "l", "u").ok, false},
      {"range above", QV::checkInRange(6, 0, 5, "x", "l", "u").ok, false},
      {"left-open at lower bound", QV::checkInRangeLeftOpen(0.0, 0, 1, "x", "l", "u").ok, false},
      {"left-open at upper bound", QV::checkInRangeLeftOpen(1.0, 0, 1, "x", "l", "u").ok, true},
      {"left-open inside", QV::checkInRangeLeftOpen(1e-9, 0, 1, "x", "l", "u").ok, true},
      {"left-open NaN", QV::checkInRangeLeftOpen(dnan, 0, 1, "x", "l", "u").ok, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.ok, c.expected) << c.what;
}

// Looks at the record itself, before any message is composed from it. The template argument is the
// number of operands: one for a truth check, two for a comparison, three for a range.
TEST(CheckFunctions, FailureRecordHoldsOperatorsAndPrintedValues) {
  const QV::CheckResult<2> passed = QV::checkLess(1, 2, "1", "2");
  // Asking a passed check for its failure is allowed and gives empty texts.
  const QV::CheckFailure<2> empty = passed.failureGet();
  EXPECT_EQ(empty.operatorTexts[0], "");
  EXPECT_EQ(empty.operands[0], (std::pair<std::string, std::string>{"", ""}));

  // The comparison sees -1 as the largest size_t and fails, yet the record must print the operand
  // in its own type, as -1.
  const int minusOne = -1;
  const QV::CheckResult<2> failed = QV::checkLess(minusOne, size_t{5}, "minusOne", "5");
  // Guards the lines below, which have something to compare only when the check failed.
  ASSERT_FALSE(failed.ok);
  const QV::CheckFailure<2> record = failed.failureGet();
  EXPECT_EQ(record.operatorTexts[0], "<");
  EXPECT_EQ(record.operands[0], (std::pair<std::string, std::string>{"minusOne", "-1"}));
  EXPECT_EQ(record.operands[1], (std::pair<std::string, std::string>{"5", "5"}));

  // 0 < 2.5 holds and 2.5 <= 1 does not. The record still carries both operators and all three
  // values, with x in front of the bounds although it stands between them in the condition.
  const QV::CheckFailure<3> range = QV::checkInRangeLeftOpen(2.5, 0, 1, "x", "0", "1").failureGet();
  EXPECT_EQ(range.operatorTexts[0], "<");
  EXPECT_EQ(range.operatorTexts[1], "<=");
  EXPECT_EQ(range.operands[0].second, "2.5");
  EXPECT_EQ(range.operands[1].second, "0");
  EXPECT_EQ(range.operands[2].second, "1");

  // A truth check has no operator, and its operand is shown as the text false.
  const QV::CheckFailure<1> truth = QV::checkCondition(false, "ready", "false").failureGet();
  EXPECT_EQ(truth.operatorTexts[0], "");
  EXPECT_EQ(truth.operands[0], (std::pair<std::string, std::string>{"ready", "false"}));
}

// The value is not 0, so a printed 4 can only come from the enumerator itself.
enum class Colour : int { Red = 4 };

TEST(CheckFunctions, ValueTexts) {
  // The value text of the left operand of a failed equality against an operand it never equals.
  auto leftText = [](const auto& value) {
    // A value that equals itself always fails checkNotEqual, which fills the record so that the
    // left text can be read. NaN cannot be passed here: it differs from itself, the check would
    // pass and the text would be empty.
    return QV::checkNotEqual(value, value, "v", "v").failureGet().operands[0].second;
  };
  // Its address changes from run to run, so below only the length of the pointer's text is
  // compared.
  const int localInt = 0;
  EXPECT_EQ(leftText(-1), "-1");
  EXPECT_EQ(leftText(std::numeric_limits<size_t>::max()), "18446744073709551615");
  EXPECT_EQ(leftText(0.5), "0.5");
  EXPECT_EQ(leftText(1e-7), "1e-07");
  // Floating-point values show six significant digits, as a stream prints them by default;
  // 123456789.0 therefore turns into 1.23457e+08.
  EXPECT_EQ(leftText(1.0f / 3.0f), "0.333333");
  EXPECT_EQ(leftText(123456789.0), "1.23457e+08");
  EXPECT_EQ(leftText(std::string("text")), "text");
  EXPECT_EQ(leftText(static_cast<const char*>("chars")), "chars");
  // A null text pointer is printed as an address, since there are no characters to read.
  EXPECT_EQ(leftText(static_cast<const char*>(nullptr)), "0000000000000000");
  // Pointers are printed as sixteen upper-case hex digits; this one has ten digits of its own, so
  // six zeros are put in front.
  EXPECT_EQ(leftText(reinterpret_cast<const void*>(uintptr_t{0xABCDEF0123})), "000000ABCDEF0123");
  // A pointer to bytes must print as an address. A plain stream would take it for text and read
  // from an address that is not valid.
  EXPECT_EQ(leftText(reinterpret_cast<const uint8_t*>(uintptr_t{0xFEDCBA9876543210u})), "FEDCBA9876543210");
  EXPECT_EQ(leftText(static_cast<const int*>(&localInt)).size(), 16u);
  // Eight-bit integers must print as numbers, where a plain stream would write them as characters.
  EXPECT_EQ(leftText(uint8_t{200}), "200");
  EXPECT_EQ(leftText(int8_t{-3}), "-3");
  EXPECT_EQ(leftText(true), "true");
  EXPECT_EQ(leftText(Colour::Red), "4");
  // A vector can be compared but not streamed, so a check on it still compiles and shows a fixed
  // text.
  EXPECT_EQ(leftText(std::vector<int>{1}), "(not printable)");
}

// Both lambdas count their calls, so an operand evaluated twice or a message built too early shows
// in the counters.
TEST(CheckSites, OperandsAreEvaluatedOnceAndMessagesOnlyOnFailure) {
  int evaluations = 0;
  int messageBuilds = 0;
  auto next = [&evaluations] { return ++evaluations; };
  auto messagePart = [&messageBuilds] { return ++messageBuilds; };

  // The three checks receive 1, 2 and 3 from next(), and all of them pass.
  QV_CHECK_LE(next(), 5, "part " << messagePart());
  QV_CHECK_IN_RANGE(next(), 1, 5, messagePart());
  QV_CHECK(next(), messagePart());
  // One evaluation for each check, also for the range check, which compares its operand with two
  // bounds.
  EXPECT_EQ(evaluations, 3);
  EXPECT_EQ(messageBuilds, 0);

  // next() gives 4 here, and 4 > 10 fails. The text ends in part 1 because messagePart() runs for
  // the first time.
  QVTest::expectRaise([&] { QV_CHECK_GT(next(), 10, "part " << messagePart()); }, QV::ErrorCode::ExecutionFailed,
                      "Condition 'next() > 10' is not met: next() is 4. part 1");
  EXPECT_EQ(evaluations, 4);
  EXPECT_EQ(messageBuilds, 1);
}

// 0.1 + 0.2 prints as 0.3 with the default six digits, std::hex turns 255 into ff, and the line
// break from std::endl stays at the end of the message.
TEST(CheckSites, MessageStreamKeepsDefaultFormattingAndAcceptsManipulators) {
  // std::endl wrote a line break.
  QVTest::expectRaise([] { QV_CHECK(false, 0.1 + 0.2 << " " << std::hex << 255 << std::endl); },
                      QV::ErrorCode::ExecutionFailed, "Condition 'false is true' is not met. 0.3 ff\n");
}

// The callback is a plain function without a place for state of its own, so it leaves what it
// received in these globals. The -1 values differ from the severity and code that the test passes.
std::string g_callbackMessage;
int g_callbackSeverity = -1;
int g_callbackCode = -1;
// Keeps the severity, code and message and returns normally, which lets the test see that the
// raise throws even after a callback that does not.
void recordingCallback(const char*, const char*, const char*, int severity, int code, const std::string& message,
                       const std::string&) {
  g_callbackMessage = message;
  g_callbackSeverity = severity;
  g_callbackCode = code;
}

TEST(CheckReport, RaiseHandsTheTextToTheCallbackAndNeverReturns) {
  QV::CheckMessage<2> message;
  // The name replaces the x given to checkEqual below, in the condition as well as in the value
  // list.
  message << QV::operandName("count") << "after " << 3 << " tries";
  // Severity 2 and code 33 are passed as plain numbers, and the file, line and function are
  // strings, as a check site would hand them over.
  const QV::CheckReport<2> report{2, 33, "f.cpp", "1", "void f()",
                                  QV::checkEqual(1, 2, "x", "2").failureGet(), &recordingCallback};
  // The callback's text is the whole text raised.
  const QVTest::RaisedError e = QVTest::expectRaise([&] { report.raise(message); }, static_cast<QV::ErrorCode>(33),
                                                    "Condition 'count == 2' is not met: count is 1. after 3 tries");
  // Proves that the callback ran and got the composed text, not just the message part.
  EXPECT_EQ(g_callbackMessage, "Condition 'count == 2' is not met: count is 1. after 3 tries");
  EXPECT_EQ(g_callbackSeverity, 2);
  EXPECT_EQ(g_callbackCode, 33);
  // With this callback the raised text has no tag, code line or location around it.
  EXPECT_EQ(e.text, g_callbackMessage);
}

TEST(Assertion, ReportsToStandardOutputAndThrowsTheReport) {
  // Capturing has to start before the assertion, which prints its report while it is being raised.
  testing::internal::CaptureStdout();
  // Set inside the lambda, because the line of the assertion is known only there; the location
  // check below reads it.
  int line = 0;
  // The full check text stands inside the assertion's own quotes, so quotes appear within quotes.
  const std::string head = "Assertion failed: 'Condition 'frames is true' is not met: frames is false. no frames'. ";
  // One line, no head: the message is the whole report.
  const QVTest::RaisedError e = QVTest::expectRaise(
      [&line] {
        const int frames = 0;
        // Must stay directly above the assertion, whose line number it records.
        line = __LINE__ + 1;
        QV_ASSERT(frames, "no frames");
      },
      QV::ErrorCode::ExecutionFailed, head + "test_checks.cpp: {line} [{name}]");
  // Ends the capture before the first ASSERT below, which could otherwise leave the test with
  // standard output still captured.
  const std::string out = testing::internal::GetCapturedStdout();

  const std::string report = e.text;
  // A mismatch stops the test here, before substr is given a start beyond the end of the text.
  ASSERT_EQ(report.substr(0, head.size()), head) << report;
  EXPECT_TRUE(std::regex_match(report.substr(head.size()),
                               std::regex("test_checks\\.cpp: " + std::to_string(line) + " \\[[^ \\]]+\\]")))
      << report;
  // Standard output gets the raised text and one line break, nothing else.
  EXPECT_EQ(out, report + "\n");
  EXPECT_EQ(e.severity, static_cast<int>(QV::ErrorSeverity::Error));

  QVTrace::TracingFacility* facility = QVTrace::tracingFacilityGet();
  ASSERT_NE(facility, nullptr);
  // Records still held in memory must reach the trace file before it is read.
  facility->flush(true);
  const std::string trace = facility->traceFileRead(0, ~uint64_t{0});
  // The report itself begins with Assertion failed, so these words stand twice in the trace line:
  // once as the record's name and once in its text.
  EXPECT_NE(trace.find("- Assertion failed: " + report + "\n"), std::string::npos) << trace;

  // The log entry: a local-time line, the report and an empty line.
  const std::string log = QVTest::fileRead(QV::ErrorLog::instance().fileNameGet());
  // The second line break is the empty line that closes the entry.
  const size_t at = log.find(report + "\n\n");
  ASSERT_NE(at, std::string::npos) << log;
  // The character before the report is the line break of the time line. Searching back from at - 2
  // skips it and finds the end of the line before, so lineStart is where the time line begins.
  const size_t lineStart = log.rfind('\n', at - 2) + 1;  // npos + 1 == 0: the log's first line
  // The day of the month is two characters wide and has a blank in front when it is below ten,
  // hence the class with a blank and digits.
  EXPECT_TRUE(std::regex_match(log.substr(lineStart, at - lineStart),
                               std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n")))
      << log;
}

TEST(Assertion, RaiseIgnoresThePrefix) {
  // assertionRaise prints its text too, even when it is called directly and not through the macro.
  testing::internal::CaptureStdout();
  // One line, no head: the message is the whole text.
  const QVTest::RaisedError r =
      QVTest::expectRaise([] { QV::assertionRaise("/a/b.cpp", "12", "void QV::B::run()", 2, 33, "it 100% broke", "prefix"); },
                          static_cast<QV::ErrorCode>(33), "Assertion failed: 'it 100% broke'. b.cpp: 12 [QV::B::run]");
  // The prefix argument appears nowhere in the text, the path is cut to its file name, and the
  // percent sign comes through unchanged, so the message is not used as a format string.
  EXPECT_EQ(r.text, "Assertion failed: 'it 100% broke'. b.cpp: 12 [QV::B::run]");
  EXPECT_EQ(r.severity, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Assertion failed: 'it 100% broke'. b.cpp: 12 [QV::B::run]\n");
}

}  // namespace
