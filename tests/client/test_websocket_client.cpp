// The WebSocket client against a raw peer on loopback written here: the peer parses and builds
// frames on its own, so each side checks the other byte by byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv_error_handling.h"
#include "qv_platform_socket.h"
#include "qv_test_errors.h"
#include "qv_websocket_connect.h"

namespace {

using namespace QV::Platform;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 5000;

const std::string kAccept =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Polls the client for up to kWaitMs, running each after every poll, until a call raises; it
// returns without raising when none did.
void raisedAwait(easywsclient::WebSocket& client, const std::function<void()>& each = {}) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Clock::now() < deadline && client.stateGet() != easywsclient::Closed) {
    client.poll(20);
    if (each)
      each();
  }
}

bool sendAll(SocketHandle s, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (socketWait(s, true, kWaitMs) != 1) return false;
    const ssize_t n = socketSend(s, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

Bytes frameBuild(uint8_t first, const Bytes& payload) {
  Bytes f;
  f.reserve(payload.size() + 10);
  f.push_back(first);
  const size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<uint8_t>(n));
  } else if (n < 65536) {
    f.push_back(126);
    f.push_back(uint8_t(n >> 8));
    f.push_back(uint8_t(n));
  } else {
    f.push_back(127);
    for (int k = 7; k >= 0; --k) f.push_back(uint8_t(uint64_t(n) >> (8 * k)));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes patternBytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return b;
}

struct ParsedFrame {
  bool fin = false;
  int opcode = -1;
  bool masked = false;
  size_t headerSize = 0;
  uint8_t mask[4] = {0, 0, 0, 0};
  Bytes payload;
};

// One accepted connection: the handshake runs on a thread of its own (the client blocks in
// from_url meanwhile), everything after it on the test's thread.
class FakePeer {
 public:
  explicit FakePeer(std::string reply = kAccept, bool closeAfterReply = false) {
    m_listener = socketTcpListen("127.0.0.1", 0, &m_port);
    EXPECT_NE(m_listener, kSocketInvalid);
    m_thread = std::thread([this, reply, closeAfterReply] {
      m_socket = socketAccept(m_listener, kWaitMs);
      if (m_socket == kSocketInvalid) return;
      const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
      char c;
      while (m_request.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        if (socketWait(m_socket, false, 100) != 1) continue;
        if (socketReceive(m_socket, &c, 1) != 1) break;
        m_request += c;
      }
      sendAll(m_socket, reply.data(), reply.size());
      if (closeAfterReply) {
        socketClose(m_socket);
        m_socket = kSocketInvalid;
      }
    });
  }
  ~FakePeer() {
    join();
    socketClose(m_socket);
    socketClose(m_listener);
  }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  void drop() {
    join();
    socketClose(m_socket);
    m_socket = kSocketInvalid;
  }
  std::string url(const std::string& path = "/v1/stream") const {
    return "ws://127.0.0.1:" + std::to_string(m_port) + path;
  }
  int port() const { return m_port; }
  const std::string& request() {
    join();
    return m_request;
  }

  void send(const Bytes& bytes) {
    join();
    ASSERT_TRUE(sendAll(m_socket, bytes.data(), bytes.size()));
  }

  // Reads one frame, letting the client flush its queue meanwhile; every wait is bounded.
  ParsedFrame frameRead(easywsclient::WebSocket& client) {
    join();
    ParsedFrame f;
    auto need = [&](size_t n) {
      const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
      while (m_buffer.size() < n && Clock::now() < deadline) {
        if (client.stateGet() != easywsclient::Closed) client.poll(0);
        if (socketWait(m_socket, false, 20) != 1) continue;
        uint8_t chunk[4096];
        const ssize_t got = socketReceive(m_socket, chunk, sizeof(chunk));
        if (got <= 0) break;
        m_buffer.insert(m_buffer.end(), chunk, chunk + got);
      }
      return m_buffer.size() >= n;
    };
    if (!need(2)) return f;
    f.fin = (m_buffer[0] & 0x80) != 0;
    f.opcode = m_buffer[0] & 0x0f;
    f.masked = (m_buffer[1] & 0x80) != 0;
    uint64_t length = m_buffer[1] & 0x7f;
    size_t header = 2;
    if (length == 126) {
      if (!need(4)) return f;
      length = (uint64_t(m_buffer[2]) << 8) | m_buffer[3];
      header = 4;
    } else if (length == 127) {
      if (!need(10)) return f;
      length = 0;
      for (int k = 0; k < 8; ++k) length = (length << 8) | m_buffer[2 + k];
      header = 10;
    }
    if (f.masked) {
      if (!need(header + 4)) return f;
      std::memcpy(f.mask, &m_buffer[header], 4);
      header += 4;
    }
    f.headerSize = header;
    if (!need(header + length)) {
      f.opcode = -1;
      return f;
    }
    f.payload.assign(m_buffer.begin() + header, m_buffer.begin() + header + length);
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.mask[i & 3];
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + header + length);
    return f;
  }

  // True when the client closed its end (the peer reads end-of-stream) within the wait.
  bool endSeen() {
    join();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < deadline) {
      if (socketWait(m_socket, false, 50) != 1) continue;
      uint8_t chunk[256];
      const ssize_t got = socketReceive(m_socket, chunk, sizeof(chunk));
      if (got <= 0) return true;
    }
    return false;
  }

 private:
  SocketHandle m_listener = kSocketInvalid;
  SocketHandle m_socket = kSocketInvalid;
  int m_port = 0;
  std::thread m_thread;
  std::string m_request;
  Bytes m_buffer;
};

