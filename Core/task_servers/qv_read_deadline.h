// The read deadline of both servers: once a request (a TCP command or frame, a WebSocket message)
// has begun, each piece of up to 1 MiB of it must arrive within the read time-out, or its sender
// is cut off; and once a frame of several inputs has begun, its next input must begin within it as
// well. The same watch, piece and text for the TCP command reader, the TCP frame reader and the
// WebSocket channel, each waiting in its own way for the moment it gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "qv_wait_deadline.h"

namespace QV {

class ReadDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kPiece = uint64_t{1} << 20;

  // A request's bytes come in reads of up to a piece, each held (in the budgets) before the next.
  // timeout_ms <= 0: no deadline.
  explicit ReadDeadline(double timeout_ms) : m_timeout_ms(timeout_ms) {}

  // A request begins, or goes on after a wait the server itself made (a full bound), with
  // received bytes of it come: the next piece is due from now.
  void begin(uint64_t received) {
    m_pieceFrom = received;
    m_due = dueFromNow();
  }
  // received bytes of the request have come in all; true when a whole piece came since the
  // deadline was set, which sets it again from now.
  bool progress(uint64_t received) {
    if (received < m_pieceFrom + kPiece)
      return false;
    begin(received);
    return true;
  }
  // When the piece under way is due; none without a deadline.
  std::optional<Clock::time_point> dueGet() const { return m_due; }
  // What is left of it in milliseconds, for a wait that takes a count.
  int msLeftGet() const {
    if (!m_due)
      return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*m_due - Clock::now()).count();
    return static_cast<int>(left < 0 ? 0 : left > int64_t{1} << 30 ? int64_t{1} << 30 : left);
  }
  double timeoutGet_ms() const { return m_timeout_ms; }
  // Why a sender is cut off: received of the length bytes of what came (length unknown: none),
  // the rest not within the time-out.
  // Why a sender of something due whole within the time-out (what: "PROXY header") is cut off.
  std::string wholeLateTextGet(const std::string& what) const {
    return "no whole " + what + " came within " + std::to_string(static_cast<long long>(m_timeout_ms)) +
           " ms (the server's read time-out)";
  }
  std::string lateTextGet(uint64_t received, std::optional<uint64_t> length, const std::string& what) const {
    return std::to_string(received) + (length ? " of the " + std::to_string(*length) + " bytes of " : " bytes of ") +
           what + " came, the rest not within " + std::to_string(static_cast<long long>(m_timeout_ms)) +
           " ms (the server's read time-out)";
  }

 private:
  std::optional<Clock::time_point> dueFromNow() const {
    if (!(m_timeout_ms > 0.0))
      return std::nullopt;
    return waitDeadlineGet<std::chrono::milliseconds>(m_timeout_ms, Clock::now());
  }

  const double m_timeout_ms;
  uint64_t m_pieceFrom = 0;
  std::optional<Clock::time_point> m_due;
};

}  // namespace QV
