// The HTTP client against a real HTTP AI server on loopback with DUMMY models (REST routes and
// the WebSocket stream), and against raw loopback peers that show what goes over the wire and
// play the servers that answer wrongly, slowly or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_client.h"
#include "qv_client_http.h"
#include "qv_error_handling.h"
#include "qv_platform_socket.h"
#include "qv_task_server.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"
#include "qv_test_wait.h"

namespace QV {
namespace {

using nlohmann::json;
using QVTest::expectRaise;
using QVTest::errorMessageGet;
namespace Sock = Platform;

// Only keeps a broken test from hanging; passing tests wait far less.
constexpr size_t kLongMs = 60000;

// ---- a real HTTP AI server with a zoo of DUMMY models ----

json dummyModel(const json& extra = json::object()) {
  // The braces make DEVICE and MODEL_PARAMETERS arrays that hold one object each.
  json model = {{"ConfigVersion", 11},
                {"Checksum", "c0"},
                {"DEVICE", {{{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}}}},
                {"MODEL_PARAMETERS", {{{"ModelPath", "dummy.model"}}}}};
  // update works on top-level keys: a key in extra is added, or replaces the whole value of that
  // name. An extra DEVICE would therefore remove the DUMMY agent set above, not add to it.
  model.update(extra);
  return model;
}

std::string zooMake() {
  // Numbers the directories zoo0, zoo1 and so on, so servers in one test program never share
  // files. It is atomic so that servers could also be made from several threads.
  static std::atomic<int> count{0};
  const std::filesystem::path zoo = std::filesystem::path(QVTest::testRootGet()) / ("zoo" + std::to_string(count++));
  std::filesystem::create_directories(zoo);
  // The stream is a temporary that is closed at the end of the statement, so each file is complete
  // before the server is created and reads the directory.
  const auto write = [&zoo](const char* name, const json& value) { std::ofstream(zoo / name) << value.dump(); };
  write("dummy.json", dummyModel());
  write("dummy2.json", dummyModel({{"PRE_PROCESS", {{{"InputType", "Tensor"}}, {{"InputType", "Tensor"}}}}}));
  // LabelsPath names the file written next, in the same directory. That file is a dictionary and
  // not a model, so the server lists three models although the directory holds four files.
  write("labelled.json", dummyModel({{"POST_PROCESS", {{{"LabelsPath", "labels.json"}}}}}));
  write("labels.json", {{"0", "cat"}, {"1", "dog"}});
  return zoo.string();
}

// Runs a real server on a thread of its own for as long as the object lives. The constructor
// returns once the server takes requests, and stop, called by a test or by the destructor, ends
// the server and then the thread.
class HttpServerRun {
 public:
  // Port 0 lets the system pick a free port, so several servers and test programs can run side by
  // side. The port chosen is known only after the start.
  HttpServerRun() : m_server(CoreTaskServer::serverCreate(CoreTaskServer::kTypeHttp, 0, false, zooMake())) {
    m_thread = std::thread([this] { m_server->start(); });
    // Both conditions are needed: a client made before the server runs would be refused, and a
    // port of 0 would give a useless URL.
    EXPECT_TRUE(QVTest::conditionAwait([this] { return m_server->isRunning() && m_server->portGet() != 0; }));
    // Kept as a copy, so that urlGet gives the same address after the server was stopped.
    m_port = m_server->portGet();
  }
  ~HttpServerRun() { stop(); }
  HttpServerRun(const HttpServerRun&) = delete;
  HttpServerRun& operator=(const HttpServerRun&) = delete;

  void stop() {
    // Makes a second call harmless: after the join the thread is no longer joinable, so the
    // destructor does nothing when the test has already stopped the server.
    if (!m_thread.joinable())
      return;
    // Must come before the join, which would otherwise wait for a server that nobody told to stop.
    m_server->stop();
    m_thread.join();
  }
  bool isRunning() { return m_server->isRunning(); }
  int portGet() const { return m_port; }
  std::string urlGet() const { return "http://127.0.0.1:" + std::to_string(m_port); }