using ClientPtr = std::unique_ptr<easywsclient::WebSocket>;

ClientPtr connect(FakePeer& peer, bool masked = true, const std::string& path = "/v1/stream",
                  const std::string& origin = std::string()) {
  return ClientPtr(easywsclient::from_url(peer.url(path), masked, origin));
}

// Polls and dispatches until `done` holds or the wait runs out.
std::vector<Bytes> messagesAwait(easywsclient::WebSocket& client, const std::function<bool(size_t)>& done) {
  std::vector<Bytes> messages;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done(messages.size()) && Clock::now() < deadline && client.stateGet() != easywsclient::Closed) {
    client.poll(20);
    client.dispatchBinary([&](const Bytes& m) { messages.push_back(m); });
  }
  return messages;
}

std::vector<std::string> linesSplit(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) out.push_back(text.substr(at, end - at));
  return out;
}

std::string keyOf(const std::string& request) {
  for (const auto& l : linesSplit(request))
    if (l.rfind("Sec-WebSocket-Key: ", 0) == 0) return l.substr(19);
  return {};
}

TEST(WebSocketClient, HandshakeRequestIsExactAndKeysAreFresh) {
  struct Case {
    std::string path;
    std::string origin;
    std::string requestLine;
  };
  const Case cases[] = {
      {"/v1/stream", "", "GET /v1/stream HTTP/1.1"},
      {"/", "", "GET / HTTP/1.1"},
      {"", "http://127.0.0.1", "GET / HTTP/1.1"},
  };
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakePeer peer;
    ClientPtr client = connect(peer, true, c.path, c.origin);
    EXPECT_EQ(client->stateGet(), easywsclient::Open);
    const std::string key = keyOf(peer.request());
    std::vector<std::string> expected = {c.requestLine, "Host: 127.0.0.1:" + std::to_string(peer.port()),
                                         "Upgrade: websocket", "Connection: Upgrade"};
    if (!c.origin.empty()) expected.push_back("Origin: " + c.origin);
    expected.push_back("Sec-WebSocket-Key: " + key);
    expected.push_back("Sec-WebSocket-Version: 13");
    expected.push_back("");
    EXPECT_EQ(linesSplit(peer.request()), expected);
    // 16 random bytes in base64: 22 significant characters and two pads.
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), 22u);
    for (const auto& k : keys) EXPECT_NE(k, key);
    keys.push_back(key);
  }
}

