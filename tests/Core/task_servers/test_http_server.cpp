// The HTTP server under its own limits, with time-outs of about a second: a reply that leaves after
// a handler took longer than the connection's idle time, and WebSocket connections that stay
// quiet longer than the WebSocket idle time before and after their opening exchange. The peers
// are raw loopback sockets speaking HTTP and WebSocket frames by hand.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/mask.hpp>
#include <gtest/gtest.h>

#include "qv_http_server.h"
#include "qv_test_wait.h"
#include "qv_xor_mask.h"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using QV::WebSocketMessage;

// The masking key of every client frame: a zero key would let a server that never unmasks pass.
constexpr uint8_t kMaskKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// A client frame's header, of any length form, with its masking key.
std::string frameHeaderMake(bool fin, unsigned opcode, uint64_t size) {
  std::string frame{static_cast<char>((fin ? 0x80 : 0) | opcode)};
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int k = 7; k >= 0; --k)
      frame += static_cast<char>(size >> (8 * k));
  }
  return frame + std::string(reinterpret_cast<const char*>(kMaskKey), 4);
}

// One client frame, its payload masked with kMaskKey.
std::string frameMake(bool fin, unsigned opcode, const std::string& payload) {
  std::string masked(payload.size(), '\0');
  QV::xorMaskApply(reinterpret_cast<uint8_t*>(masked.data()), reinterpret_cast<const uint8_t*>(payload.data()),
                   payload.size(), kMaskKey);
  return frameHeaderMake(fin, opcode, payload.size()) + masked;
}

struct Peer {
  boost::asio::io_context io;
  tcp::socket socket{io};
  boost::asio::streambuf incoming;

  explicit Peer(int port) { socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)); }

  void send(const std::string& bytes) { boost::asio::write(socket, boost::asio::buffer(bytes)); }

  // The whole body of a reply of contentLength bytes (and no more), or what came before the end.
  std::string body(size_t contentLength) {
    boost::system::error_code ec;
    const std::string head(boost::asio::buffers_begin(incoming.data()), boost::asio::buffers_end(incoming.data()));
    incoming.consume(head.find("\r\n\r\n") + 4);
    if (incoming.size() < contentLength)
      boost::asio::read(socket, incoming, boost::asio::transfer_at_least(contentLength - incoming.size()), ec);
    return std::string(boost::asio::buffers_begin(incoming.data()), boost::asio::buffers_end(incoming.data()));
  }

  // The status of the reply, 0 when the connection ended first.
  int status() {
    boost::system::error_code ec;
    boost::asio::read_until(socket, incoming, "\r\n\r\n", ec);
    if (ec)
      return 0;
    std::string head(boost::asio::buffers_begin(incoming.data()), boost::asio::buffers_end(incoming.data()));
    return std::stoi(head.substr(head.find(' ') + 1, 3));
  }

  void upgrade() {
    send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_EQ(status(), 101);
    const std::string head(boost::asio::buffers_begin(incoming.data()), boost::asio::buffers_end(incoming.data()));
    incoming.consume(head.find("\r\n\r\n") + 4);
  }

  void text(const std::string& payload) { send(frameMake(true, 1, payload)); }

  // The payload of the next short frame from the server; "" when the connection ended or closed.
  std::string message() {
    boost::system::error_code ec;
    if (incoming.size() < 2)
      boost::asio::read(socket, incoming, boost::asio::transfer_at_least(2 - incoming.size()), ec);
    if (ec)
      return std::string();
    const auto* bytes = static_cast<const unsigned char*>(incoming.data().data());
    const unsigned opcode = bytes[0] & 0x0F;
    const size_t size = bytes[1] & 0x7F;
    if (incoming.size() < 2 + size)
      boost::asio::read(socket, incoming, boost::asio::transfer_at_least(2 + size - incoming.size()), ec);
    if (ec)
      return std::string();
    const auto* data = static_cast<const char*>(incoming.data().data());
    std::string payload(data + 2, data + 2 + size);
    incoming.consume(2 + size);
    return opcode == 8 ? std::string() : payload;
  }
};

