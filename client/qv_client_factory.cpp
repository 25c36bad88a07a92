#include "qv_client.h"
#include "qv_client_http.h"

namespace QV {

std::shared_ptr<Client> clientCreate(const std::string& url, size_t connectionTimeoutMs, size_t inferenceTimeoutMs) {
  const ServerAddress address = serverUrlParse(url);
  switch (address.protocol) {
    case ServerProtocol::Http:
      return std::make_shared<ClientHttp>(address, connectionTimeoutMs, inferenceTimeoutMs);
    default:
      return nullptr;
  }
}

}  // namespace QV