TEST(WebSocketClient, RefusedHandshakesAndBadUrls) {
  // A port nothing listens on: bound once, then released.
  int freePort = 0;
  const SocketHandle probe = socketTcpListen("127.0.0.1", 0, &freePort);
  socketClose(probe);

  struct Case {
    std::string name;
    std::function<void()> run;
    QV::ErrorCode code;
    std::string expected;
  };
  const std::string longUrl = "ws://127.0.0.1:1/" + std::string(495, 'a');
  ASSERT_EQ(longUrl.size(), 512u);
  const Case cases[] = {
      {"url too long", [&] { easywsclient::from_url(longUrl, true, ""); }, QV::ErrorCode::IncorrectParameter,
       "WebSocket: URL size limit exceeded"},
      {"origin too long", [&] { easywsclient::from_url("ws://127.0.0.1:1/", true, std::string(200, 'o')); },
       QV::ErrorCode::IncorrectParameter, "WebSocket: origin size limit exceeded"},
      {"not ws", [&] { easywsclient::from_url("http://127.0.0.1:1/x", true, ""); }, QV::ErrorCode::IncorrectParameter,
       "WebSocket: could not parse WebSocket url: http://127.0.0.1:1/x"},
      {"no host", [&] { easywsclient::from_url("ws://", true, ""); }, QV::ErrorCode::IncorrectParameter,
       "WebSocket: could not parse WebSocket url: ws://"},
      {"nobody listens",
       [&] { easywsclient::from_url("ws://127.0.0.1:" + std::to_string(freePort) + "/v1/stream", true, ""); },
       QV::ErrorCode::OperationFailed, "WebSocket: unable to connect to 127.0.0.1:" + std::to_string(freePort)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVTest::expectRaise(c.run, c.code, c.expected);
  }

  struct Reply {
    std::string name;
    std::string reply;
    bool closeAfter;
    std::string expected;
  };
  const Reply replies[] = {
      {"status 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "WebSocket: got bad status connecting to "},
      {"not http", "SSH-2.0\r\n\r\n", false, "WebSocket: got bad status connecting to "},
      {"status line too long", std::string(1100, 'x'), false, "WebSocket: got invalid status line connecting to "},
      {"closed in the status line", "HTTP/1.1 10", true, "WebSocket: connection closed during the handshake with "},
      {"closed in the headers", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", true,
       "WebSocket: connection closed during the handshake with "},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.name);
    FakePeer peer(r.reply, r.closeAfter);
    // Without closeAfter the peer keeps its end open: the client decides on the status line alone.
    QVTest::expectRaise([&] { connect(peer); }, QV::ErrorCode::OperationFailed, r.expected + peer.url());
  }

  // A server's refusal of the upgrade (a drain, a cap) in its words: the status line and its JSON
  // body's "msg", else the body's first bytes as they are quoted; before, "got bad status".
  struct Refusal {
    std::string head;
    std::string body;
    std::string expected;
  };
  const Refusal refusals[] = {
      {"503 Service Unavailable", R"({"msg":"HTTP AI server: refused: the server is draining","success":false})",
       "503 Service Unavailable: HTTP AI server: refused: the server is draining"},
      {"403 Forbidden", "no\nway", "403 Forbidden: no\\nway"},
      {"404 Not Found", "", "404 Not Found"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.head);
    FakePeer peer("HTTP/1.1 " + r.head + "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body,
                  true);
    QVTest::expectRaise([&] { connect(peer); }, QV::ErrorCode::OperationFailed,
                        "WebSocket: the server at " + peer.url() + " refused the connection: " + r.expected);
  }
}

TEST(WebSocketClient, ClientFramesHaveTheRightHeaderAndAFreshMaskEach) {
  struct Case {
    size_t size;
    size_t header;  // unmasked
  };
  const Case cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70000, 10}};
  for (const bool masked : {true, false}) {
    FakePeer peer;
    ClientPtr client = connect(peer, masked);
    std::vector<std::string> keys;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + (masked ? " masked" : " unmasked"));
      const Bytes payload = patternBytes(c.size);
      client->bytesSend(payload);
      const ParsedFrame f = peer.frameRead(*client);
      EXPECT_TRUE(f.fin);
      EXPECT_EQ(f.opcode, 2);
      EXPECT_EQ(f.masked, masked);
      EXPECT_EQ(f.headerSize, c.header + (masked ? 4 : 0));
      EXPECT_EQ(f.payload, payload);
      if (masked) keys.emplace_back(reinterpret_cast<const char*>(f.mask), 4);
    }
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_NE(keys[i], keys[i - 1]);

    // Frames queued behind ones that leave in many sends (the peer reads slowly), also while
    // the front of the queue is half sent, keep their bytes and their order.
    const Bytes large = patternBytes(12 << 20);
    const Bytes odd = patternBytes(1001);
    const auto expectFrame = [&](const Bytes& expected) {
      const ParsedFrame f = peer.frameRead(*client);
      EXPECT_EQ(f.payload.size(), expected.size());
      EXPECT_TRUE(f.payload == expected);
    };
    client->bytesSend(large);
    client->bytesSend(large);
    expectFrame(large);
    client->bytesSend(odd);
    expectFrame(large);
    expectFrame(odd);

    client->textSend("hello");
    client->bytesSend(std::string("\x00\x01", 2));
    client->bytesSend(std::vector<char>{'a', 'b'});
    const ParsedFrame text = peer.frameRead(*client);
    const ParsedFrame bytesFromString = peer.frameRead(*client);
    const ParsedFrame bytesFromChars = peer.frameRead(*client);
    EXPECT_EQ(text.opcode, 1);
    EXPECT_EQ(std::string(text.payload.begin(), text.payload.end()), "hello");
    EXPECT_EQ(bytesFromString.opcode, 2);
    EXPECT_EQ(bytesFromString.payload, (Bytes{0, 1}));
    EXPECT_EQ(bytesFromChars.payload, (Bytes{'a', 'b'}));
  }
}

TEST(WebSocketClient, ServerFramesOfEveryLengthFormArriveWhole) {
  FakePeer peer;
  ClientPtr client = connect(peer);
  const size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 200000};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes payload = patternBytes(size);
    std::thread sender([&] { peer.send(frameBuild(0x82, payload)); });
    const auto messages = messagesAwait(*client, [](size_t n) { return n >= 1; });
    sender.join();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], payload);
  }
  // A peer that masks its frames is unmasked too.
  Bytes masked = {0x81, 0x80 | 3, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2, 'c' ^ 3};
  peer.send(masked);
  std::vector<std::string> texts;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  struct Collect : easywsclient::Callback_Imp {
    std::vector<std::string>& out;
    explicit Collect(std::vector<std::string>& o) : out(o) {}
    void operator()(const std::string& m) override { out.push_back(m); }
  } collect(texts);
  while (texts.empty() && Clock::now() < deadline) {
    client->poll(20);
    client->_dispatchText(collect);
  }
  EXPECT_EQ(texts, std::vector<std::string>{"abc"});
}

