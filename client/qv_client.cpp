#include "qv_client.h"

#include <cstdlib>
#include <string_view>

#include "qv_json_helpers.h"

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
