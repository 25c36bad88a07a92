// A budget of bytes that requests hold while they arrive: the servers take a request's bytes from
// it as they buffer them and give them back once the request is complete (handed on or dropped).
// A request the budget cannot hold is refused at once instead of buffered, so that all clients
// together can make the process hold no more than the budget however many connect; and one peer
// address no more than its share, so that one host cannot take the whole budget from the others.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace QV {

// A size as the servers' refusals give it: in MiB when it is a whole number of them.
inline std::string byteSizeText(uint64_t bytes) {
  return bytes % (uint64_t{1} << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

class RequestBudget {
 public:
  // peerShare: the most bytes one peer address may hold (0: the whole capacity).
  explicit RequestBudget(uint64_t capacity, uint64_t peerShare = 0)
      : m_capacity(capacity), m_peerShare(peerShare == 0 || peerShare > capacity ? capacity : peerShare) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Why bytes were not taken.
  enum class Refusal { None, Full, PeerShare };

  // Takes bytes from the budget for peer; the refusal (nothing taken) when they do not fit.
  Refusal take(uint64_t bytes, const std::string& peer) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (bytes > m_capacity - m_used)
      return Refusal::Full;
    uint64_t& held = m_byPeer[peer];
    if (bytes > m_peerShare - held) {
      if (held == 0)
        m_byPeer.erase(peer);
      return Refusal::PeerShare;
    }
    held += bytes;
    m_used += bytes;
    return Refusal::None;
  }
  void give(uint64_t bytes, const std::string& peer) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_used -= bytes;
    const auto found = m_byPeer.find(peer);
    if (found != m_byPeer.end() && (found->second -= bytes) == 0)
      m_byPeer.erase(found);
  }

  uint64_t capacityGet() const { return m_capacity; }
  uint64_t peerShareGet() const { return m_peerShare; }
  uint64_t usedGet() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_used;
  }

  // What a refused client is told, after "refused: ".
  std::string refusalText(Refusal refusal) const {
    if (refusal == Refusal::PeerShare)
      return "the share of the server's memory budget for requests arriving that one address may hold is used up (" +
             byteSizeText(m_peerShare) + " of " + byteSizeText(m_capacity) + ")";
    return "the server's memory budget for requests arriving is used up (" + byteSizeText(m_capacity) + ")";
  }

  // Bytes held for one request of one peer, given back when it goes; a lease of no budget holds
  // nothing.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(RequestBudget* budget, std::string peer = std::string()) : m_budget(budget), m_peer(std::move(peer)) {}
    ~Lease() { release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // The peer the bytes are held for; before the first grow.
    void peerSet(const std::string& peer) { m_peer = peer; }

    // Holds bytes more; false (nothing more held, the reason in refusalGet) when the budget or
    // the peer's share cannot spare them.
    bool grow(uint64_t bytes) {
      if (m_budget == nullptr || bytes == 0)
        return true;
      m_refusal = m_budget->take(bytes, m_peer);
      if (m_refusal != Refusal::None)
        return false;
      m_held += bytes;
      return true;
    }
    void release() {
      if (m_budget != nullptr && m_held > 0)
        m_budget->give(m_held, m_peer);
      m_held = 0;
    }
    uint64_t heldGet() const { return m_held; }
    RequestBudget* budgetGet() const { return m_budget; }
    // The text of the last refusal of grow.
    std::string refusalTextGet() const { return m_budget == nullptr ? std::string() : m_budget->refusalText(m_refusal); }

   private:
    RequestBudget* m_budget = nullptr;
    std::string m_peer;
    uint64_t m_held = 0;
    Refusal m_refusal = Refusal::None;
  };

 private:
  const uint64_t m_capacity;
  const uint64_t m_peerShare;
  mutable std::mutex m_mutex;  // guards the counts
  uint64_t m_used = 0;
  std::map<std::string, uint64_t> m_byPeer;
};

}  // namespace QV