 private:
  std::shared_ptr<CoreTaskServer> m_server;
  std::thread m_thread;
  int m_port = 0;
};

// ---- raw loopback peers ----

// One accepted connection of a raw peer; every wait ends when the peer stops.
class RawConnection {
 public:
  // Takes over the socket, which the destructor closes. The stop mark belongs to the RawPeer and
  // is held by reference, so a connection must not outlive its peer; the peer joins its threads
  // for that reason.
  RawConnection(Sock::SocketHandle s, const std::atomic<bool>& stopping) : m_socket(s), m_stopping(stopping) {}
  ~RawConnection() { Sock::socketClose(m_socket); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Exactly n bytes; false when the client closed or the peer stops first.
  bool exactRead(void* buffer, size_t n) {
    auto* at = static_cast<char*>(buffer);
    // A receive may return fewer bytes than asked for, so the loop goes on from where it stopped.
    // With n = 0 it reads nothing and returns true, which an empty WebSocket payload needs.
    while (n > 0) {
      if (!readableAwait())
        return false;
      const ssize_t got = Sock::socketReceive(m_socket, at, n);
      if (got <= 0)
        return false;
      at += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // An HTTP request's head (through the empty line); empty when the client closed.
  std::string headRead() {
    std::string head;
    char c;
    // Reads one byte at a time so that it stops right after the empty line. Larger reads could
    // swallow the start of the body, which serve takes afterwards with exactRead. The size test
    // keeps size() - 4 from wrapping around on a short head.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      // A head that breaks off in the middle also gives an empty string, so callers have just one
      // case to check.
      if (!exactRead(&c, 1))
        return std::string();
      head += c;
    }
    return head;
  }

  void send(const std::string& bytes) {
    size_t done = 0;
    // Sends the rest after a partial send. A failure ends the loop without a report: the client
    // has gone, and the script finds that out at its next read.
    while (done < bytes.size()) {
      const ssize_t n = Sock::socketSend(m_socket, bytes.data() + done, bytes.size() - done);
      if (n <= 0)
        return;
      done += static_cast<size_t>(n);
    }
  }

  // Completes a WebSocket opening handshake without looking at the request.
  bool webSocketAccept() {
    if (headRead().empty())
      return false;
    // The reply carries no Sec-WebSocket-Accept header, so these scripts rely on the client going
    // on without it.
    send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    return true;
  }

  // One frame from the client, unmasked; opcode -1 when the client closed.
  std::pair<int, std::string> frameRead() {
    uint8_t head[2];
    if (!exactRead(head, 2))
      return {-1, std::string()};
    // The low seven bits hold the length, or say where it is: 126 means the next two bytes, 127
    // the next eight, highest byte first. The bytes 0x01 0x00 after 126 give (1 << 8) | 0 = 256.
    uint64_t length = head[1] & 0x7f;
    if (length >= 126) {
      uint8_t extended[8];
      const size_t bytes = length == 126 ? 2 : 8;
      if (!exactRead(extended, bytes))
        return {-1, std::string()};
      length = 0;
      for (size_t k = 0; k < bytes; ++k)
        length = (length << 8) | extended[k];
    }
    // With a zero mask the XOR below changes nothing, so a frame without a mask goes through the
    // same code.
    uint8_t mask[4] = {0, 0, 0, 0};
    if ((head[1] & 0x80) != 0 && !exactRead(mask, 4))
      return {-1, std::string()};
    std::string payload(static_cast<size_t>(length), '\0');
    if (!exactRead(payload.data(), payload.size()))
      return {-1, std::string()};
    // The four mask bytes repeat over the payload: byte 5 is combined with mask[5 & 3], which is
    // mask[1].
    for (size_t k = 0; k < payload.size(); ++k)
      payload[k] = static_cast<char>(payload[k] ^ mask[k & 3]);
    // Only the opcode is kept and the final bit is dropped, so the parts of a fragmented message
    // would come out as separate frames.
    return {head[0] & 0x0f, payload};
  }

  // One unmasked frame to the client (payloads below 64 KiB).
  void frameWrite(int opcode, const std::string& payload) {
    // 0x80 marks the frame as final, so each call sends one complete message.
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      frame += static_cast<char>(payload.size());
    } else {
      // The longer form puts the length in two bytes: for 300 bytes it writes 126, then 300 >> 8 =
      // 1 and 300 & 0xff = 44.
      frame += static_cast<char>(126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    }
    send(frame + payload);
  }

  // Sends the value as a binary frame, opcode 2, which is how results travel on the stream; the
  // client's opening request is a text frame, opcode 1.
  void msgpackWrite(const json& value) {
    const std::vector<uint8_t> bytes = json::to_msgpack(value);
    frameWrite(2, std::string(bytes.begin(), bytes.end()));
  }

  // Keeps the connection open and silent until the peer stops.
  void hold() {
    // Polls the stop mark, so a silent peer ends within about 5 ms of the destructor asking for
    // it.
    while (!m_stopping)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  bool readableAwait() {
    // Waits in slices of 20 ms, at most 1000 of them or about 20 seconds, and looks at the stop
    // mark between them. One long wait would hold up the peer's destructor for its whole length.
    for (int waited = 0; waited < 20000 && !m_stopping; waited += 20)
      if (Sock::socketWait(m_socket, false, 20) == 1)
        return true;
    return false;
  }

  Sock::SocketHandle m_socket;
  const std::atomic<bool>& m_stopping;
};

// A loopback listener that runs the script for every connection it accepts, each on a thread of
// its own; a connection closes when its script returns.
class RawPeer {
 public:
  using Script = std::function<void(RawConnection&)>;

  explicit RawPeer(Script script) : m_script(std::move(script)) {
    // Port 0 again asks for a free port, and the call writes the chosen one into m_port. This
    // happens before the thread starts, so the thread finds both the listener and the port ready.
    m_listener = Sock::socketTcpListen("127.0.0.1", 0, &m_port);
    EXPECT_NE(m_listener, Sock::kSocketInvalid);
    m_thread = std::thread([this] {
      while (!m_stopping) {
        // Accepts with a limit of 20 ms, so the loop comes back to the stop mark even when no
        // client ever connects.
        const Sock::SocketHandle s = Sock::socketAccept(m_listener, 20);
        if (s == Sock::kSocketInvalid)
          continue;
        // Counted before the script runs, so a client that has had an answer, or has seen its
        // connection closed, is already in the count.
        ++m_accepted;
        // The socket is captured by value, as s belongs to this turn of the loop. A thread for
        // each connection lets a silent script hold one open while others are accepted.
        m_connections.emplace_back([this, s] {
          RawConnection connection(s, m_stopping);
          m_script(connection);
        });
      }
      // The scripts see the stop mark in their waits and return; their threads must end before
      // m_connections and m_script are destroyed.
      for (std::thread& connection : m_connections)
        connection.join();
    });
  }
  ~RawPeer() {
    // The order matters: the mark ends the accept loop and the scripts' waits, the join waits for
    // both, and only then can the listener be closed with no thread using it.
    m_stopping = true;
    m_thread.join();
    Sock::socketClose(m_listener);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int portGet() const { return m_port; }
  std::string urlGet() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  int acceptedGet() const { return m_accepted; }

 private:
  Script m_script;
  Sock::SocketHandle m_listener = Sock::kSocketInvalid;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_accepted{0};
  std::vector<std::thread> m_connections;  // used by the accepting thread only
  std::thread m_thread;
};

// A raw HTTP server: records each request (head and body) and answers it with the reply the
// answer function makes, on one connection for as long as the client keeps it.
class RawHttpPeer {
 public:
  struct Request {
    std::string head;
    std::string body;
  };
  using Answer = std::function<std::string(const Request&)>;

  // The Content-Length header tells the client where the body ends, so the connection can stay
  // open for the next request.
  static std::string replyMake(const std::string& statusLine, const std::string& body) {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  explicit RawHttpPeer(Answer answer)
      : m_answer(std::move(answer)), m_peer([this](RawConnection& connection) { serve(connection); }) {}

  std::string urlGet() const { return m_peer.urlGet(); }
  int acceptedGet() const { return m_peer.acceptedGet(); }
  // Returns a copy made under the lock, so a test can look at it while the peer goes on serving.
  std::vector<Request> requestsGet() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
  }

 private:
  void serve(RawConnection& connection) {
    // One turn for each request on the same connection, until the client closes it or the peer
    // stops. This is what lets a test count how many connections a client uses.
    for (;;) {
      Request request;
      request.head = connection.headRead();
      if (request.head.empty())
        return;
      // The name with its colon and space is 16 characters long, so the number starts at at + 16,
      // and stoul stops at the line end behind it. Without the header the body counts as empty.
      const size_t at = request.head.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(request.head.substr(at + 16));
      request.body.resize(length);
      if (length > 0 && !connection.exactRead(request.body.data(), length))
        return;
      {
        // Recorded before the reply goes out, so a test whose call has returned always finds its
        // request in the list. The lock is released before the answer function runs.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_requests.push_back(request);
      }
      connection.send(m_answer(request));
    }
  }

  Answer m_answer;
  std::mutex m_mutex;
  std::vector<Request> m_requests;
  RawPeer m_peer;  // last: its thread stops before the rest goes
};

// A port where nothing listens: bound once, then given back.
int portUnusedGet() {
  int port = 0;
  const Sock::SocketHandle s = Sock::socketTcpListen("127.0.0.1", 0, &port);
  Sock::socketClose(s);
  return port;
}

// An HTTP client can be made while nothing listens at the address, unlike the TCP client, which
// connects on creation. Connection errors therefore show up in the first call and not here.
std::shared_ptr<Client> httpClientMake(const std::string& url, size_t connectionMs = kLongMs,
                                       size_t inferenceMs = kLongMs) {
  std::shared_ptr<Client> client = clientCreate(url, connectionMs, inferenceMs);
  // A null result of the cast means that the factory chose another transport for an http URL.
  EXPECT_NE(std::dynamic_pointer_cast<ClientHttp>(client), nullptr);
  return client;
}

std::vector<char> bytesOf(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }
// The value is sent as JSON text, which the DUMMY model parses: nullptr becomes a frame with the
// four bytes null.
ClientFrames jsonFramesOf(const json& value) { return ClientFrames{bytesOf(value.dump())}; }

// Results as the observer saw them.
class ResultLog {
 public:
  ClientResultObserver observerGet() {
    return [this](const json& result, const std::string& info) {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_entries.emplace_back(result, info);
    };
  }
  // A copy under the lock, so it may be called while the client's worker is still delivering
  // results.
  std::vector<std::pair<json, std::string>> entriesGet() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<json, std::string>> m_entries;
};

// An observer that holds the worker inside its call until released.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counted and announced before waiting, so waitingAwait can tell that the worker is held
    // inside the observer and not merely on its way there.
    ++m_waiting;
    m_changed.notify_all();
    // The wait gives up the mutex while it sleeps, so open and waitingAwait can take it. Once
    // opened the gate stays open, and later calls pass straight through.
    m_changed.wait(lock, [this] { return m_open; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  bool waitingAwait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate also covers a worker that arrived before this call. The limit of 20 seconds
    // turns a missing result into a failed check and not a hang.
    return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_waiting > 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_waiting = 0;
  bool m_open = false;
};

std::string requestLineGet(const RawHttpPeer::Request& request) {
  return request.head.substr(0, request.head.find("\r\n"));
}

std::string headerGet(const RawHttpPeer::Request& request, const std::string& name) {
  // The line break in front ties the match to the start of a header line, so a name cannot match
  // the tail of a longer one.
  const size_t at = request.head.find("\r\n" + name + ": ");
  if (at == std::string::npos)
    return "<none>";
  // Skips the line break, the name, the colon and the space: for Origin, six letters long, the
  // value starts 6 + 4 = 10 characters after at.
  const size_t start = at + name.size() + 4;
  return request.head.substr(start, request.head.find("\r\n", start) - start);
}

// ---- request-reply operations ----

TEST(ClientHttp, OperationsOnARealServer) {
  HttpServerRun server;
  const auto client = httpClientMake(server.urlGet());

  std::vector<ModelInfo> models;
  client->modelzooListGet(models);
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].name, "dummy");
  EXPECT_EQ(models[1].name, "dummy2");
  EXPECT_EQ(models[2].name, "labelled");
  EXPECT_EQ(models[0].extended_params.jsonGet()["DEVICE"][0]["DeviceType"], "DUMMY");
  EXPECT_FALSE(models[0].extended_params.dirtyGet());

  const json info = client->systemInfo();
  EXPECT_TRUE(info.is_object() && !info.empty()) << info;
  EXPECT_EQ(client->labelDictionary("labelled"), (json{{"0", "cat"}, {"1", "dog"}}));
  EXPECT_TRUE(client->traceManage({{"config_get", 1}}).is_object());
  EXPECT_EQ(client->devCtrl({{"anything", 1}}), (json{{"result", "not implemented"}}));

  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->ping(200, false));
  EXPECT_GE(QVTest::msSince(began), 200.0);

  client->shutdown();
  // The server goes down after it has answered the request, so the test polls for its end. Only
  // then is the ping below sure to find nobody.
  EXPECT_TRUE(QVTest::conditionAwait([&server] { return !server.isRunning(); }));
  EXPECT_FALSE(client->ping(0, true));
}

TEST(ClientHttp, RequestsOnTheWireShareOneConnection) {
  // The same small object answers each route, because this test looks at the requests and not at
  // what the client makes of the replies.
  RawHttpPeer peer([](const RawHttpPeer::Request&) { return RawHttpPeer::replyMake("200 OK", "{\"x\": 1}"); });
  const auto client = httpClientMake(peer.urlGet());
  const struct {
    std::function<void()> call;
    const char* requestLine;
    const char* contentType;  // "<none>" when the request has no such header
    const char* body;
  } cases[] = {
      {[&] { client->systemInfo(); }, "GET /v1/system_info HTTP/1.1", "<none>", ""},
      {[&] { std::vector<ModelInfo> list; client->modelzooListGet(list); }, "GET /v1/modelzoo HTTP/1.1", "<none>", ""},
      {[&] { client->traceManage({{"config_get", 1}}); }, "POST /v1/trace_manage HTTP/1.1", "application/json",
       "{\"config_get\":1}"},
      {[&] { client->modelZooManage({{"op", "x"}}); }, "POST /v1/zoo_manage HTTP/1.1", "application/json",
       "{\"op\":\"x\"}"},
      {[&] { client->ping(1500, false); }, "POST /v1/sleep/1500.000000 HTTP/1.1", "<none>", ""},
      {[&] { client->ping(0, false); }, "POST /v1/sleep/0.000000 HTTP/1.1", "<none>", ""},
      {[&] { client->labelDictionary("m1"); }, "GET /v1/label_dictionary/m1 HTTP/1.1", "<none>", ""},
      // A name is one segment: it can neither add a query nor climb to another route, and a cloud
      // model's name keeps its parts.
      {[&] { client->labelDictionary("a b?c#d/../%"); },
       "GET /v1/label_dictionary/a%20b%3Fc%23d%2F..%2F%25 HTTP/1.1", "<none>", ""},
      {[&] { client->labelDictionary("org/zoo/m"); }, "GET /v1/label_dictionary/org%2Fzoo%2Fm HTTP/1.1", "<none>",
       ""},
  };
  // All calls run first and the requests are compared afterwards by position, so the table is also
  // the order expected on the wire.
  for (const auto& c : cases)
    c.call();
  const std::vector<RawHttpPeer::Request> requests = peer.requestsGet();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(cases[i].requestLine);
    EXPECT_EQ(requestLineGet(requests[i]), cases[i].requestLine);
    EXPECT_EQ(headerGet(requests[i], "Content-Type"), cases[i].contentType);
    EXPECT_EQ(requests[i].body, cases[i].body);
    EXPECT_EQ(headerGet(requests[i], "Origin"), "<none>");
  }
  // Eleven calls would show up here as more connections if the client opened a new one for any of
  // them.
  EXPECT_EQ(peer.acceptedGet(), 1);

  // shutdown proves that the server answers, then asks it to stop.
  client->shutdown();
  const std::vector<RawHttpPeer::Request> after = peer.requestsGet();
  ASSERT_EQ(after.size(), requests.size() + 2);
  // Written "0" and not "0.000000" as ping writes it, so the probe that shutdown sends can be told
  // from a ping.
  EXPECT_EQ(requestLineGet(after[after.size() - 2]), "POST /v1/sleep/0 HTTP/1.1");
  EXPECT_EQ(requestLineGet(after.back()), "POST /v1/shutdown HTTP/1.1");
}

TEST(ClientHttp, ModelListsInNameOrderOrByIndex) {
  // The first body lists b before a, yet the names come out sorted, as nlohmann's default object
  // keeps its keys in order. Array entries have no names and get their index, and null means an
  // empty list.
  const struct {
    const char* body;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"b": {"DEVICE": [{"DeviceType": "B"}]}, "a": {"DEVICE": [{"DeviceType": "A"}]}})", {"a", "b"}},
      {R"([{"DEVICE": []}, {"DEVICE": []}])", {"0", "1"}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RawHttpPeer peer([&c](const RawHttpPeer::Request&) { return RawHttpPeer::replyMake("200 OK", c.body); });
    std::vector<ModelInfo> list;
    httpClientMake(peer.urlGet())->modelzooListGet(list);
    std::vector<std::string> names;
    for (const ModelInfo& info : list)
      names.push_back(info.name);
    EXPECT_EQ(names, c.names);
    // Only the object case has a named entry to compare: the first model must carry the parameters
    // of "a", not those that came first in the text.
    if (!list.empty() && c.body[0] == '{') {
      EXPECT_EQ(list[0].extended_params.jsonGet(), json::parse(c.body)["a"]);
    }
  }
}

TEST(ClientHttp, ErrorRepliesRaiseTheRouteStatusAndBodyWithoutRetry) {
  HttpServerRun server;
  const auto client = httpClientMake(server.urlGet());
  const QVTest::RaisedError missing =
      expectRaise([&] { client->labelDictionary("missing"); }, ErrorCode::OperationFailed,
                  "Error sending HTTP request '/v1/label_dictionary/missing' to " + server.urlGet() +
                      ": Internal Server Error(500) {\"msg\":\"[ERROR]Incorrect value of parameter\\nAI server model "
                      "zoo: Cannot find the model in the model zoo with name = missing; the zoo serves 3 models: "
                      "dummy, dummy2, labelled\\nqv_model_zoo_local.cpp: {line} [QV::ModelZooLocal::modelInfoGet]\\n\","
                      "\"success\":false}");
  // The server did answer, so this is an ordinary Error. A request that got no reply at all is
  // Critical, as the transport test below checks.
  EXPECT_EQ(missing.severity, static_cast<int>(ErrorSeverity::Error));

  const std::string errorBody = R"({"success": false, "msg": "no tracing here"})";
  // Only the sleep route succeeds, so the ping further down can show that the client is still
  // usable after an error reply.
  RawHttpPeer peer([&errorBody](const RawHttpPeer::Request& request) {
    return requestLineGet(request).find("sleep") != std::string::npos
               ? RawHttpPeer::replyMake("200 OK", "null")
               : RawHttpPeer::replyMake("500 Internal Server Error", errorBody);
  });
  const auto raw = httpClientMake(peer.urlGet());
  const std::string prefix = "Error sending HTTP request '/v1/trace_manage' to " + peer.urlGet() + ": ";
  expectRaise([&] { raw->traceManage(json::object()); }, ErrorCode::OperationFailed,
              prefix + "Internal Server Error(500) " + errorBody);
  // One request in all: a 500 is an answer, and repeating it could carry out the operation twice.
  EXPECT_EQ(peer.requestsGet().size(), 1u);
  EXPECT_TRUE(raw->ping(0, false));
  EXPECT_EQ(raw->devCtrl(nullptr), (json{{"result", "not implemented"}}));

  RawHttpPeer notJson([](const RawHttpPeer::Request&) { return RawHttpPeer::replyMake("200 OK", "{not json"); });
  // A success status with a broken body raises ParseError with the parser's own text, without the
  // route prefix that a failed request gets.
  expectRaise([&] { httpClientMake(notJson.urlGet())->systemInfo(); }, ErrorCode::ParseError,
              "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing object "
              "key - invalid literal; last read: '{no'; expected string literal");
}

// Three tries within one connection time-out; a try that ran out of it is the last.
TEST(ClientHttp, TransportErrorsAfterThreeTriesOrOneThatTimedOut) {
  const int refusedPort = portUnusedGet();
  // Takes the request and closes without a reply. That fails quickly, so the client has time left
  // to try again.
  RawPeer closing([](RawConnection& connection) { connection.headRead(); });
  RawPeer silent([](RawConnection& connection) { connection.hold(); });
  // Promises 100 bytes of body and sends 8, so the client has a good status but must still run
  // into its time-out while it waits for the rest.
  RawPeer halfReply([](RawConnection& connection) {
    connection.headRead();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"half\":");
    connection.hold();
  });
  // A quick failure uses all three tries, and with the probe 3 + 1 = 4 connections are accepted. A
  // time-out ends the tries after the first, which leaves 1 + 1 = 2.
  const struct {
    std::string url;
    size_t connectionMs;
    const RawPeer* peer;
    int accepted;  // the tries and, after the first found no HTTP answer, one probe of the TCP protocol
    const char* libraryText;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(refusedPort), kLongMs, nullptr, 0, "Couldn't connect to server"},
      {closing.urlGet(), kLongMs, &closing, 4, "Server returned nothing (no headers, no data)"},
      {silent.urlGet(), 200, &silent, 2, "Timeout was reached"},
      {halfReply.urlGet(), 200, &halfReply, 2, "Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.libraryText);
    const auto client = httpClientMake(c.url, c.connectionMs);
    const QVTest::RaisedError raised =
        expectRaise([&] { client->systemInfo(); }, ErrorCode::OperationFailed,
                    "Error sending HTTP request '/v1/system_info' to " + c.url + ": " + c.libraryText);
    EXPECT_EQ(raised.severity, static_cast<int>(ErrorSeverity::Critical));
    // Checked right after the first call, since the calls below open more connections. The refused
    // port has no peer and so nothing to count.
    if (c.peer != nullptr) {
      EXPECT_EQ(c.peer->acceptedGet(), c.accepted);
    }
    EXPECT_FALSE(client->ping(0, true));
    // A shutdown first asks whether the server answers.
    expectRaise([&] { client->ping(0, false); }, ErrorCode::OperationFailed,
                "Error sending HTTP request '/v1/sleep/0.000000' to " + c.url + ": " + c.libraryText);
    expectRaise([&] { client->shutdown(); }, ErrorCode::OperationFailed,
                "Error sending HTTP request '/v1/sleep/0' to " + c.url + ": " + c.libraryText);
    // devCtrl answers even with no server to reach, so over HTTP this fixed reply does not depend
    // on a request.
    EXPECT_EQ(client->devCtrl(json::object()), (json{{"result", "not implemented"}}));
  }
}

// ---- the stream ----

TEST(ClientHttpStream, ResultsInOrderWithTheirFrameInfo) {
  HttpServerRun server;
  const auto client = httpClientMake(server.urlGet());
  ResultLog log;
  client->resultObserve(log.observerGet());
  client->openStream("dummy", 4, json::object());
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    client->dataSend(jsonFramesOf({{"i", i}}), "frame " + std::to_string(i));
    EXPECT_LE(client->outstandingResultsCountGet(), 4);
  }
  client->dataEnd();
  EXPECT_EQ(client->outstandingResultsCountGet(), 0);
  EXPECT_EQ(client->lastErrorGet(), "");
  const auto entries = log.entriesGet();
  ASSERT_EQ(entries.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(entries[i].first, (json{{"i", i}}));
    EXPECT_EQ(entries[i].second, "frame " + std::to_string(i));
  }

