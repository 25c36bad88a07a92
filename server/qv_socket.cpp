#include "qv_socket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_platform.h"
#include "qv_platform_socket.h"
#include "qv_protocol_envelope.h"
#include "qv_wait_deadline.h"

namespace QV {
namespace main_protocol {
namespace {

using boost::system::error_code;

// The peer's address for messages about a broken frame; the peer may already have reset the
// connection, and then there is none to name.
std::string peerAddressTextGet(Socket& socket) {
  error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

bool isEndOfFile(const error_code& ec) { return ec == boost::asio::error::eof; }

}  // namespace

void frame_broken_raise(Socket& socket, const error_code& ec, bool inPayload, size_t received, uint32_t length) {
  if (!inPayload)
    QV_ERROR(ErrorCode::OperationFailed, "Fail to read incoming packet length from socket " + peerAddressTextGet(socket));
  if (isEndOfFile(ec)) {
    QV_ERROR(ErrorCode::OperationFailed, "Fail to read incoming packet payload from socket " +
                                             peerAddressTextGet(socket) + ": connection closed after " +
                                             std::to_string(received) + " of " + std::to_string(length) + " bytes");
  }
  QV_ERROR(ErrorCode::OsError, ec.message());
}

bool length_read(Socket& socket, bool noThrow, uint32_t& length) {
  std::array<unsigned char, 4> header{};
  error_code ec;
  size_t count = 0;
  // A signal handled while the read waits interrupts it; the frame goes on regardless.
  do {
    ec.clear();
    count += boost::asio::read(socket, boost::asio::buffer(header.data() + count, header.size() - count), ec);
  } while (ec == boost::asio::error::interrupted && count < header.size());
  if (count == 0)
    return false;  // ended or failed before a frame began: an ordinary end of stream
  if (count < header.size())
    frame_broken_raise(socket, ec, false, count, 0);
  if (ec && !isEndOfFile(ec)) {
    if (noThrow)
      return false;
    QV_ERROR(ErrorCode::OsError, ec.message());
  }
  length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  return true;
}

size_t read_some_timed(Socket& socket, void* data, size_t size, int timeoutMs, error_code& ec) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    ec.clear();
    int waitMs = -1;
    // Past the deadline what is there already is still taken: a time-out shorter than a
    // millisecond's rounding never refuses bytes that came.
    bool last = false;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      last = left <= 0;
      waitMs = last ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }
    const int ready = Platform::socketWait(socket.native_handle(), false, waitMs);
    if (ready < 0) {
      ec = error_code(Platform::osErrorLast(), boost::system::system_category());
      return 0;
    }
    if (ready == 0) {
      if (last) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      continue;
    }
    const size_t count = socket.read_some(boost::asio::buffer(data, size), ec);
    if (count > 0 || (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again &&
                      ec != boost::asio::error::interrupted))
      return count;
  }
}

namespace {

// Reads length payload bytes into payload (any contiguous byte container), growing it
// geometrically as pieces arrive. Returns the length; 0 with payload emptied after a socket
// failure with noThrow.
template <typename Container>
uint64_t payloadRead(Socket& socket, Container& payload, uint32_t length, bool noThrow) {
  payload.clear();
  error_code ec;
  size_t received = 0;
  while (received < length) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - received, kPieceSize));
    if (payload.capacity() < received + piece)
      payload.reserve(std::min<size_t>(length, std::max(received + piece, 2 * payload.capacity())));
    payload.resize(received + piece);
    const size_t count = socket.read_some(boost::asio::buffer(&payload[received], piece), ec);
    received += count;
    payload.resize(received);
    if (ec == boost::asio::error::interrupted) {
      ec.clear();  // a signal handled while the read waited
      continue;
    }
    if (ec)
      break;
  }
  if (received == length)
    return length;

  payload.clear();
  if (noThrow && !isEndOfFile(ec))
    return 0;
  frame_broken_raise(socket, ec, true, received, length);
}

}  // namespace

void byteTensorMake(BasicTensor& tensor, std::string payload) {
  tensor = BasicTensor();
  tensor.id = 0;
  tensor.shape = {payload.size()};
  tensor.linearSize = payload.size();
  tensor.elementSize = 1;
  tensor.elementType = &typeid(char);
  tensor.dataHolder = std::move(payload);
  std::string& held = std::get<std::string>(tensor.dataHolder);
  tensor.data = held.empty() ? nullptr : held.data();
  tensor.dataNotOwned = true;
}

uint64_t payload_read(Socket& socket, std::vector<char>& buffer, uint32_t length, bool noThrow) {
  return payloadRead(socket, buffer, length, noThrow);
}

