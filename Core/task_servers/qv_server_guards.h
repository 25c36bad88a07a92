// The rules both task servers hold every peer to alike: the cap on the connections they hold, in
// all and per peer address (the process's gate is connectionGateGet of qv_server_limits.h), the
// operations kept to local clients, the error-log lines of refusals, which a flood of refused
// peers cannot turn into a flood of lines (nor can any other error a client causes:
// ClientErrorScope), and the error reply both servers give a client.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_error_handling.h"

namespace QV {

// Keeps an operation to local clients (the commands' and the metrics'): refuses (LocalOnlyRefusal,
// NotSupported, "Server " + operation + " from remote client is prohibited") a peer whose address
// is not a loopback one (127.0.0.0/8, ::1): the socket's peer, or the client a trusted proxy's
// PROXY header names.
void localClientCheck(const std::string& peerAddress, const char* operation);

// localClientCheck's refusal, which the HTTP server answers with 403 and without CORS headers.
class LocalOnlyRefusal : public QVException {
 public:
  using QVException::QVException;
};

// The error reply of both servers to a client: errorResponseCreate without model parameters, its
// bytes that are not UTF-8 (a parse error quotes the client's own) replaced by U+FFFD, so that it
// can always be sent as JSON text.
nlohmann::json errorReplyCreate(const std::string& text);

// Writes a refusal's warning to the error log through the limiter of client-caused records
// (ClientErrorScope of qv_error_log.h), all refusals of kind one kind of record: at most one
// every ten seconds, the next telling how many were passed over.
void refusalLog(const std::string& kind, const std::string& text);

class ConnectionGate {
 public:
  ConnectionGate(uint64_t total, uint64_t perPeer) : m_total(total), m_perPeer(perPeer) {}
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // One admitted connection, counted until it goes.
  class Admission {
   public:
    Admission() = default;
    Admission(ConnectionGate* gate, std::string peer) : m_gate(gate), m_peer(std::move(peer)) {}
    ~Admission() { release(); }
    Admission(Admission&& other) noexcept : m_gate(other.m_gate), m_peer(std::move(other.m_peer)) {
      other.m_gate = nullptr;
    }
    Admission& operator=(Admission&& other) noexcept {
      if (this != &other) {
        release();
        m_gate = other.m_gate;
        m_peer = std::move(other.m_peer);
        other.m_gate = nullptr;
      }
      return *this;
    }
    bool admittedGet() const { return m_gate != nullptr; }

    // Counts the connection for peer from now on instead of the address it was admitted for: a
    // trusted proxy's connection once its PROXY header named the client. False, with the
    // refusal's text in *refusal and its log line written, when peer holds its share already; the
    // admission is unchanged then.
    bool peerChange(const std::string& peer, const char* server, std::string* refusal);

   private:
    void release();
    ConnectionGate* m_gate = nullptr;
    std::string m_peer;
  };

  // Admits a connection of peer (an address text), or refuses it (an Admission that admits
  // nothing) with its text in *refusal, which names the cap, and the refusal's log line written
  // (refusalLog) for server ("ASIO AI server", "HTTP AI server"). Without perPeerBound only the
  // total bounds it: a trusted proxy's connection, which is held to its client's share once its
  // header named the client (Admission::peerChange).
  Admission admit(const std::string& peer, const char* server, std::string* refusal, bool perPeerBound = true);

  uint64_t totalGet() const { return m_total; }
  // The connections admitted and not yet gone: in all, and by peer address.
  uint64_t openGet() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_open;
  }
  std::map<std::string, uint64_t> openByPeerGet() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_byPeer;
  }

 private:
  // The refusal of peer's connection beyond its share: its text, its log line written.
  std::string perPeerRefusal(const std::string& peer, const char* server) const;

  const uint64_t m_total;
  const uint64_t m_perPeer;
  mutable std::mutex m_mutex;  // guards the counts
  uint64_t m_open = 0;
  std::map<std::string, uint64_t> m_byPeer;
};

}  // namespace QV
