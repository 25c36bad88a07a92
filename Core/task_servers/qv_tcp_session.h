// The session of the TCP task server (its listener in qv_task_server_asio.cpp): one connection's
// command loop, each command frame read within the read time-outs and answered with one reply
// frame, and the inference stream that a "stream" command turns the connection into; with what a
// session needs of the listener that accepted it. Included by the TCP server's files only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_end_counts.h"
#include "qv_server_guards.h"
#include "qv_server_operator.h"
#include "qv_socket.h"

namespace QV {

class CoreDataStreamSocket;
class ServerContext;

// What a session needs of its listener. The listener outlives its sessions: its start returns only
// once every connection thread has ended.
class TcpListenerIf {
 public:
  // A connection's entry among the listener's open connections, from the session's start to its
  // end, which comes before its socket closes: a stopping listener ends the connection through it,
  // its socket while the command loop reads it, its stream once a "stream" command took the socket.
  class Registration {
   public:
    Registration(TcpListenerIf& listener, int client, main_protocol::Socket* socket)
        : m_listener(listener), m_client(client) {
      m_listener.connectionRegister(m_client, socket);
    }
    ~Registration() { m_listener.connectionUnregister(m_client); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    void streamSet(const std::shared_ptr<CoreDataStreamSocket>& stream) {
      m_listener.connectionStreamSet(m_client, stream);
    }

   private:
    TcpListenerIf& m_listener;
    int m_client;
  };

  virtual ServerContext& contextGet() = 0;
  // The port listened on, for the access records.
  virtual int portGet() const = 0;
  // Waits out the delay a command asked for; a stopping listener ends the wait at once.
  virtual void delayWait(std::chrono::microseconds delay) = 0;
  // Whether the listener stops: a stream's cloud model fetch ends then.
  virtual bool stoppingGet() const = 0;
  // The listener's table of how connections end (kTcpEndKinds).
  virtual EndCounts& endCountsGet() = 0;

  // A stream from its command on, counted for a drain (CoreTaskServer::streamsOpenGet) until it
  // ends.
  class StreamMark {
   public:
    explicit StreamMark(TcpListenerIf& listener) : m_listener(listener) { m_listener.streamsCountAdd(1); }
    ~StreamMark() { m_listener.streamsCountAdd(-1); }
    StreamMark(const StreamMark&) = delete;
    StreamMark& operator=(const StreamMark&) = delete;

   private:
    TcpListenerIf& m_listener;
  };

 protected:
  ~TcpListenerIf() = default;

 private:
  virtual void connectionRegister(int client, main_protocol::Socket* socket) = 0;
  virtual void connectionStreamSet(int client, const std::shared_ptr<CoreDataStreamSocket>& stream) = 0;
  virtual void connectionUnregister(int client) noexcept = 0;
  virtual void streamsCountAdd(int change) noexcept = 0;
};

// One connection of the TCP task server, served on the thread that runs it. It holds the
// connection's admission under the connection cap until it ends.
class TcpSession {
 public:
  TcpSession(TcpListenerIf& listener, main_protocol::Socket socket, int client, ConnectionGate::Admission admission);
  TcpSession(const TcpSession&) = delete;
  TcpSession& operator=(const TcpSession&) = delete;

  // Serves the connection until it ends: its client's failures are error replies or log records,
  // never raised.
  void run();

  // The reply a connection from peer gets to one command frame holding text, without a
  // connection (see CoreTaskServerAsio::commandReply).
  static nlohmann::json commandReply(TcpListenerIf& listener, const std::string& text, const std::string& peer);

 private:
  // The reply to a command other than "stream"; traceName receives the op's name for the access
  // record. Raises what the command raises.
  static nlohmann::json commandRun(TcpListenerIf& listener, const nlohmann::json& command, const std::string& op,
                                   const std::string& peer, const char*& traceName);
  // One command and its answer, from its length to its reply and access record. The command's
  // exchange as it goes.
  struct Exchange {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    const char* traceName = "connectionHandle";  // the access record's name
    nlohmann::json record;  // the access record
    nlohmann::json reply;
    bool isStream = false;  // the connection became a stream: no reply, and it ends with it
    bool cut = false;       // the reply is the last: a lingering close follows it
  };
  // Serves one command; false once the connection ends.
  bool commandServe(TcpListenerIf::Registration& registration);
  // Reads the next command (its work marked in working from its first byte on) into command and
  // op, its size and op into the access record; false when the connection ends or its command
  // frame is refused unread. Raises a ConnectionCut, or what reading and parsing raise.
  bool commandTake(std::optional<ServerOperatorFace::WorkMark>& working, nlohmann::json& record,
                   nlohmann::json& command, std::string& op);
  // Sends the exchange's reply (none for a stream) and writes its access record; whether the
  // connection goes on.
  bool exchangeFinish(Exchange& exchange);
  void streamRun(const nlohmann::json& command, TcpListenerIf::Registration& registration);
  // A trusted proxy's connection: reads its PROXY header and makes the client it names the peer,
  // counted for the client under the connection cap. False when the connection must end (no valid
  // header within the read time-out, the client's share full); the refusal is logged.
  bool proxyHeaderTake();
  // One more of kind in the listener's table of endings, unless the connection came in at the stop.
  void endCount(const char* kind) {
    if (m_endsCounted)
      m_listener.endCountsGet().count(kind);
  }

  TcpListenerIf& m_listener;
  main_protocol::Socket m_socket;  // moved into the stream by a "stream" command
  int m_client;
  ConnectionGate::Admission m_admission;
  std::string m_peer;  // the client's address text, empty when it was gone before it was served
  bool m_endsCounted = true;
};

}  // namespace QV
