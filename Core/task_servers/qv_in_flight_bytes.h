// The bytes of stream frames in flight, from their arrival until their result has left or was
// dropped, all streams of both servers together (TCP and WebSocket): a stream reads its next
// frame only when there is room for it, so that a client with a deep queue meets back-pressure
// instead of growing the process. Each frame holds its bytes as an owned lease that gives them
// back when it goes, whichever way the frame ends (result sent or dropped, connection closed,
// stream cut off, server stopped); a stream keeps the leases of its frames in one ledger.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace QV {

class InFlightBytes {
 public:
  // peerShare: the most one peer address may hold (0: the whole bound); an address that holds
  // nothing may still take one frame of any size that the bound has room for.
  explicit InFlightBytes(uint64_t bound, uint64_t peerShare = 0);
  InFlightBytes(const InFlightBytes&) = delete;
  InFlightBytes& operator=(const InFlightBytes&) = delete;

  // The bytes of one frame of one peer, given back by its destructor. The first input of a frame
  // is admitted only when it fits both the bound and the peer's share, or when nothing but the
  // frame itself is in flight (of all streams, of the peer): no frame waits for ever, however
  // large. The later inputs of a frame whose first one was admitted may take the bound once more
  // beyond it, whatever the peer's share: they never wait for room that other streams' first
  // inputs took (those fit within the bound), so no two streams whose frames have begun wait for
  // each other, and all together hold at most twice the bound and one frame.
  class Lease {
   public:
    Lease() = default;
    Lease(InFlightBytes* bound, std::string peer) : m_bound(bound), m_peer(std::move(peer)) {}
    ~Lease() { release(); }
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Holds bytes more of the input being read; false (nothing more held) when it must wait. A
    // lease of no bound holds nothing and never waits.
    bool grow(uint64_t bytes);
    // The input being read is whole: the frame's later inputs are its own admission.
    void inputEnd() { m_begun = m_held > 0; }
    void release();
    uint64_t heldGet() const { return m_held; }
    // What the last grow that failed found full: the bound of all streams, or the share of the
    // peer's address.
    std::string fullTextGet() const;

   private:
    InFlightBytes* m_bound = nullptr;
    std::string m_peer;
    uint64_t m_held = 0;
    bool m_begun = false;      // an input of the frame is whole
    bool m_shareFull = false;  // the last grow that failed found the peer's share full
  };

  // Registered while it lives: wake is called, under the bound's lock, each time bytes are given
  // back. It must only wake its stream (post to its loop), never call back into the bound.
  class Waiter {
   public:
    Waiter(InFlightBytes& bound, std::function<void()> wake);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

   private:
    InFlightBytes& m_bound;
    uint64_t m_id;
  };

  uint64_t boundGet() const { return m_bound; }
  uint64_t peerShareGet() const { return m_peerShare; }
  uint64_t usedGet() const;
  // What one address holds.
  uint64_t peerUsedGet(const std::string& peer) const;

 private:
  // Under m_mutex.
  bool fits(uint64_t bytes, uint64_t own, uint64_t peerHeld) const;
  bool laterFits(uint64_t bytes, uint64_t own) const;
  void give(uint64_t bytes, const std::string& peer);

  const uint64_t m_bound;
  const uint64_t m_peerShare;
  mutable std::mutex m_mutex;  // guards the counts and the waiters
  uint64_t m_used = 0;
  std::map<std::string, uint64_t> m_byPeer;
  uint64_t m_waiterSerial = 0;
  std::map<uint64_t, std::function<void()>> m_waiters;
};

// The leases of one stream's frames: the frame being read, and each frame read whose result has
// not left yet, by frame number. Shared by the stream's reader and its sink; every call from any
// thread. What it still holds when it goes is given back.
class InFlightLedger {
 public:
  // bound: none holds nothing and never waits.
  InFlightLedger(InFlightBytes* bound, std::string peer) : m_bound(bound), m_peer(peer), m_pending(bound, peer) {}
  InFlightLedger(const InFlightLedger&) = delete;
  InFlightLedger& operator=(const InFlightLedger&) = delete;

  // Holds bytes more for the frame being read (InFlightBytes::Lease::grow).
  bool pendingGrow(uint64_t bytes);
  // What the last pendingGrow that failed found full.
  std::string fullTextGet() const;
  // An input of the frame being read is whole.
  void inputEnd();
  uint64_t pendingGet() const;
  // The frame being read is complete under its number: its bytes stay held until its result
  // leaves or is dropped.
  void frameComplete(int frame);
  // The frame being read did not complete: its bytes go back.
  void pendingDrop();
  // The lease of a frame whose result leaves now, taken out of the ledger (none held: empty).
  InFlightBytes::Lease frameTake(int frame);
  // Gives back everything: the stream has ended.
  void clear();

  InFlightBytes* boundGet() const { return m_bound; }
  const std::string& peerGet() const { return m_peer; }

 private:
  InFlightBytes* const m_bound;
  const std::string m_peer;
  mutable std::mutex m_mutex;  // guards the leases; taken before the bound's own lock
  InFlightBytes::Lease m_pending;
  std::map<int, InFlightBytes::Lease> m_frames;
};

}  // namespace QV
