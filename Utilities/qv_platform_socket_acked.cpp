// Platform layer: socketBytesAckedGet of qv_platform_socket.h. Apart from the other socket calls,
// as the count is in the system's own description of a TCP connection (linux/tcp.h), whose names
// clash with the C library's older one (netinet/tcp.h) in one file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "qv_platform_socket.h"

namespace QV {
namespace Platform {

bool socketBytesAckedGet(SocketHandle socket, uint64_t* acked) {
  tcp_info info{};
  socklen_t size = sizeof(info);
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
    return false;
  // An older system fills less of the description than this one knows.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
    return false;
  *acked = info.tcpi_bytes_acked;
  return true;
}

}  // namespace Platform
}  // namespace QV
