// Errors: every code's text, the error location, the raiser's text with its trace and log entry,
// QVException through copies, the raise macros' sites and re-raise chains, and the record of an
// error dropped on purpose.
#include "qv_error_handling.h"

#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qv_error_drop.h"
#include "qv_error_log.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"
#include "qv_trace.h"
#include "qv_trace_test_support.h"

namespace {

// Turns a raise into a value: the exception is caught and a copy returned, so a test can compare
// its text, code and severity one by one. An exception of another type passes through to the test.
QVException raised(const char* file, const char* line, const char* function, int severity, int code,
                   const std::string& message, const std::string& prefix) {
  try {
    QV::errorRaise(file, line, function, severity, code, message, prefix);
  } catch (const QVException& e) {
    return e;
  }
  // Reached only when errorRaise returns. ADD_FAILURE is used because FAIL contains a return
  // without a value and does not compile in a function that returns one; the exception below
  // merely satisfies the return type.
  ADD_FAILURE() << "errorRaise returned";
  return QVException("", -1, -1);
}

// The position in the list is the code, so the order matters: a text added in the middle shifts
// every later code. Codes 0 and 1 share one text.
TEST(ErrorCodeText, EveryCodeHasItsFixedText) {
  const std::vector<const char*> texts = {
      "Success",
      "Success",
      "Functionality is not implemented",
      "Functionality is not supported",
      "Subsystem is not initialized",
      "Incorrect value of parameter",
      "Timeout detected",
      "Insufficient memory",
      "Operation failed",
      "Invalid address",
      "Incorrect value",
      "Resource access error",
      "Overflow is detected",
      "File not found",
      "Device not found",
      "Null pointer passed",
      "Inconsistent data structure",
      "Loading model failed",
      "File writing failure",
      "File reading failure",
      "File operation failed",
      "Parsing error",
      "Directory not found",
      "Device access error",
      "Device is busy",
      "Version is not supported",
      "Failure in compiler stage",
      "Failed to satisfy user-specified constraints",
      "Firmware image invalid",
      "Firmware load failed",
      "Incorrect API usage",
      "USBLIB error",
      "<continued>",
      "Execution failed",
      "Simulated error (for tests)",
      "OS error",
  };
  for (int code = 0; code < static_cast<int>(texts.size()); ++code)
    EXPECT_STREQ(QV::errorCodeText(code), texts[static_cast<size_t>(code)]) << code;
  // 36 is the first code behind the list. The smallest int is written as a subtraction because
  // 2147483648 is not an int, and a braced list of mixed types would not compile here.
  for (int code : {36, -1, 1000, -2147483647 - 1})
    EXPECT_STREQ(QV::errorCodeText(code), "") << code;
  // The named values line up with the table.
  EXPECT_STREQ(QV::errorCodeText(static_cast<int>(QV::ErrorCode::Continued)), "<continued>");
  // OsError is the last entry, so a missing or surplus enumerator before it would move it off its
  // text.
  EXPECT_STREQ(QV::errorCodeText(static_cast<int>(QV::ErrorCode::OsError)), "OS error");
}

// The file name is what follows the last separator of either kind. The function name runs from the
// last blank before the last opening parenthesis up to that parenthesis.
TEST(ErrorLocationFormat, CutsFileNameAndFunctionName) {
  struct Case {
    const char* path;
    const char* line;
    const char* signature;
    std::string location;
  };
  // The rule is purely textual. In dequantize<signed char,float>(void) the last blank before the
  // parenthesis lies inside the template arguments, which leaves char,float>. In int h(int
  // (*)(int)) the last parenthesis opens the inner parameter list, which leaves (*).
  const std::vector<Case> cases = {
      {"C:\\src\\Core\\qv_core_runtime.cpp", "107", "void __cdecl QV::CoreRuntimeAsync::wait(void)",
       "qv_core_runtime.cpp: 107 [QV::CoreRuntimeAsync::wait]"},
      {"/src/Utilities/qv_tensor.cpp", "5", "void __cdecl QV::BasicTensor::dequantize<signed char,float>(void)",
       "qv_tensor.cpp: 5 [char,float>]"},
      {"a/b\\c.cpp", "1", "int f(int)", "c.cpp: 1 [f]"},           // backslash after slash
      {"a\\b/c.cpp", "1", "int f(int)", "c.cpp: 1 [f]"},           // slash after backslash
      {"plain.cpp", "12", "f()", "plain.cpp: 12 [f]"},             // no separator, no blank
      {"dir/", "3", "int g(int)", ": 3 [g]"},                      // path ends in a separator
      {"x.cpp", "9", "static int A::b", "x.cpp: 9 [A::b]"},       // no '(': after the last blank
      {"x.cpp", "9", "name", "x.cpp: 9 [name]"},                   // neither '(' nor blank
      {"x.cpp", "9", "int h(int (*)(int))", "x.cpp: 9 [(*)]"},  // only the last parenthesis counts
      {"x.cpp", "9", "", "x.cpp: 9 []"},
      {"", "", "", ":  []"},
  };
  // Path and signature are printed on failure because several cases share the same line text and
  // location.
  for (const Case& c : cases)
    EXPECT_EQ(QV::errorLocationFormat(c.path, c.line, c.signature), c.location) << c.path << " " << c.signature;
}

// Every case uses the same site, so the location line is constant and only the tag, code text,
// message and prefix vary.
TEST(ErrorRaise, ComposesTagCodeMessageLocationAndPrefix) {
  const char* const file = "/src/Core/qv_x.cpp";
  const char* const function = "void QV::X::run(int)";
  const std::string location = "qv_x.cpp: 77 [QV::X::run]";
  struct Case {
    int severity;
    int code;
    std::string message;
    std::string prefix;
    std::string text;
  };
  // Severities 0 to 3 have a tag; 7 and -1 get none, but the rest of the text stays. Codes without
  // a text leave the tag alone on its line, and an empty message leaves an empty line. A prefix
  // goes in front, followed by three dots and a line break.
  const std::vector<Case> cases = {
      {2, 5, "m", "", "[ERROR]Incorrect value of parameter\nm\n" + location + "\n"},
      {0, 8, "w", "", "[WARNING]Operation failed\nw\n" + location + "\n"},
      {1, 8, "v", "", "[VALIDATION]Operation failed\nv\n" + location + "\n"},
      {3, 34, "c", "", "[CRITICAL]Simulated error (for tests)\nc\n" + location + "\n"},
      {7, 5, "m", "", "Incorrect value of parameter\nm\n" + location + "\n"},
      {-1, 5, "m", "", "Incorrect value of parameter\nm\n" + location + "\n"},
      {2, 0, "m", "", "[ERROR]Success\nm\n" + location + "\n"},
      {2, 1, "m", "", "[ERROR]Success\nm\n" + location + "\n"},
      {2, 36, "m", "", "[ERROR]\nm\n" + location + "\n"},
      {2, -1, "m", "", "[ERROR]\nm\n" + location + "\n"},
      {2, 8, "", "", "[ERROR]Operation failed\n\n" + location + "\n"},
      {2, 8, "two\nlines", "", "[ERROR]Operation failed\ntwo\nlines\n" + location + "\n"},
      {2, 32, "ctx", "earlier", "earlier...\n[ERROR]<continued>\nctx\n" + location + "\n"},
  };
  for (const Case& c : cases) {
    const QVException e = raised(file, "77", function, c.severity, c.code, c.message, c.prefix);
    // The expected text is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(e.what(), c.text) << c.severity << "/" << c.code;
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.severity(), c.severity);
    // The same arguments must give the same text when nothing is thrown, which keeps the two ways
    // of reporting in step.
    EXPECT_EQ(QV::errorTextReport(file, "77", function, c.severity, c.code, c.message, c.prefix), c.text)
        << "the text a raise would carry, without the raise";
  }
}

