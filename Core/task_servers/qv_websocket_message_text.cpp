/*
 * Gathers a message in one block: prepare hands out space behind the m_size bytes held, commit
 * counts what arrived there, and take moves the block out without copying.
 */
#include "qv_websocket_message_text.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace QV {
namespace HttpParts {

MessageText::mutable_buffers_type MessageText::prepare(size_t n) {
  // Subtracting avoids the overflow m_size + n could have; m_size never exceeds m_max.
  if (n > m_max - m_size)
    throw std::length_error("WebSocket message beyond its buffer's limit");
  if (n > m_capacity - m_size)
    grow(m_size + n);
  m_prepared = n;
  return {m_bytes.get() + m_size, n};
}

void MessageText::commit(size_t n) {
  m_size += std::min(n, m_prepared);
  m_prepared = 0;
}

void MessageText::consume(size_t n) {
  n = std::min(n, m_size);
  if (n < m_size)
    std::memmove(m_bytes.get(), m_bytes.get() + n, m_size - n);
  m_size -= n;
}

void MessageText::reserve(size_t bytes) {
  if (bytes > m_capacity)
    grow(std::min(bytes, m_max), false);
}

WebSocketMessage MessageText::take() {
  WebSocketMessage message{std::move(m_bytes), m_size};
  m_size = 0;
  m_capacity = 0;
  m_prepared = 0;
  return message;
}

void MessageText::grow(size_t bytes, bool doubling) {
  size_t capacity = bytes;
  // A capacity of 1000 with 1200 bytes needed becomes 2000; past half of m_max it becomes m_max,
  // so doubling cannot overflow.
  if (doubling)
    capacity = std::max(bytes, m_capacity > m_max / 2 ? m_max : m_capacity * 2);
  std::unique_ptr<uint8_t[]> larger(new uint8_t[capacity]);
  if (m_size > 0)
    std::memcpy(larger.get(), m_bytes.get(), m_size);
  m_bytes = std::move(larger);
  m_capacity = capacity;
}

}  // namespace HttpParts
}  // namespace QV
