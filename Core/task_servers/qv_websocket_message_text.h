// The incoming message of a WebSocket channel's reader (qv_websocket_reader.h) as a dynamic buffer
// over the storage that is handed on whole: the bytes are read into their final place, with no
// copy out of a read buffer afterwards and no zero-fill before. Included by the reader only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/buffer.hpp>

#include "qv_http_server.h"

namespace QV {
namespace HttpParts {

class MessageText {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  // max: the most the message may hold; a prepare beyond it raises std::length_error.
  explicit MessageText(size_t max) : m_max(max) {}

  // The dynamic buffer that Beast's read fills.
  size_t size() const { return m_size; }
  size_t max_size() const { return m_max; }
  size_t capacity() const { return m_capacity; }
  const_buffers_type data() const { return {m_bytes.get(), m_size}; }
  mutable_buffers_type prepare(size_t n);
  void commit(size_t n);
  void consume(size_t n);

  // Sizes the storage once the length of what is coming is known, so that it is not regrown (and
  // copied) as pieces arrive.
  void reserve(size_t bytes);
  // The message, leaving the buffer empty and without storage.
  WebSocketMessage take();

 private:
  // Storage of at least bytes, what was read moved over; growing for a piece at least doubles,
  // so a message whose length is not known ahead is not copied for every piece.
  void grow(size_t bytes, bool doubling = true);

  std::unique_ptr<uint8_t[]> m_bytes;
  size_t m_size = 0;
  size_t m_capacity = 0;
  size_t m_prepared = 0;  // the bytes of the last prepare, of which commit counts what came
  size_t m_max;
};

}  // namespace HttpParts
}  // namespace QV