// A quoted value is escaped as in JSON and cut beyond 200 bytes wherever it stands; outside
// quoted values only the control characters but the line break and the tab are escaped, so a
// NUL never cuts the text and no value forges a line of its own.
TEST(ErrorRaise, QuotedValuesAreEscapedAndCutAndNoControlCharacterPasses) {
  // The length is given because a string built from the literal alone would end at the NUL.
  const std::string nul("a\0b", 3);
  // The character that the cases below combine with a size and a colon to imitate a quoted value.
  const std::string marker = "\x1e";
  // Values passed through valueQuote are escaped in full, line breaks included; text outside them
  // keeps its line breaks and tabs. A value of 5000 bytes shows its first 200 and then its full
  // size. A marker that does not introduce a complete value, such as one that names 99 bytes with
  // 3 following, is escaped like other control characters.
  const struct {
    const char* title;
    std::string message;
    std::string shown;
  } cases[] = {
      {"line breaks of a value", "format " + QV::valueQuote("JPEG\n[CRITICAL]Forged\r\n"),
       "format JPEG\\n[CRITICAL]Forged\\r\\n"},
      {"NUL of a value", "type '" + QV::valueQuote(nul) + "' here", "type 'a\\u0000b' here"},
      {"quotes and backslashes of a value", QV::valueQuote("say \"hi\" \\"), "say \\\"hi\\\" \\\\"},
      {"a long value", "x=" + QV::valueQuote(std::string(5000, 'c')) + ".",
       "x=" + std::string(200, 'c') + "... (5000 bytes in all)."},
      {"two values", QV::valueQuote("a\tb") + "/" + QV::valueQuote(""), "a\\tb/"},
      {"a value holding the marker", QV::valueQuote(marker + "3:abc"), "\\u001e3:abc"},
      {"NUL, CR and DEL outside values", "m" + nul + "\r\x7f", "ma\\u0000b\\r\\u007f"},
      {"line break and tab outside values", "two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"a marker that names more bytes than follow", marker + "99:abc", "\\u001e99:abc"},
      {"a marker without a size", marker + ":abc", "\\u001e:abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const QVException e = raised("f.cpp", "1", "void f()", 2, 5, c.message, "");
    // Comparing the whole text, and not just the message, also shows that the location line still
    // follows after a NUL in the message.
    EXPECT_EQ(e.what(), "[ERROR]Incorrect value of parameter\n" + c.shown + "\nf.cpp: 1 [f]\n");
  }
}

// A warning must let its caller go on, also with a code that has no text, an empty message or a
// prefix.
TEST(ErrorRaise, WarningReportReturnsNormally) {
  EXPECT_NO_THROW(QV::warningReport("f.cpp", "1", "void f()", 8, "careful", ""));
  EXPECT_NO_THROW(QV::warningReport("f.cpp", "1", "void f()", -5, "", "prefix"));
  EXPECT_NO_THROW(QV_WARNING(QV::ErrorCode::Timeout, "late"));
}

TEST(QVExceptionType, CarriesTextCodeAndSeverityThroughCopies) {
  // Code and severity are different numbers, so a copy that swaps or drops one of them is noticed.
  const QVException original("text\n", 21, 3);
  const QVException copy = original;  // catchers copy it when they keep or rethrow it
  EXPECT_STREQ(copy.what(), "text\n");
  EXPECT_EQ(copy.code(), 21);
  EXPECT_EQ(copy.severity(), 3);
  // Catching by the base class shows that QVException derives from std::exception and that what()
  // still gives the text through the base.
  try {
    throw copy;
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "text\n");
    // Checked with the pointer form first, because the reference cast on the next line throws when
    // the type is wrong.
    ASSERT_NE(dynamic_cast<const QVException*>(&e), nullptr);
    EXPECT_EQ(dynamic_cast<const QVException&>(e).code(), 21);
  }
}

// The macros' locations: the compiler's signature is cut by the rule above, so only the shape
// is checked: this file, the raising line and a function name without blanks or parentheses.
std::regex locationAt(int line) {
  // The dot and the brackets are escaped to stand for themselves. The pattern ends in a line
  // break, so the location has to be the last line of the text.
  return std::regex("test_error_handling\\.cpp: " + std::to_string(line) + " \\[[^ ()\\]]+\\]\n");
}

// The message is an expression and not a literal, so the macro has to accept a built string.
void raiseError() { QV_ERROR(QV::ErrorCode::FileNotFound, std::string("no ") + "file"); }
// Takes the line of the function right above it, which holds the macro on the same line. Nothing
// may be put between the two; the same goes for the two pairs below.
const int kErrorLine = __LINE__ - 1;
void raiseCritical() { QV_CRITICAL(QV::ErrorCode::DeviceBusy, "busy"); }
const int kCriticalLine = __LINE__ - 1;
// Returns the text of an error without throwing it, so no try block is needed where it is called.
std::string errorText() { return QV_ERROR_TEXT(QV::ErrorCode::Timeout, "late"); }
const int kErrorTextLine = __LINE__ - 1;

TEST(RaiseMacros, PassFileLineAndFunctionOfTheRaiseSite) {
  try {
    raiseError();
    // Fails the test if the macro lets control come back; without it, a raise that does nothing
    // would pass unnoticed.
    FAIL() << "QV_ERROR returned";
  } catch (const QVException& e) {
    const std::string head = "[ERROR]File not found\nno file\n";
    const std::string text = e.what();
    // Ends the test on a mismatch, so the substr below never starts beyond the end of the text.
    ASSERT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(text.substr(head.size()), locationAt(kErrorLine))) << text;
    // Only the end of the name is compared, since compilers spell the anonymous namespace in front
    // of it differently.
    EXPECT_NE(text.find("::raiseError]"), std::string::npos) << text;
    EXPECT_EQ(e.code(), static_cast<int>(QV::ErrorCode::FileNotFound));
    EXPECT_EQ(e.severity(), static_cast<int>(QV::ErrorSeverity::Error));
  }
  // The same check for the critical severity, which must change the tag as well as the stored
  // severity.
  try {
    raiseCritical();
    FAIL() << "QV_CRITICAL returned";
  } catch (const QVException& e) {
    const std::string head = "[CRITICAL]Device is busy\nbusy\n";
    const std::string text = e.what();
    ASSERT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(text.substr(head.size()), locationAt(kCriticalLine))) << text;
    EXPECT_EQ(e.severity(), static_cast<int>(QV::ErrorSeverity::Critical));
  }
}

