#include "qv_json_helpers.h"

#include <exception>

namespace QV {

const nlohmann::json* jsonValueFind(const nlohmann::json& config, const std::string& section, int index,
                                    const std::string& key) {
  const nlohmann::json* holder = &config;
  if (!section.empty()) {
    if (!config.is_object())
      return nullptr;
    const auto sectionIt = config.find(section);
    if (sectionIt == config.end() || !sectionIt->is_array())
      return nullptr;
    // A negative index wraps to a huge size_t and selects nothing.
    const size_t position = static_cast<size_t>(index);
    if (position >= sectionIt->size())
      return nullptr;
    holder = &(*sectionIt)[position];
  }
  if (!holder->is_object())
    return nullptr;
  const auto it = holder->find(key);
  return it == holder->end() ? nullptr : &*it;
}

void jsonMissingValueRaise(const char* filePath, const char* lineText, const char* functionSignature,
                           const std::string& section, int index, const std::string& key) {
  std::string message = "Incorrect JSON configuration: parameter '" + key + "'";
  if (!section.empty())
    message += " in section '" + section + "[ " + std::to_string(index) + " ]'";
  message += " is missing";
  errorRaise(filePath, lineText, functionSignature, static_cast<int>(ErrorSeverity::Error),
             static_cast<int>(ErrorCode::IncorrectParameter), message, std::string());
}

namespace {

// Why a text is refused before the parser sees it, or empty. The parser would end the text at
// a NUL, and would build a value of any depth, which copying and printing then walk
// recursively, one stack frame per level. Brackets inside strings do not count.
std::string jsonTextRefusalGet(const std::string& text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0')
      return "JSON text holds a NUL character at offset " + std::to_string(i);
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonNestingMax)
        return "JSON text nested deeper than " + std::to_string(kJsonNestingMax) + " levels (at offset " +
               std::to_string(i) + ")";
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string();
}

}  // namespace

nlohmann::json jsonParse(const std::string& text, const char* filePath, const char* lineText,
                         const char* functionSignature) {
  const std::string refusal = jsonTextRefusalGet(text);
  if (!refusal.empty())
    errorRaise(filePath, lineText, functionSignature, static_cast<int>(ErrorSeverity::Error),
               static_cast<int>(ErrorCode::ParseError), refusal, std::string());
  try {
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    errorRaise(filePath, lineText, functionSignature, static_cast<int>(ErrorSeverity::Error),
               static_cast<int>(ErrorCode::ParseError), e.what(), std::string());
  }
}

std::string JsonHelper::errorCheck(const nlohmann::json& reply, const std::string& context, bool raise) {
  if (!reply.is_object())
    return std::string();
  const auto success = reply.find("success");
  if (success == reply.end() || success->get<bool>())
    return std::string();

  // An empty text would tell callers that test for one that the reply succeeded.
  const auto msg = reply.find("msg");
  std::string error = msg != reply.end() ? msg->get<std::string>() : std::string();
  if (error.empty())
    error = "unspecified error";
  if (!raise)
    return error;
  if (!context.empty())
    QV_ERROR(ErrorCode::OperationFailed, context + ": " + error);
  QV_ERROR(ErrorCode::OperationFailed, error);
}

}  // namespace QV