// The handshake reply is read in pieces: frames that came in the same write as the reply are
// the stream's first, not lost with the reading of the reply's headers.
TEST(WebSocketClient, FramesThatCameWithTheHandshakeReplyArriveFirst) {
  const Bytes first = patternBytes(300);
  const Bytes second = patternBytes(5);
  std::string reply = kAccept;
  for (const Bytes& payload : {first, second}) {
    const Bytes frame = frameBuild(0x82, payload);
    reply.append(frame.begin(), frame.end());
  }
  FakePeer peer(reply);
  ClientPtr client = connect(peer);
  const auto messages = messagesAwait(*client, [](size_t n) { return n >= 2; });
  EXPECT_EQ(messages, (std::vector<Bytes>{first, second}));
}

TEST(WebSocketClient, FragmentsJoinAndPingsBetweenThemAreAnswered) {
  FakePeer peer;
  ClientPtr client = connect(peer);
  Bytes wire = frameBuild(0x01, {'H', 'e'});          // text, no FIN
  const Bytes ping = frameBuild(0x89, {'p', '1'});    // control frame between fragments
  const Bytes middle = frameBuild(0x00, {'l', 'l'});  // continuation, no FIN
  const Bytes last = frameBuild(0x80, {'o'});         // continuation, FIN
  wire.insert(wire.end(), ping.begin(), ping.end());
  wire.insert(wire.end(), middle.begin(), middle.end());
  // The last fragment arrives split: nothing may be delivered before its rest.
  wire.insert(wire.end(), last.begin(), last.begin() + 1);
  peer.send(wire);
  std::vector<Bytes> messages;
  for (int i = 0; i < 5; ++i) {
    client->poll(20);
    client->dispatchBinary([&](const Bytes& m) { messages.push_back(m); });
  }
  EXPECT_TRUE(messages.empty());

  const ParsedFrame pong = peer.frameRead(*client);
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_TRUE(pong.fin);
  EXPECT_TRUE(pong.masked);
  EXPECT_EQ(pong.payload, (Bytes{'p', '1'}));

  Bytes rest(last.begin() + 1, last.end());
  const Bytes after = frameBuild(0x82, {'!'});
  rest.insert(rest.end(), after.begin(), after.end());
  peer.send(rest);
  messages = messagesAwait(*client, [](size_t n) { return n >= 2; });
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(std::string(messages[0].begin(), messages[0].end()), "Hello");
  EXPECT_EQ(messages[1], (Bytes{'!'}));

  EXPECT_EQ(client->pingSend(), 1u);
  const ParsedFrame ownPing = peer.frameRead(*client);
  EXPECT_EQ(ownPing.opcode, 9);
  EXPECT_EQ(ownPing.payload.size(), 12u);
}

// Only a pong that carries a ping's payload answers it: one the peer sends unasked, on its way
// when the ping leaves, must not end a wait for the ping's pong.
TEST(WebSocketClient, APongAnswersOnlyAPingThisSideSent) {
  FakePeer peer;
  ClientPtr client = connect(peer);
  // Pongs are queued as the dispatch finds the pings.
  const auto pump = [&] {
    for (int i = 0; i < 5; ++i) {
      client->poll(20);
      client->dispatchBinary([](const Bytes&) {});
    }
  };
  const auto answeredAwait = [&](uint64_t wanted) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (client->pingsAnsweredGet() < wanted && Clock::now() < deadline) {
      client->poll(20);
      client->dispatchBinary([](const Bytes&) {});
    }
    return client->pingsAnsweredGet();
  };
  // Unasked pongs, then a ping of the peer's own: once its pong has left, they are all dispatched.
  Bytes unasked = frameBuild(0x8A, {});
  const Bytes madeUp = frameBuild(0x8A, Bytes(12, 0));
  const Bytes peerPing = frameBuild(0x89, {'x'});
  unasked.insert(unasked.end(), madeUp.begin(), madeUp.end());
  unasked.insert(unasked.end(), peerPing.begin(), peerPing.end());
  peer.send(unasked);
  pump();
  EXPECT_EQ(peer.frameRead(*client).opcode, 10);
  EXPECT_EQ(client->pingsAnsweredGet(), 0u);

  EXPECT_EQ(client->pingSend(), 1u);
  const ParsedFrame first = peer.frameRead(*client);
  ASSERT_EQ(first.opcode, 9);
  peer.send(frameBuild(0x8A, {}));
  peer.send(frameBuild(0x8A, first.payload));
  EXPECT_EQ(answeredAwait(1), 1u);

  // A peer may answer only the latest of several pings; the pong of an earlier one, replayed,
  // takes nothing back.
  EXPECT_EQ(client->pingSend(), 2u);
  EXPECT_EQ(client->pingSend(), 3u);
  ASSERT_EQ(peer.frameRead(*client).opcode, 9);
  const ParsedFrame third = peer.frameRead(*client);
  ASSERT_EQ(third.opcode, 9);
  EXPECT_NE(third.payload, first.payload);
  peer.send(frameBuild(0x8A, third.payload));
  EXPECT_EQ(answeredAwait(3), 3u);
  peer.send(frameBuild(0x8A, first.payload));
  const Bytes after = frameBuild(0x82, {'!'});
  peer.send(after);
  EXPECT_EQ(messagesAwait(*client, [](size_t n) { return n >= 1; }), std::vector<Bytes>{{'!'}});
  EXPECT_EQ(client->pingsAnsweredGet(), 3u);
}

