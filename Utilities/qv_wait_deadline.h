// Steady-clock deadlines for the waits of queues and counters, whose time-outs are given in
// milliseconds as doubles.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace QV {

// Deadline of a wait of timeoutMs milliseconds starting at now, with the time-out truncated to
// whole units of Precision. Any time-out that would run past the clock's range, infinity
// included, gives the clock's largest value: the double must never be converted to an integer
// it does not fit. Zero, negative and not-a-number time-outs give now; callers decide before
// whether such a time-out means "do not wait" or "wait without limit".
template <class Precision>
std::chrono::steady_clock::time_point waitDeadlineGet(double timeoutMs,
                                                      std::chrono::steady_clock::time_point now) {
  using Clock = std::chrono::steady_clock;
  if (!(timeoutMs > 0.0))
    return now;
  // Whole units of Precision, then their length in clock ticks.
  constexpr double unitsPerMs = static_cast<double>(Precision::period::den) /
                                (1000.0 * static_cast<double>(Precision::period::num));
  constexpr double ticksPerUnit = static_cast<double>(Clock::period::den) * Precision::period::num /
                                  (static_cast<double>(Clock::period::num) * Precision::period::den);
  const double ticks = std::trunc(timeoutMs * unitsPerMs) * ticksPerUnit;
  const Clock::rep room = (Clock::time_point::max() - now).count();
  // room converted to double may round up, so the integer is compared once more after the cast.
  if (!(ticks < static_cast<double>(room)))
    return Clock::time_point::max();
  const auto whole = static_cast<Clock::rep>(ticks);
  if (whole >= room)
    return Clock::time_point::max();
  return now + Clock::duration(whole);
}

// A time-out of the system-level waits: negative (or beyond kLongestWaitMs) waits without limit,
// not-a-number does not wait, anything else waits until the deadline.
struct WaitLimit {
  static constexpr double kLongestWaitMs = 1e12;
  bool unlimited;
  std::chrono::steady_clock::time_point deadline;
};

inline WaitLimit waitLimitGet(double timeoutMs) {
  if (std::isnan(timeoutMs))
    timeoutMs = 0;
  const bool unlimited = timeoutMs < 0 || timeoutMs > WaitLimit::kLongestWaitMs;
  return {unlimited, unlimited ? std::chrono::steady_clock::time_point::max()
                               : waitDeadlineGet<std::chrono::microseconds>(timeoutMs, std::chrono::steady_clock::now())};
}

}  // namespace QV