  // A model of two inputs gets each prediction's inputs as two messages; a new stream starts
  // over on a new connection, also with frames of 64 KiB and more.
  ResultLog second;
  client->resultObserve(second.observerGet());
  client->openStream("dummy2", 2, json::object());
  // The text is 70002 bytes with its quotes. That is more than a two-byte length can express
  // (65535), so the frame needs the eight-byte form.
  const std::string big = json(std::string(70000, 'x')).dump();
  // Two messages but one prediction: they share the info "a" and give one result, [1, big].
  client->dataSend(ClientFrames{bytesOf("1"), bytesOf(big)}, "a");
  client->dataSend(ClientFrames{bytesOf("[2]"), bytesOf("{\"k\": 3}")}, "b");
  client->dataEnd();
  const auto pairs = second.entriesGet();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, json::parse("[1, " + big + "]"));
  EXPECT_EQ(pairs[1], (std::pair<json, std::string>(json::parse(R"([[2], {"k": 3}])"), "b")));
}

TEST(ClientHttpStream, PredictGetsOneResultAndRaisesAnErrorResult) {
  HttpServerRun server;
  const auto client = httpClientMake(server.urlGet(), kLongMs, 12345);
  // The inference time-out travels with the stream's parameters.
  client->openStream("dummy", 0, json{{"DEVICE", {{{"SimulateParams", true}}}}});
  json result;
  ClientFrames frames = jsonFramesOf(nullptr);
  client->predict(frames, result);
  EXPECT_EQ(result["DEVICE"][0]["DeviceTimeout_ms"], 12345.0) << result;
  // The stream set no RuntimeAgent, so its presence shows that the stream's parameters are merged
  // into the model's own DEVICE entry and do not replace it.
  EXPECT_EQ(result["DEVICE"][0]["RuntimeAgent"], "DUMMY");

  // Opening again replaces the stream before it, with no dataEnd in between. null parameters are
  // accepted like an empty object.
  client->openStream("dummy", 0, nullptr);
  for (int i = 0; i < 3; ++i) {
    frames = jsonFramesOf({{"n", i}});
    client->predict(frames, result);
    EXPECT_EQ(result, (json{{"n", i}}));
  }

  client->openStream("dummy", 0, json{{"DEVICE", {{{"SimulateFail", 1}}}}});
  frames = jsonFramesOf(1);
  // The server's own text, as it stands.
  const QVTest::RaisedError failed =
      expectRaise([&] { client->predict(frames, result); }, ErrorCode::OperationFailed,
                  "Simulated error\nqv_pipeline_processor_dummy.cpp: {line} "
                  "[QV::CorePipelineProcessorDummy::resultMake]");
  EXPECT_EQ(failed.text, client->lastErrorGet());
  EXPECT_EQ(failed.severity, static_cast<int>(ErrorSeverity::Error));
  // The observer predict installed is gone again.
  EXPECT_EQ(client->outstandingResultsCountGet(), 0);
  expectRaise([&] { client->dataSend(frames, ""); }, ErrorCode::IncorrectApiUsage,
              "dataSend: observation callback is not installed");

  ResultLog log;
  client->resultObserve(log.observerGet());
  // predict needs the observer's place for itself, so it refuses when the user has installed one
  // instead of taking it over.
  expectRaise([&] { client->predict(frames, result); }, ErrorCode::IncorrectApiUsage,
              "cannot perform single-frame inference: client was configured for streaming inference");
}

