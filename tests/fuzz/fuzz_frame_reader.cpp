// The frame reader on any bytes a peer sends. The input's first byte picks the reader (into
// bytes, unsigned bytes or a tensor) and whether it may throw; the rest goes out on one end of a
// loopback connection, which then ends. The frames read must be exactly the frames the bytes
// hold, then the end of the conversation, or a framing error when the bytes end inside a frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "qv_error_handling.h"
#include "qv_socket.h"

namespace {

namespace asio = boost::asio;
using QV::main_protocol::Socket;

struct Frames {
  std::vector<std::string> payloads;  // before the end
  bool cut = false;                   // the bytes end inside a length or a payload
};

// The frames of bytes as the protocol defines them: a 4-byte big-endian length, then the
// payload; a zero length ends the conversation.
Frames framesOf(const uint8_t* data, size_t size) {
  Frames frames;
  size_t at = 0;
  while (at < size) {
    if (size - at < 4) {
      frames.cut = true;
      return frames;
    }
    const uint32_t length = (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) |
                            uint32_t{data[at + 3]};
    at += 4;
    if (length == 0)
      return frames;
    if (size - at < length) {
      frames.cut = true;
      return frames;
    }
    frames.payloads.emplace_back(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  return frames;
}

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "frame reader fault: %s\n", what);
    std::abort();
  }
}

struct Loopback {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

// One frame read by the chosen reader; payload gets its bytes.
uint64_t frameRead(Socket& socket, int reader, bool noThrow, std::string& payload) {
  if (reader == 0) {
    std::vector<char> buffer{'x'};
    const uint64_t size = QV::main_protocol::read(socket, buffer, noThrow);
    payload.assign(buffer.begin(), buffer.end());
    check(size == 0 || buffer.size() == size, "buffer size differs from the result");
    return size;
  }
  if (reader == 1) {
    std::vector<unsigned char> buffer;
    const uint64_t size = QV::main_protocol::read(socket, buffer, noThrow);
    payload.assign(buffer.begin(), buffer.end());
    check(buffer.size() == size, "buffer size differs from the result");
    return size;
  }
  QV::BasicTensor tensor;
  const uint64_t size = QV::main_protocol::read(socket, &tensor, noThrow);
  if (size == 0 && tensor.shape.empty())
    return 0;  // the end before a frame began leaves the tensor as it was
  check(tensor.shape.size() == 1 && tensor.shape[0] == size && tensor.byteSizeGet() == size,
        "tensor shape differs from the payload");
  payload.assign(static_cast<const char*>(tensor.data), size);
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Loopback* loopback = new Loopback;
  if (size == 0)
    return 0;
  const int reader = (data[0] & 3) % 3;
  const bool noThrow = (data[0] & 4) != 0;
  const Frames expected = framesOf(data + 1, size - 1);

  Socket far(loopback->io);
  Socket near(loopback->io);
  // libFuzzer's own timer signal may interrupt the connection's set-up. An interrupted connect
  // still completes in the kernel and joins the accept queue, so it is waited for: a second
  // connection would queue behind it, and accept would hand over the first, closed one.
  boost::system::error_code ec;
  far.connect(loopback->acceptor.local_endpoint(), ec);
  for (int attempt = 0; attempt < 100 && ec == asio::error::interrupted; ++attempt)
    far.wait(Socket::wait_write, ec);
  if (!ec)
    far.remote_endpoint(ec);  // writable, but refused or reset meanwhile
  check(!ec, "no loopback connection");
  for (int attempt = 0; attempt < 100; ++attempt) {
    loopback->acceptor.accept(near, ec);
    if (ec != asio::error::interrupted)
      break;
  }
  check(!ec, "no loopback connection accepted");
  const auto peer = near.remote_endpoint(ec);
  check(!ec && peer == far.local_endpoint(), "the connection accepted is not the one written to");
  // Both ends close with a reset: a closed loopback connection would otherwise hold its port
  // for a while, and a run makes far more connections than there are ports.
  far.set_option(asio::socket_base::linger(true, 0));
  near.set_option(asio::socket_base::linger(true, 0));
  // The inputs are small (the run's -max_len): they fit the loopback buffers whole.
  asio::write(far, asio::buffer(data + 1, size - 1));
  far.shutdown(Socket::shutdown_send);

  size_t index = 0;
  for (;;) {
    std::string payload;
    uint64_t got = 0;
    try {
      got = frameRead(near, reader, noThrow, payload);
    } catch (const QVException& e) {
      check(expected.cut && index == expected.payloads.size(), "framing error on whole frames");
      check(e.code() == static_cast<int>(QV::ErrorCode::OperationFailed), "a cut frame is not OperationFailed");
      return 0;
    }
    if (got == 0) {
      check(index == expected.payloads.size(), "the conversation ended early");
      // A cut length of zero bytes is an ordinary end; any other cut is an error.
      check(!expected.cut, "a cut frame read as the end");
      return 0;
    }
    check(index < expected.payloads.size(), "more frames than sent");
    check(payload == expected.payloads[index], "payload differs from the bytes sent");
    ++index;
  }
}
