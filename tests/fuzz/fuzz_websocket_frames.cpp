// The client's WebSocket frame reader on any bytes a server sends after the upgrade. The input's
// first byte says where the bytes are cut, its second the incoming limit (none, or 16 to 1032
// bytes); the rest is the stream. Read whole (as the bytes that came with the upgrade's reply),
// the messages dispatched are exactly those the frames hold (data frames joined until one ends
// a message, unmasked, control frames between them taken apart), and the dispatch raises
// OperationFailed exactly where the frames break the rules: a control frame fragmented or longer
// than 125 bytes, a frame that takes a message past the limit; a length with its top bit set
// stops the reading without a message. Read cut in two (the first part with the upgrade's
// reply, the rest from the socket), the messages are the same, or a first part of them once the
// closing handshake has ended the connection. No pong counts as an answer (no ping was sent),
// and the text of a server's close names the code of its first close frame that gave one, in
// one line of bounded size. Anything else (another exception, a crash, a sanitizer report) is a
// fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "qv_error_handling.h"
#include "qv_platform_socket.h"
#include "qv_websocket_client.h"

namespace {

namespace asio = boost::asio;
using Message = std::vector<uint8_t>;

void check(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "WebSocket frame reader fault: %s\n", what.c_str());
    std::abort();
  }
}

struct Outcome {
  std::vector<Message> messages;
  bool failed = false;  // the dispatch raised OperationFailed
  int closeCode = -1;   // of the first close frame that gave one
};

// The messages of a stream as RFC 6455 frames them, with the client's limit on a message.
Outcome framesRead(const uint8_t* data, size_t size, uint64_t incomingMax) {
  Outcome outcome;
  Message message;
  size_t at = 0;
  for (;;) {
    if (size - at < 2)
      return outcome;
    const bool fin = (data[at] & 0x80) != 0;
    const uint8_t opcode = data[at] & 0x0F;
    const bool masked = (data[at + 1] & 0x80) != 0;
    uint64_t length = data[at + 1] & 0x7F;
    size_t header = 2;
    if (length == 126) {
      header = 4;
    } else if (length == 127) {
      header = 10;
    }
    if (masked)
      header += 4;
    if (size - at < header)
      return outcome;
    if (length == 126) {
      length = (uint64_t{data[at + 2]} << 8) | data[at + 3];
    } else if (length == 127) {
      length = 0;
      for (int k = 0; k < 8; ++k)
        length = (length << 8) | data[at + 2 + k];
      if (length >> 63)
        return outcome;  // the reading stops
    }
    const bool control = opcode >= 8;
    if (control && (!fin || length > 125)) {
      outcome.failed = true;
      return outcome;
    }
    const bool dataFrame = opcode <= 2;
    if (length > incomingMax || (dataFrame && message.size() + length > incomingMax)) {
      outcome.failed = true;
      return outcome;
    }
    if (size - at - header < length)
      return outcome;
    const uint8_t* payload = data + at + header;
    const auto unmasked = [&](uint64_t k) { return masked ? payload[k] ^ data[at + header - 4 + k % 4] : payload[k]; };
    if (opcode == 8 && length >= 2 && outcome.closeCode < 0)
      outcome.closeCode = (unmasked(0) << 8) | unmasked(1);
    if (dataFrame) {
      for (uint64_t k = 0; k < length; ++k)
        message.push_back(static_cast<uint8_t>(unmasked(k)));
      if (fin) {
        outcome.messages.push_back(message);
        message.clear();
      }
    }
    at += header + static_cast<size_t>(length);
  }
}

// Dispatches into outcome; false once the dispatch raised.
bool dispatch(easywsclient::WebSocket& socket, Outcome& outcome) {
  try {
    socket.dispatchBinary([&](const Message& message) { outcome.messages.push_back(message); });
  } catch (const QVException& e) {
    check(e.code() == static_cast<int>(QV::ErrorCode::OperationFailed), std::string("unexpected error: ") + e.what());
    outcome.failed = true;
    return false;
  }
  return true;
}

