/*
 * Counts the bytes frames hold in flight, in total and by peer address, and decides whether a
 * frame may take more, waits or is refused. A stream's ledger passes each arrival to the lease of
 * the frame being read, which tests and charges the shared counts in one hold of the bound's lock.
 * A whole frame's lease moves under its number until taken; releasing a lease gives its bytes back
 * and wakes the waiters. Neither the ledger's nor the bound's mutex is recursive, and the ledger's
 * is taken first.
 */
#include "qv_in_flight_bytes.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "qv_request_budget.h"

namespace QV {

InFlightBytes::InFlightBytes(uint64_t bound, uint64_t peerShare)
    : m_bound(bound), m_peerShare(peerShare == 0 || peerShare > bound ? bound : peerShare) {}

bool InFlightBytes::boundFits(uint64_t bytes, uint64_t own, uint64_t serial) const {
  // Alone in flight: nothing else would ever make room.
  if (m_used <= own)
    return true;
  // Admission must fit what is left of the bound: with a bound of 100 and 90 used, 10 bytes fit
  // and 11 wait. The min keeps the subtraction from wrapping when begun frames have taken m_used
  // past the bound.
  if (own == 0)
    return bytes <= m_bound - std::min(m_bound, m_used);
  // The oldest frame being read always goes on, so frames begun never wait for each other.
  if (serial != 0 && !m_reading.empty() && *m_reading.begin() == serial)
    return true;
  // A begun frame may fill up to twice the bound, 200 in that example, so 110 more bytes fit at 90
  // used. A bound whose double would overflow gets the largest value instead.
  const uint64_t room = m_bound > UINT64_MAX / 2 ? UINT64_MAX : 2 * m_bound;
  return bytes <= room - std::min(room, m_used);
}

void InFlightBytes::give(uint64_t bytes, const std::string& peer) {
  if (bytes == 0)
    return;
  std::lock_guard<std::mutex> guard(m_mutex);
  m_used -= bytes;
  const auto found = m_byPeer.find(peer);
  if (found != m_byPeer.end() && (found->second -= bytes) == 0)
    m_byPeer.erase(found);
  for (const auto& waiter : m_waiters)
    waiter.second();
}

uint64_t InFlightBytes::usedGet() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_used;
}

uint64_t InFlightBytes::peerUsedGet(const std::string& peer) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto found = m_byPeer.find(peer);
  return found == m_byPeer.end() ? 0 : found->second;
}


InFlightBytes::Lease& InFlightBytes::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The target's own bytes go back before it takes over the other's; the zeroed source then
    // gives nothing back when it is destroyed, so no byte is returned twice.
    release();
    m_bound = other.m_bound;
    m_peer = std::move(other.m_peer);
    m_held = other.m_held;
    m_serial = other.m_serial;
    m_begun = other.m_begun;
    m_shareFull = other.m_shareFull;
    m_refusedBytes = other.m_refusedBytes;
    other.m_held = 0;
    other.m_serial = 0;
    other.m_begun = false;
  }
  return *this;
}

InFlightBytes::Growth InFlightBytes::Lease::grow(uint64_t bytes) {
  if (m_bound == nullptr || bytes == 0)
    return Growth::Taken;
  InFlightBytes& bound = *m_bound;
  std::lock_guard<std::mutex> guard(bound.m_mutex);
  const auto found = bound.m_byPeer.find(m_peer);
  const uint64_t peerHeld = found == bound.m_byPeer.end() ? 0 : found->second;
  const uint64_t share = bound.m_peerShare;
  const bool shareFits = bytes <= share - std::min(share, peerHeld);
  // With a share of 50, a begun frame holding 40 is refused 20 more, as 60 can never fit. One
  // holding 10 while its address holds 45 gets Full instead: it fits once the address's other
  // frames give back.
  if (m_begun && !shareFits && bytes > share - std::min(share, m_held)) {
    // The frame's own inputs go beyond the share: no room that others give back would do.
    m_refusedBytes = m_held + bytes;
    return Growth::Refused;
  }
  // The first input may go beyond the share while the address holds nothing else.
  const bool peerFits = shareFits || (!m_begun && peerHeld <= m_held);
  const bool boundFits = bound.boundFits(bytes, m_held, m_serial);
  m_refusedBytes = 0;
  if (!peerFits || !boundFits) {
    m_shareFull = !peerFits;
    return Growth::Full;
  }
  bound.m_byPeer[m_peer] = peerHeld + bytes;
  bound.m_used += bytes;
  m_held += bytes;
  if (m_serial == 0) {
    // Serials only rise, so the smallest in m_reading is the oldest frame. A frame still waiting
    // for admission has no place there and cannot hold up the others.
    m_serial = ++bound.m_readingSerial;
    bound.m_reading.insert(m_serial);
  }
  return Growth::Taken;
}

