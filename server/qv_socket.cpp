#include "qv_socket.h"

#include <algorithm>
#include <array>
#include <typeinfo>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "qv_checks.h"
#include "qv_client_structs.h"
#include "qv_error_handling.h"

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

// Reads the 4 length bytes. False: no frame follows (end of stream, or a socket failure with
// noThrow).
bool lengthRead(Socket& socket, bool noThrow, uint32_t& length) {
  std::array<unsigned char, 4> header{};
  error_code ec;
  const size_t count = boost::asio::read(socket, boost::asio::buffer(header), ec);
  if (count == 0)
    return false;  // ended or failed before a frame began: an ordinary end of stream
  if (count < header.size())
    QV_ERROR(ErrorCode::OperationFailed, "Fail to read incoming packet length from socket " + peerAddressTextGet(socket));
  if (ec && !isEndOfFile(ec)) {
    if (noThrow)
      return false;
    QV_ERROR(ErrorCode::OsError, ec.message());
  }
  length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  return true;
}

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
    if (ec)
      break;
  }
  if (received == length)
    return length;

  payload.clear();
  if (isEndOfFile(ec)) {
    QV_ERROR(ErrorCode::OperationFailed, "Fail to read incoming packet payload from socket " +
                                             peerAddressTextGet(socket) + ": connection closed after " +
                                             std::to_string(received) + " of " + std::to_string(length) + " bytes");
  }
  if (noThrow)
    return 0;
  QV_ERROR(ErrorCode::OsError, ec.message());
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

template <typename Byte>
uint64_t read(Socket& socket, std::vector<Byte>& buffer, bool noThrow) {
  uint32_t length = 0;
  if (!lengthRead(socket, noThrow, length))
    return 0;
  return payloadRead(socket, buffer, length, noThrow);
}

template uint64_t read<char>(Socket&, std::vector<char>&, bool);
template uint64_t read<unsigned char>(Socket&, std::vector<unsigned char>&, bool);

uint64_t read(Socket& socket, BasicTensor* tensor, bool noThrow) {
  QV_CHECK_NE(tensor, nullptr);
  uint32_t length = 0;
  if (!lengthRead(socket, noThrow, length))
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

}  // namespace main_protocol

std::string peerAddressGet(main_protocol::Socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec)
    QV_ERROR(ErrorCode::OsError, ec.message());
  return endpoint.address().to_string();
}

uint64_t jsonSend(main_protocol::Socket& socket, const nlohmann::json& message, bool binary) {
  if (message.empty())
    return main_protocol::write(socket, nullptr, 0, false);
  const nlohmann::json prepared = messagePrepareJson(message);
  if (binary) {
    const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(prepared);
    return main_protocol::write(socket, reinterpret_cast<const char*>(bytes.data()), bytes.size(), false);
  }
  const std::string text = prepared.dump();
  return main_protocol::write(socket, text.data(), text.size(), false);
}

uint64_t responseSend(main_protocol::Socket& socket, const nlohmann::json& reply, bool binary) {
  const std::string peer = peerAddressGet(socket);
  // The reply may be the very thing that failed (a text with invalid UTF-8): its text for the
  // warning must not fail the same way.
  const auto replyText = [&reply] { return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  try {
    return jsonSend(socket, reply, binary);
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