// A reply too large to leave in one write: it is still being written when the request's own
// deadline would have passed.
TEST(HttpServer, AReplyLeavesAfterAHandlerThatTookLongerThanTheIdleTime) {
  QV::HttpLimits limits{QV::ServerLimits()};
  limits.readTimeout = std::chrono::seconds(1);
  QV::HttpServer server(limits);
  const std::string large(size_t{64} << 20, 'x');
  server.route("POST", "/slow", [&large](const QV::HttpRequest&, const std::vector<std::string>&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    return QV::HttpResponse{200, large, "text/plain"};
  });
  server.route("POST", "/later", [&large](const QV::HttpRequest&, const std::vector<std::string>&) {
    QV::HttpResponse reply{200, large, "text/plain"};
    reply.delay = std::chrono::milliseconds(1300);
    return reply;
  });
  const int port = server.listen(0, 2);
  for (const char* path : {"/slow", "/later"}) {
    Peer peer(port);
    const auto began = Clock::now();
    peer.send(std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(peer.status(), 200) << path;
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(1300)) << path;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.body(large.size()).size(), large.size()) << path;
  }
  server.stop();
}

TEST(HttpServer, OnlyAWebSocketNotYetEstablishedIsClosedForBeingQuiet) {
  QV::HttpLimits limits{QV::ServerLimits()};
  limits.webSocketOpeningTimeout = std::chrono::milliseconds(800);
  QV::HttpServer server(limits);
  QV::WebSocketHandlers handlers;
  handlers.onOpen = [](const std::shared_ptr<QV::WebSocketConnection>&) {};
  handlers.onClose = [](const std::shared_ptr<QV::WebSocketConnection>&) {};
  handlers.onMessage = [](const std::shared_ptr<QV::WebSocketConnection>& connection, WebSocketMessage&& received, bool) {
    const std::string message = received.text();
    if (message == "open")
      connection->establishedSet();
    connection->send("echo " + message, false);
  };
  server.webSocketRoute("/ws", handlers);
  const int port = server.listen(0, 2);

  Peer established(port);
  established.upgrade();
  established.text("open");
  EXPECT_EQ(established.message(), "echo open");
  Peer quiet(port);
  quiet.upgrade();
  const auto began = Clock::now();
  // The quiet one is closed after about the idle time.
  EXPECT_EQ(quiet.message(), "");
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
  std::this_thread::sleep_until(began + std::chrono::milliseconds(2000));
  // Quiet for more than twice the idle time, the established one is served as before.
  established.text("again");
  EXPECT_EQ(established.message(), "echo again");
  server.stop();
}

// Every message makes the server send 64 KiB; the client sends 2000 and reads none: once the
// replies fill the connection, the server stops reading instead of queueing them.
TEST(HttpServer, AWebSocketThatDoesNotReadIsNotReadEither) {
  QV::HttpServer server{QV::HttpLimits{QV::ServerLimits()}};
  std::atomic<int> handled{0};
  QV::WebSocketHandlers handlers;
  handlers.onOpen = [](const std::shared_ptr<QV::WebSocketConnection>&) {};
  handlers.onClose = [](const std::shared_ptr<QV::WebSocketConnection>&) {};
  handlers.onMessage = [&handled](const std::shared_ptr<QV::WebSocketConnection>& connection, WebSocketMessage&&, bool) {
    ++handled;
    connection->send(std::string(65536, 'r'), true);
  };
  server.webSocketRoute("/ws", handlers);
  const int port = server.listen(0, 2);
  Peer peer(port);
  peer.socket.set_option(boost::asio::socket_base::receive_buffer_size(65536));
  peer.upgrade();
  std::string messages;
  for (int i = 0; i < 2000; ++i)
    messages += frameMake(true, 2, "m");
  peer.send(messages);
  // Back-pressure shows as a count that stops: sampled twice a while apart, it must stand still,
  // at most at what the send queue's bound and the socket's buffers on both sides hold (the
  // server's send buffer grows to tcp_wmem's maximum on loopback), plus the message being handled
  // and the one being written. Without back-pressure all 2000 are handled.
  const size_t reply = 65536;
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  size_t wmemLow = 0, wmemDefault = 0, wmemMax = 0;
  ASSERT_TRUE(wmem >> wmemLow >> wmemDefault >> wmemMax);
  const size_t receiveBuffer = [&] {
    boost::asio::socket_base::receive_buffer_size option;
    peer.socket.get_option(option);
    return static_cast<size_t>(option.value());
  }();
  const size_t queueMessages = std::min<size_t>(64, QV::ServerLimits::kWebSocketSendQueueBytesMax / reply);
  const int bound = static_cast<int>(queueMessages + (wmemMax + receiveBuffer) / reply + 2);
  ASSERT_LT(bound, 2000);
  int before = -1;
  // Each sample waits long enough for a busy machine to move the count if nothing holds it back.
  const bool stopped = QVTest::conditionAwait(
      [&] {
        const int now = handled.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        before = now;
        return handled.load() == now;
      },
      30000.0);
  EXPECT_TRUE(stopped) << "the count never stood still: " << handled.load();
  EXPECT_GT(before, 0);
  EXPECT_LE(before, bound);
  // And it was the unread replies that held it: once the peer reads, every message is handled.
  std::thread reader([&peer] {
    std::vector<char> sink(1 << 16);
    boost::system::error_code ec;
    while (!ec)
      peer.socket.read_some(boost::asio::buffer(sink), ec);
  });
  EXPECT_TRUE(QVTest::conditionAwait([&] { return handled.load() == 2000; })) << handled.load();
  server.stop();
  reader.join();
}

