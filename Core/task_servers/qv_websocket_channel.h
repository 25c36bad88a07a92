// The WebSocket channel of HttpServer: one upgraded connection, on a thread of its own, as its
// handlers and the servers' result sinks see it (WebSocketConnection). It owns the stream and
// three parts that work on it, each in a file of its own: the reader (qv_websocket_reader.h), the
// send queue (qv_websocket_send_queue.h) and the close paths (qv_websocket_closer.h). Everything
// but send, sendTimeoutSet, receiveResume, closeRefuse, post and closeNow runs on the connection's
// executor; those six post themselves there (or run inline when already on it). Included by the
// channel's files only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/strand.hpp>

#include "qv_http_server_parts.h"
#include "qv_websocket_closer.h"
#include "qv_websocket_reader.h"
#include "qv_websocket_send_queue.h"

namespace QV {
namespace HttpParts {

class WebSocketChannel final : public WebSocketConnection,
                               public ConnectionBase,
                               public std::enable_shared_from_this<WebSocketChannel> {
 public:
  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

  // work: the context of a thread of the connection's own, kept at work while the connection lives.
  WebSocketChannel(HttpServer::Impl& server, tcp::socket&& socket, std::string peer, const WebSocketHandlers& handlers,
                   ConnectionGate::Admission admission, std::optional<WorkGuard> work = std::nullopt);
  ~WebSocketChannel() override;

  // Answers the upgrade request, then reads.
  void run(http::request<http::string_body>&& request);

  void send(std::string message, bool binary, std::function<void(bool)> sent) override;
  const std::string& peerGet() const override { return m_peer; }
  void sendTimeoutSet(std::chrono::milliseconds timeout) override { m_sendTimeout_ms = timeout.count(); }
  void establishedSet() override;
  void receivePause(std::chrono::milliseconds limit, std::string reason) override;
  void receiveResume() override;
  void closeRefuse(std::string reason) override;
  void post(std::function<void()> work) override;
  void inFlightLedgerSet(std::shared_ptr<InFlightLedger> ledger, std::chrono::milliseconds limit) override;
  // The server's stop.
  void closeNow() override;
  // The server's stop with endText: an established stream's close frame (code 1001) says it after
  // the results queued before (WebSocketCloser::closeAfterSends).
  void stopClose(const std::string& endText) override;

  // What the parts share, on the connection's executor.
  websocket::stream<beast::tcp_stream>& streamGet() { return m_ws; }
  HttpServer::Impl& serverGet() { return m_server; }
  WebSocketReader& readerGet() { return m_reader; }
  WebSocketSendQueue& sendQueueGet() { return m_sendQueue; }
  WebSocketCloser& closerGet() { return m_closer; }
  std::chrono::milliseconds sendTimeoutGet() const { return std::chrono::milliseconds(m_sendTimeout_ms.load()); }
  // A whole message read: to the message handler.
  void messageHandle(WebSocketMessage&& message, bool binary);
  // The opening exchange's limit no longer waits (the connection closes).
  void openingEnd() { m_openingTimer.cancel(); }
  // The close handler, once, when the open handler ran.
  void closeHandlerRun();

 private:
  void accepted(beast::error_code ec);

  ConnectionGate::Admission m_admission;  // counted until the connection's thread is let go
  // It lets the connection's own thread end only once everything below is gone.
  std::optional<WorkGuard> m_work;
  HttpServer::Impl& m_server;
  websocket::stream<beast::tcp_stream> m_ws;
  std::string m_peer;
  // The route's entry in the server's table of WebSocket routes: written only before the server
  // listens, and a map's entries never move. It outlives the channel: the server's stop joins each
  // connection's own thread, which ends only once its channel is gone (m_work), and the table is
  // destroyed after the serving threads' context and any channel that context still holds.
  const WebSocketHandlers& m_handlers;
  // Read on the sender's thread, which fixes each message's deadline as it sends.
  std::atomic<int64_t> m_sendTimeout_ms;
  // What send posts onto the connection's executor goes through it: a strand runs its work in the
  // order it was posted from whatever threads, which a post to the context alone does not promise
  // (one from the connection's own thread queues apart from the others' until its handler ends).
  net::strand<net::any_io_executor> m_sendOrder;
  bool m_opened = false;             // the open handler ran and the close handler has not
  bool m_established = false;        // its stream is configured (establishedSet)
  net::steady_timer m_openingTimer;  // the limit of the opening exchange, from the upgrade

  // After the stream, whose executor their timers take, and gone before it.
  WebSocketReader m_reader;
  WebSocketSendQueue m_sendQueue;
  WebSocketCloser m_closer;
};

}  // namespace HttpParts
}  // namespace QV
