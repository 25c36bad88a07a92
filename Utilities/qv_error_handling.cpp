#include "qv_error_handling.h"

#include <cstdio>
#include <string_view>

#include "qv_error_log.h"
#include "qv_string_utilities.h"
#include "qv_trace.h"

namespace QV {
namespace {

const char* const kCodeTexts[] = {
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
constexpr int kCodeCount = static_cast<int>(sizeof(kCodeTexts) / sizeof(kCodeTexts[0]));

const char* severityTag(int severity) {
  switch (severity) {
    case 0: return "[WARNING]";
    case 1: return "[VALIDATION]";
    case 2: return "[ERROR]";
    case 3: return "[CRITICAL]";
    default: return "";
  }
}

// A marked value: the marker, its size in decimal, a colon, then the value's bytes as they are.
// The size, not an end marker, bounds it, so no byte of the value can end it early.
constexpr char kValueMarker = '\x1e';

// The message as the error text shows it: marked values quoted, other control characters but
// the line break and the tab escaped as in JSON. Other bytes stay as they are (the Python
// binding shows a byte that is not UTF-8 escaped).
std::string messageShownMake(const std::string& message) {
  std::string shown;
  shown.reserve(message.size());
  size_t at = 0;
  while (at < message.size()) {
    const unsigned char c = static_cast<unsigned char>(message[at]);
    if (c == static_cast<unsigned char>(kValueMarker)) {
      size_t digitsEnd = at + 1;
      size_t size = 0;
      while (digitsEnd < message.size() && digitsEnd - at <= 20 && message[digitsEnd] >= '0' &&
             message[digitsEnd] <= '9')
        size = size * 10 + static_cast<size_t>(message[digitsEnd++] - '0');
      if (digitsEnd > at + 1 && digitsEnd < message.size() && message[digitsEnd] == ':' &&
          size <= message.size() - digitsEnd - 1) {
        shown += textQuote(message.substr(digitsEnd + 1, size));
        at = digitsEnd + 1 + size;
        continue;
      }
    }
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      shown += c == '\r' ? "\\r" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : escaped;
    } else {
      shown += static_cast<char>(c);
    }
    ++at;
  }
  return shown;
}

}  // namespace

std::string valueQuote(const std::string& value) {
  return kValueMarker + std::to_string(value.size()) + ":" + value;
}

const char* errorCodeText(int code) { return code >= 0 && code < kCodeCount ? kCodeTexts[code] : ""; }

std::string errorLocationFormat(const char* filePath, const char* lineText, const char* functionSignature) {
  const std::string_view path = filePath ? filePath : "";
  const size_t separator = path.find_last_of("/\\");
  const std::string_view fileName = separator == std::string_view::npos ? path : path.substr(separator + 1);

  std::string_view function = functionSignature ? functionSignature : "";
  const size_t paren = function.rfind('(');
  if (paren != std::string_view::npos)
    function = function.substr(0, paren);
  const size_t blank = function.rfind(' ');
  if (blank != std::string_view::npos)
    function = function.substr(blank + 1);

  std::string location(fileName);
  location += ": ";
  location += lineText ? lineText : "";
  location += " [";
  location += function;
  location += "]";
  return location;
}

std::string errorTextReport(const char* filePath, const char* lineText, const char* functionSignature, int severity,
                            int code, const std::string& rawMessage, const std::string& prefix) {
  const std::string location = errorLocationFormat(filePath, lineText, functionSignature);
  const std::string message = messageShownMake(rawMessage);
  std::string text = std::string(severityTag(severity)) + errorCodeText(code) + "\n" + message + "\n" + location + "\n";
  if (!prefix.empty())
    text = prefix + "...\n" + text;
  // Reporting must not replace the error: whatever fails here, the text is handed back. A
  // client's doing is reported as the limiter allows, one record of a kind every ten seconds:
  // the trace point and the log record alike, as a refusal of that kind was.
  if (ErrorExpectedScope::activeGet())
    return text;
  std::string passed;
  try {
    if (const ClientErrorScope* scope = ClientErrorScope::currentGet()) {
      uint64_t passedOver = 0;
      if (!errorLogKindAdmit(scope->kindGet(location), &passedOver))
        return text;
      passed = errorLogPassedOverText(passedOver);
    }
  } catch (...) {
    // Without memory for the limiter's bookkeeping the record is written unlimited.
  }
  try {
    if (QVTrace::TracingFacility* facility = QVTrace::tracingFacilityGet())
      facility->recordPrintf(QVTrace::RecordPoint, errorCodeText(code), QVTrace::TraceLevel::None, "%s (%s)",
                             message.c_str(), location.c_str());
  } catch (...) {
    // The record's own failure has no other trace to go to; the log line below still tries.
  }
  try {
    if (!ErrorLog::isGone())
      ErrorLog::instance().messageWrite(timeStringGet() + passed + text);
  } catch (...) {
    // Nothing is left to record a failing log with; the trace above has the error.
  }
  return text;
}

void errorRaise(const char* filePath, const char* lineText, const char* functionSignature, int severity, int code,
                const std::string& message, const std::string& prefix) {
  throw QVException(errorTextReport(filePath, lineText, functionSignature, severity, code, message, prefix), code,
                    severity);
}

void warningReport(const char* filePath, const char* lineText, const char* functionSignature, int code,
                   const std::string& message, const std::string& prefix) {
  try {
    errorTextReport(filePath, lineText, functionSignature, static_cast<int>(ErrorSeverity::Warning), code, message,
                    prefix);
  } catch (...) {
    // A warning never fails its caller, not even for want of memory.
  }
}

}  // namespace QV