std::string messageDigest(const std::string& message) {
  uint32_t sum = 0;
  for (size_t i = 0; i < message.size(); ++i)
    sum = sum * 31 + static_cast<unsigned char>(message[i]);
  return std::to_string(message.size()) + ":" + std::to_string(sum);
}

TEST(HttpServer, WebSocketMessagesArriveWholeHoweverTheirBytesAndFragmentsCome) {
  // The server reads a large frame's rest as one wait: that wait must never ask for more than
  // the frame still holds (a fragment's small rest, a short message after a large one).
  QV::HttpServer server{QV::HttpLimits{QV::ServerLimits()}};
  QV::WebSocketHandlers handlers;
  handlers.onOpen = [](const std::shared_ptr<QV::WebSocketConnection>& connection) { connection->establishedSet(); };
  handlers.onClose = [](const std::shared_ptr<QV::WebSocketConnection>&) {};
  handlers.onMessage = [](const std::shared_ptr<QV::WebSocketConnection>& connection, WebSocketMessage&& received, bool) {
    const std::string message = received.text();
    connection->send(messageDigest(message), false);
  };
  server.webSocketRoute("/ws", handlers);
  const int port = server.listen(0, 2);

  std::string large(602112, '\0');
  for (size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  const std::string head = large.substr(0, 300000);
  const std::string tail = large.substr(300000);

  Peer peer(port);
  peer.upgrade();
  std::thread client([&] {
    // One frame in slow pieces.
    const std::string frame = frameMake(true, 2, large);
    for (size_t at = 0; at < frame.size(); at += 150000) {
      peer.send(frame.substr(at, 150000));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A large first fragment whose last bytes come late, then a few bytes to end the message.
    const std::string first = frameMake(false, 2, head);
    peer.send(first.substr(0, first.size() - 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer.send(first.substr(first.size() - 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer.send(frameMake(true, 0, tail.substr(0, 10)));
    // Fragments that each leave a small rest, and a short message after all of them.
    peer.send(frameMake(false, 2, tail.substr(0, 5000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer.send(frameMake(false, 0, tail.substr(5000, 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer.send(frameMake(true, 0, tail.substr(5003, 2)));
    peer.text("after");
  });
  auto replies = std::async(std::launch::async, [&] {
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i)
      got.push_back(peer.message());
    return got;
  });
  const bool finished = replies.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  client.join();
  if (!finished) {
    boost::system::error_code ec;
    peer.socket.shutdown(tcp::socket::shutdown_both, ec);  // ends a read that would wait for ever
  }
  EXPECT_TRUE(finished) << "a message waited past its bytes";
  EXPECT_EQ(replies.get(), (std::vector<std::string>{messageDigest(large), messageDigest(head + tail.substr(0, 10)),
                                                     messageDigest(tail.substr(0, 5005)), messageDigest("after")}));
  server.stop();
}

// One send timer serves a run of writes and is moved when the send time-out is shortened: a peer
// that reads is not closed however many replies leave over several time-outs, one that stops
// reading is closed at the short deadline, not at the long one set before.
TEST(HttpServer, AWebSocketThatStopsReadingIsClosedAtItsSendDeadline) {
  QV::HttpLimits limits{QV::ServerLimits()};
  limits.sendTimeout = std::chrono::seconds(30);
  QV::HttpServer server(limits);
  QV::WebSocketHandlers handlers;
  handlers.onOpen = [](const std::shared_ptr<QV::WebSocketConnection>& connection) { connection->establishedSet(); };
  handlers.onClose = [](const std::shared_ptr<QV::WebSocketConnection>&) {};
  handlers.onMessage = [](const std::shared_ptr<QV::WebSocketConnection>& connection, WebSocketMessage&& received, bool) {
    const std::string message = received.text();
    if (message == "short")
      connection->sendTimeoutSet(std::chrono::milliseconds(400));
    if (message == "flood") {
      for (int i = 0; i < 64; ++i)
        connection->send(std::string(size_t{1} << 20, 'f'), false);
      return;
    }
    connection->send("ok " + message, false);
  };
  server.webSocketRoute("/ws", handlers);
  const int port = server.listen(0, 2);
  Peer peer(port);
  peer.socket.set_option(boost::asio::socket_base::receive_buffer_size(65536));
  peer.upgrade();
  peer.text("long");
  EXPECT_EQ(peer.message(), "ok long");
  peer.text("short");
  EXPECT_EQ(peer.message(), "ok short");
  const auto began = Clock::now();
  for (int i = 0; Clock::now() - began < std::chrono::milliseconds(1200); ++i) {
    peer.text(std::to_string(i));
    ASSERT_EQ(peer.message(), "ok " + std::to_string(i));
  }
  peer.text("flood");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto drained = std::async(std::launch::async, [&] {
    size_t bytes = peer.incoming.size();
    boost::system::error_code ec;
    std::vector<char> chunk(65536);
    while (!ec)
      bytes += peer.socket.read_some(boost::asio::buffer(chunk), ec);
    return bytes;
  });
  const bool finished = drained.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished) {
    boost::system::error_code ec;
    peer.socket.shutdown(tcp::socket::shutdown_both, ec);
  }
  EXPECT_TRUE(finished) << "the connection stayed open";
  EXPECT_LT(drained.get(), size_t{64} << 20);
  server.stop();
}

// A WebSocket's thread lives as long as the connection: a peer that leaves after a reply (whose
// send timer is still set, with the long time-out) and one that leaves while a reply cannot
// leave are let go at once, not when their timers would fire.
TEST(HttpServer, WebSocketsWhosePeersLeftHoldNothingUntilTheirTimersFire) {
  QV::HttpLimits limits{QV::ServerLimits()};
  limits.sendTimeout = std::chrono::seconds(60);
  QV::HttpServer server(limits);
  std::atomic<int> closes{0};
  std::mutex openedMutex;
  std::vector<std::weak_ptr<QV::WebSocketConnection>> opened;
  QV::WebSocketHandlers handlers;
  handlers.onOpen = [&](const std::shared_ptr<QV::WebSocketConnection>& connection) {
    connection->establishedSet();
    std::lock_guard<std::mutex> guard(openedMutex);
    opened.push_back(connection);
  };
  handlers.onClose = [&closes](const std::shared_ptr<QV::WebSocketConnection>&) { ++closes; };
  handlers.onMessage = [](const std::shared_ptr<QV::WebSocketConnection>& connection, WebSocketMessage&& received, bool) {
    const std::string message = received.text();
    connection->send(message == "flood" ? std::string(size_t{32} << 20, 'f') : "ok " + message, false);
  };
  server.webSocketRoute("/ws", handlers);
  const int port = server.listen(0, 2);
  {
    Peer replied(port);
    replied.upgrade();
    replied.text("one");
    EXPECT_EQ(replied.message(), "ok one");
    Peer stuck(port);
    stuck.socket.set_option(boost::asio::socket_base::receive_buffer_size(65536));
    stuck.upgrade();
    stuck.text("flood");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const auto began = Clock::now();
  while (closes.load() < 2 && Clock::now() - began < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(closes.load(), 2);
  const auto released = [&] {
    std::lock_guard<std::mutex> guard(openedMutex);
    return std::all_of(opened.begin(), opened.end(), [](const auto& c) { return c.expired(); });
  };
  while (!released() && Clock::now() - began < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(released());
  EXPECT_EQ(opened.size(), 2u);
  server.stop();
}

// Every way a WebSocket ends runs its close handler once, whatever its reading was doing (paused
// by the handler, waiting for room in the bound of frames in flight, a message half-read) and
// whatever its writing was doing, every queued message's sent call runs, and the connection is let
// go: a paused reading has no read under way that would see the end.
struct EndCase {
  const char* name;
  std::function<void(QV::HttpLimits&)> limitsSet;
  // What the peer does once upgraded and the handler has run on its "go"; the server is stopped
  // after it when stopping is set.
  std::function<void(Peer&)> peerAct;
  bool stopping;
  bool flooded;  // the handler queues more than the peer's window takes and pauses the reading
  bool bounded;  // the handler holds the messages after "go" to a bound that is full
  bool opening = false;  // the connection stays in its opening exchange
  bool paused = false;   // the handler pauses the reading after "go", with nothing to write
  std::chrono::milliseconds roomLimit{300};  // the limit of a wait for room, when bounded
};

TEST(HttpServer, EveryWayOfEndingAWebSocketRunsItsCloseHandlerOnce) {
  constexpr size_t kFlood = 8;  // messages of 1 MiB, more than a socket's buffers hold
  QV::InFlightBytes bound(16);
  QV::InFlightBytes::Lease full(&bound, "another");
  ASSERT_EQ(full.grow(16), QV::InFlightBytes::Growth::Taken);
  // A binary frame's header, whose payload only begins to come.
  const auto header = [](uint64_t size) { return frameHeaderMake(true, 2, size); };
  const std::vector<EndCase> cases = {
      {"the send deadline while the reading is paused",
       [](QV::HttpLimits& l) { l.sendTimeout = std::chrono::milliseconds(300); }, [](Peer&) {}, false, true, false},
      {"the server's stop while the reading is paused", [](QV::HttpLimits&) {}, [](Peer&) {}, true, true, false},
      {"the peer's reset while the reading is paused",
       [](QV::HttpLimits&) {},
       [](Peer& peer) {
         peer.socket.set_option(boost::asio::socket_base::linger(true, 0));
         peer.socket.close();
       },
       false, true, false},
      {"the read deadline of a message half sent",
       [](QV::HttpLimits& l) { l.webSocketReadTimeout = std::chrono::milliseconds(300); },
       [&header](Peer& peer) { peer.send(header(uint64_t{4} << 20) + std::string(size_t{1} << 20, 'x')); }, false,
       false, false},
      {"the limit of a wait for room in the bound", [](QV::HttpLimits&) {},
       [](Peer& peer) { peer.send(frameMake(true, 2, std::string(1000, 'x'))); }, false, false, true},
      {"the opening time-out while a write is under way",
       [](QV::HttpLimits& l) { l.webSocketOpeningTimeout = std::chrono::milliseconds(400); }, [](Peer&) {}, false, true,
       false, true},
      // No read and no write is under way to see these ends: the channel looks for them.
      {"the peer's close while the reading is paused and nothing is written", [](QV::HttpLimits&) {},
       [](Peer& peer) { peer.socket.close(); }, false, false, false, false, true},
      {"the peer's half-close while it waits for room", [](QV::HttpLimits&) {},
       [](Peer& peer) {
         peer.send(frameMake(true, 2, std::string(1000, 'x')));
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         peer.socket.shutdown(tcp::socket::shutdown_send);
       },
       false, false, true, false, false, std::chrono::seconds(30)},
      // The close frame's exchange waits no longer than its grace for the peer's answer.
      {"the opening time-out's close frame that the peer never answers",
       [](QV::HttpLimits& l) { l.webSocketOpeningTimeout = std::chrono::milliseconds(400); }, [](Peer&) {}, false, false,
       false, true},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    QV::HttpLimits limits{QV::ServerLimits()};
    limits.sendTimeout = std::chrono::seconds(30);
    c.limitsSet(limits);
    QV::HttpServer server(limits);
    std::atomic<int> closes{0};
    std::atomic<size_t> sent{0};
    std::weak_ptr<QV::WebSocketConnection> opened;
    QV::WebSocketHandlers handlers;
    handlers.onOpen = [&](const std::shared_ptr<QV::WebSocketConnection>& connection) {
      if (!c.opening)
        connection->establishedSet();
      opened = connection;
    };
    handlers.onClose = [&closes](const std::shared_ptr<QV::WebSocketConnection>&) { ++closes; };
    handlers.onMessage = [&](const std::shared_ptr<QV::WebSocketConnection>& connection, WebSocketMessage&&, bool) {
      if (c.flooded) {
        for (size_t i = 0; i < kFlood; ++i)
          connection->send(std::string(size_t{1} << 20, 'f'), false, [&sent](bool) { ++sent; });
        connection->receivePause(std::chrono::seconds(30), "paused");
      }
      if (c.paused)
        connection->receivePause(std::chrono::seconds(30), "paused");
      if (c.bounded)
        connection->inFlightLedgerSet(std::make_shared<QV::InFlightLedger>(&bound, "peer"), c.roomLimit);
    };
    server.webSocketRoute("/ws", handlers);
    const int port = server.listen(0, 2);
    Peer peer(port);
    peer.socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    peer.upgrade();
    peer.text("go");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.peerAct(peer);
    const auto began = Clock::now();
    if (c.stopping)
      server.stop();
    const size_t queued = c.flooded ? kFlood : 0;
    while ((closes.load() < 1 || sent.load() < queued || !opened.expired()) &&
           Clock::now() - began < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(sent.load(), queued) << "every queued message's sent call runs";
    EXPECT_TRUE(opened.expired()) << "the connection is let go";
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(3));
    server.stop();
    EXPECT_EQ(closes.load(), 1);
  }
  EXPECT_EQ(bound.usedGet(), 16u) << "only the other lease holds the bound";
}

// Results sent from many threads at once while the peer resets its connection, as a job's pool
// threads send them: each send's call runs once, written or dropped, whether it reached the
// connection before its end or after it.
TEST(HttpServer, EverySendOfManyThreadsRacingTheConnectionsEndIsAnsweredOnce) {
  constexpr int kThreads = 8;
  constexpr int kSends = 300;
  QV::HttpServer server{QV::HttpLimits{QV::ServerLimits()}};
  std::mutex mutex;
  std::shared_ptr<QV::WebSocketConnection> connection;  // under mutex
  std::atomic<int> answered{0};
  std::atomic<int> closes{0};
  QV::WebSocketHandlers handlers;
  handlers.onOpen = [&](const std::shared_ptr<QV::WebSocketConnection>& opened) {
    opened->establishedSet();
    std::lock_guard<std::mutex> guard(mutex);
    connection = opened;
  };
  handlers.onClose = [&closes](const std::shared_ptr<QV::WebSocketConnection>&) { ++closes; };
  handlers.onMessage = [](const std::shared_ptr<QV::WebSocketConnection>&, WebSocketMessage&&, bool) {};
  server.webSocketRoute("/ws", handlers);
  const int port = server.listen(0, 2);
  Peer peer(port);
  peer.socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  peer.upgrade();
  ASSERT_TRUE(QVTest::conditionAwait([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return connection != nullptr;
  }));
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&] {
      std::shared_ptr<QV::WebSocketConnection> target;
      {
        std::lock_guard<std::mutex> guard(mutex);
        target = connection;
      }
      for (int i = 0; i < kSends; ++i)
        target->send(std::string(4096, 'r'), true, [&answered](bool) { ++answered; });
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  peer.socket.set_option(boost::asio::socket_base::linger(true, 0));
  peer.socket.close();
  for (std::thread& sender : senders)
    sender.join();
  EXPECT_TRUE(QVTest::conditionAwait([&] { return answered.load() == kThreads * kSends; }))
      << answered.load() << " of " << kThreads * kSends << " sends answered";
  EXPECT_TRUE(QVTest::conditionAwait([&] { return closes.load() == 1; })) << closes.load();
  {
    std::lock_guard<std::mutex> guard(mutex);
    connection.reset();
  }
  server.stop();
  EXPECT_EQ(answered.load(), kThreads * kSends) << "no send is answered twice";
  EXPECT_EQ(closes.load(), 1);
}

}  // namespace

// The server's unmasking of a client frame whose payload comes in pieces: each piece goes on
// with the key where the one before ended, wherever the frame was cut (an empty piece too).
TEST(HttpServer, AMaskedPayloadCutInPiecesUnmasksAsIfWhole) {
  std::vector<unsigned char> payload(37);
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<unsigned char>(i * 7 + 1);
  const std::uint32_t key = 0x78563412;
  const unsigned char keyBytes[4] = {0x12, 0x34, 0x56, 0x78};
  std::vector<unsigned char> whole(payload.size());
  for (size_t i = 0; i < payload.size(); ++i)
    whole[i] = payload[i] ^ keyBytes[i % 4];
  for (size_t first = 0; first <= payload.size(); ++first) {
    for (size_t second = first; second <= payload.size(); ++second) {
      std::vector<unsigned char> pieces = payload;
      boost::beast::websocket::detail::prepared_key prepared;
      boost::beast::websocket::detail::prepare_key(prepared, key);
      const size_t cuts[4] = {0, first, second, payload.size()};
      for (size_t piece = 0; piece < 3; ++piece)
        boost::beast::websocket::detail::mask_inplace(
            boost::asio::mutable_buffer(pieces.data() + cuts[piece], cuts[piece + 1] - cuts[piece]), prepared);
      ASSERT_EQ(pieces, whole) << "cut at " << first << " and " << second;
    }
  }
}
