/*
 * Looks up configuration values and turns text or MessagePack bytes into JSON trees of bounded
 * depth. Text passes jsonTextRefusalGet before the library's parser sees it, while MessagePack is
 * limited during decoding by DepthLimitedBuilder. jsonParseBudgeted uses both, the builder also
 * drawing on the caller's budget. The text parsers report failures at the location handed to them,
 * so they call errorRaise directly. JsonHelper::errorCheck works on a reply that has already been
 * parsed.
 */
#include "qv_json_helpers.h"

#include <exception>
#include <string_view>

#include "qv_string_utilities.h"

namespace QV {

// The result points into config, so it is valid only while config lives and that part of it is not
// changed. A section that is absent, is not an array or is too short looks the same to the caller
// as a missing key.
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
  // A member whose value is JSON null counts as present and gives a non-null pointer.
  return it == holder->end() ? nullptr : &*it;
}

void jsonMissingValueRaise(const char* filePath, const char* lineText, const char* functionSignature,
                           const std::string& section, int index, const std::string& key) {
  std::string message = "Incorrect JSON configuration: parameter '" + key + "'";
  // Section "models", index 2 and key "path" give "parameter 'path' in section 'models[ 2 ]' is
  // missing"; for a top-level key the section part is left out, since the index means nothing
  // there.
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
std::string jsonTextRefusalGet(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0')
      return "JSON text holds a NUL character at offset " + std::to_string(i);
    if (inString) {
      // Only the one character after a backslash is skipped. In "a\"[" the escaped quote does not
      // end the string, so the bracket behind it is not counted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Depth counts what is open at the same time, not brackets in total: "[[],[]]" reaches 2.
      // With the limit of 256, a text of 257 opening brackets is refused at offset 256.
      if (++depth > kJsonNestingMax)
        return "JSON text nested deeper than " + std::to_string(kJsonNestingMax) + " levels (at offset " +
               std::to_string(i) + ")";
    } else if (c == ']' || c == '}') {
      // A stray closer can take the count below zero, which does no harm: the parser fails at that
      // closer and builds nothing from what follows.
      --depth;
    }
  }
  return std::string();
}

// The library's own tree builder with a count of the open arrays and objects: refusing the level
// beyond the limit stops the decoder there. With a budget, every value takes one from it first,
// and the first value beyond stops the decoder before it is built.
class DepthLimitedBuilder {
 public:
  using json = nlohmann::json;

  // The builder writes into result by reference, so result must outlive this object. The argument
  // true makes the library's builder throw on a parse error instead of just returning false.
  explicit DepthLimitedBuilder(json& result, JsonValueBudget* budget = nullptr)
      : m_builder(result, true), m_budget(budget) {}

  bool null() { return charge() && m_builder.null(); }
  bool boolean(bool value) { return charge() && m_builder.boolean(value); }
  bool number_integer(json::number_integer_t value) { return charge() && m_builder.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return charge() && m_builder.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return charge() && m_builder.number_float(value, text);
  }
  bool string(json::string_t& value) { return charge() && m_builder.string(value); }
  bool binary(json::binary_t& value) { return charge() && m_builder.binary(value); }
  // Names are charged apart from their values, so {"a":1} takes three: the object, the name and
  // the number.
  bool key(json::string_t& value) { return charge() && m_builder.key(value); }
  // The order matters: the short circuit keeps the library's builder from being called once the
  // budget or the depth refuses, and the false result ends sax_parse without an exception. Closing
  // a level is not charged.
  bool start_object(std::size_t count) { return charge() && levelOpen() && m_builder.start_object(count); }
  bool end_object() {
    --m_depth;
    return m_builder.end_object();
  }
  bool start_array(std::size_t count) { return charge() && levelOpen() && m_builder.start_array(count); }
  bool end_array() {
    --m_depth;
    return m_builder.end_array();
  }
  // Throws the library's own exception of the error's type.
  template <class Error>
  bool parse_error(std::size_t position, const std::string& token, const Error& error) {
    return m_builder.parse_error(position, token, error);
  }

  bool tooDeep() const { return m_tooDeep; }
  bool overBudget() const { return m_overBudget; }

 private:
  // The flag is what lets the caller tell this stop from others, as sax_parse itself reports just
  // false. Without a budget nothing is counted.
  bool charge() {
    if (m_budget == nullptr || m_budget->take())
      return true;
    m_overBudget = true;
    return false;
  }

  bool levelOpen() {
    if (++m_depth <= kJsonNestingMax)
      return true;
    m_tooDeep = true;
    return false;
  }

  // This class lives in the library's detail namespace, which is not part of its stable interface,
  // so check it when the library is upgraded.
  nlohmann::detail::json_sax_dom_parser<json> m_builder;
  JsonValueBudget* m_budget;
  int m_depth = 0;
  bool m_tooDeep = false;
  bool m_overBudget = false;
};

