// The servers' one lingering close on loopback sockets: the client reads the reply written before
// it instead of a reset, whatever it still sends, and the close waits no longer than its limits
// (the time, the bytes dropped, no wait at all on an accepting thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "qv_lingering_close.h"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct LingerCase {
  const char* name;
  QV::LingerLimits limits;
  size_t sentBefore;   // bytes the client sent before the close began, unread by the server
  bool keepsSending;   // the client sends on until the server's end
  std::chrono::milliseconds atLeast, atMost;  // how long the close takes
};

TEST(LingeringClose, TheClientReadsTheReplyAndTheCloseKeepsToItsLimits) {
  const std::vector<LingerCase> cases = {
      {"a client that ends at once", {2000ms, uint64_t{64} << 20}, 100000, false, 0ms, 1500ms},
      {"a client that keeps sending is held no longer than the wait", {500ms, uint64_t{1} << 40}, 100000, true,
       400ms, 3000ms},
      {"nor longer than the bytes to drop", {20000ms, uint64_t{1} << 20}, 0, true, 0ms, 3000ms},
      {"no wait drops only what is there", {0ms, uint64_t{1} << 20}, 100000, true, 0ms, 300ms},
  };
  for (const LingerCase& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server(io);
    acceptor.accept(server);
    if (c.sentBefore > 0)
      boost::asio::write(client, boost::asio::buffer(std::string(c.sentBefore, 'x')));
    const std::string reply = "the reply";
    boost::asio::write(server, boost::asio::buffer(reply));

    std::atomic<bool> stop{false};
    // The client reads the reply, then sends on (or ends) until the server's end.
    auto peer = std::async(std::launch::async, [&] {
      std::string got(reply.size(), '\0');
      boost::system::error_code ec;
      boost::asio::read(client, boost::asio::buffer(&got[0], got.size()), ec);
      if (!c.keepsSending) {
        client.shutdown(tcp::socket::shutdown_send, ec);
      } else {
        const std::string piece(65536, 'y');
        while (!stop && !ec)
          client.write_some(boost::asio::buffer(piece), ec);
      }
      return got;
    });
    std::this_thread::sleep_for(50ms);
    const auto began = Clock::now();
    QV::lingeringClose(server, c.limits);
    const auto took = Clock::now() - began;
    EXPECT_FALSE(server.is_open());
    stop = true;
    ASSERT_EQ(peer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(peer.get(), reply);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
  }
}

}  // namespace
