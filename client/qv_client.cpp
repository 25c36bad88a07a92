#include "qv_client.h"

#include <cstdlib>
#include <string_view>

namespace QV {

std::string ServerAddress::urlGet() const {
  const std::string hostPort = host + ":" + std::to_string(port);
  return protocol == ServerProtocol::Http ? "http://" + hostPort : hostPort;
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
