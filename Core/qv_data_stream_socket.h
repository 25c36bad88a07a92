// The data stream of one client connection of the TCP task server: frames arrive as socket
// frames, one per model input, and results leave as MessagePack socket frames in frame order.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "qv_data_stream.h"
#include "qv_socket.h"

namespace QV {

// The driving thread reads while pool workers write: reads and writes may overlap, writes never
// do (the ordered stream around this one serialises them).
class CoreDataStreamSocket : public CoreDataStreamIf {
 public:
  // Takes over the connected socket.
  explicit CoreDataStreamSocket(main_protocol::Socket&& connection);
  // Closes the connection.
  ~CoreDataStreamSocket() override;

  // Numbers frames 0, 1, 2, ... and reads one socket frame into each tensor; the end of the
  // connection before a frame or a zero-length frame ends the stream at once. A broken frame or a
  // socket failure raises (main_protocol::read).
  bool frameRead(std::vector<BasicTensor>& frame, int* frameNumber) override;

  // One socket frame holding the result's MessagePack encoding; a socket failure raises OsError.
  void resultWrite(nlohmann::json& result, int frameNumber) override;

  // The connection, for a reply outside the result order; the caller keeps writes from
  // overlapping those of the results.
  main_protocol::Socket& connectionGet() { return m_connection; }
  // True once a read found the end of the stream: the peer's zero-length frame or its close.
  bool endedGet() const { return m_ended; }
  // Ends the stream from another thread: a read waiting for a frame, and every later one, finds
  // the end; results can still be written.
  void receiveShutdown();

 private:
  main_protocol::Socket m_connection;
  std::atomic<bool> m_ended{false};
  int m_frameCounter = 0;
  std::string m_peer;  // the peer's address, for the trace
};

}  // namespace QV
