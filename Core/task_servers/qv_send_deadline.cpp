/*
 * Watches the deadline of the message leaving a connection with one timer that is seldom moved.
 * arm records the due time and lets watch set the timer only if none waits early enough; disarm
 * just clears a flag. When the timer fires, its handler drops the wait, sets it again for a later
 * due time, or calls expired.
 */
#include "qv_send_deadline.h"

#include <utility>

#include <boost/system/error_code.hpp>

namespace QV {

struct SendDeadline::State {
  State(const boost::asio::any_io_executor& executor, std::function<void()> call)
      : timer(executor), expired(std::move(call)) {}

  boost::asio::steady_timer timer;
  std::function<void()> expired;
  bool leaving = false;           // a message is leaving, due by due
  Clock::time_point due;
  bool set = false;               // the timer waits, for setAt
  Clock::time_point setAt;
  uint64_t setting = 0;           // which setting of the timer is the current one
};

SendDeadline::SendDeadline(const boost::asio::any_io_executor& executor, std::function<void()> expired)
    : m_state(std::make_shared<State>(executor, std::move(expired))) {}

void SendDeadline::arm(Clock::time_point deadline) {
  m_state->leaving = true;
  m_state->due = deadline;
  watch(m_state);
}

void SendDeadline::disarm() { m_state->leaving = false; }

void SendDeadline::stop() {
  State& state = *m_state;
  state.leaving = false;
  state.set = false;
  // A handler already queued can no longer be cancelled; the new number makes it return without
  // acting.
  ++state.setting;
  state.timer.cancel();
}

void SendDeadline::stopIfIdle() {
  if (!m_state->leaving)
    stop();
}

void SendDeadline::watch(const std::shared_ptr<State>& shared) {
  State& state = *shared;
  // A timer set for 10 s serves a message due at 12 s: it fires at 10 s and is then set to 12 s.
  if (state.due == Clock::time_point::max() || (state.set && state.setAt <= state.due))
    return;
  state.set = true;
  state.setAt = state.due;
  const uint64_t setting = ++state.setting;
  state.timer.expires_at(state.setAt);
  state.timer.async_wait([weak = std::weak_ptr<State>(shared), setting](const boost::system::error_code& ec) {
    const std::shared_ptr<State> held = weak.lock();
    if (!held || setting != held->setting)
      return;
    // Cleared before watch is called again, which would otherwise take the fired timer for a
    // waiting one and set none.
    held->set = false;
    if (ec || !held->leaving)
      return;
    if (Clock::now() < held->due) {
      watch(held);
      return;
    }
    held->expired();
  });
}

}  // namespace QV
