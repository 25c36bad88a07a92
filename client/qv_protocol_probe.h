// What answers at a server address when a client of one protocol got no answer it could read:
// a TCP task server reads an HTTP request as a frame length and an HTTP server a frame as a
// broken request, so a mix-up shows only as silence or a dropped connection. The probes ask
// once in the other protocol on a connection of their own, each bounded in time, so the
// client's error can name the cause and the URL to use.
#pragma once

#include <cstddef>
#include <string>

#include "qv_client.h"

namespace QV {

// Longest a probe waits for its connection and for the answer together.
inline constexpr size_t kProtocolProbeMs = 1000;

// A client's bound for a probe: its connection time-out, at most kProtocolProbeMs (0: no bound
// of its own).
inline size_t protocolProbeMsGet(size_t connectionTimeoutMs) {
  return connectionTimeoutMs == 0 || connectionTimeoutMs > kProtocolProbeMs ? kProtocolProbeMs : connectionTimeoutMs;
}

// True when a TCP task server answers a "sleep" command at the address (within timeoutMs).
bool tcpTaskServerAnswers(const ServerAddress& address, size_t timeoutMs);

// What answers an HTTP request at the address (within timeoutMs, twice that for a metrics port):
// no HTTP server, one that serves tasks (or any other), or a TCP task server's metrics port,
// which knows no task route and serves /metrics.
enum class HttpAnswer { None, TaskServer, MetricsPort };
HttpAnswer httpServerAnswerGet(const ServerAddress& address, size_t timeoutMs);

// "AI server 'host:port' answered as a TCP task server, not HTTP: use asio://host:port", and the
// reverse for an HTTP server reached by the TCP client, or that it is a metrics port. The address
// is the one the client used.
std::string protocolMismatchText(const ServerAddress& address, HttpAnswer answer = HttpAnswer::TaskServer);

}  // namespace QV
