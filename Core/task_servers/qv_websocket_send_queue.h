// The send queue of a WebSocket channel (qv_websocket_channel.h): the messages that wait to leave
// and the one leaving, each with the deadline its sender fixed. It lives on the connection's
// executor and is touched there only, so it needs no lock: the channel's send posts itself there,
// as Boost.Beast's chat-multi session does, through a strand that keeps the order of the calls.
// The message at the front is the one being written; a queue that is not empty is a chain of
// writes under way, and that is the whole of the writing state. Included by the channel's files
// only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "qv_send_deadline.h"

namespace QV {
namespace HttpParts {

class WebSocketChannel;

class WebSocketSendQueue {
 public:
  using Clock = std::chrono::steady_clock;

  struct Outgoing {
    std::string message;
    bool binary = true;
    Clock::time_point deadline;  // taken on the sender's thread, when it sent
    std::function<void(bool written)> sent;
  };

  explicit WebSocketSendQueue(WebSocketChannel& channel);
  WebSocketSendQueue(const WebSocketSendQueue&) = delete;
  WebSocketSendQueue& operator=(const WebSocketSendQueue&) = delete;

  // Queues a message; its write starts at once when none is under way. After the connection's end
  // the message is dropped (its sent call made with false).
  void push(Outgoing outgoing);

  // A chain of writes is under way: a close frame would queue behind it.
  bool writingIs() const { return !m_queue.empty(); }
  // The messages waiting behind the one being written reach a bound of the server's: a client that
  // does not read what its messages make the server send is not read either.
  bool fullIs() const;

  // The connection ends: the messages waiting are dropped (their sent calls made with false), and
  // none is written from now on. A write under way keeps its message and its deadline until it
  // completes.
  void close();
  // The connection's socket closes: the deadline's timer no longer waits.
  void deadlineStop() { m_deadline.stop(); }

 private:
  void frontWrite();
  void written(bool failed);
  // The message being written missed its deadline.
  void expired();

  WebSocketChannel& m_channel;
  std::deque<Outgoing> m_queue;  // the front is the message being written, while one is
  size_t m_bytes = 0;            // of the messages in m_queue
  bool m_closed = false;
  SendDeadline m_deadline;  // of the message being written
};

}  // namespace HttpParts
}  // namespace QV
