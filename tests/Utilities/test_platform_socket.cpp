// The platform layer's socket helpers: which address texts count as this machine's loopback,
// the peer's end seen behind bytes still unread, and the bytes a peer acknowledged, which stop
// while it does not read (a loopback peer).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>
#include <string>
#include <thread>

#include "qv_platform_socket.h"

TEST(PlatformSocket, AddressIsLoopback) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.0.0.10", true},
      {"127.255.255.255", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.8.7", true},
      {"::FFFF:7f00:1", true},
      {"", false},
      {"192.0.2.7", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.0", false},
      {"20.127.0.0", false},
      {"198.51.127.0", false},
      {"1127.0.0.1", false},
      {"127.0.0.1 ", false},
      {" 127.0.0.1", false},
      {"127.0.0.1:8778", false},
      {"127.0.0.1\0.9"s, false},
      {"127.1", false},
      {"localhost", false},
      {"x127.0.0.1", false},
      {"::", false},
      {"::2", false},
      {"::127.0.0.1", false},
      {"::ffff:192.0.2.1", false},
      {"::ffff:0:127.0.0.1", false},
      {"fe80::1", false},
      {"[::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QV::Platform::addressIsLoopback(c.text), c.loopback);
  }
}

TEST(PlatformSocket, PeerEndedIsSeenBehindUnreadBytes) {
  using QV::Platform::SocketHandle;
  int port = 0;
  const SocketHandle listener = QV::Platform::socketTcpListen("127.0.0.1", 0, &port);
  ASSERT_NE(listener, QV::Platform::kSocketInvalid);
  // The peer's close after sending is seen before its bytes are read (its reset is seen by the
  // servers' tests).
  for (const char* ending : {"open", "close"}) {
    SCOPED_TRACE(ending);
    const SocketHandle peer = QV::Platform::socketTcpConnect("127.0.0.1", port);
    ASSERT_NE(peer, QV::Platform::kSocketInvalid);
    const SocketHandle own = QV::Platform::socketAccept(listener, 5000);
    ASSERT_NE(own, QV::Platform::kSocketInvalid);
    ASSERT_EQ(QV::Platform::socketSend(peer, "frames", 6), 6);
    const std::string kind = ending;
    if (kind == "close")
      QV::Platform::socketClose(peer);
    const bool ends = kind != "open";
    // The end arrives a moment after the call on loopback.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (QV::Platform::socketPeerEnded(own) != ends && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(QV::Platform::socketPeerEnded(own), ends);
    if (!ends)
      QV::Platform::socketClose(peer);
    QV::Platform::socketClose(own);
  }
  QV::Platform::socketClose(listener);
}

TEST(PlatformSocket, BytesAckedStopWhileThePeerDoesNotReadAndCatchUpOnceItDoes) {
  using QV::Platform::SocketHandle;
  using Clock = std::chrono::steady_clock;
  int port = 0;
  const SocketHandle listener = QV::Platform::socketTcpListen("127.0.0.1", 0, &port);
  ASSERT_NE(listener, QV::Platform::kSocketInvalid);
  const SocketHandle peer = QV::Platform::socketTcpConnect("127.0.0.1", port);
  ASSERT_NE(peer, QV::Platform::kSocketInvalid);
  const SocketHandle own = QV::Platform::socketAccept(listener, 5000);
  ASSERT_NE(own, QV::Platform::kSocketInvalid);
  uint64_t base = 0;
  ASSERT_TRUE(QV::Platform::socketBytesAckedGet(own, &base));
  // Sent until the peer, which reads nothing, takes no more: what is sent but waits in the
  // sending side's buffer is not acknowledged.
  ASSERT_TRUE(QV::Platform::socketNonBlockingSet(own));
  const std::vector<char> chunk(65536, 'x');
  uint64_t sent = 0;
  for (int i = 0; i < 16384; ++i) {
    const ssize_t n = QV::Platform::socketSend(own, chunk.data(), chunk.size());
    if (n < 0)
      break;
    sent += static_cast<uint64_t>(n);
  }
  ASSERT_GT(sent, 0u);
  uint64_t acked = 0;
  uint64_t before = ~uint64_t{0};
  for (auto deadline = Clock::now() + std::chrono::seconds(5); acked != before && Clock::now() < deadline;) {
    before = acked;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(QV::Platform::socketBytesAckedGet(own, &acked));
  }
  EXPECT_LT(acked - base, sent);
  // Once the peer has read it all, all of it is acknowledged.
  std::vector<char> into(1 << 20);
  uint64_t received = 0;
  for (auto deadline = Clock::now() + std::chrono::seconds(10); received < sent && Clock::now() < deadline;) {
    ASSERT_EQ(QV::Platform::socketWait(peer, false, 5000), 1);
    const ssize_t n = QV::Platform::socketReceive(peer, into.data(), into.size());
    ASSERT_GT(n, 0);
    received += static_cast<uint64_t>(n);
  }
  EXPECT_EQ(received, sent);
  for (auto deadline = Clock::now() + std::chrono::seconds(5); acked - base < sent && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(QV::Platform::socketBytesAckedGet(own, &acked));
  }
  EXPECT_EQ(acked - base, sent);
  QV::Platform::socketClose(peer);
  QV::Platform::socketClose(own);
  QV::Platform::socketClose(listener);
}