// The library quotes the text it read last, which may be most of a client's megabyte.
std::string parserMessageCut(const std::exception& e) {
  std::string message = e.what();
  static const std::string kLastRead = "; last read: '";
  const size_t quoted = message.find(kLastRead);
  // After a match the message is at least as long as the marker's end, so the unsigned subtraction
  // cannot wrap. The length compared covers everything behind the marker, the library's closing
  // quote included.
  if (quoted != std::string::npos && message.size() - quoted - kLastRead.size() > kTextQuoteSizeMax) {
    const size_t from = quoted + kLastRead.size();
    message = message.substr(0, from) + textQuote(message.substr(from)) + "'";
  }
  return message;
}

}  // namespace

nlohmann::json msgpackParse(const uint8_t* data, size_t size) {
  nlohmann::json result;
  DepthLimitedBuilder builder(result);
  const bool complete = nlohmann::json::sax_parse(data, data + size, &builder, nlohmann::json::input_format_t::msgpack);
  // Checked before complete, because a depth refusal also leaves complete false and would
  // otherwise get the general message. Malformed bytes do not reach this line: the builder's
  // parse_error has thrown by then.
  if (builder.tooDeep())
    QV_ERROR(ErrorCode::ParseError, "MessagePack value nested deeper than " + std::to_string(kJsonNestingMax) + " levels");
  if (!complete)
    QV_ERROR(ErrorCode::ParseError, "MessagePack value could not be decoded");
  return result;
}

nlohmann::json jsonParse(const std::string& text, const char* filePath, const char* lineText,
                         const char* functionSignature) {
  const std::string refusal = jsonTextRefusalGet(text);
  if (!refusal.empty())
    errorRaise(filePath, lineText, functionSignature, static_cast<int>(ErrorSeverity::Error),
               static_cast<int>(ErrorCode::ParseError), refusal, std::string());
  try {
    // The nullptr means no parser callback. Depth needs no further check here, as the scan above
    // has already bounded it.
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    errorRaise(filePath, lineText, functionSignature, static_cast<int>(ErrorSeverity::Error),
               static_cast<int>(ErrorCode::ParseError), parserMessageCut(e), std::string());
  }
}

nlohmann::json jsonParseBudgeted(const char* data, size_t size, JsonValueBudget& budget, const char* filePath,
                                 const char* lineText, const char* functionSignature) {
  const std::string refusal = jsonTextRefusalGet(std::string_view(data, size));
  // A text refused here has taken nothing from the budget.
  if (!refusal.empty())
    errorRaise(filePath, lineText, functionSignature, static_cast<int>(ErrorSeverity::Error),
               static_cast<int>(ErrorCode::ParseError), refusal, std::string());
  nlohmann::json result;
  // Values taken are not given back, even when the parse fails. With a budget of 5, parsing
  // [1,2,3] takes 4, so a later [] on the same budget still fits but [0] is refused.
  DepthLimitedBuilder builder(result, &budget);
  bool complete = false;
  try {
    complete = nlohmann::json::sax_parse(data, data + size, &builder, nlohmann::json::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    errorRaise(filePath, lineText, functionSignature, static_cast<int>(ErrorSeverity::Error),
               static_cast<int>(ErrorCode::ParseError), parserMessageCut(e), std::string());
  }
  // Comes before the test of complete, which is false in this case as well. tooDeep is not asked,
  // because the scan has already refused such a text at the same limit.
  if (builder.overBudget())
    errorRaise(filePath, lineText, functionSignature, static_cast<int>(ErrorSeverity::Error),
               static_cast<int>(ErrorCode::ParseError),
               budget.whatGet() + " holds more than " + std::to_string(budget.maxGet()) +
                   " JSON values, the most the client builds from one reply",
               std::string());
  if (!complete)
    errorRaise(filePath, lineText, functionSignature, static_cast<int>(ErrorSeverity::Error),
               static_cast<int>(ErrorCode::ParseError), "JSON text could not be parsed", std::string());
  return result;
}

std::string JsonHelper::errorCheck(const nlohmann::json& reply, const std::string& context, bool raise) {
  if (!reply.is_object())
    return std::string();
  const auto success = reply.find("success");
  // A reply without "success" counts as no failure. A "success" that is not a boolean, or below a
  // "msg" that is not a string, raises the library's type error whatever raise says.
  if (success == reply.end() || success->get<bool>())
    return std::string();

  // An empty text would tell callers that test for one that the reply succeeded.
  const auto msg = reply.find("msg");
  std::string error = msg != reply.end() ? msg->get<std::string>() : std::string();
  if (error.empty())
    error = "unspecified error";
  if (!raise)
    return error;
  // For {"success": false} and the context "ping" the raised text is "ping: unspecified error".
  if (!context.empty())
    QV_ERROR(ErrorCode::OperationFailed, context + ": " + error);
  QV_ERROR(ErrorCode::OperationFailed, error);
}

}  // namespace QV