template <typename Byte>
uint64_t read(Socket& socket, std::vector<Byte>& buffer, bool noThrow) {
  uint32_t length = 0;
  if (!length_read(socket, noThrow, length))
    return 0;
  return payloadRead(socket, buffer, length, noThrow);
}

template uint64_t read<char>(Socket&, std::vector<char>&, bool);
template uint64_t read<unsigned char>(Socket&, std::vector<unsigned char>&, bool);

uint64_t read(Socket& socket, BasicTensor* tensor, bool noThrow) {
  QV_CHECK_NE(tensor, nullptr);
  uint32_t length = 0;
  if (!length_read(socket, noThrow, length))
    return 0;
  std::string payload;
  try {
    const uint64_t count = payloadRead(socket, payload, length, noThrow);
    byteTensorMake(*tensor, std::move(payload));
    return count;
  } catch (...) {
    byteTensorMake(*tensor, std::string());
    throw;
  }
}

void byteTensorAdopt(BasicTensor& tensor, std::unique_ptr<uint8_t[]> storage, size_t size) {
  tensor = BasicTensor();
  tensor.id = 0;
  tensor.shape = {size};
  tensor.linearSize = size;
  tensor.elementSize = 1;
  tensor.elementType = &typeid(char);
  tensor.data = storage.release();
  tensor.dataNotOwned = false;
}

uint64_t write(Socket& socket, const char* data, uint64_t size, bool noThrow) {
  if (size > kPayloadSizeMax) {
    QV_ERROR(ErrorCode::IncorrectParameter, "Packet payload of " + std::to_string(size) +
                                                " bytes exceeds the largest packet payload of " +
                                                std::to_string(kPayloadSizeMax) + " bytes");
  }
  const std::array<unsigned char, 4> header{static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                            static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  // One gather write: the length and the payload leave together, in pieces of at most
  // kPieceSize bytes, and the payload is not copied.
  const std::array<boost::asio::const_buffer, 2> frame{boost::asio::buffer(header),
                                                       boost::asio::buffer(data, static_cast<size_t>(size))};
  error_code ec;
  const size_t count = boost::asio::write(socket, frame, ec);
  if (ec && !isEndOfFile(ec)) {
    if (noThrow)
      return 0;
    QV_ERROR(ErrorCode::OsError, ec.message());
  }
  return count > header.size() ? count - header.size() : 0;
}


// ---- the client half ----

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// No deadline for a time-out of 0.
Deadline deadlineGet(size_t timeoutMs) {
  if (timeoutMs == 0)
    return std::nullopt;
  return waitDeadlineGet<std::chrono::milliseconds>(static_cast<double>(timeoutMs), Clock::now());
}

// Runs the event loop on the calling thread until done is set or the deadline passed; other
// work of the loop runs meanwhile. A wait check runs between slices of kWaitSlice; what it
// throws leaves here.
void loopRun(boost::asio::io_context& context, const bool& done, const Deadline& deadline,
             const WaitCheck& check = WaitCheck()) {
  context.restart();
  if (check) {
    while (!done) {
      const Clock::time_point slice = Clock::now() + kWaitSlice;
      if (context.run_one_until(deadline ? std::min(*deadline, slice) : slice) > 0)
        continue;
      if (context.stopped() || (deadline && Clock::now() >= *deadline))
        return;
      check();
    }
  } else if (deadline) {
    while (!done && context.run_one_until(*deadline) > 0) {
    }
  } else {
    while (!done && context.run_one() > 0) {
    }
  }
}

// Reads the whole buffer asynchronously. False when the deadline passed first; the read is then
// cancelled and has completed before this returns, so nothing refers to the buffer any more.
bool bufferReadUntil(boost::asio::io_context& context, Socket& socket, boost::asio::mutable_buffer buffer,
                     const Deadline& deadline, size_t& count, error_code& ec, const WaitCheck& check) {
  bool done = false;
  boost::asio::async_read(socket, buffer, [&](const error_code& e, size_t n) {
    ec = e;
    count = n;
    done = true;
  });
  try {
    loopRun(context, done, deadline, check);
  } catch (...) {
    error_code ignored;
    socket.cancel(ignored);
    loopRun(context, done, std::nullopt);
    throw;
  }
  if (done)
    return true;
  error_code ignored;
  socket.cancel(ignored);
  loopRun(context, done, std::nullopt);
  // A read that completed while it was being cancelled counts as done.
  return ec != boost::asio::error::operation_aborted;
}

// Capacity for a payload that has received bytes and is about to read piece more: grows
// geometrically towards the announced length, so an announcement alone costs nothing.
template <typename Container>
void payloadReserve(Container& payload, size_t received, size_t piece, uint32_t length) {
  if (payload.capacity() < received + piece)
    payload.reserve(std::min<size_t>(length, std::max(received + piece, 2 * payload.capacity())));
}

std::string payloadClosedText(Socket& socket, size_t received, uint32_t length) {
  return "Fail to read incoming packet payload from socket " + peerAddressTextGet(socket) +
         ": connection closed after " + std::to_string(received) + " of " + std::to_string(length) + " bytes";
}

// One asynchronous payload read: the caller's payload and handler, kept alive by the pending
// read itself.
template <typename Container>
struct PayloadRead {
  PayloadRead(Socket& socket_, Container& payload_, uint32_t length_, std::function<void(const error_code&)> handler_)
      : socket(socket_), payload(payload_), length(length_), handler(std::move(handler_)) {}
  Socket& socket;
  Container& payload;
  uint32_t length;
  std::function<void(const error_code&)> handler;
};

template <typename Container>
void payloadPieceRead(const std::shared_ptr<PayloadRead<Container>>& read) {
  const size_t received = read->payload.size();
  if (received >= read->length) {
    read->handler(error_code());
    return;
  }
  const size_t piece = static_cast<size_t>(std::min<uint64_t>(read->length - received, kPieceSize));
  payloadReserve(read->payload, received, piece, read->length);
  read->payload.resize(received + piece);
  read->socket.async_read_some(boost::asio::buffer(&read->payload[received], piece),
                               [read, received](const error_code& ec, size_t count) {
                                 read->payload.resize(received + count);
                                 if (ec) {
                                   read->handler(ec);
                                   return;
                                 }
                                 payloadPieceRead(read);
                               });
}

}  // namespace

