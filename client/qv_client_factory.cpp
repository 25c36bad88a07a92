// clientCreate: a server URL to a TCP or an HTTP client, in the one file that includes both
// clients' headers.
#include <memory>
#include <string>

#include "qv_client.h"
#include "qv_client_asio.h"
#include "qv_client_http.h"

namespace QV {

std::shared_ptr<Client> clientCreate(const std::string& url, size_t connectionTimeoutMs, size_t inferenceTimeoutMs) {
  const ServerAddress address = serverUrlParse(url);
  switch (address.protocol) {
    case ServerProtocol::Asio:
      return std::make_shared<ClientAsio>(address, connectionTimeoutMs, inferenceTimeoutMs);
    case ServerProtocol::Http:
      return std::make_shared<ClientHttp>(address, connectionTimeoutMs, inferenceTimeoutMs);
  }
  return nullptr;
}

}  // namespace QV
