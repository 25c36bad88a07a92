// The opening of a client WebSocket connection (from_url): its URL read, the TCP connect within
// the time-out, the upgrade request sent and the server's reply read line by line within the
// same deadline, a refusal raised in the server's own words; the connected socket then goes to
// the frame engine (qv_websocket_client.cpp).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_error_handling.h"
#include "qv_platform.h"
#include "qv_platform_socket.h"
#include "qv_string_utilities.h"
#include "qv_trace.h"
#include "qv_websocket_client.h"

QV_TRACE_GROUP_DECLARE(easywsclient);

namespace easywsclient {

namespace {

using QV::ErrorCode;
using QV::Platform::SocketHandle;
using QV::Platform::kSocketInvalid;

constexpr size_t kUrlLimit = 511;
constexpr size_t kOriginLimit = 199;
constexpr size_t kLineBuffer = 1024;

// Closes the socket unless released: every failed handshake gives its socket back.
class SocketGuard {
 public:
  explicit SocketGuard(SocketHandle s) : m_socket(s) {}
  ~SocketGuard() { QV::Platform::socketClose(m_socket); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  SocketHandle release() {
    const SocketHandle s = m_socket;
    m_socket = kSocketInvalid;
    return s;
  }

 private:
  SocketHandle m_socket;
};

// Name kept as callers know it; not to be renamed.
SocketHandle hostname_connect(const std::string& hostname, int port, int timeoutMs,
                              QV::Platform::SocketConnectOutcome& outcome) {
  QV_TRACE_SCOPE(easywsclient, "easywsclient::hostname_connect", Detailed, "hostname %s:%d", hostname.c_str(), port);
  SocketHandle s = kSocketInvalid;
  {
    QV_TRACE_SCOPE(easywsclient, "easywsclient::hostname_connect : connect_loop", Full);
    s = QV::Platform::socketTcpConnect(hostname, port, timeoutMs, &outcome);
  }
  QV_TRACE_POINT(easywsclient, "easywsclient::hostname_connect : getaddrinfo", Full, "resolved %d",
                 outcome != QV::Platform::SocketConnectOutcome::Unresolved ? 1 : 0);
  return s;
}

void blockingSend(SocketHandle s, const char* data, size_t size, const std::string& url) {
  while (size > 0) {
    const ssize_t n = QV::Platform::socketSend(s, data, size);
    if (n <= 0) QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: connection lost while sending the handshake to " + url);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

using Clock = std::chrono::steady_clock;

// Reads one line of the handshake reply byte by byte, as far as the stopping rule allows;
// returns the bytes read, at most kLineBuffer - 1. Each byte is waited for until the deadline
// of the whole handshake (timeoutMs < 0: for ever), so a peer that accepts and stays silent
// cannot hold the caller.
size_t lineRead(SocketHandle s, char (&line)[kLineBuffer], const std::string& url, Clock::time_point deadline,
                int timeoutMs) {
  size_t i = 0;
  for (;;) {
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || QV::Platform::socketWait(s, false, static_cast<int>(left)) == 0)
        QV_CRITICAL(ErrorCode::Timeout,
                    "Timeout " + std::to_string(timeoutMs) + " ms communicating with WebSocket server at " + url);
    }
    const ssize_t n = QV::Platform::socketReceive(s, line + i, 1);
    if (n <= 0)
      QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: connection closed during the handshake with " + url);
    ++i;
    if (i >= 2 && (line[i - 2] == '\r' || line[i - 1] == '\n')) break;
    if (i == kLineBuffer - 1) break;
  }
  line[i] = '\0';
  return i;
}

// The server's refusal of the upgrade, from the rest of its reply after the status line: the
// headers, then the body (at most kRefusalBodyMax bytes, within the handshake's deadline, or a
// second when it has none). Its JSON body's "msg" is the server's reason.
[[noreturn]] void upgradeRefusalRaise(SocketHandle s, const std::string& statusLine, const std::string& url,
                                      Clock::time_point deadline, int timeoutMs) {
  constexpr size_t kRefusalBodyMax = 64 << 10;
  constexpr size_t kHeaderLinesMax = 100;
  size_t length = kRefusalBodyMax;
  std::string body;
  try {
    char line[kLineBuffer];
    for (size_t lines = 0; lines < kHeaderLinesMax; ++lines) {
      lineRead(s, line, url, deadline, timeoutMs);
      if (line[0] == '\r' && line[1] == '\n') break;
      const std::string header = QV::asciiLower(line);
      if (header.rfind("content-length:", 0) == 0)
        length = std::min<size_t>(kRefusalBodyMax, std::strtoull(header.c_str() + 15, nullptr, 10));
    }
    const Clock::time_point until = timeoutMs < 0 ? Clock::now() + std::chrono::seconds(1) : deadline;
    char chunk[4096];
    while (body.size() < length) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || QV::Platform::socketWait(s, false, static_cast<int>(left)) == 0) break;
      const ssize_t n = QV::Platform::socketReceive(s, chunk, std::min(sizeof(chunk), length - body.size()));
      if (n <= 0) break;
      body.append(chunk, static_cast<size_t>(n));
    }
  } catch (const std::exception&) {
    // A reply cut short: its status line is the reason there is.
  }
  std::string reason;
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("msg") && parsed["msg"].is_string())
    reason = parsed["msg"].get<std::string>();
  else
    reason = body.substr(0, 300);
  reason = QV::textQuote(reason);
  QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: the server at " + url + " refused the connection: " + statusLine +
                                              (reason.empty() ? std::string() : ": " + reason));
}

}  // namespace