// The text of the server's close names the code of the first close frame that gave one.
void closeTextCheck(const easywsclient::WebSocket& socket, int code) {
  const std::string text = socket.closeTextGet();
  check(text.empty() == (code < 0), "a close text without a close code, or the reverse: " + text);
  if (text.empty())
    return;
  const std::string named = "the server closed the connection with code " + std::to_string(code);
  check(text.rfind(named, 0) == 0 && (text.size() == named.size() || text[named.size()] == ' ' || text[named.size()] == ':'),
        "close text: " + text);
  // A reason holds at most 123 bytes, each quoted in at most six ("\u0001").
  check(text.size() <= 120 + 6 * 123, "a close text of " + std::to_string(text.size()) + " bytes");
  for (const char c : text)
    check(static_cast<unsigned char>(c) >= 0x20, "a control character in the close text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context* io = new asio::io_context;
  if (size < 2)
    return 0;
  const uint8_t* stream = data + 2;
  const size_t streamSize = size - 2;
  const size_t cut = streamSize == 0 ? 0 : data[0] % (streamSize + 1);
  const bool limited = (data[1] & 1) != 0;
  const size_t incomingMax = limited ? 16 + static_cast<size_t>(data[1] >> 1) * 8 : SIZE_MAX;
  const Outcome expected = framesRead(stream, streamSize, incomingMax);
  const std::string all(reinterpret_cast<const char*>(stream), streamSize);

  // Whole: the stream came with the upgrade's reply; the dispatch reads no socket.
  {
    std::unique_ptr<easywsclient::WebSocket> socket(
        easywsclient::webSocketAdopt(QV::Platform::kSocketInvalid, true, all));
    if (limited)
      socket->limitsSet(incomingMax, -1);
    Outcome whole;
    dispatch(*socket, whole);
    check(whole.failed == expected.failed, whole.failed ? "a dispatch error on frames that keep the rules"
                                                        : "no dispatch error on frames that break the rules");
    check(whole.messages == expected.messages, "the messages differ from the frames'");
    check(socket->pingsAnsweredGet() == 0, "a pong answered a ping never sent");
    closeTextCheck(*socket, expected.closeCode);
  }

  // Cut in two: the first part with the reply, the rest from the socket.
  asio::local::stream_protocol::socket far(*io);
  asio::local::stream_protocol::socket near(*io);
  asio::local::connect_pair(far, near);
  std::unique_ptr<easywsclient::WebSocket> socket(easywsclient::webSocketAdopt(
      near.release(), true, std::string(reinterpret_cast<const char*>(stream), cut)));
  if (limited)
    socket->limitsSet(incomingMax, -1);
  Outcome pieces;
  bool going = dispatch(*socket, pieces);
  // The inputs are small (the run's -max_len): the rest fits the socket's buffer whole.
  asio::write(far, asio::buffer(stream + cut, streamSize - cut));
  for (int round = 0; going && round < 8; ++round) {
    try {
      socket->poll(0);
    } catch (const QVException& e) {
      check(false, std::string("the poll raised: ") + e.what());
    }
    going = dispatch(*socket, pieces);
  }
  const bool ended = socket->stateGet() == easywsclient::Closed;
  if (ended) {
    check(pieces.messages.size() <= expected.messages.size() &&
              std::equal(pieces.messages.begin(), pieces.messages.end(), expected.messages.begin()),
          "cut in two, the messages before the close differ");
    check(!pieces.failed || expected.failed, "cut in two, a dispatch error on frames that keep the rules");
  } else {
    check(pieces.messages == expected.messages, "cut in two, the messages differ");
    check(pieces.failed == expected.failed, "cut in two, the dispatch error differs");
  }
  check(socket->pingsAnsweredGet() == 0, "a pong answered a ping never sent");
  // The first close frame is read before anything the closing handshake leaves unread.
  closeTextCheck(*socket, expected.closeCode);
  return 0;
}
