#include "qv_websocket_connect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_error_handling.h"
#include "qv_platform.h"
#include "qv_platform_socket.h"
#include "qv_socket.h"
#include "qv_string_utilities.h"
#include "qv_trace.h"
#include "qv_websocket_reply.h"

QV_TRACE_GROUP_DECLARE(easywsclient);

namespace easywsclient {

namespace {

using Clock = std::chrono::steady_clock;
using WaitCheck = std::function<void()>;
using QV::ErrorCode;
using QV::Platform::SocketHandle;
using QV::Platform::kSocketInvalid;

constexpr size_t kUrlLimit = 511;
constexpr size_t kOriginLimit = 199;
constexpr size_t kReplyChunk = 4096;
constexpr int kSliceMs = static_cast<int>(QV::main_protocol::kWaitSlice.count());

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
                              QV::Platform::SocketConnectOutcome& outcome, const WaitCheck& check) {
  QV_TRACE_SCOPE(easywsclient, "easywsclient::hostname_connect", Detailed, "hostname %s:%d", hostname.c_str(), port);
  SocketHandle s = kSocketInvalid;
  {
    QV_TRACE_SCOPE(easywsclient, "easywsclient::hostname_connect : connect_loop", Full);
    s = QV::Platform::socketTcpConnect(hostname, port, timeoutMs, &outcome, check, kSliceMs);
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

// Waits until the socket is readable or the deadline (none: for ever) has passed, the wait check
// run before each slice: a server that sends its reply a byte a slice is never quiet for a whole
// one; whether it became readable.
bool readableWait(SocketHandle s, const std::optional<Clock::time_point>& deadline, const WaitCheck& check) {
  for (;;) {
    if (check) check();
    int wait = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }
    if (check) wait = wait < 0 ? kSliceMs : std::min(wait, kSliceMs);
    if (QV::Platform::socketWait(s, false, wait) != 0) return true;
  }
}

// The server's reply as far as its head, received in pieces of what is there.
void replyHeadRead(SocketHandle s, UpgradeReplyReader& reply, const std::string& url,
                   const std::optional<Clock::time_point>& deadline, int timeoutMs, const WaitCheck& check) {
  char chunk[kReplyChunk];
  for (;;) {
    if (!readableWait(s, deadline, check))
      QV_CRITICAL(ErrorCode::Timeout,
                  "Timeout " + std::to_string(timeoutMs) + " ms communicating with WebSocket server at " + url);
    const ssize_t n = QV::Platform::socketReceive(s, chunk, sizeof(chunk));
    if (n <= 0)
      QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: connection closed during the handshake with " + url);
    if (reply.bytesTake(chunk, static_cast<size_t>(n))) return;
  }
}

// The server's refusal of the upgrade, its head read: the body (at most kRefusalBodyMax bytes,
// within the handshake's deadline, or a second when it has none). Its JSON body's "msg" is the
// server's reason.
[[noreturn]] void upgradeRefusalRaise(SocketHandle s, UpgradeReplyReader& reply, const std::string& url,
                                      const std::optional<Clock::time_point>& deadline, const WaitCheck& check) {
  constexpr size_t kRefusalBodyMax = 64 << 10;
  const size_t length =
      static_cast<size_t>(std::min<uint64_t>(kRefusalBodyMax, reply.contentLengthGet().value_or(kRefusalBodyMax)));
  std::string body = reply.restTake();
  body.resize(std::min(body.size(), length));
  const Clock::time_point until = deadline ? *deadline : Clock::now() + std::chrono::seconds(1);
  char chunk[kReplyChunk];
  while (body.size() < length && readableWait(s, until, check)) {
    const ssize_t n = QV::Platform::socketReceive(s, chunk, std::min(sizeof(chunk), length - body.size()));
    if (n <= 0) break;
    body.append(chunk, static_cast<size_t>(n));
  }
  std::string reason;
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("msg") && parsed["msg"].is_string())
    reason = parsed["msg"].get<std::string>();
  else
    reason = body.substr(0, 300);
  reason = QV::textQuote(reason);
  QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: the server at " + url + " refused the connection: " +
                                              QV::textQuote(reply.statusLineGet()) +
                                              (reason.empty() ? std::string() : ": " + reason));
}

// The URL's host, port and path (without its leading '/').
struct UrlParts {
  std::string host;
  int port = 80;
  std::string path;
};

