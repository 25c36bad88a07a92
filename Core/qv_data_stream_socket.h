// The data stream of one client connection of the TCP task server: frames arrive as socket
// frames, one per model input, and results leave as MessagePack socket frames in frame order.
#pragma once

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

 private:
  main_protocol::Socket m_connection;
  int m_frameCounter = 0;
  std::string m_peer;  // the peer's address, for the trace
};

}  // namespace QV