TEST(ClientHttpStream, UsageErrorsAndAnUnknownModel) {
  HttpServerRun server;
  const auto client = httpClientMake(server.urlGet());
  ResultLog log;
  client->resultObserve(log.observerGet());
  expectRaise([&] { client->dataSend(jsonFramesOf(1), ""); }, ErrorCode::IncorrectApiUsage,
              "dataSend: socket was not opened");
  // With no stream open there is nothing to wait for, so the call returns and does not raise,
  // unlike dataSend just above.
  EXPECT_NO_THROW(client->dataEnd());

  // Over HTTP the opening exchange waits for the server's answer, so an unknown model fails in
  // openStream itself. Over TCP the same refusal comes only with the first predict.
  expectRaise([&] { client->openStream("missing", 1, json::object()); }, ErrorCode::OperationFailed,
              "Error configuring model missing on AI server " + server.urlGet() +
                  ": [ERROR]Incorrect value of parameter\nAI server model zoo: Cannot find the model in the model zoo "
                  "with name = missing; the zoo serves 3 models: dummy, dummy2, labelled\nqv_model_zoo_local.cpp: "
                  "{line} [QV::ModelZooLocal::modelInfoGet]\n");
  // The refused connection is not kept for frames.
  expectRaise([&] { client->dataSend(jsonFramesOf(1), ""); }, ErrorCode::IncorrectApiUsage,
              "dataSend: socket was not opened");
  client->openStream("dummy", 1, json::object());
  client->dataSend(jsonFramesOf(7), "seven");
  client->dataEnd();
  EXPECT_EQ(log.entriesGet(), (std::vector<std::pair<json, std::string>>{{7, "seven"}}));
}

