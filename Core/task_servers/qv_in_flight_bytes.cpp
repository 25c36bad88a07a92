#include "qv_in_flight_bytes.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "qv_request_budget.h"

namespace QV {

InFlightBytes::InFlightBytes(uint64_t bound, uint64_t peerShare)
    : m_bound(bound), m_peerShare(peerShare == 0 || peerShare > bound ? bound : peerShare) {}

bool InFlightBytes::fits(uint64_t bytes, uint64_t own, uint64_t peerHeld) const {
  const bool bound = m_used <= own || bytes <= m_bound - std::min(m_bound, m_used);
  const bool share = peerHeld <= own || bytes <= m_peerShare - std::min(m_peerShare, peerHeld);
  return bound && share;
}

bool InFlightBytes::laterFits(uint64_t bytes, uint64_t own) const {
  const uint64_t room = m_bound > UINT64_MAX / 2 ? UINT64_MAX : 2 * m_bound;
  return m_used <= own || bytes <= room - std::min(room, m_used);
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
    release();
    m_bound = other.m_bound;
    m_peer = std::move(other.m_peer);
    m_held = other.m_held;
    m_begun = other.m_begun;
    m_shareFull = other.m_shareFull;
    other.m_held = 0;
    other.m_begun = false;
  }
  return *this;
}

bool InFlightBytes::Lease::grow(uint64_t bytes) {
  if (m_bound == nullptr || bytes == 0)
    return true;
  std::lock_guard<std::mutex> guard(m_bound->m_mutex);
  uint64_t& peerHeld = m_bound->m_byPeer[m_peer];
  const bool fits = m_begun ? m_bound->laterFits(bytes, m_held) : m_bound->fits(bytes, m_held, peerHeld);
  if (!fits) {
    m_shareFull = m_bound->m_used <= m_held || bytes <= m_bound->m_bound - std::min(m_bound->m_bound, m_bound->m_used);
    if (peerHeld == 0)
      m_bound->m_byPeer.erase(m_peer);
    return false;
  }
  peerHeld += bytes;
  m_bound->m_used += bytes;
  m_held += bytes;
  return true;
}

std::string InFlightBytes::Lease::fullTextGet() const {
  if (m_bound == nullptr)
    return std::string();
  if (m_shareFull)
    return "the frames in flight of its address hold their share of " + byteSizeText(m_bound->m_peerShare) +
           " of the server's bound of " + byteSizeText(m_bound->m_bound);
  return "the frames in flight of all streams hold the server's bound of " + byteSizeText(m_bound->m_bound);
}

void InFlightBytes::Lease::release() {
  if (m_bound != nullptr && m_held > 0)
    m_bound->give(m_held, m_peer);
  m_held = 0;
  m_begun = false;
}

InFlightBytes::Waiter::Waiter(InFlightBytes& bound, std::function<void()> wake) : m_bound(bound) {
  std::lock_guard<std::mutex> guard(m_bound.m_mutex);
  m_id = ++m_bound.m_waiterSerial;
  m_bound.m_waiters.emplace(m_id, std::move(wake));
}

InFlightBytes::Waiter::~Waiter() {
  std::lock_guard<std::mutex> guard(m_bound.m_mutex);
  m_bound.m_waiters.erase(m_id);
}

bool InFlightLedger::pendingGrow(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_pending.grow(bytes);
}

std::string InFlightLedger::fullTextGet() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_pending.fullTextGet();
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
  if (m_pending.heldGet() > 0)
    m_frames[frame] = std::move(m_pending);
  m_pending = InFlightBytes::Lease(m_bound, m_peer);
}

void InFlightLedger::pendingDrop() {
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
