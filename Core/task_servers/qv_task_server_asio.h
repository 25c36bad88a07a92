// The TCP task server: serves each client connection on a thread of its own, one command frame
// and one reply frame at a time, or as an inference stream after a "stream" command.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_task_server.h"

namespace QV {

class CoreTaskServerAsioImpl;

class CoreTaskServerAsio : public CoreTaskServer {
 public:
  // Takes the core, the local zoo of the directory and the cloud zoo, and rescans the
  // directory; with startNow serves before returning, until stopped.
  CoreTaskServerAsio(int port, bool startNow, const std::string& zooDirectory,
                     const ServerOptions& options = ServerOptions());
  // Neither stops nor waits: the owner stops the server and waits for start to return first.
  ~CoreTaskServerAsio() override;

  // Listens on the options' host (every IPv4 address without one); a port that cannot be bound
  // raises before the server runs.
  // Returns once stopped and every connection ended; a connection thread's error is raised.
  void start() override;
  void stop() override;
  int portGet() override;
  // Its accounting's "server": {"connections_open" (command connections and streams),
  // "streams_open", "handler_threads" (connection threads not yet ended)}. While draining a connection that comes gets an error reply naming the drain and is closed, a
  // "stream" command on a connection already open the same reply; the drain waits for the streams
  // and the commands whose reply has not left.
  ServerOperatorFace& operatorGet() override;
  // 0: the metrics port is served beside this server (qv_task_server_factory.cpp).
  int metricsPortGet() override { return 0; }

  // The reply a connection from peer (its address text) gets to one command frame holding
  // text, without a connection: failures are error replies, and "stream", which takes the
  // connection over, is refused. For tests that try the commands on any text.
  nlohmann::json commandReply(const std::string& text, const std::string& peer);

 private:
  std::unique_ptr<CoreTaskServerAsioImpl> m_impl;
};

// A one-shot client of a TCP task server: connects, sends the command text (the zero-length
// frame for the empty text) and, with a reply pointer, reads and version-checks one reply
// (false and "" when the server ended the conversation instead). Connection failures raise.
bool sendToServer(const std::string& command, std::string* reply, const std::string& host, int port);

}  // namespace QV
