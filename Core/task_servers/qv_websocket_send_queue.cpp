#include "qv_websocket_send_queue.h"

#include <utility>

#include "qv_error_handling.h"
#include "qv_frame_stage.h"
#include "qv_websocket_channel.h"

namespace QV {
namespace HttpParts {

WebSocketSendQueue::WebSocketSendQueue(WebSocketChannel& channel)
    : m_channel(channel), m_deadline(channel.streamGet().get_executor(), [this] { expired(); }) {}

void WebSocketSendQueue::push(Outgoing outgoing) {
  if (m_closed) {
    if (outgoing.sent)
      outgoing.sent(false);
    return;
  }
  m_bytes += outgoing.message.size();
  m_queue.push_back(std::move(outgoing));
  if (m_queue.size() > 1)
    return;  // a write is under way; this one follows it
  frontWrite();
}

bool WebSocketSendQueue::fullIs() const {
  if (m_queue.empty())
    return false;
  const HttpLimits& limits = m_channel.serverGet().m_limits;
  return m_queue.size() - 1 >= limits.webSocketSendQueueMessagesMax ||
         m_bytes - m_queue.front().message.size() >= limits.webSocketSendQueueBytesMax;
}

void WebSocketSendQueue::close() {
  m_closed = true;
  std::deque<Outgoing> dropped;
  if (!m_queue.empty()) {
    // The message being written stays: its buffer is the write's until the write completes.
    dropped.swap(m_queue);
    m_queue.push_back(std::move(dropped.front()));
    dropped.pop_front();
  }
  m_bytes = m_queue.empty() ? 0 : m_queue.front().message.size();
  for (Outgoing& outgoing : dropped)
    if (outgoing.sent)
      outgoing.sent(false);
  // A timer left waiting would hold the connection (and its thread) until it fires; a write still
  // under way keeps its deadline.
  m_deadline.stopIfIdle();
}

void WebSocketSendQueue::frontWrite() {
  const Outgoing& front = m_queue.front();
  if (front.sent)
    QV_FRAME_STAGE("resultSendBegin");
  m_deadline.arm(front.deadline);
  auto& stream = m_channel.streamGet();
  stream.binary(front.binary);
  stream.async_write(net::buffer(front.message),
                     [self = m_channel.shared_from_this()](beast::error_code ec, size_t) {
                       self->sendQueueGet().written(static_cast<bool>(ec));
                     });
}

void WebSocketSendQueue::written(bool failed) {
  m_deadline.disarm();
  if (failed) {
    // Also when the reading is paused and no read would see the failure. The message stays at the
    // front until the end has dropped the others, as the one whose write was under way.
    if (!m_channel.closerGet().closingIs())
      m_channel.serverGet().endCount("websocket.write_failed");
    m_channel.closerGet().end();
  }
  Outgoing done = std::move(m_queue.front());
  m_queue.pop_front();
  m_bytes -= done.message.size();
  if (failed) {
    if (done.sent)
      done.sent(false);
    return;
  }
  // The next write starts before the sender hears of this one: a message it sends from its sent
  // call queues behind it.
  if (m_closed)
    m_deadline.stop();
  else if (!m_queue.empty())
    frontWrite();
  const bool drained = !m_closed && m_queue.empty();
  if (done.sent) {
    QV_FRAME_STAGE("resultSent");
    done.sent(true);
  }
  m_channel.readerGet().sendQueueFreed();
  // The last message has left: a close that waits for it goes on (once its sender has heard).
  if (drained && m_queue.empty())
    m_channel.closerGet().sendsDone();
}

void WebSocketSendQueue::expired() {
  QV_WARNING(ErrorCode::Timeout, "HTTP AI server: WebSocket of " + m_channel.peerGet() +
                                     " closed: its messages were not read within " +
                                     std::to_string(m_channel.sendTimeoutGet().count()) + " ms");
  m_channel.serverGet().endCount("websocket.send_timeout");
  m_channel.closerGet().end();
}

}  // namespace HttpParts
}  // namespace QV
