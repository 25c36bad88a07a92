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

namespace {

// Where a server URL's path begins: at its first '/' that is not part of a "://"; its size
// without one. A scheme is looked for only before it ("srv:1/x/http://other:80" went to other:80
// over HTTP).
size_t pathBeginFind(const std::string& url) {
  size_t pathBegin = 0;
  for (; pathBegin < url.size(); ++pathBegin) {
    if (url[pathBegin] != '/')
      continue;
    const bool inMark = (pathBegin >= 1 && url.compare(pathBegin - 1, 3, "://") == 0) ||
                        (pathBegin >= 2 && url.compare(pathBegin - 2, 3, "://") == 0);
    if (!inMark)
      break;
  }
  return pathBegin;
}

// The first scheme before the path (lowered: that part of url in lower case) that the clients do
// not speak, as url spells it; empty when there is none. Such a scheme would otherwise be read as
// a host name, which fails only when connecting, with a text about a host nobody meant.
std::string schemeForeignFind(const std::string& url, const std::string& lowered, size_t pathBegin) {
  for (size_t mark = url.find("://"); mark != std::string::npos && mark < pathBegin;
       mark = url.find("://", mark + 3)) {
    size_t begin = mark;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(url[begin - 1])) || url[begin - 1] == '+' ||
                         url[begin - 1] == '-' || url[begin - 1] == '.'))
      --begin;
    const std::string_view scheme = std::string_view(lowered).substr(begin, mark + 3 - begin);
    if (scheme != "http://" && scheme != "asio://")
      return url.substr(begin, mark + 3 - begin);
  }
  return std::string();
}

}  // namespace

int portParse(const std::string& text) {
  long port = 0;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return 0;
    if (port <= 65535)
      port = port * 10 + (c - '0');
  }
  return port <= 65535 ? static_cast<int>(port) : 0;
}

ServerAddress serverUrlParse(const std::string& url) {
  // Searched in this order; the first prefix found anywhere in the text wins. Schemes are
  // case-insensitive, so they are looked for in a lowered copy of the same length.
  static constexpr struct {
    std::string_view prefix;
    ServerProtocol protocol;
  } kPrefixes[] = {{"http://", ServerProtocol::Http}, {"asio://", ServerProtocol::Asio}};
  const size_t pathBegin = pathBeginFind(url);
  const std::string lowered = asciiLower(url.substr(0, pathBegin));
  const std::string foreign = schemeForeignFind(url, lowered, pathBegin);
  if (!foreign.empty())
    QV_ERROR(ErrorCode::IncorrectParameter, "Server URL '" + textQuote(url) + "': the scheme '" + textQuote(foreign) +
                                                "' is not one the clients speak; use asio:// or http://, or none "
                                                "for TCP");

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

  // The address ends at the first '/': what follows is a path, which no request of the clients
  // uses. The HTTP client hands host and port to its library as a URL again, where a '/', '?',
  // '#' or '@' left in the host would end the host there and reach another port.
  const std::string authority = rest.substr(0, rest.find('/'));
  const size_t colon = authority.find(':');
  address.host = authority.substr(0, colon);
  if (address.host.empty())
    QV_ERROR(ErrorCode::IncorrectParameter, "Server URL '" + textQuote(url) +
                                                "': no host; name one, as in asio://127.0.0.1:8778");
  if (address.host.size() > kHostNameSizeMax)
    QV_ERROR(ErrorCode::IncorrectParameter, "Server URL '" + textQuote(url) + "': the host has " +
                                                std::to_string(address.host.size()) +
                                                " characters; a host name has at most " +
                                                std::to_string(kHostNameSizeMax));
  for (const char c : address.host) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '?' || c == '#' || c == '@' || c == ' ' || byte < 0x20 || byte == 0x7F)
      QV_ERROR(ErrorCode::IncorrectParameter, "Server URL '" + textQuote(url) + "': the host '" +
                                                  textQuote(address.host) + "' holds '" + textQuote(std::string(1, c)) +
                                                  "', which no host name or address has");
  }
  if (colon == std::string::npos) {
    address.port = kDefaultServerPort;
    return address;
  }
  const std::string portText = authority.substr(colon + 1);
  address.port = portParse(portText);
  if (address.port == 0)
    QV_ERROR(ErrorCode::IncorrectParameter, "Server URL '" + textQuote(url) + "': the port '" +
                                                textQuote(portText) + "' is not a number from 1 to 65535");
  return address;
}

}  // namespace QV