UrlParts urlRead(const std::string& url) {
  // Every field fits: the URL itself is at most kUrlLimit characters.
  char host[kUrlLimit + 1] = {0};
  char path[kUrlLimit + 1] = {0};
  int port = 80;
  const char* u = url.c_str();
  if (std::sscanf(u, "ws://%511[^:/]:%d/%511s", host, &port, path) != 3 &&
      std::sscanf(u, "ws://%511[^:/]/%511s", host, path) != 2 && std::sscanf(u, "ws://%511[^:/]:%d", host, &port) != 2 &&
      std::sscanf(u, "ws://%511[^:/]", host) != 1)
    QV_CRITICAL(ErrorCode::IncorrectParameter, "WebSocket: could not parse WebSocket url: " + url);
  return {host, port, path};
}

// The upgrade request, in one write: a write a line woke the server for each of its lines.
std::string upgradeRequestMake(const UrlParts& to, const std::string& origin) {
  uint8_t keyBytes[16];
  QV::Platform::randomBytesSecure(keyBytes, sizeof(keyBytes));
  std::string request = "GET /" + to.path + " HTTP/1.1\r\nHost: " + to.host;
  if (to.port != 80) request += ":" + std::to_string(to.port);
  request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  request += "Sec-WebSocket-Key: " + QV::base64Encode(keyBytes, sizeof(keyBytes)) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return request;
}

}  // namespace

WebSocket* from_url(const std::string& url, bool masked, const std::string& origin, int timeoutMs, bool* connected,
                    int* status, const WaitCheck& waitCheck) {
  QV_TRACE_SCOPE(easywsclient, "easywsclient::from_url", Detailed, "url %s", url.c_str());
  std::optional<Clock::time_point> deadline;
  if (timeoutMs >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (url.size() > kUrlLimit) QV_CRITICAL(ErrorCode::IncorrectParameter, "WebSocket: URL size limit exceeded");
  if (origin.size() > kOriginLimit)
    QV_CRITICAL(ErrorCode::IncorrectParameter, "WebSocket: origin size limit exceeded");
  const UrlParts to = urlRead(url);

  if (connected != nullptr) *connected = false;
  if (status != nullptr) *status = 0;
  QV::Platform::SocketConnectOutcome outcome = QV::Platform::SocketConnectOutcome::Failed;
  const SocketHandle s = hostname_connect(to.host, to.port, timeoutMs, outcome, waitCheck);
  const std::string hostPort = to.host + ":" + std::to_string(to.port);
  if (outcome == QV::Platform::SocketConnectOutcome::TimedOut)
    QV_CRITICAL(ErrorCode::Timeout,
                "WebSocket: unable to connect to " + hostPort + " within " + std::to_string(timeoutMs) + " ms");
  if (s == kSocketInvalid) QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: unable to connect to " + hostPort);
  if (connected != nullptr) *connected = true;
  SocketGuard guard(s);

  // A server that refuses the connection at once (a cap, a drain) answers and closes before the
  // handshake is sent in full: its answer, read all the same, is the error.
  const std::string request = upgradeRequestMake(to, origin);
  std::exception_ptr sendFailure;
  try {
    blockingSend(s, request.data(), request.size(), url);
  } catch (const std::exception&) {
    sendFailure = std::current_exception();
  }
  QV_TRACE_POINT(easywsclient, "easywsclient::from_url : send_done", Full);

  UpgradeReplyReader reply(url);
  try {
    replyHeadRead(s, reply, url, deadline, timeoutMs, waitCheck);
  } catch (const std::exception&) {
    if (sendFailure) std::rethrow_exception(sendFailure);
    throw;
  }
  const int replyStatus = reply.statusGet();
  if (sendFailure && replyStatus == 101) std::rethrow_exception(sendFailure);
  if (status != nullptr) *status = replyStatus;
  QV_TRACE_POINT(easywsclient, "easywsclient::from_url : recv_done", Full);
  // A server's refusal (4xx, 5xx) says why in its body; any other answer is no WebSocket server's.
  if (replyStatus != 101 && replyStatus < 400)
    QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: got bad status connecting to " + url);
  if (replyStatus != 101) upgradeRefusalRaise(s, reply, url, deadline, waitCheck);
  QV_TRACE_POINT(easywsclient, "easywsclient::from_url : verify_done", Full);
  return webSocketAdopt(guard.release(), masked, reply.restTake());
}

}  // namespace easywsclient
