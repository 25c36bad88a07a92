#include "qv_client.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_string_utilities.h"

namespace QV {

namespace {

// Trivially destructible: it registers nothing at the thread's exit.
thread_local bool t_clientThread = false;

}  // namespace

void clientThreadMark() { t_clientThread = true; }

bool clientThreadIsMarked() { return t_clientThread; }

std::string ServerAddress::urlGet() const {
  const std::string hostPort = host + ":" + std::to_string(port);
  return protocol == ServerProtocol::Http ? "http://" + hostPort : hostPort;
}

StreamResult streamResultDecode(const unsigned char* data, size_t size) {
  StreamResult result;
  try {
    result.value = msgpackParse(data, size);
  } catch (const nlohmann::json::parse_error&) {
    // A TCP server refuses a connection or a stream command with its JSON error reply, not with
    // a stream result: that reply's text is the stream's error. Only a short text is tried, so
    // that a large broken result is not parsed twice.
    constexpr size_t kRefusalSizeMax = 64 << 10;
    if (size == 0 || size > kRefusalSizeMax || data[0] != '{')
      throw;
    std::string refusal;
    nlohmann::json reply = nlohmann::json::parse(data, data + size, nullptr, false);
    try {
      refusal = JsonHelper::errorCheck(reply, "", false);
    } catch (const std::exception&) {
      // A "success" that is no boolean: no error reply.
    }
    if (refusal.empty())
      throw;
    result.value = std::move(reply);
    result.error = std::move(refusal);
    return result;
  }
  result.error = JsonHelper::errorCheck(result.value, "", false);
  return result;
}

std::string surplusResultText(const std::string& server) {
  return "AI server '" + server + "' sent a result with no frame outstanding";
}

ServerAddress serverUrlParse(const std::string& url) {
  // Searched in this order; the first prefix found anywhere in the text wins. Schemes are
  // case-insensitive, so they are looked for in a lowered copy of the same length.
  static constexpr struct {
    std::string_view prefix;
    ServerProtocol protocol;
  } kPrefixes[] = {{"http://", ServerProtocol::Http}, {"asio://", ServerProtocol::Asio}};
  const std::string lowered = asciiLower(url);

  // A scheme the clients do not speak would otherwise be read as a host name, which fails only
  // when connecting, with a text about a host nobody meant.
  for (size_t mark = url.find("://"); mark != std::string::npos; mark = url.find("://", mark + 3)) {
    size_t begin = mark;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(url[begin - 1])) || url[begin - 1] == '+' ||
                         url[begin - 1] == '-' || url[begin - 1] == '.'))
      --begin;
    const std::string_view scheme = std::string_view(lowered).substr(begin, mark + 3 - begin);
    if (scheme != "http://" && scheme != "asio://")
      QV_ERROR(ErrorCode::IncorrectParameter, "Server URL '" + textQuote(url) + "': the scheme '" +
                                                  textQuote(url.substr(begin, mark + 3 - begin)) +
                                                  "' is not one the clients speak; use asio:// or http://, or none "
                                                  "for TCP");
  }

  ServerAddress address;
  std::string rest = url;
  for (const auto& entry : kPrefixes) {
    const size_t at = lowered.find(entry.prefix);
    if (at != std::string::npos) {
      address.protocol = entry.protocol;
      rest = url.substr(at + entry.prefix.size());
      break;
    }
  }

  // Both clients connect over IPv4 only; a bracketed literal would be split at its first ':'.
  if (!rest.empty() && rest.front() == '[')
    QV_ERROR(ErrorCode::IncorrectParameter, "Server URL '" + textQuote(url) +
                                                "': IPv6 addresses are not supported; use an IPv4 address or a "
                                                "host name");

  const size_t colon = rest.find(':');
  if (colon == std::string::npos) {
    address.host = rest;
    address.port = kDefaultServerPort;
    return address;
  }
  address.host = rest.substr(0, colon);
  // The leading digits, as atoi reads them (a path after them is ignored), but never wrapped: a
  // port the resolver would cut to 16 bits reaches another server.
  size_t end = colon + 1;
  long port = 0;
  while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) {
    if (port <= 65535)
      port = port * 10 + (rest[end] - '0');
    ++end;
  }
  if (port < 1 || port > 65535)
    QV_ERROR(ErrorCode::IncorrectParameter, "Server URL '" + textQuote(url) + "': the port '" +
                                                textQuote(rest.substr(colon + 1, rest.find('/', colon) - colon - 1)) +
                                                "' is not a number from 1 to 65535");
  address.port = static_cast<int>(port);
  return address;
}

}  // namespace QV
