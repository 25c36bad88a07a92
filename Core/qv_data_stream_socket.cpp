/*
 * Carries one connection's frames and results over a blocking exchange of socket frames. The
 * constructor takes the socket and notes the peer's address, frameRead fills one tensor per socket
 * frame until a read returns 0, and resultWrite encodes each result and sends it whole.
 */
#include "qv_data_stream_socket.h"

#include <cstdint>
#include <utility>

#include <boost/system/error_code.hpp>

#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(CoreDataStreamSocket);

namespace {

// A connection the peer has already reset has no address; the trace then names none.
std::string peerTextGet(main_protocol::Socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

}  // namespace

// The address is read from m_connection, not from the moved-from parameter; this relies on
// m_connection being declared before m_peer.
CoreDataStreamSocket::CoreDataStreamSocket(main_protocol::Socket&& connection)
    : m_connection(std::move(connection)), m_peer(peerTextGet(m_connection)) {}

CoreDataStreamSocket::~CoreDataStreamSocket() {
  // The overloads taking an error code do not throw on a socket failure, as a destructor must not;
  // a connection already gone is simply closed.
  boost::system::error_code ec;
  m_connection.shutdown(main_protocol::Socket::shutdown_both, ec);
  m_connection.close(ec);
}

bool CoreDataStreamSocket::frameRead(std::vector<BasicTensor>& frame, int* frameNumber) {
  QV_TRACE_SCOPE(CoreDataStreamSocket, "CoreDataStreamSocket::frameRead", Detailed, "frame %d, %zu, %s",
                 m_frameCounter, frame.size(), m_peer.c_str());
  if (frameNumber != nullptr)
    *frameNumber = m_frameCounter;
  ++m_frameCounter;
  for (BasicTensor& tensor : frame)
    if (main_protocol::read(m_connection, &tensor, false) == 0) {
      m_ended = true;
      return false;
    }
  return true;
}

void CoreDataStreamSocket::receiveShutdown() {
  boost::system::error_code ec;
  // Shuts the receiving direction only, which leaves the sending one open for results still to
  // come.
  m_connection.shutdown(main_protocol::Socket::shutdown_receive, ec);
}

void CoreDataStreamSocket::resultWrite(nlohmann::json& result, int frameNumber) {
  QV_TRACE_SCOPE(CoreDataStreamSocket, "CoreDataStreamSocket::resultWrite", Detailed, "frame = %d (%s)", frameNumber,
                 m_peer.c_str());
  const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(result);
  main_protocol::write(m_connection, reinterpret_cast<const char*>(bytes.data()), bytes.size(), false);
}

}  // namespace QV