Socket socket_connect(boost::asio::io_context& context, const std::string& host, int port, size_t timeoutMs,
                      int attempts) {
  using boost::asio::ip::tcp;
  const std::string portText = std::to_string(port);
  Socket socket(context);
  error_code ec;
  tcp::resolver resolver(context);
  const tcp::resolver::results_type endpoints = resolver.resolve(tcp::v4(), host, portText, ec);
  error_code lastEc;
  bool connected = false;
  int made = 0;
  // One deadline for the whole call: an attempt that timed out is the last, and a refusal
  // is asked again only within what is left of it.
  const Deadline deadline = deadlineGet(timeoutMs);
  for (int attempt = 0; !ec && attempt < attempts && !connected; ++attempt) {
    if (attempt > 0 && deadline && Clock::now() >= *deadline)
      break;
    ++made;
    bool done = false;
    error_code connectEc;
    boost::asio::async_connect(socket, endpoints, [&](const error_code& e, const tcp::endpoint&) {
      connectEc = e;
      done = true;
    });
    loopRun(context, done, deadline);
    if (!done) {
      // Closing cancels the connect; it must complete before the next attempt reuses the socket.
      error_code ignored;
      socket.close(ignored);
      loopRun(context, done, std::nullopt);
      connectEc = boost::asio::error::timed_out;
    }
    connected = !connectEc;
    // The process ran out of descriptors, buffers or memory: the host was never asked, and asking
    // again would fail alike. Not a failure of the host, so callers must not read it as one.
    if (!connected && connectEc.category() == boost::system::system_category() &&
        Platform::isResourceExhaustion(connectEc.value())) {
      error_code ignored;
      socket.close(ignored);
      QV_ERROR(ErrorCode::ResourceAccess, "Error connecting to " + host + ":" + portText + ": " + connectEc.message() +
                                              " (this process ran out of it; the host was not asked)");
    }
    // The last failure is the one reported; every attempt starts afresh.
    if (!connected) {
      error_code ignored;
      socket.close(ignored);
      lastEc = connectEc;
      if (connectEc == boost::asio::error::timed_out)
        break;
    }
  }
  if (!connected && !ec)
    ec = lastEc;
  // The texts count the attempts made, not the ones allowed: a name that does not resolve makes
  // none, and a time-out that never ran is not mentioned.
  if (!connected && made == 0) {
    QV_ERROR(ErrorCode::OsError, "Error connecting to " + host + ":" + portText + ": " +
                                     (ec ? ec.message() : std::string("no attempt allowed")) +
                                     " (no connection attempted)");
  }
  // Refused at once: the time-out had no part in it, the likely cause is a wrong port.
  if (!connected && ec == boost::asio::error::connection_refused) {
    QV_ERROR(ErrorCode::OsError, "Error connecting to " + host + ":" + portText + ": connection refused (" +
                                     std::to_string(made) + " attempts; nothing listens on that port)");
  }
  if (!connected) {
    QV_ERROR(ErrorCode::OsError, "Error connecting to " + host + ":" + portText + " after " + std::to_string(made) +
                                     (made == 1 ? " attempt" : " attempts") + " with timeout " +
                                     std::to_string(timeoutMs) + " ms: " + ec.message());
  }
  socket.set_option(tcp::no_delay(true));
  return socket;
}