// A control frame is never fragmented and carries at most 125 bytes: one that breaks the rule
// fails the connection at its header, before any of it is delivered, answered or kept.
TEST(WebSocketClient, AFragmentedOrOversizedControlFrameFailsTheConnection) {
  Bytes fragmentedPing = frameBuild(0x09, {'p'});
  const Bytes continuation = frameBuild(0x80, {'q'});
  fragmentedPing.insert(fragmentedPing.end(), continuation.begin(), continuation.end());
  Bytes longClose = {0x03, 0xE8};
  longClose.resize(size_t(1) << 20, 'r');
  const struct {
    const char* name;
    Bytes wire;
    std::string message;
  } cases[] = {
      {"fragmented ping", fragmentedPing, "WebSocket: protocol error: the server sent a fragmented control frame (opcode 9)"},
      {"long ping", frameBuild(0x89, Bytes(126, 'p')),
       "WebSocket: protocol error: the server sent a control frame (opcode 9) of 126 bytes, beyond the 125 one may "
       "carry"},
      {"long close", frameBuild(0x88, longClose),
       "WebSocket: protocol error: the server sent a control frame (opcode 8) of 1048576 bytes, beyond the 125 one "
       "may carry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    ClientPtr client = connect(peer);
    peer.send(c.wire);
    std::vector<Bytes> messages;
    QVTest::expectRaise(
        [&] {
          const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
          while (Clock::now() < deadline) {
            client->poll(20);
            client->dispatchBinary([&](const Bytes& m) { messages.push_back(m); });
          }
        },
        QV::ErrorCode::OperationFailed, c.message);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(client->closeTextGet(), "");
    EXPECT_EQ(client->stateGet(), easywsclient::Closing);
    // The close frame is what leaves: no pong.
    EXPECT_EQ(peer.frameRead(*client).opcode, 8);
  }
}

TEST(WebSocketClient, AMessageIsDeliveredOnceEvenWhenTheCallbackThrows) {
  FakePeer peer;
  ClientPtr client = connect(peer);
  Bytes wire = frameBuild(0x82, {'a'});
  const Bytes second = frameBuild(0x82, {'b'});
  wire.insert(wire.end(), second.begin(), second.end());
  peer.send(wire);
  std::vector<Bytes> seen;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  bool thrown = false;
  while (seen.size() < 2 && Clock::now() < deadline) {
    client->poll(20);
    try {
      client->dispatchBinary([&](const Bytes& m) {
        seen.push_back(m);
        if (!thrown) {
          thrown = true;
          throw std::runtime_error("observer failed");
        }
      });
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_EQ(seen, (std::vector<Bytes>{{'a'}, {'b'}}));
}

TEST(WebSocketClient, ClosingFromEitherSide) {
  {  // The client closes: one masked close frame, sends dropped; the socket goes once the
     // server's close frame has answered it (then the server's end raises nothing).
    FakePeer peer;
    ClientPtr client = connect(peer);
    client->close();
    EXPECT_EQ(client->stateGet(), easywsclient::Closing);
    client->close();
    client->textSend("dropped");
    const ParsedFrame f = peer.frameRead(*client);
    EXPECT_EQ(f.opcode, 8);
    EXPECT_TRUE(f.fin);
    EXPECT_TRUE(f.masked);
    EXPECT_TRUE(f.payload.empty());
    EXPECT_EQ(client->stateGet(), easywsclient::Closing);
    peer.send(frameBuild(0x88, {0x03, 0xE8}));
    peer.drop();
    messagesAwait(*client, [](size_t) { return false; });
    EXPECT_EQ(client->stateGet(), easywsclient::Closed);
    EXPECT_FALSE(client->poll(10));
    client->textSend("dropped too");
    EXPECT_EQ(client->stateGet(), easywsclient::Closed);
  }
  {  // A server that never answers the close: the socket goes all the same, after a moment.
    FakePeer peer;
    ClientPtr client = connect(peer);
    client->close();
    EXPECT_EQ(peer.frameRead(*client).opcode, 8);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (client->stateGet() != easywsclient::Closed && Clock::now() < deadline) client->poll(-20) && client->poll(0);
    EXPECT_EQ(client->stateGet(), easywsclient::Closed);
    EXPECT_TRUE(peer.endSeen());
  }
  {  // The server closes with a close frame: the client answers it and closes without an error.
    FakePeer peer;
    ClientPtr client = connect(peer);
    peer.send(frameBuild(0x88, {}));
    messagesAwait(*client, [&](size_t) { return client->stateGet() != easywsclient::Open; });
    EXPECT_NE(client->stateGet(), easywsclient::Open);
    const ParsedFrame f = peer.frameRead(*client);
    EXPECT_EQ(f.opcode, 8);
    EXPECT_EQ(client->stateGet(), easywsclient::Closed);
  }
  {  // Frames this side cannot parse close the connection; nothing is delivered.
    struct Case {
      std::string name;
      Bytes wire;
    };
    const Case cases[] = {
        {"length with the top bit", {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1, 'x'}},
        {"unknown opcode", frameBuild(0x83, {'x'})},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FakePeer peer;
      ClientPtr client = connect(peer);
      peer.send(c.wire);
      std::vector<Bytes> messages =
          messagesAwait(*client, [&](size_t) { return client->stateGet() != easywsclient::Open; });
      EXPECT_TRUE(messages.empty());
      EXPECT_NE(client->stateGet(), easywsclient::Open);
      EXPECT_EQ(peer.frameRead(*client).opcode, 8);
    }
  }
}

TEST(WebSocketClient, ADroppedConnectionIsAReceiveError) {
  FakePeer peer;
  ClientPtr client = connect(peer);
  client->textSend("queued");
  peer.drop();
  // The peer's orderly end carries no error number.
  QVTest::expectRaise([&] { raisedAwait(*client); }, QV::ErrorCode::OperationFailed,
                      "WebSocket: connection error on receive: the server closed the connection (it may have stopped)");
  EXPECT_EQ(client->stateGet(), easywsclient::Closed);
  EXPECT_FALSE(client->poll(10));
}

// A server that refuses closes with a code and reason, then drops the connection: the error
// the drop raises is the close's, whether the close frame was dispatched first or not.
TEST(WebSocketClient, AServersCloseCodeAndReasonNameTheEnd) {
  const std::string reason = "message beyond the server's limit of 1000 bytes";
  Bytes close = {0x03, 0xF1};  // 1009
  close.insert(close.end(), reason.begin(), reason.end());
  const std::string expected = "the server closed the connection with code 1009 (message too big): '" + reason + "'";
  for (const bool dispatched : {false, true}) {
    SCOPED_TRACE(dispatched ? "dispatched before the drop" : "unread at the drop");
    FakePeer peer;
    ClientPtr client = connect(peer);
    peer.send(frameBuild(0x88, close));
    if (dispatched)
      messagesAwait(*client, [&](size_t) { return client->stateGet() != easywsclient::Open; });
    peer.drop();
    QVTest::expectRaise([&] { raisedAwait(*client); }, QV::ErrorCode::OperationFailed, "WebSocket: " + expected);
    EXPECT_EQ(client->closeTextGet(), expected);
  }
}

// The reason is the server's text: cut to what a close frame may carry and quoted, its line
// breaks and ill-formed bytes escaped, also when the close frame is found unread at the drop
// (where its length was never checked).
TEST(WebSocketClient, AServersCloseReasonIsBoundedAndQuoted) {
  std::string reason = "line one\nError: a made-up record \xff";
  reason.resize(2000, 'z');
  Bytes close = {0x03, 0xF3};  // 1011
  close.insert(close.end(), reason.begin(), reason.end());
  FakePeer peer;
  ClientPtr client = connect(peer);
  peer.send(frameBuild(0x88, close));
  peer.drop();
  const std::string expected = "the server closed the connection with code 1011 (internal error): 'line one\\nError: "
                               "a made-up record \xEF\xBF\xBD" + std::string(123 - 34, 'z') + "'";
  const QVTest::RaisedError raised =
      QVTest::expectRaise([&] { raisedAwait(*client); }, QV::ErrorCode::OperationFailed, "WebSocket: " + expected);
  EXPECT_EQ(client->closeTextGet(), expected);
  EXPECT_LT(raised.text.size(), 1000u);
}

TEST(WebSocketClient, PollTimeOutsAndReleaseOfAnOpenConnection) {
  FakePeer peer;
  ClientPtr client = connect(peer);
  auto start = Clock::now();
  EXPECT_FALSE(client->poll(0));
  EXPECT_FALSE(client->poll(-50));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(waited, 45);
  // A negative time-out only waits: data that arrived stays unread until the next poll.
  peer.send(frameBuild(0x82, {'z'}));
  EXPECT_TRUE(client->poll(-kWaitMs));
  std::vector<Bytes> messages;
  client->dispatchBinary([&](const Bytes& m) { messages.push_back(m); });
  EXPECT_TRUE(messages.empty());
  messages = messagesAwait(*client, [](size_t n) { return n >= 1; });
  EXPECT_EQ(messages, std::vector<Bytes>{{'z'}});
  // Letting go of a connection that was never closed still gives its socket back.
  client.reset();
  EXPECT_TRUE(peer.endSeen());
}

}  // namespace

namespace {

TEST(WebSocketClient, PingsFasterThanThePongsLeaveGetOnePongAtATime) {
  FakePeer peer;
  ClientPtr client = connect(peer);
  Bytes burst;
  for (int i = 0; i < 1000; ++i) {
    const std::string payload = "p" + std::to_string(i);
    const Bytes ping = frameBuild(0x89, Bytes(payload.begin(), payload.end()));
    burst.insert(burst.end(), ping.begin(), ping.end());
  }
  peer.send(burst);
  // The pings come in faster than the pongs leave: one poll takes them all in.
  std::vector<Bytes> messages;
  for (int i = 0; i < 5; ++i) {
    client->poll(20);
    client->dispatchBinary([&](const Bytes& m) { messages.push_back(m); });
  }
  EXPECT_TRUE(messages.empty());
  std::vector<std::string> pongs;
  for (int i = 0; i < 1000; ++i) {
    const ParsedFrame pong = peer.frameRead(*client);
    if (pong.opcode != 10)
      break;
    pongs.emplace_back(pong.payload.begin(), pong.payload.end());
    if (pongs.back() == "p999")
      break;
  }
  ASSERT_FALSE(pongs.empty());
  EXPECT_EQ(pongs.back(), "p999");
  EXPECT_LT(pongs.size(), 20u) << "one pong per ping";
}

TEST(WebSocketClient, MessagesBeyondTheIncomingLimitAreRefusedAtTheirHeader) {
  const struct {
    const char* name;
    std::vector<Bytes> frames;
    const char* text;
  } cases[] = {
      {"one frame", {frameBuild(0x82, patternBytes(1001))}, "incoming message of 1001 bytes or more"},
      {"fragments", {frameBuild(0x02, patternBytes(600)), frameBuild(0x80, patternBytes(600))},
       "incoming message of 1200 bytes or more"},
      {"announced only", {Bytes{0x82, 127, 0, 0, 0, 1, 0, 0, 0, 0}}, "incoming message of 4294967296 bytes or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    ClientPtr client = connect(peer);
    client->limitsSet(1000, -1);
    const Bytes fits = frameBuild(0x82, patternBytes(1000));
    Bytes wire = fits;
    for (const Bytes& frame : c.frames)
      wire.insert(wire.end(), frame.begin(), frame.end());
    peer.send(wire);
    std::vector<Bytes> messages;
    QVTest::expectRaise(
        [&] { raisedAwait(*client, [&] { client->dispatchBinary([&](const Bytes& m) { messages.push_back(m); }); }); },
        QV::ErrorCode::OperationFailed, std::string("WebSocket: ") + c.text + " exceeds the limit of 1000 bytes");
    EXPECT_EQ(messages, std::vector<Bytes>{patternBytes(1000)});
    EXPECT_EQ(client->stateGet(), easywsclient::Closing);
    EXPECT_EQ(peer.frameRead(*client).opcode, 8);
  }
}

TEST(WebSocketClient, APeerThatTakesNothingFailsTheSendAfterItsDeadline) {
  FakePeer peer;
  ClientPtr client = connect(peer);
  client->limitsSet(SIZE_MAX, 300);
  const auto began = Clock::now();
  client->bytesSend(patternBytes(32 << 20));
  QVTest::expectRaise([&] { raisedAwait(*client, [&] { EXPECT_TRUE(client->sendPending()); }); },
                      QV::ErrorCode::Timeout, "WebSocket: Timeout 300 ms sending to the server ({count} bytes not taken)");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  EXPECT_GE(took, 300);
  EXPECT_LT(took, kWaitMs);
  EXPECT_EQ(client->stateGet(), easywsclient::Closed);
  EXPECT_TRUE(peer.endSeen());
}

}  // namespace

namespace {

// Frames leave from a queue of their own blocks, in gathered sends of a bounded number of them:
// a frame larger than the socket's buffers, a pong queued behind it, a frame made on another
// thread, and more frames than one send gathers all arrive whole and in the order queued.
TEST(WebSocketClient, QueuedFramesAndPongsLeaveWholeInTheirOrder) {
  FakePeer peer;
  ClientPtr client = connect(peer);
  const Bytes large = patternBytes(32 << 20);
  client->bytesSend(large);
  peer.send(frameBuild(0x89, {'p'}));
  // The ping is read and answered while most of the large frame still waits in the queue.
  for (int i = 0; i < 5; ++i) {
    client->poll(20);
    client->dispatchBinary([](const Bytes&) {});
  }
  ASSERT_TRUE(client->sendPending());
  const Bytes odd = patternBytes(1001);
  easywsclient::PreparedFrame prepared;
  std::thread maker([&] { prepared = client->binaryFramePrepare(odd.data(), odd.size()); });
  maker.join();
  client->preparedSend(std::move(prepared));
  for (int i = 0; i < 100; ++i) client->textSend(std::to_string(i));

  const ParsedFrame first = peer.frameRead(*client);
  EXPECT_EQ(first.opcode, 2);
  EXPECT_TRUE(first.payload == large);
  const ParsedFrame pong = peer.frameRead(*client);
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_EQ(pong.payload, (Bytes{'p'}));
  const ParsedFrame made = peer.frameRead(*client);
  EXPECT_EQ(made.opcode, 2);
  EXPECT_TRUE(made.masked);
  EXPECT_EQ(made.payload, odd);
  for (int i = 0; i < 100; ++i) {
    const ParsedFrame text = peer.frameRead(*client);
    ASSERT_EQ(text.opcode, 1) << i;
    EXPECT_EQ(std::string(text.payload.begin(), text.payload.end()), std::to_string(i));
  }
  EXPECT_FALSE(client->sendPending());

  // Made for a connection that has closed since, a frame is dropped.
  prepared = client->binaryFramePrepare(odd.data(), odd.size());
  client->close();
  client->preparedSend(std::move(prepared));
  EXPECT_EQ(peer.frameRead(*client).opcode, 8);
  EXPECT_FALSE(client->sendPending());
}

// Each frame has its own deadline from the moment it was queued: a peer that takes the first
// frames of a queue in time and then stops fails the send at the deadline of the first frame it
// does not take, with the bytes still queued in the error.
TEST(WebSocketClient, APeerThatStopsTakingInTheMiddleOfAQueueFailsTheSendAtItsDeadline) {
  constexpr int kDeadlineMs = 2000;
  FakePeer peer;
  ClientPtr client = connect(peer);
  // The deadline leaves the peer time to take two 8 MiB frames on a busy machine under the
  // sanitizers (at 500 ms it now and then could not).
  client->limitsSet(SIZE_MAX, kDeadlineMs);
  const Bytes frame = patternBytes(8 << 20);
  const auto began = Clock::now();
  for (int i = 0; i < 3; ++i) client->bytesSend(frame);
  for (int i = 0; i < 2; ++i) {
    const ParsedFrame taken = peer.frameRead(*client);
    ASSERT_TRUE(taken.payload == frame) << i;
  }
  ASSERT_LT(Clock::now() - began, std::chrono::milliseconds(kDeadlineMs)) << "the machine is too slow for this test";
  const QVTest::RaisedError error =
      QVTest::expectRaise([&] { raisedAwait(*client); }, QV::ErrorCode::Timeout,
                          "WebSocket: Timeout " + std::to_string(kDeadlineMs) +
                              " ms sending to the server ({count} bytes not taken)");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  EXPECT_GE(took, kDeadlineMs);
  const std::string prefix = "WebSocket: Timeout " + std::to_string(kDeadlineMs) + " ms sending to the server (";
  ASSERT_EQ(error.message.rfind(prefix, 0), 0u) << error.message;
  // Part of the third frame sits in the socket buffers; the rest of it was not taken.
  const unsigned long long notTaken = std::stoull(error.message.substr(prefix.size()));
  EXPECT_GT(notTaken, 0u);
  EXPECT_LT(notTaken, frame.size() + 14);
  EXPECT_EQ(client->stateGet(), easywsclient::Closed);
}

}  // namespace

namespace {

// wake ends a waiting poll from another thread at once, as ready; given before a wait, it ends
// the next wait, and only that one.
TEST(WebSocketClient, AWakeEndsTheWaitingPollAndOnlyThatOne) {
  FakePeer peer;
  ClientPtr client = connect(peer);
  peer.join();
  auto began = Clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client->wake();
  });
  EXPECT_TRUE(client->poll(-kWaitMs));
  waker.join();
  auto waited = Clock::now() - began;
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_LT(waited, std::chrono::milliseconds(kWaitMs / 2));

  client->wake();
  client->wake();
  began = Clock::now();
  EXPECT_TRUE(client->poll(-kWaitMs));
  EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(kWaitMs / 2));
  began = Clock::now();
  EXPECT_FALSE(client->poll(-100));
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(90));
}

}  // namespace
