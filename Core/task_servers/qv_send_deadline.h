// What both result sinks hold every connection to: a message that starts leaving must have left
// by its deadline, or the connection goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace QV {

// The deadline of the message leaving a connection, watched by one timer on the connection's
// executor; every call is made on that executor. The timer stays set from one message to the
// next, to the deadline of the message leaving when it was set, and is set again when it fires
// before the deadline of the message then leaving: a stream of messages costs no timer change
// each. A deadline earlier than the one set (the send time-out shortened) sets it at once.
//
// The timer's wait refers to the watch's own state only, and not past its life: once the watch
// is gone, or stopped, its expiry call is never made. The watch may go on another thread than
// the executor's; the owner keeps itself alive while a message of its is leaving (its write
// holds it), so an expiry call, made only then, never reaches an owner that is gone.
class SendDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // expired: called on the executor when the message leaving is past its deadline; it ends the
  // connection.
  SendDeadline(const boost::asio::any_io_executor& executor, std::function<void()> expired);
  SendDeadline(const SendDeadline&) = delete;
  SendDeadline& operator=(const SendDeadline&) = delete;

  // A message starts leaving, due by deadline (Clock::time_point::max() for none).
  void arm(Clock::time_point deadline);
  // The message has left (or its write failed).
  void disarm();
  // The connection ends: the timer no longer waits, and expired is not called.
  void stop();
  // Stops the timer unless a message is leaving, which keeps its deadline: a timer left waiting
  // after the last message would hold the connection's executor at work until it fires.
  void stopIfIdle();

 private:
  struct State;
  static void watch(const std::shared_ptr<State>& state);

  std::shared_ptr<State> m_state;
};

}  // namespace QV