void payloadTooLargeRaise(Socket& socket, uint64_t size, uint64_t sizeMax) {
  QV_ERROR(ErrorCode::OperationFailed, "Packet payload of " + std::to_string(size) + " bytes announced by socket " +
                                           peerAddressTextGet(socket) + " exceeds the limit of " +
                                           std::to_string(sizeMax) + " bytes");
}

void write_timed(Socket& socket, const char* data, uint64_t size, size_t timeoutMs) {
  if (size > kPayloadSizeMax) {
    QV_ERROR(ErrorCode::IncorrectParameter, "Packet payload of " + std::to_string(size) +
                                                " bytes exceeds the largest packet payload of " +
                                                std::to_string(kPayloadSizeMax) + " bytes");
  }
  const FrameHeader header{static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                           static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  error_code ec;
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec)
      QV_ERROR(ErrorCode::OsError, ec.message());
  }
  const Deadline deadline = deadlineGet(timeoutMs);
  const uint64_t total = size + header.size();
  uint64_t sent = 0;
  while (sent < total) {
    // The rest of the frame: what is left of the length, then what is left of the payload.
    const size_t headerSent = static_cast<size_t>(std::min<uint64_t>(sent, header.size()));
    const size_t dataSent = static_cast<size_t>(sent - headerSent);
    const std::array<boost::asio::const_buffer, 2> rest{
        boost::asio::buffer(header.data() + headerSent, header.size() - headerSent),
        boost::asio::buffer(data + dataSent, static_cast<size_t>(size) - dataSent)};
    const size_t count = socket.write_some(rest, ec);
    sent += count;
    if (!ec)
      continue;
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again)
      QV_ERROR(ErrorCode::OsError, ec.message());
    int waitMs = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        QV_CRITICAL(ErrorCode::Timeout, "Timeout " + std::to_string(timeoutMs) + " ms sending a packet to socket " +
                                            peerAddressTextGet(socket) + " (" + std::to_string(sent) + " of " +
                                            std::to_string(total) + " bytes taken)");
      }
      waitMs = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }
    if (Platform::socketWritableWait(socket.native_handle(), waitMs) < 0)
      QV_ERROR(ErrorCode::OsError, "waiting to send on socket " + peerAddressTextGet(socket) + " failed");
  }
}

uint64_t read_async(boost::asio::io_context& context, Socket& socket, std::vector<unsigned char>& payload,
                    bool noThrow, size_t timeoutMs, uint64_t sizeMax, const WaitCheck& check) {
  FrameHeader header{};
  size_t count = 0;
  error_code ec;
  if (!bufferReadUntil(context, socket, boost::asio::buffer(header), deadlineGet(timeoutMs), count, ec, check)) {
    if (noThrow)
      return 0;
    QV_ERROR(ErrorCode::OperationFailed, "Timeout reading packet header from socket " + peerAddressTextGet(socket));
  }
  if (count == 0)
    return 0;  // ended or failed before a frame began: an ordinary end of stream
  if (count < header.size())
    QV_ERROR(ErrorCode::OperationFailed, "Fail to read incoming packet length from socket " + peerAddressTextGet(socket));
  if (ec && !isEndOfFile(ec)) {
    if (noThrow)
      return 0;
    QV_ERROR(ErrorCode::OsError, ec.message());
  }

  const uint32_t length = headerLengthGet(header);
  if (length > sizeMax)
    payloadTooLargeRaise(socket, length, sizeMax);
  payload.clear();
  const Deadline deadline = deadlineGet(timeoutMs);
  size_t received = 0;
  while (received < length) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - received, kPieceSize));
    payloadReserve(payload, received, piece, length);
    payload.resize(received + piece);
    size_t got = 0;
    const bool finished =
        bufferReadUntil(context, socket, boost::asio::buffer(&payload[received], piece), deadline, got, ec, check);
    received += got;
    payload.resize(received);
    if (!finished) {
      payload.clear();
      if (noThrow)
        return 0;
      QV_ERROR(ErrorCode::OperationFailed, "Timeout reading packet payload from socket " + peerAddressTextGet(socket));
    }
    if (ec)
      break;
  }
  if (received == length)
    return length;

  payload.clear();
  if (isEndOfFile(ec))
    QV_ERROR(ErrorCode::OperationFailed, payloadClosedText(socket, received, length));
  if (noThrow)
    return 0;
  QV_ERROR(ErrorCode::OsError, ec.message());
}