TEST(ClientHttpStream, AStoredErrorStopsTheObserverAndDropsLaterPredictions) {
  HttpServerRun server;
  const auto client = httpClientMake(server.urlGet());
  ResultLog log;
  client->resultObserve(log.observerGet());
  client->openStream("dummy", 8, json::object());
  client->dataSend(jsonFramesOf(0), "0");
  client->dataSend(ClientFrames{bytesOf("not json")}, "1");
  client->dataSend(jsonFramesOf(2), "2");
  // Returns without raising although a result reported an error; the error is to be read from
  // lastErrorGet.
  client->dataEnd();
  const std::string error = client->lastErrorGet();
  EXPECT_NE(error.find("Parsing error"), std::string::npos) << error;
  const auto entries = log.entriesGet();
  // The observer saw result "0" and the failing one. What comes after the first error is kept from
  // it, so "2" must be missing.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (std::pair<json, std::string>(0, "0")));
  EXPECT_EQ(entries[1].first["success"], false);
  EXPECT_EQ(entries[1].first["msg"], error);
  EXPECT_EQ(entries[1].second, "1");

  // The result of "2" may still be on its way; it is dropped when it comes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With an error stored, dataEnd does not wait for the remaining results, so the count may still
  // be 1 here. The deadline keeps a lost result from hanging the test.
  while (client->outstandingResultsCountGet() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(client->outstandingResultsCountGet(), 0);
  client->dataSend(jsonFramesOf(3), "3");
  EXPECT_EQ(client->outstandingResultsCountGet(), 0);
  client->dataEnd();
  EXPECT_EQ(log.entriesGet().size(), 2u);

  // A new stream clears the error.
  client->openStream("dummy", 8, json::object());
  EXPECT_EQ(client->lastErrorGet(), "");
  client->dataSend(jsonFramesOf(4), "4");
  client->dataEnd();
  EXPECT_EQ(log.entriesGet().back(), (std::pair<json, std::string>(4, "4")));
}

TEST(ClientHttpStream, QueueDepthBoundsOutstandingPredictions) {
  HttpServerRun server;
  const auto client = httpClientMake(server.urlGet());
  Gate gate;
  std::vector<std::string> infos;
  // infos is empty only for the first result, so just that one is held at the gate. The vector is
  // used by the client's worker alone until dataEnd has returned, and needs no lock.
  client->resultObserve([&gate, &infos](const json&, const std::string& info) {
    if (infos.empty())
      gate.wait();
    infos.push_back(info);
  });
  client->openStream("dummy", 2, json::object());
  client->dataSend(jsonFramesOf(0), "0");
  client->dataSend(jsonFramesOf(1), "1");
  ASSERT_TRUE(gate.waitingAwait());
  // The result being observed still counts.
  EXPECT_EQ(client->outstandingResultsCountGet(), 2);
  // Sent from another thread because it has to block: two predictions already fill the depth of 2.
  auto third = std::async(std::launch::async, [&] { client->dataSend(jsonFramesOf(2), "2"); });
  // Still waiting after 200 ms, and the count stays 2, so the third frame has not been taken into
  // the queue early.
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(client->outstandingResultsCountGet(), 2);
  // Must come before third.get(). The blocked send needs the worker to finish a result, and the
  // worker is held by the gate.
  gate.open();
  third.get();
  client->dataEnd();
  EXPECT_EQ(infos, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(ClientHttpStream, QueueDepthZeroNeverWaitsForRoom) {
  HttpServerRun server;
  const auto client = httpClientMake(server.urlGet(), kLongMs, 300);
  ResultLog log;
  client->resultObserve(log.observerGet());
  // The server's own depth takes all 20: a server with fewer slots would pause its reading and
  // close the stream after the same 300 ms, racing the client's time-out.
  client->openStream("dummy", 0, json{{"DEVICE", {{{"SimulateAbort", true}, {"FrameQueueDepth", 32}}}}});
  // SimulateAbort keeps results from coming, so all twenty stay outstanding. The sends must return
  // all the same; only dataEnd then meets the 300 ms time-out.
  for (int i = 0; i < 20; ++i)
    client->dataSend(jsonFramesOf(i), std::to_string(i));
  EXPECT_EQ(client->outstandingResultsCountGet(), 20);
  expectRaise([&] { client->dataEnd(); }, ErrorCode::Timeout,
              "Timeout 300 ms waiting for inference completion on AI server '" + server.urlGet() +
                  "' (current queue size is 20)");
}

TEST(ClientHttpStream, AnObserverThatThrowsOrIsTakenAwayMidStreamLosesNoCount) {
  HttpServerRun server;
  const auto client = httpClientMake(server.urlGet());
  int calls = 0;
  // The throwing observer serves only the start of the first round; from the first replacement on,
  // the plain counting one is installed. Neither the exception nor the change may leave a
  // prediction uncounted.
  client->resultObserve([&calls](const json&, const std::string&) {
    ++calls;
    throw std::runtime_error("observer fails");
  });
  client->openStream("dummy", 0, json::object());
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 10; ++i)
      client->dataSend(jsonFramesOf(i), std::to_string(i));
    // Results are arriving while the observer goes; they wait until one is installed again.
    client->resultObserve(ClientResultObserver());
    client->resultObserve([&calls](const json&, const std::string&) { ++calls; });
    // Returns only when the round's ten predictions are counted off. If the swap of observers lost
    // one, this would run into the time-out.
    client->dataEnd();
    EXPECT_EQ(client->outstandingResultsCountGet(), 0);
  }
  // 20 rounds of 10 frames make 200 results at most. An exact count cannot be asked for, because a
  // result may fall into the moment between the two resultObserve calls.
  EXPECT_EQ(client->lastErrorGet(), "");
  // A result handled in the moment without an observer is counted off unseen.
  EXPECT_LE(calls, 200);
  EXPECT_GT(calls, 0);
}

TEST(ClientHttpStream, NoResultWithinTheInferenceTimeOutIsStoredAndRaised) {
  HttpServerRun server;
  const auto client = httpClientMake(server.urlGet(), kLongMs, 300);
  ResultLog log;
  client->resultObserve(log.observerGet());
  client->openStream("dummy", 2, json{{"DEVICE", {{{"SimulateAbort", true}}}}});
  // These two fill the depth of 2, so the next send has to wait for room that never comes.
  client->dataSend(jsonFramesOf(0), "0");
  client->dataSend(jsonFramesOf(1), "1");
  const std::string text = "Timeout 300 ms waiting for inference completion on AI server '" + server.urlGet() +
                           "' (current queue size is 2)";
  // The waiting send raises the same text that a timed-out dataEnd gives, and the error is stored
  // as well as raised.
  const QVTest::RaisedError late =
      expectRaise([&] { client->dataSend(jsonFramesOf(2), "2"); }, ErrorCode::Timeout, text);
  EXPECT_EQ(late.severity, static_cast<int>(ErrorSeverity::Critical));
  EXPECT_EQ(client->lastErrorGet(), late.text);
  // Stored: later predictions are dropped and the wait for the rest returns.
  client->dataSend(jsonFramesOf(3), "3");
  // Still 2 and not 3: the dropped prediction is never counted, and the two lost ones stay in the
  // queue until a new stream clears it.
  EXPECT_EQ(client->outstandingResultsCountGet(), 2);
  EXPECT_NO_THROW(client->dataEnd());

  // A stream left with outstanding entries starts the next one from an empty queue.
  client->openStream("dummy", 2, json::object());
  // The observer installed before the first stream is still in place, so the log gets this result
  // without another resultObserve.
  client->dataSend(jsonFramesOf(5), "5");
  client->dataEnd();
  EXPECT_EQ(log.entriesGet(), (std::vector<std::pair<json, std::string>>{{5, "5"}}));
}

TEST(ClientHttpStream, ServerStoppedMidStreamIsReportedAtOnce) {
  HttpServerRun server;
  // Far longer than the test may take: the drop must not wait for it.
  const auto client = httpClientMake(server.urlGet(), kLongMs, 10 * kLongMs);
  ResultLog log;
  client->resultObserve(log.observerGet());
  client->openStream("dummy", 8, json{{"DEVICE", {{{"SimulateAbort", true}}}}});
  // SimulateAbort leaves this frame without a result, so a prediction is surely outstanding when
  // the server stops.
  client->dataSend(jsonFramesOf(0), "0");
  server.stop();
  // The stopping server's sockets close in order or reset, whichever its stop meets first.
  const QVTest::RaisedError raised = QVTest::expectRaiseOneOf(
      [&] { client->dataEnd(); }, ErrorCode::OperationFailed,
      {"WebSocket: connection error on receive: the server closed the connection (it may have stopped)",
       "WebSocket: connection error on receive: 104 (Connection reset by peer)"});
  // Unlike an error result, a lost connection is raised by dataEnd and stored too, with the same
  // text.
  EXPECT_EQ(client->lastErrorGet(), raised.text);
}

// A fake stream server: completes the handshake and the opening exchange, then runs the rest.
RawPeer::Script streamScript(std::function<void(RawConnection&)> afterOpen) {
  // afterOpen is captured by value, because the script runs on the peer's threads long after this
  // function has returned.
  return [afterOpen](RawConnection& connection) {
    // The opening request must be a text frame, opcode 1. On anything else the script returns and
    // the connection closes, which the client sees as a failed opening.
    if (!connection.webSocketAccept() || connection.frameRead().first != 1)
      return;
    // The reply that lets openStream return: success together with an object of model parameters.
    connection.msgpackWrite({{"success", true}, {"model_params", json::object()}});
    afterOpen(connection);
  };
}

TEST(ClientHttpStream, ACloseFrameWithResultsOutstandingIsReportedAtOnce) {
  // Two frames are read but only the first is answered before the close frame, opcode 8. That
  // leaves one prediction open, hence the queue size of 1 in the expected text.
  RawPeer peer(streamScript([](RawConnection& connection) {
    connection.frameRead();
    connection.msgpackWrite({{"r", 0}});
    connection.frameRead();
    connection.frameWrite(8, std::string());
    connection.frameRead();  // the client's close frame
  }));
  const auto client = httpClientMake(peer.urlGet(), kLongMs, 10 * kLongMs);
  ResultLog log;
  client->resultObserve(log.observerGet());
  client->openStream("m", 8, json::object());
  client->dataSend(jsonFramesOf(0), "0");
  client->dataSend(jsonFramesOf(1), "1");
  const std::string text =
      "WebSocket: connection closed by AI server "
      "'" + peer.urlGet() + "' with results outstanding (current queue size is 1)";
  expectRaise([&] { client->dataEnd(); }, ErrorCode::OperationFailed, text);
  // The stored error is the full exception text. Wrapping it in an exception again lets
  // errorMessageGet pull out the message for the comparison.
  EXPECT_EQ(errorMessageGet(QVException(client->lastErrorGet(), 0, 0)), text);
  EXPECT_EQ(log.entriesGet(), (std::vector<std::pair<json, std::string>>{{{{"r", 0}}, "0"}}));
}

TEST(ClientHttpStream, FailuresOfTheOpeningExchange) {
  const struct {
    const char* name;
    RawPeer::Script script;
    ErrorCode code;
    // A function and not a string, because the port in the text exists only once the peer has been
    // started in the loop.
    std::function<std::string(const RawPeer&)> message;
  } cases[] = {
      {"silent from the start", [](RawConnection& connection) { connection.hold(); }, ErrorCode::Timeout,
       [](const RawPeer& peer) {
         return "Timeout 300 ms communicating with WebSocket server at ws://127.0.0.1:" +
                std::to_string(peer.portGet()) + "/v1/stream";
       }},
      {"gone during the handshake", [](RawConnection& connection) { connection.headRead(); },
       ErrorCode::OperationFailed,
       [](const RawPeer& peer) {
         return "WebSocket: connection closed during the handshake with ws://127.0.0.1:" +
                std::to_string(peer.portGet()) + "/v1/stream";
       }},
      {"silent after the handshake",
       [](RawConnection& connection) {
         if (connection.webSocketAccept())
           connection.hold();
       },
       ErrorCode::Timeout,
       [](const RawPeer& peer) {
         return "Timeout 300 ms communicating with WebSocket server at ws://127.0.0.1:" +
                std::to_string(peer.portGet()) + "/v1/stream";
       }},
      {"not a WebSocket server",
       [](RawConnection& connection) {
         connection.headRead();
         connection.send(RawHttpPeer::replyMake("200 OK", "{}"));
       },
       ErrorCode::OperationFailed,
       [](const RawPeer& peer) {
         return "WebSocket: got bad status connecting to ws://127.0.0.1:" + std::to_string(peer.portGet()) +
                "/v1/stream";
       }},
      // The server's refusal in its words; before, "got bad status" and the body lost.
      {"a refused upgrade",
       [](RawConnection& connection) {
         connection.headRead();
         connection.send(RawHttpPeer::replyMake("503 Service Unavailable",
                                                R"({"msg":"HTTP AI server: refused: the server is draining","success":false})"));
       },
       ErrorCode::OperationFailed,
       [](const RawPeer& peer) {
         return "WebSocket: the server at ws://127.0.0.1:" + std::to_string(peer.portGet()) +
                "/v1/stream refused the connection: 503 Service Unavailable: HTTP AI server: refused: the server is "
                "draining";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.script);
    // The opening exchange is bounded by the connection time-out, here 300 ms. The long inference
    // time-out makes sure that the silent cases end by the right one of the two.
    const auto client = httpClientMake(peer.urlGet(), 300, kLongMs);
    expectRaise([&] { client->openStream("m", 1, json::object()); }, c.code, c.message(peer));
  }

  // Kept out of the table because its point is that no peer exists, while each case there starts
  // one.
  const int refusedPort = portUnusedGet();
  const auto client = httpClientMake("http://127.0.0.1:" + std::to_string(refusedPort), 300, kLongMs);
  expectRaise([&] { client->openStream("m", 1, json::object()); }, ErrorCode::OperationFailed,
              "WebSocket: unable to connect to 127.0.0.1:" + std::to_string(refusedPort));
}

TEST(ClientHttpStream, MalformedResultEndsTheStreamWithTheParseError) {
  RawPeer peer(streamScript([](RawConnection& connection) {
    connection.frameRead();
    connection.frameWrite(2, std::string("\xc1", 1));  // a byte MessagePack never uses
    connection.frameRead();
  }));
  const auto client = httpClientMake(peer.urlGet(), kLongMs, 10 * kLongMs);
  ResultLog log;
  client->resultObserve(log.observerGet());
  client->openStream("m", 8, json::object());
  client->dataSend(jsonFramesOf(0), "0");
  // The parser's own exception type comes out of dataEnd unchanged, so callers that catch only the
  // library's QVException would miss it.
  QVTest::expectRaise<nlohmann::json::parse_error>(
      [&] { client->dataEnd(); },
      "[json.exception.parse_error.112] parse error at byte 1: syntax error while parsing MessagePack value: invalid "
      "byte: 0xC1");
  // Only a part is compared, since the stored text may hold more than the exception's message. The
  // failed result never reached the observer, so the log stays empty.
  EXPECT_NE(client->lastErrorGet().find("parse_error"), std::string::npos) << client->lastErrorGet();
  EXPECT_TRUE(log.entriesGet().empty());
}

}  // namespace
}  // namespace QV
