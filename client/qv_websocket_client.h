// The client side of one WebSocket connection (RFC 6455) over one TCP socket. It has no thread
// of its own: the owner drives all traffic through poll, which flushes what the send calls
// queued and gathers what arrived, and dispatch hands complete incoming messages to a callback.
// Its owner serialises the calls on a connection; the few that another thread may make meanwhile
// (a waiting poll, wake, binaryFramePrepare, sendPending) say so where they are declared. Its
// opening (from_url: the connect and the upgrade) is in qv_websocket_connect.h, which hands the
// connected socket to this frame engine (webSocketAdopt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qv_platform_socket.h"

namespace easywsclient {

enum WebSocketState : int { Closing = 0, Closed = 1, Connecting = 2, Open = 3 };

// Name kept as callers know it; not to be renamed.
struct Callback_Imp {
  virtual ~Callback_Imp() = default;
  virtual void operator()(const std::string& message) = 0;
};

// Name kept as callers know it; not to be renamed.
struct BytesCallback_Imp {
  virtual ~BytesCallback_Imp() = default;
  virtual void operator()(const std::vector<uint8_t>& message) = 0;
};

// A frame ready to be queued: its header and (masked) payload in one block.
struct PreparedFrame {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  size_t capacity = 0;
};

class WebSocket {
 public:
  WebSocket() = default;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Frees the buffers only: close followed by poll closes the socket beforehand.
  virtual ~WebSocket() = default;

  // Waits at most |timeoutMs| ms (0: not at all) for the socket to be readable, or writable
  // while data is queued, then moves bytes between the socket and the buffers without blocking.
  // A negative time-out only waits, and may run while another thread queues messages or
  // closes (never while one transfers). Returns whether the socket was ready; false once Closed.
  // A receive or send failure closes the connection and raises OperationFailed.
  virtual bool poll(int timeoutMs = 0) = 0;

  // Ends a waiting poll (negative time-out) at once, as ready, or the next one if none waits:
  // another thread has queued something for the transferring thread. Any thread, any time.
  virtual void wake() = 0;

  virtual void textSend(const std::string& message) = 0;
  virtual void bytesSend(const std::vector<uint8_t>& message) = 0;
  virtual void bytesSend(const std::vector<char>& message) = 0;
  virtual void bytesSend(const std::string& message) = 0;
  // Sends a ping and returns its number: pings are numbered from 1 in the order sent, each with
  // a payload of its own that its pong must carry back.
  virtual uint64_t pingSend() = 0;
  // A binary frame of the bytes, made without the connection's state: any thread may make one
  // (the copy and mask of a large payload) while another uses the connection, then queue it with
  // preparedSend, which drops it when the connection is no longer open.
  virtual PreparedFrame binaryFramePrepare(const void* data, size_t size) const = 0;
  virtual void preparedSend(PreparedFrame&& frame) = 0;

  // Starts the closing handshake; the poll that flushes the close frame closes the socket.
  virtual void close() = 0;

  virtual WebSocketState stateGet() const = 0;

  // How the server closed the connection, when its close frame gave a code: "the server closed
  // the connection with code 1009 (message too big): '<its reason>'", the reason cut to the 123
  // bytes a close frame holds and quoted (textQuote) as the server's text; empty otherwise. A
  // receive failure after such a close frame raises this text (after "WebSocket: ").
  virtual std::string closeTextGet() const = 0;

  // The number of the latest ping whose pong has been dispatched (0: none): a peer answers each
  // ping after what it sent before it, and may answer only the latest of several. A pong that
  // carries no ping's payload (unsolicited) counts for nothing.
  virtual uint64_t pingsAnsweredGet() const = 0;

  // What the peer can make this side hold or wait for. An incoming message (or frame) beyond
  // incomingMax bytes is refused as soon as its header shows it: the connection closes and the
  // dispatch raises OperationFailed. Every frame queued for sending must be taken by the peer
  // within sendTimeoutMs (negative: no bound) of being queued, else the poll that finds it late
  // closes the connection and raises Timeout. Both unbounded until set.
  virtual void limitsSet(size_t incomingMax, int sendTimeoutMs) = 0;

  // Whether queued bytes wait to be sent; readable while another thread transfers.
  virtual bool sendPending() const = 0;

  // Hand every complete incoming data message (text and binary alike) to the callback; a ping
  // is answered with a pong (while one is still unsent, only the latest ping is answered after
  // it), a close frame, an unknown opcode or an invalid length close. A control frame that is
  // fragmented or longer than 125 bytes fails the connection: it closes, nothing more is read,
  // and the dispatch raises OperationFailed.
  // The names _dispatchText and _dispatchBinary are kept as callers know them; not to be renamed.
  virtual void _dispatchText(Callback_Imp& callback) = 0;
  virtual void _dispatchBinary(BytesCallback_Imp& callback) = 0;

  template <class Callable>
  void dispatchBinary(Callable callable) {
    struct Adapter : BytesCallback_Imp {
      Callable& c;
      explicit Adapter(Callable& c) : c(c) {}
      void operator()(const std::vector<uint8_t>& message) override { c(message); }
    } adapter(callable);
    _dispatchBinary(adapter);
  }
};

// The frame engine over socket, a connection whose opening handshake from_url
// (qv_websocket_connect.h) has done: it takes the socket over (non-blocking, without delay),
// masking what it sends when masked; received holds what came after the server's reply, the
// stream's first bytes.
WebSocket* webSocketAdopt(QV::Platform::SocketHandle socket, bool masked, const std::string& received);

}  // namespace easywsclient
