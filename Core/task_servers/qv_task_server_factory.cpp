// CoreTaskServer::serverCreate, the one place that knows both servers: the umbrella target
// qv_task_servers, so that each server's own target links without the other.
#include "qv_task_server.h"

#include <memory>
#include <string>

#include "qv_platform.h"
#include "qv_task_server_asio.h"
#include "qv_task_server_http.h"

namespace QV {

namespace {

// A frame's storage, up to a few MiB, from the heap that the frames before it were freed into:
// mapped anew for each, a 600 KB frame's pages were faulted in and cleared while its bytes were
// read, which cost a WebSocket's reading thread more than the copy of the bytes themselves.
constexpr size_t kFrameHeapBlocksMax = size_t{8} << 20;

}  // namespace

std::shared_ptr<CoreTaskServer> CoreTaskServer::serverCreate(int type, int port, bool startNow,
                                                             const std::string& zooDirectory) {
  Platform::heapMapThresholdSet(kFrameHeapBlocksMax);
  if (type == kTypeAsio)
    return std::make_shared<CoreTaskServerAsio>(port, startNow, zooDirectory);
  if (type == kTypeHttp)
    return std::make_shared<CoreTaskServerHttp>(port, startNow, zooDirectory);
  return nullptr;
}

}  // namespace QV
