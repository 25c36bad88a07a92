// The listening socket of every server port (a task server's, a metrics port's), opened with one
// text for each way it can fail, which names the port's role, the address and the port; and the
// one back-off of both servers' accept loops.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace QV {

// Opens, binds and listens on host's address (every IPv4 address when empty) and port; role
// names the port in the error ("the TCP server's port"). A host that is no IP address, or a bind
// or listen that fails, raises OsError naming the role, the host and the port.
void listenerOpen(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, int port, const std::string& role);

// The wait of an accept loop before it accepts again after failures (1, 2, ...) accepts in a row
// failed for want of resources (descriptors, memory), which an accept at once would meet again:
// 20 ms, doubling, at most 1 s.
std::chrono::milliseconds acceptBackoffGet(int failures);

}  // namespace QV