void InFlightBytes::Lease::readingEnd() {
  if (m_serial != 0)
    m_bound->m_reading.erase(m_serial);
  m_serial = 0;
}

void InFlightBytes::Lease::frameEnd() {
  if (m_bound == nullptr || m_serial == 0)
    return;
  {
    std::lock_guard<std::mutex> guard(m_bound->m_mutex);
    readingEnd();
    // The next oldest frame being read may go on now.
    for (const auto& waiter : m_bound->m_waiters)
      waiter.second();
  }
}

std::string InFlightBytes::Lease::fullTextGet() const {
  if (m_bound == nullptr)
    return std::string();
  const std::string share = "share of " + byteSizeText(m_bound->m_peerShare) + " of the server's bound of " +
                            byteSizeText(m_bound->m_bound);
  if (m_refusedBytes > 0)
    return "with it the frame would hold " + std::to_string(m_refusedBytes) +
           " bytes in flight, beyond its address's " + share;
  if (m_shareFull)
    return "the frames in flight of its address hold their " + share;
  return "the frames in flight of all streams hold the server's bound of " + byteSizeText(m_bound->m_bound);
}

std::string InFlightBytes::Lease::roomTimeoutTextGet(double timeout_ms) const {
  return "Timeout waiting for space in inference queue: " + fullTextGet() + " and got no result in " +
         std::to_string(static_cast<long long>(timeout_ms)) + " ms";
}

void InFlightBytes::Lease::release() {
  // The place among the frames being read goes first, so the waiters that give wakes find the next
  // oldest in front. The lock is dropped in between because give takes it itself.
  if (m_bound != nullptr && m_serial != 0) {
    std::lock_guard<std::mutex> guard(m_bound->m_mutex);
    readingEnd();
  }
  if (m_bound != nullptr && m_held > 0)
    m_bound->give(m_held, m_peer);
  m_held = 0;
  m_begun = false;
  m_refusedBytes = 0;
}

InFlightBytes::Waiter::Waiter(InFlightBytes& bound, std::function<void()> wake) : m_bound(bound) {
  std::lock_guard<std::mutex> guard(m_bound.m_mutex);
  m_id = ++m_bound.m_waiterSerial;
  m_bound.m_waiters.emplace(m_id, std::move(wake));
}

// Wakes run under this lock, so none is running or can start once the destructor returns.
InFlightBytes::Waiter::~Waiter() {
  std::lock_guard<std::mutex> guard(m_bound.m_mutex);
  m_bound.m_waiters.erase(m_id);
}

InFlightBytes::Growth InFlightLedger::pendingGrow(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_pending.grow(bytes);
}

std::string InFlightLedger::fullTextGet() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_pending.fullTextGet();
}

std::string InFlightLedger::roomTimeoutTextGet(double timeout_ms) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_pending.roomTimeoutTextGet(timeout_ms);
}

void InFlightLedger::inputEnd() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_pending.inputEnd();
}

uint64_t InFlightLedger::pendingGet() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_pending.heldGet();
}

void InFlightLedger::frameComplete(int frame) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_pending.frameEnd();
  // A frame that held nothing gets no entry. The move takes the lease's peer along, hence the
  // fresh lease for the next frame.
  if (m_pending.heldGet() > 0)
    m_frames[frame] = std::move(m_pending);
  m_pending = InFlightBytes::Lease(m_bound, m_peer);
}

void InFlightLedger::pendingDrop() {
  // Declared before the guard, so it is destroyed after the unlock and its bytes go back outside
  // the ledger's lock.
  InFlightBytes::Lease dropped(m_bound, m_peer);
  std::lock_guard<std::mutex> guard(m_mutex);
  std::swap(dropped, m_pending);
}

InFlightBytes::Lease InFlightLedger::frameTake(int frame) {
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto found = m_frames.find(frame);
  if (found == m_frames.end())
    return InFlightBytes::Lease();
  InFlightBytes::Lease lease = std::move(found->second);
  m_frames.erase(found);
  return lease;
}

void InFlightLedger::clear() {
  // Given back outside the ledger's lock, as the waiters they wake may look at it again.
  InFlightBytes::Lease pending(m_bound, m_peer);
  std::map<int, InFlightBytes::Lease> frames;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::swap(pending, m_pending);
    frames.swap(m_frames);
  }
}

}  // namespace QV
