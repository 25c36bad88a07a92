/*
 * Shuts down the sending side, then reads into a scratch buffer until a read yields nothing or the
 * byte limit is reached, and closes the socket.
 */
#include "qv_lingering_close.h"

#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "qv_socket.h"

namespace QV {

void lingeringClose(boost::asio::ip::tcp::socket& socket, const LingerLimits& limits) {
  using Clock = std::chrono::steady_clock;
  boost::system::error_code ec;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  socket.non_blocking(true, ec);
  std::array<char, 65536> discard;
  const Clock::time_point deadline = Clock::now() + limits.wait;
  uint64_t dropped = 0;
  while (dropped < limits.bytesMax) {
    // One fixed deadline covers all reads, so a slow trickle of bytes cannot extend it. Once it
    // has passed, the non-blocking read takes only what has already arrived.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Nothing there (would block), the client's end, a failure or the time-out: the linger ends.
    const size_t count = left > 0 ? main_protocol::read_some_timed(socket, discard.data(), discard.size(),
                                                                   static_cast<int>(left), ec)
                                  : socket.read_some(boost::asio::buffer(discard), ec);
    if (count == 0)
      break;
    dropped += count;
  }
  socket.close(ec);
}

}  // namespace QV