uint32_t headerLengthGet(const FrameHeader& header) {
  return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | uint32_t{header[3]};
}

void initiate_read(Socket& socket, FrameHeader& header,
                   std::function<void(const boost::system::error_code& ec, size_t count)> handler) {
  boost::asio::async_read(socket, boost::asio::buffer(header), std::move(handler));
}

void payload_read_async(Socket& socket, std::vector<unsigned char>& payload, uint32_t length,
                        std::function<void(const boost::system::error_code& ec)> handler) {
  payload.clear();
  payloadPieceRead(std::make_shared<PayloadRead<std::vector<unsigned char>>>(socket, payload, length, std::move(handler)));
}

std::function<bool(size_t timeoutMs)> write_async(Socket& socket, const char* data, uint64_t size) {
  if (size > kPayloadSizeMax) {
    QV_ERROR(ErrorCode::IncorrectParameter, "Packet payload of " + std::to_string(size) +
                                                " bytes exceeds the largest packet payload of " +
                                                std::to_string(kPayloadSizeMax) + " bytes");
  }
  // Shared by the pending write and the waiter, whichever ends last.
  struct Progress {
    uint64_t total = 0;
    std::atomic<uint64_t> written{0};
    std::mutex mutex;
    std::condition_variable done;
    FrameHeader header{};
    std::vector<char> data;
  };
  auto progress = std::make_shared<Progress>();
  progress->total = size + progress->header.size();
  progress->header = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                      static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  progress->data.assign(data, data + size);
  const std::array<boost::asio::const_buffer, 2> frame{boost::asio::buffer(progress->header),
                                                       boost::asio::buffer(progress->data)};
  // A failed write is only seen by the waiter as a frame not written: the handler runs inside
  // somebody's event loop, where an exception would end that loop's work instead.
  boost::asio::async_write(socket, frame, [progress](const error_code&, size_t count) {
    {
      std::lock_guard<std::mutex> lock(progress->mutex);
      progress->written += count;
    }
    progress->done.notify_all();
  });
  return [progress](size_t timeoutMs) {
    std::unique_lock<std::mutex> lock(progress->mutex);
    const auto complete = [&progress] { return progress->written == progress->total; };
    if (timeoutMs == 0)
      return complete();
    return progress->done.wait_until(lock, *deadlineGet(timeoutMs), complete);
  };
}

}  // namespace main_protocol

std::string peerAddressGet(main_protocol::Socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec)
    QV_ERROR(ErrorCode::OsError, ec.message());
  return endpoint.address().to_string();
}

uint64_t jsonSend(main_protocol::Socket& socket, const nlohmann::json& message, bool binary, size_t timeoutMs) {
  const auto send = [&socket, timeoutMs](const char* data, uint64_t size) {
    if (timeoutMs == 0)
      return main_protocol::write(socket, data, size, false);
    main_protocol::write_timed(socket, data, size, timeoutMs);
    return size;
  };
  if (message.empty())
    return send(nullptr, 0);
  const nlohmann::json prepared = messagePrepareJson(message);
  if (binary) {
    const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(prepared);
    return send(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const std::string text = prepared.dump();
  return send(text.data(), text.size());
}

uint64_t responseSend(main_protocol::Socket& socket, const nlohmann::json& reply, bool binary, size_t timeoutMs) {
  const std::string peer = peerAddressGet(socket);
  // The reply may be the very thing that failed (a text with invalid UTF-8): its text for the
  // warning must not fail the same way.
  const auto replyText = [&reply] { return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  try {
    return jsonSend(socket, reply, binary, timeoutMs);
  } catch (const std::exception& e) {
    QV_WARNING(ErrorCode::ExecutionFailed, "Exception '" + std::string(e.what()) + "' while sending response '" +
                                               replyText() + "' to client " + peer);
  } catch (...) {
    QV_WARNING(ErrorCode::ExecutionFailed,
               "Unknown exception while sending response '" + replyText() + "' to client " + peer);
  }
  return ~uint64_t{0};
}

}  // namespace QV
