// The bytes of stream frames in flight, from their arrival until their result has left or was
// dropped, all streams of both servers together (TCP and WebSocket): a stream reads on only while
// there is room for what has come, so that a client with a deep queue meets back-pressure instead
// of growing the process, and a client that announces much and sends little holds little. Each frame holds its bytes as an owned lease that gives them
// back when it goes, whichever way the frame ends (result sent or dropped, connection closed,
// stream cut off, server stopped); a stream keeps the leases of its frames in one ledger.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace QV {

class InFlightBytes {
 public:
  // peerShare: the most one peer address may hold (0: the whole bound); an address that holds
  // nothing may still take the first input of one frame of any size.
  explicit InFlightBytes(uint64_t bound, uint64_t peerShare = 0);
  InFlightBytes(const InFlightBytes&) = delete;
  InFlightBytes& operator=(const InFlightBytes&) = delete;

  // What a grow did: the bytes are held, or there is no room for them now (the frame may wait for
  // room), or there never will be (the frame is refused).
  enum class Growth { Taken, Full, Refused };

  // The bytes of one frame of one peer, charged as they arrive and given back by its destructor.
  // A frame's first bytes (its admission) must fit the bound; once it has begun, its further
  // bytes may take the bound once more beyond it, and the oldest frame of all that are being read
  // never waits for the bound at all: two streams whose frames have begun never wait for each
  // other however their pieces interleave, and all together hold at most twice the bound and one
  // frame. A frame alone in flight is never held back by the bound, however large. An address
  // holds at most its share: the first input of a frame may go beyond it only while its address
  // holds nothing else (it waits for that), the later inputs never; a frame whose own bytes
  // would go beyond the share with a later input is refused.
  class Lease {
   public:
    Lease() = default;
    Lease(InFlightBytes* bound, std::string peer) : m_bound(bound), m_peer(std::move(peer)) {}
    ~Lease() { release(); }
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Holds bytes more of the frame being read (nothing more held unless Taken). A lease of no
    // bound holds nothing and never waits.
    Growth grow(uint64_t bytes);
    // The input being read is whole: the frame's next inputs are held to the address's share.
    void inputEnd() { m_begun = m_held > 0; }
    // The frame is whole: its bytes stay held, yet it is no longer one being read.
    void frameEnd();
    void release();
    uint64_t heldGet() const { return m_held; }
    // What the last grow that did not take found: the bound of all streams, or the share of the
    // peer's address, full (Full); the share beyond the frame's own reach (Refused).
    std::string fullTextGet() const;
    // The text of a frame that waited timeout_ms for room in vain, naming what was full: the one
    // refusal of a wait for room, whichever server waited.
    std::string roomTimeoutTextGet(double timeout_ms) const;

   private:
    // Under the bound's lock.
    void readingEnd();

    InFlightBytes* m_bound = nullptr;
    std::string m_peer;
    uint64_t m_held = 0;
    uint64_t m_serial = 0;     // the frame's place among those being read; 0: not being read
    bool m_begun = false;      // an input of the frame is whole
    bool m_shareFull = false;  // the last grow that did not take found the peer's share full
    uint64_t m_refusedBytes = 0;  // what the frame would have held with the grow it was refused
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
  // Under m_mutex: whether bytes more of a frame that holds own fit the bound.
  bool boundFits(uint64_t bytes, uint64_t own, uint64_t serial) const;
  void give(uint64_t bytes, const std::string& peer);

  const uint64_t m_bound;
  const uint64_t m_peerShare;
  mutable std::mutex m_mutex;  // guards the counts, the frames being read and the waiters
  uint64_t m_used = 0;
  std::map<std::string, uint64_t> m_byPeer;
  uint64_t m_readingSerial = 0;
  std::set<uint64_t> m_reading;  // the frames being read, oldest first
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
  InFlightBytes::Growth pendingGrow(uint64_t bytes);
  // What the last pendingGrow that did not take found (InFlightBytes::Lease::fullTextGet).
  std::string fullTextGet() const;
  // InFlightBytes::Lease::roomTimeoutTextGet of the frame being read.
  std::string roomTimeoutTextGet(double timeout_ms) const;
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
