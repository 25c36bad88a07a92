#include "qv_client.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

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
  result.value = msgpackParse(data, size);
  result.error = JsonHelper::errorCheck(result.value, "", false);
  return result;
}

std::string surplusResultText(const std::string& server) {
  return "AI server '" + server + "' sent a result with no frame outstanding";
}

ServerAddress serverUrlParse(const std::string& url) {
  // Searched in this order; the first prefix found anywhere in the text wins.
  static constexpr struct {
    std::string_view prefix;
    ServerProtocol protocol;
  } kPrefixes[] = {{"http://", ServerProtocol::Http}, {"asio://", ServerProtocol::Asio}};

  // A scheme the clients do not speak would otherwise be read as a host name, which fails only
  // when connecting, with a text about a host nobody meant.
  for (size_t mark = url.find("://"); mark != std::string::npos; mark = url.find("://", mark + 3)) {
    size_t begin = mark;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(url[begin - 1])) || url[begin - 1] == '+' ||
                         url[begin - 1] == '-' || url[begin - 1] == '.'))
      --begin;
    const std::string_view scheme = std::string_view(url).substr(begin, mark + 3 - begin);
    if (scheme != "http://" && scheme != "asio://")
      QV_ERROR(ErrorCode::IncorrectParameter, "Server URL '" + textQuote(url) + "': the scheme '" +
                                                  textQuote(std::string(scheme)) +
                                                  "' is not one the clients speak; use asio:// or http://, or none "
                                                  "for TCP");
  }

  ServerAddress address;
  std::string rest = url;
  for (const auto& entry : kPrefixes) {
    const size_t at = url.find(entry.prefix);
    if (at != std::string::npos) {
      address.protocol = entry.protocol;
      rest = url.substr(at + entry.prefix.size());
      break;
    }
  }

  const size_t colon = rest.find(':');
  if (colon == std::string::npos) {
    address.host = rest;
    address.port = kDefaultServerPort;
  } else {
    address.host = rest.substr(0, colon);
    address.port = std::atoi(rest.c_str() + colon + 1);
  }
  return address;
}

}  // namespace QV