TEST(RaiseMacros, ErrorTextIsTheTextOfARaiseAtItsSite) {
  const std::string head = "[ERROR]Timeout detected\nlate\n";
  // Called outside any try block: if the macro threw, the test would fail right here.
  const std::string text = errorText();
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_TRUE(std::regex_match(text.substr(head.size()), locationAt(kErrorTextLine))) << text;
  EXPECT_NE(text.find("::errorText]"), std::string::npos) << text;
}

TEST(RaiseMacros, ReraiseChainsTheCaughtTextWithContinued) {
  // Declared outside the try blocks because the outer handler needs the first text after the inner
  // exception is gone.
  std::string first;
  int reraiseLine = 0;
  try {
    try {
      raiseError();
    } catch (const std::exception& e) {
      first = e.what();
      // Must stay directly above the re-raise, whose line the new location names.
      reraiseLine = __LINE__ + 1;
      QV_RERAISE(e, "quantize failed");
    }
    FAIL() << "QV_RERAISE returned";
  } catch (const QVException& e) {
    const std::string text = e.what();
    // The first text already ends in a line break, so the three dots stand on a line of their own.
    // The second error follows with its own tag, message and location.
    const std::string head = first + "...\n[ERROR]<continued>\nquantize failed\n";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_TRUE(std::regex_match(text.substr(head.size()), locationAt(reraiseLine))) << text;
    // The chained exception carries Continued; the code of the first error, FileNotFound, remains
    // visible only through its text.
    EXPECT_EQ(e.code(), static_cast<int>(QV::ErrorCode::Continued));
    EXPECT_EQ(e.severity(), static_cast<int>(QV::ErrorSeverity::Error));
  }
}

