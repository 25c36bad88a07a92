/*
 * Holds callers and connections to the rules both servers share, and shapes the refusals they get.
 * The gate counts open connections under one mutex, in all and by peer address: admit takes a
 * place, the Admission's end gives it back, and peerChange moves it to another address while the
 * total stays as it was. A refusal is logged only after the mutex is released, so writing the log
 * holds up no other connection.
 */
#include "qv_server_guards.h"

#include <algorithm>

#include "qv_data_stream.h"
#include "qv_error_handling.h"
#include "qv_error_log.h"
#include "qv_platform.h"
#include "qv_platform_socket.h"
#include "qv_string_utilities.h"

namespace QV {

void localClientCheck(const std::string& peerAddress, const char* operation) {
  if (Platform::addressIsLoopback(peerAddress))
    return;
  // The general exception is caught and raised again with the same text, code and severity, so
  // that a caller can tell this refusal by its type.
  try {
    QV_ERROR(ErrorCode::NotSupported, "Server " + std::string(operation) + " from remote client is prohibited");
  } catch (const QVException& e) {
    throw LocalOnlyRefusal(e.what(), e.code(), e.severity());
  }
}

nlohmann::json errorReplyCreate(const std::string& text) {
  return errorResponseCreate(utf8Repair(text), nullptr);
}

void refusalLog(const std::string& kind, const std::string& text) {
  const ClientErrorScope scope(kind);
  QV_WARNING(ErrorCode::OperationFailed, text);
}

void ConnectionGate::Admission::release() {
  if (m_gate == nullptr)
    return;
  {
    std::lock_guard<std::mutex> guard(m_gate->m_mutex);
    --m_gate->m_open;
    const auto found = m_gate->m_byPeer.find(m_peer);
    // An address leaves the map with its last connection, so the map holds no entries for clients
    // long gone.
    if (found != m_gate->m_byPeer.end() && --found->second == 0)
      m_gate->m_byPeer.erase(found);
  }
  // Cleared so that a later release, such as the destructor's, does not count down twice.
  m_gate = nullptr;
}

bool ConnectionGate::Admission::peerChange(const std::string& peer, const char* server, std::string* refusal) {
  if (m_gate == nullptr || peer == m_peer)
    return m_gate != nullptr;
  {
    std::lock_guard<std::mutex> guard(m_gate->m_mutex);
    uint64_t& mine = m_gate->m_byPeer[peer];
    // With a share of 2, a client holding 1 goes to 2 and the old address drops by one; a client
    // already holding 2 is refused and no count changes.
    if (mine < m_gate->m_perPeer) {
      ++mine;
      const auto old = m_gate->m_byPeer.find(m_peer);
      if (old != m_gate->m_byPeer.end() && --old->second == 0)
        m_gate->m_byPeer.erase(old);
      m_peer = peer;
      return true;
    }
    if (mine == 0)
      m_gate->m_byPeer.erase(peer);
  }
  const std::string text = m_gate->perPeerRefusal(peer, server);
  if (refusal != nullptr)
    *refusal = text;
  return false;
}

std::string ConnectionGate::perPeerRefusal(const std::string& peer, const char* server) const {
  const std::string text = std::string(server) + ": connection from '" + peer +
                           "' refused: its address holds as many connections as one address may (" +
                           std::to_string(m_perPeer) + ", connections_per_peer_max)";
  refusalLog(std::string(server) + " connections", text);
  return text;
}

ConnectionGate::Admission ConnectionGate::admit(const std::string& peer, const char* server, std::string* refusal,
                                                bool perPeerBound) {
  std::string why;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    uint64_t& mine = m_byPeer[peer];
    if (m_open < m_total && (mine < m_perPeer || !perPeerBound)) {
      ++m_open;
      ++mine;
      // The admission keeps a plain pointer to this gate, so the gate must outlive it.
      return Admission(this, peer);
    }
    why = m_open >= m_total
              ? "the server holds as many connections as it may (" + std::to_string(m_total) + ", connections_max)"
              : "its address holds as many connections as one address may (" + std::to_string(m_perPeer) +
                    ", connections_per_peer_max)";
    // The lookup above created an entry for an unknown address; a refusal must not leave it
    // behind.
    if (mine == 0)
      m_byPeer.erase(peer);
  }
  const std::string text = std::string(server) + ": connection from '" + peer + "' refused: " + why;
  refusalLog(std::string(server) + " connections", text);
  if (refusal != nullptr)
    *refusal = text;
  return Admission();
}

}  // namespace QV
