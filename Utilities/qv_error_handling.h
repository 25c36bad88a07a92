// Errors: the error codes, severities, the framework exception and the one raiser through
// which every failure of the framework is reported.
#pragma once

#include <exception>
#include <string>

// The framework's exception; it stands in the global namespace.
class QVException : public std::exception {
 public:
  QVException(std::string message, int code, int severity)
      : m_message(std::move(message)), m_code(code), m_severity(severity) {}

  const char* what() const noexcept override { return m_message.c_str(); }
  int code() const noexcept { return m_code; }
  int severity() const noexcept { return m_severity; }

 private:
  std::string m_message;  // complete error text: tag, code text, message, location
  int m_code;             // QV::ErrorCode
  int m_severity;         // QV::ErrorSeverity
};

namespace QV {

enum class ErrorCode : int {
  Ok = 0,
  Success = 1,
  NotImplemented = 2,
  NotSupported = 3,
  NotInitialized = 4,
  IncorrectParameter = 5,
  Timeout = 6,
  OutOfMemory = 7,
  OperationFailed = 8,
  InvalidAddress = 9,
  IncorrectValue = 10,
  ResourceAccess = 11,
  Overflow = 12,
  FileNotFound = 13,
  DeviceNotFound = 14,
  NullPointer = 15,
  InconsistentData = 16,
  LoadModelFailed = 17,
  FileWrite = 18,
  FileRead = 19,
  FileOperation = 20,
  ParseError = 21,
  DirectoryNotFound = 22,
  DeviceAccess = 23,
  DeviceBusy = 24,
  VersionNotSupported = 25,
  CompilerFailure = 26,
  ConstraintsNotSatisfied = 27,
  FirmwareInvalid = 28,
  FirmwareLoadFailed = 29,
  IncorrectApiUsage = 30,
  UsbLib = 31,
  Continued = 32,
  ExecutionFailed = 33,
  SimulatedError = 34,
  OsError = 35,
};

enum class ErrorSeverity : int {
  Warning = 0,
  Validation = 1,
  Error = 2,
  Critical = 3,
};

// Fixed text of an error code; the empty text for values outside 0 to 35.
const char* errorCodeText(int code);

// "file: line [function]" from a raise site's file path, line text and function signature.
std::string errorLocationFormat(const char* filePath, const char* lineText, const char* functionSignature);

// A value an error message quotes (a parameter's, a client's, a file's text), marked for the
// raiser, which escapes it as a JSON string is and cuts it beyond 200 bytes (textQuote): a line
// break or a NUL in it can then neither add a record to the error log nor cut the text, and a
// long one makes no long reply. Only for the message of a raise or report below. Outside the
// values so marked, the raiser escapes every control character but the line break and the tab
// (a Python traceback's own lines stay lines).
std::string valueQuote(const std::string& value);

// Composes the error text and records it as a level-0 trace point and in the module's error log,
// as a raise does, and returns it: for a failure that travels on as a text (a frame's error
// result) rather than as an exception.
std::string errorTextReport(const char* filePath, const char* lineText, const char* functionSignature,
                            int severity, int code, const std::string& message, const std::string& prefix);

// The same reporting, then throws QVException with the text. Never returns.
[[noreturn]] void errorRaise(const char* filePath, const char* lineText, const char* functionSignature,
                             int severity, int code, const std::string& message, const std::string& prefix);

// The same reporting at severity Warning; returns normally.
void warningReport(const char* filePath, const char* lineText, const char* functionSignature, int code,
                   const std::string& message, const std::string& prefix);

}  // namespace QV

#define QV_STRINGIFY_IMPL(x) #x
#define QV_STRINGIFY(x) QV_STRINGIFY_IMPL(x)
#define QV_LINE_TEXT QV_STRINGIFY(__LINE__)

// Raise sites: code is a QV::ErrorCode, message a std::string (or anything convertible).
#define QV_ERROR(code, message)                                                                            \
  ::QV::errorRaise(__FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__, static_cast<int>(::QV::ErrorSeverity::Error), \
                   static_cast<int>(code), (message), std::string())
#define QV_CRITICAL(code, message)                                                                 \
  ::QV::errorRaise(__FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__,                                    \
                   static_cast<int>(::QV::ErrorSeverity::Critical), static_cast<int>(code), (message), \
                   std::string())
#define QV_WARNING(code, message) \
  ::QV::warningReport(__FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__, static_cast<int>(code), (message), std::string())
// The text QV_ERROR (QV_CRITICAL) would raise, reported as it would be, without raising.
#define QV_ERROR_TEXT(code, message)                                                                           \
  ::QV::errorTextReport(__FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__, static_cast<int>(::QV::ErrorSeverity::Error), \
                        static_cast<int>(code), (message), std::string())
#define QV_CRITICAL_TEXT(code, message)                                                                   \
  ::QV::errorTextReport(__FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__,                                       \
                        static_cast<int>(::QV::ErrorSeverity::Critical), static_cast<int>(code), (message), \
                        std::string())
// Re-raise from a handler with added context: the caught text becomes the prefix.
#define QV_RERAISE(caught, context)                                                                       \
  ::QV::errorRaise(__FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__, static_cast<int>(::QV::ErrorSeverity::Error), \
                   static_cast<int>(::QV::ErrorCode::Continued), (context), std::string((caught).what()))
