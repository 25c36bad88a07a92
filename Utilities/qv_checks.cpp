#include "qv_checks.h"

#include <cstdio>

#include "qv_error_log.h"
#include "qv_trace.h"

namespace QV {

std::string checkTextCompose(const std::string* operatorTexts, std::pair<std::string, std::string>* operands,
                             size_t operandCount, const std::string& message) {
  std::string text = "Condition '";
  switch (operandCount) {
    case 1:
      text += operands[0].first;
      text += operands[0].second == "true" ? " is false" : " is true";
      break;
    case 2:
      text += operands[0].first + " " + operatorTexts[0] + " " + operands[1].first;
      break;
    default:
      // The bounds stand around x although x is stored first.
      text += operands[1].first + " " + operatorTexts[0] + " " + operands[0].first + " " + operatorTexts[1] + " " +
              operands[2].first;
      break;
  }
  text += "' is not met";

  // Operands whose value reads like their source (literals) add nothing.
  bool listed = false;
  for (size_t i = 0; i < operandCount; ++i) {
    if (operands[i].second == operands[i].first)
      continue;
    text += listed ? ", " : ": ";
    text += operands[i].first + " is " + operands[i].second;
    listed = true;
  }

  if (!message.empty())
    text += ". " + message;
  return text;
}

std::string checkPointerText(std::uintptr_t address) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(16, '0');
  const unsigned long long value = address;
  for (int i = 15; i >= 0; --i)
    text[static_cast<size_t>(i)] = kDigits[(value >> (4 * (15 - i))) & 0xF];
  return text;
}

std::string assertionReport(const char* filePath, const char* lineText, const char* functionSignature,
                            const std::string& message) {
  const std::string report =
      "Assertion failed: '" + message + "'. " + errorLocationFormat(filePath, lineText, functionSignature);

  // Reporting must not replace the failure: whatever fails here, the caller still throws.
  try {
    // Through "%s": the report is plain text, a '%' in it is no directive.
    if (QVTrace::TracingFacility* facility = QVTrace::tracingFacilityGet())
      facility->recordPrintf(QVTrace::RecordPoint, "Assertion failed", QVTrace::TraceLevel::None, "%s",
                             report.c_str());
  } catch (...) {
    // The record's own failure has no other trace to go to; the log line below still tries.
  }
  try {
    if (!ErrorLog::isGone())
      ErrorLog::instance().messageWrite(timeStringGet() + report + "\n\n");
  } catch (...) {
    // Nothing is left to record a failing log with; the trace above and stdout have the report.
  }

  const std::string line = report + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return report;
}

void assertionRaise(const char* filePath, const char* lineText, const char* functionSignature, int severity, int code,
                    const std::string& message, const std::string& /*prefix*/) {
  std::string report = assertionReport(filePath, lineText, functionSignature, message);
  throw QVException(std::move(report), code, severity);
}

}  // namespace QV
