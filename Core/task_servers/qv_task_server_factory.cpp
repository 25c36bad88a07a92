// CoreTaskServer::serverCreate, the one place that knows both servers: the umbrella target
// qv_task_servers, so that each server's own target links without the other.
#include "qv_task_server.h"

#include <memory>
#include <string>

#include "qv_task_server_asio.h"
#include "qv_task_server_http.h"

namespace QV {

std::shared_ptr<CoreTaskServer> CoreTaskServer::serverCreate(int type, int port, bool startNow,
                                                             const std::string& zooDirectory) {
  if (type == kTypeAsio)
    return std::make_shared<CoreTaskServerAsio>(port, startNow, zooDirectory);
  if (type == kTypeHttp)
    return std::make_shared<CoreTaskServerHttp>(port, startNow, zooDirectory);
  return nullptr;
}

}  // namespace QV