WebSocket* from_url(const std::string& url, bool masked, const std::string& origin, int timeoutMs, bool* connected,
                    int* status) {
  QV_TRACE_SCOPE(easywsclient, "easywsclient::from_url", Detailed, "url %s", url.c_str());
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  if (url.size() > kUrlLimit) QV_CRITICAL(ErrorCode::IncorrectParameter, "WebSocket: URL size limit exceeded");
  if (origin.size() > kOriginLimit)
    QV_CRITICAL(ErrorCode::IncorrectParameter, "WebSocket: origin size limit exceeded");

  // Every field fits: the URL itself is at most kUrlLimit characters.
  char host[kUrlLimit + 1] = {0};
  char path[kUrlLimit + 1] = {0};
  int port = 0;
  const char* u = url.c_str();
  if (std::sscanf(u, "ws://%511[^:/]:%d/%511s", host, &port, path) == 3) {
  } else if (std::sscanf(u, "ws://%511[^:/]/%511s", host, path) == 2) {
    port = 80;
  } else if (std::sscanf(u, "ws://%511[^:/]:%d", host, &port) == 2) {
    path[0] = '\0';
  } else if (std::sscanf(u, "ws://%511[^:/]", host) == 1) {
    port = 80;
    path[0] = '\0';
  } else {
    QV_CRITICAL(ErrorCode::IncorrectParameter, "WebSocket: could not parse WebSocket url: " + url);
  }

  if (connected != nullptr) *connected = false;
  if (status != nullptr) *status = 0;
  QV::Platform::SocketConnectOutcome outcome = QV::Platform::SocketConnectOutcome::Failed;
  const SocketHandle s = hostname_connect(host, port, timeoutMs, outcome);
  if (outcome == QV::Platform::SocketConnectOutcome::TimedOut)
    QV_CRITICAL(ErrorCode::Timeout, std::string("WebSocket: unable to connect to ") + host + ":" +
                                        std::to_string(port) + " within " + std::to_string(timeoutMs) + " ms");
  if (s == kSocketInvalid)
    QV_CRITICAL(ErrorCode::OperationFailed,
                std::string("WebSocket: unable to connect to ") + host + ":" + std::to_string(port));
  if (connected != nullptr) *connected = true;
  SocketGuard guard(s);

  uint8_t keyBytes[16];
  QV::Platform::randomBytesSecure(keyBytes, sizeof(keyBytes));
  const std::string key = QV::base64Encode(keyBytes, sizeof(keyBytes));

  char line[kLineBuffer];
  auto lineSend = [&](int n) { blockingSend(s, line, static_cast<size_t>(n), url); };
  // A server that refuses the connection at once (a cap, a drain) answers and closes before the
  // handshake is sent in full: its answer, read all the same, is the error.
  std::exception_ptr sendFailure;
  try {
    lineSend(std::snprintf(line, sizeof(line), "GET /%s HTTP/1.1\r\n", path));
    if (port == 80)
      lineSend(std::snprintf(line, sizeof(line), "Host: %s\r\n", host));
    else
      lineSend(std::snprintf(line, sizeof(line), "Host: %s:%d\r\n", host, port));
    lineSend(std::snprintf(line, sizeof(line), "Upgrade: websocket\r\n"));
    lineSend(std::snprintf(line, sizeof(line), "Connection: Upgrade\r\n"));
    if (!origin.empty()) lineSend(std::snprintf(line, sizeof(line), "Origin: %s\r\n", origin.c_str()));
    lineSend(std::snprintf(line, sizeof(line), "Sec-WebSocket-Key: %s\r\n", key.c_str()));
    lineSend(std::snprintf(line, sizeof(line), "Sec-WebSocket-Version: 13\r\n"));
    lineSend(std::snprintf(line, sizeof(line), "\r\n"));
  } catch (const std::exception&) {
    sendFailure = std::current_exception();
  }
  QV_TRACE_POINT(easywsclient, "easywsclient::from_url : send_done", Full);

  int replyStatus = 0;
  try {
    if (lineRead(s, line, url, deadline, timeoutMs) == kLineBuffer - 1)
      QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: got invalid status line connecting to " + url);
    if (std::sscanf(line, "HTTP/1.%*1d %d", &replyStatus) != 1 || replyStatus < 100 || replyStatus > 599)
      QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: got bad status connecting to " + url);
  } catch (const std::exception&) {
    if (sendFailure) std::rethrow_exception(sendFailure);
    throw;
  }
  if (sendFailure && replyStatus == 101) std::rethrow_exception(sendFailure);
  if (status != nullptr) *status = replyStatus;
  // A server's refusal (4xx, 5xx) says why in its body; any other answer is no WebSocket server's.
  if (replyStatus != 101 && replyStatus < 400)
    QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: got bad status connecting to " + url);
  if (replyStatus != 101) {
    std::string statusLine = line + 9;  // after "HTTP/1.1 "
    while (!statusLine.empty() && (statusLine.back() == '\r' || statusLine.back() == '\n')) statusLine.pop_back();
    upgradeRefusalRaise(s, QV::textQuote(statusLine), url, deadline, timeoutMs);
  }
  QV_TRACE_POINT(easywsclient, "easywsclient::from_url : recv_done", Full);

  for (;;) {
    lineRead(s, line, url, deadline, timeoutMs);
    if (line[0] == '\r' && line[1] == '\n') break;
  }
  QV_TRACE_POINT(easywsclient, "easywsclient::from_url : verify_done", Full);

  QV::Platform::socketNoDelaySet(s);
  QV::Platform::socketNonBlockingSet(s);
  return webSocketAdopt(guard.release(), masked);
}

}  // namespace easywsclient