// Returns the whole log, which can also hold entries of other tests, so callers search it for
// their own entry and do not compare it as a whole.
std::string errorLogTextGet() { return QVTest::fileRead(QV::ErrorLog::instance().fileNameGet()); }

// True when the log holds entry directly behind a local-time line in ctime form.
bool loggedWithTime(const std::string& log, const std::string& entry) {
  const size_t at = log.find(entry);
  // An entry at position 0 or 1 cannot have a time line before it, and at - 2 would wrap around to
  // a huge position.
  if (at == std::string::npos || at < 2)
    return false;
  // Skips the line break right before the entry and looks for the one before that, which is where
  // the time line starts.
  const size_t lineStart = log.rfind('\n', at - 2) + 1;  // npos + 1 == 0: the log's first line
  return std::regex_match(log.substr(lineStart, at - lineStart),
                          std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n"));
}

// Raises, a warning and a text-only report all have to leave a trace record and a log entry. The
// levels are changed for the whole process, so they are saved first and put back before the
// results are checked.
TEST(ErrorRaise, TracesAndLogsEveryRaiseWhateverTheGroupLevels) {
  // Silence every group: level-0 records are written all the same.
  QVTrace::TracingFacility* facility = QVTrace::tracingFacilityGet();
  // Stops before any level is changed, so nothing has to be restored on this way out.
  ASSERT_NE(facility, nullptr);
  QVTrace::TraceGroupRegistry& registry = facility->registryGet();
  std::vector<std::pair<QVTrace::TraceGroupLevel*, int>> saved;
  for (size_t i = 0; i < registry.groupCountGet(); ++i) {
    QVTrace::TraceGroupLevel* level = registry.groupGet(i).level;
    // Keeps the pointer together with the old value, so the restoring loop can write it back
    // without asking the registry again.
    saved.emplace_back(level, *level);
    *level = static_cast<int>(QVTrace::TraceLevel::None);
  }

  // The probe file name belongs to this test alone, which lets the searches below tell its records
  // from those of other tests.
  const std::string location = "qv_raiser_probe.cpp: 5 [QV::Probe::run]";
  QVTest::expectRaise(
      [] {
        // The percent sign in the message must reach the trace unchanged.
        QV::errorRaise("/src/qv_raiser_probe.cpp", "5", "void QV::Probe::run(int)", 2, 8, "raised 100% for the trace",
                       "");
      },
      QV::ErrorCode::OperationFailed, "raised 100% for the trace");
  // Code 13 is the File not found text expected below. No exception has to be caught, as a warning
  // returns.
  QV::warningReport("/src/qv_raiser_probe.cpp", "5", "void QV::Probe::run(int)", 13, "warned for the trace", "");
  QVTest::expectRaise(
      [] {
        // The prefix stands for an earlier error's text. It must show up in the log entry but not
        // in the trace record, which holds only the new message.
        QV::errorRaise("/src/qv_raiser_probe.cpp", "5", "void QV::Probe::run(int)", 2, 32, "chained for the trace",
                       "first error\n");
      },
      QV::ErrorCode::Continued, "...\n[ERROR]<continued>\nchained for the trace");
  // The returned text is not used: the call is here for the trace record and log entry it leaves
  // without throwing.
  QV::errorTextReport("/src/qv_raiser_probe.cpp", "5", "void QV::Probe::run(int)", 2, 6, "reported for the trace", "");

  // Put back before the first expectation below, and nothing between saving and this point ends
  // the test early, so the silenced levels do not carry over to later tests.
  for (const auto& [level, value] : saved)
    *level = value;

  // The trace carries the caller's message and the location, named by the code text.
  const std::string trace = QVTest::traceTextGet();
  // A trace record is a single line: the code's text as its name, then the message, then the
  // location in parentheses.
  EXPECT_NE(trace.find("- Operation failed: raised 100% for the trace (" + location + ")\n"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("- File not found: warned for the trace (" + location + ")\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("- <continued>: chained for the trace (" + location + ")\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("- Timeout detected: reported for the trace (" + location + ")\n"), std::string::npos) << trace;

  // The log carries a time line and the whole error text.
  const std::string log = errorLogTextGet();
  EXPECT_TRUE(loggedWithTime(log, "[ERROR]Operation failed\nraised 100% for the trace\n" + location + "\n")) << log;
  EXPECT_TRUE(loggedWithTime(log, "[WARNING]File not found\nwarned for the trace\n" + location + "\n")) << log;
  // The whole chain is one entry, so the time line stands before the prefix and not before the
  // second error.
  EXPECT_TRUE(loggedWithTime(log, "first error\n...\n[ERROR]<continued>\nchained for the trace\n" + location + "\n"))
      << log;
  EXPECT_TRUE(loggedWithTime(log, "[ERROR]Timeout detected\nreported for the trace\n" + location + "\n")) << log;
}

// Covers an error with a text and a thrown int, which has none and gets a fixed wording instead.
TEST(ErrorDropRecord, ADroppedErrorLeavesItsRecordWhateverItWas) {
  struct Case {
    const char* doing;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*raise)();
    std::string text;  // the record's text after the name
  };
  const Case cases[] = {
      {"dropping a standard error", [] { throw std::runtime_error("the lost text"); },
       "dropping a standard error: the lost text"},
      {"dropping something else", [] { throw 42; }, "dropping something else: an exception of no standard type"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
    } catch (...) {
      // Has to be called inside the handler: it is given only the description, so it can learn
      // about the error only from the exception being handled.
      QV::errorDropRecord(c.doing);
    }
    const std::string trace = QVTest::traceTextGet();
    // Searches for the full line, from the record's name to the line break, because the trace also
    // holds records of other tests.
    EXPECT_NE(trace.find("- Error dropped: " + c.text + "\n"), std::string::npos) << c.doing << "\n" << trace;
  }
}

// The tests' one check of a raised error: what its placeholders stand for, and nothing more.
TEST(ExpectRaise, PlaceholdersStandForWhatMovesBetweenRunsAndNothingMore) {
  // Each placeholder is tried with a text it must accept, and most also with one it must refuse.
  // {line} needs at least one digit, {count} takes no minus sign, {name} stops at a slash,
  // {frames} needs indented lines, and {text} may span several lines. {anonymous} is no
  // placeholder and stands for itself. The last case shows that the pattern has to cover the text
  // to its end.
  const struct {
    std::string text;
    std::string pattern;
    bool matches;
  } cases[] = {
      {"qv_socket.cpp: 379 [QV::f]", "qv_socket.cpp: {line} [QV::f]", true},
      {"qv_socket.cpp:  [QV::f]", "qv_socket.cpp: {line} [QV::f]", false},
      {"took 12 ms", "took {ms} ms", true},
      {"(4044180 bytes not taken)", "({count} bytes not taken)", true},
      {"(-1 bytes not taken)", "({count} bytes not taken)", false},
      {"in /tmp/qv-test-a1b2/run", "in /tmp/{name}/run", true},
      {"in /tmp/a/b/run", "in /tmp/{name}/run", false},
      {"Traceback:\n  File \"w.py\"\n    f()\nTypeError: x", "Traceback:\n{frames}\nTypeError: x", true},
      {"Traceback:\nFile \"w.py\"\nTypeError: x", "Traceback:\n{frames}\nTypeError: x", false},
      {"Exception from a.cpp:58:\nits words\n\n...\n[ERROR]<continued>\nFailed",
       "{text}\n...\n[ERROR]<continued>\nFailed", true},
      {"its words\n[ERROR]<continued>\nFailed", "{text}\n...\n[ERROR]<continued>\nFailed", false},
      {"[QV::{anonymous}::f]", "[QV::{anonymous}::f]", true},
      {"the whole text", "the whole", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QVTest::textMatches(c.text, 0, c.pattern, 0), c.matches) << c.text << "\n" << c.pattern;
}

}  // namespace
