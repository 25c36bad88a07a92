// The TCP task server's listener: the accept loop with its back-off and the connection cap, one
// thread per connection admitted (its session in qv_tcp_session.cpp), the registry of open
// connections that a stopping server ends, the server's accounting, and the one-shot client
// that also wakes the accept loop of a stopping server.
#include "qv_task_server_asio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qv_count_mark.h"
#include "qv_data_stream_socket.h"
#include "qv_json_helpers.h"
#include "qv_lingering_close.h"
#include "qv_listener_open.h"
#include "qv_platform.h"
#include "qv_platform_socket.h"
#include "qv_protocol_envelope.h"
#include "qv_server_context.h"
#include "qv_server_guards.h"
#include "qv_socket.h"
#include "qv_tcp_session.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(CoreTaskServerAsio);
QV_TRACE_GROUP_DECLARE(AIServer);

namespace {

using boost::asio::ip::tcp;

// The context of every socket of the TCP server and its one-shot client. Only synchronous
// operations are used, so it never runs; it is never destroyed either, because a stream socket
// may be released by a pool worker after the server that accepted it is gone. Each process has
// its own: a forked child's copy shares the parent's descriptor registry, whose lock a parent's
// thread opening a socket may have held at the fork.
boost::asio::io_context& socketContextGet() {
  static auto* contexts = new Platform::ProcessLocal<boost::asio::io_context>();
  return contexts->get();
}

// Ends a connection beyond the connection cap at once, on the accepting thread: its error reply,
// when the socket takes it without waiting, then the end, without a wait for the client.
void connectionCapRefuse(main_protocol::Socket& socket, const std::string& text) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  try {
    jsonSend(socket, errorReplyCreate(text), false, 1);
  } catch (const std::exception&) {
    // A client that sent more than the socket dropped, or is gone: it sees the end alone.
  }
  lingeringClose(socket, ServerLimits::kLingerNow);
}

}  // namespace

class CoreTaskServerAsioImpl final : public TcpListenerIf {
 public:
  CoreTaskServerAsioImpl(int port, const std::string& zooDirectory, const ServerOptions& options)
      : m_context(zooDirectory, [this] { stop(); }, options, "tcp"), m_port(port) {
    ServerOperatorFace::Sources sources;
    sources.accounting = [this] { return accountingGet(); };
    sources.ends = &m_endCounts;
    sources.streamsOpen = [this] { return streamsOpenGet(); };
    m_context.operatorGet().sourcesSet(std::move(sources));
  }
  CoreTaskServerAsioImpl(const CoreTaskServerAsioImpl&) = delete;
  CoreTaskServerAsioImpl& operator=(const CoreTaskServerAsioImpl&) = delete;

  void start();
  void stop();
  int portGet() const override { return m_boundPort; }
  nlohmann::json accountingGet();
  uint64_t streamsOpenGet() const { return static_cast<uint64_t>(std::max<int64_t>(0, m_streams.load())); }

  ServerContext& contextGet() override { return m_context; }
  bool stoppingGet() const override { return m_stop.load(); }
  EndCounts& endCountsGet() override { return m_endCounts; }
  void delayWait(std::chrono::microseconds delay) override {
    // A stopping server does not wait for its sleepers.
    std::unique_lock<std::mutex> lock(m_backoffMutex);
    m_backoffWake.wait_for(lock, delay, [this] { return m_stop.load(); });
  }

  static void criticalErrorTrace(const std::exception& e) {
    QV_TRACE_POINT_FORCED("ASIO AI server: critical error", None, "%s", e.what());
  }

 private:
  // One open connection, so that a stopping server can end the ones that wait for a command:
  // the socket while the command loop owns it, the stream once a "stream" command took it over.
  struct OpenConnection {
    main_protocol::Socket* socket = nullptr;
    std::weak_ptr<CoreDataStreamSocket> stream;
    // The stop's: the stream's deliveredGet at its last look, and whether it ended the connection.
    uint64_t delivered = 0;
    bool ended = false;
  };

  void connectionRegister(int client, main_protocol::Socket* socket) override {
    std::lock_guard<std::mutex> guard(m_openMutex);
    OpenConnection& entry = m_open[client];
    entry.socket = socket;
    if (m_closing)
      receiveEnd(entry, m_endText);
  }
  void connectionStreamSet(int client, const std::shared_ptr<CoreDataStreamSocket>& stream) override {
    std::lock_guard<std::mutex> guard(m_openMutex);
    OpenConnection& entry = m_open[client];
    entry.socket = nullptr;
    entry.stream = stream;
    if (m_closing)
      receiveEnd(entry, m_endText);
  }
  void streamsCountAdd(int change) noexcept override { m_streams += change; }
  void connectionUnregister(int client) noexcept override {
    {
      std::lock_guard<std::mutex> guard(m_openMutex);
      m_open.erase(client);
    }
    m_openGone.notify_all();
  }

  // Ends the reading side: a connection waiting for a command or a frame sees the end at once. A
  // stream still running is also cut off, its end told by an error result of endText after the
  // results already made (none: it ends without one).
  static void receiveEnd(OpenConnection& entry, const std::string& endText) {
    if (entry.socket != nullptr) {
      boost::system::error_code ec;
      entry.socket->shutdown(main_protocol::Socket::shutdown_receive, ec);
    } else if (const auto stream = entry.stream.lock()) {
      stream->receiveShutdown(endText);
    }
  }
  // A stopping server ends the reading side of every connection, lets the replies and results
  // under way leave for a moment (the reply to a shutdown command among them), then ends what is
  // still open altogether: a client that does not read cannot hold the stop. A stream cut off at
  // the drain's deadline whose client took some of what is left during the last grace (a slow
  // reader of megabytes of results) gets one more, until kStopDeliveryMax after the cut: its
  // results and its error result still reach it, and a client that reads holds the stop no longer.
  // A stop called again (m_stopAgain) ends those graces at once: what is open ends at the first.
  void openConnectionsEnd() {
    constexpr auto kGrace = ServerLimits::kStopGrace;
    constexpr auto kDeliveryMax = ServerLimits::kStopDeliveryMax;
    std::unique_lock<std::mutex> lock(m_openMutex);
    m_closing = true;
    // A stop at the drain's deadline says so to the streams it ends.
    m_endText = m_context.operatorGet().drainDeadlineTextGet("ASIO AI server");
    for (auto& entry : m_open)
      receiveEnd(entry.second, m_endText);
    const auto last = std::chrono::steady_clock::now() + kDeliveryMax;
    for (bool delivering = false;;) {
      m_openGone.wait_for(lock, kGrace, [&] { return m_open.empty() || (delivering && m_stopAgain); });
      if (m_open.empty())
        return;
      const bool late = m_stopAgain || std::chrono::steady_clock::now() + kGrace > last;
      delivering = false;
      for (auto& entry : m_open) {
        OpenConnection& open = entry.second;
        if (open.socket != nullptr) {
          boost::system::error_code ec;
          open.socket->shutdown(main_protocol::Socket::shutdown_both, ec);
        } else if (const auto stream = open.stream.lock(); stream && !open.ended) {
          const uint64_t delivered = stream->deliveredGet();
          if (!late && !m_endText.empty() && delivered != open.delivered) {
            open.delivered = delivered;
            delivering = true;
          } else {
            open.ended = true;
            stream->connectionEnd();
          }
        }
      }
      if (!delivering)
        return;
    }
  }

  // all false: drops the finished connections once more than 10 are kept; all true: waits for
  // every connection. A connection that ended with an error keeps it for start to raise.
  void removeIf(bool all);
  // Accepts connections until the stop; a failed accept is traced, and one for want of resources
  // waits before the next.
  void acceptLoop(tcp::acceptor& acceptor);
  // Admits an accepted connection under the cap and the drain (a refused one gets its error reply
  // and is closed at once) and starts its session on a thread of its own; false when refused.
  // stopping: the stop had begun when it was accepted, which no drain refuses.
  bool connectionStart(main_protocol::Socket&& connection, int client, bool stopping);
  void backoffWait(int failures);

  // One handler thread in m_handlersRunning while it lives, its connection's locals included.
  using HandlerCount = CountMark<int>;

  ServerContext m_context;
  std::atomic<int> m_handlersRunning{0};  // connection threads not yet ended
  std::atomic<int64_t> m_streams{0};      // stream commands past their drain check, not yet ended
  std::atomic<bool> m_stop{false};
  EndCounts m_endCounts{kTcpEndKinds};
  int m_port;
  std::atomic<int> m_boundPort{0};  // the listening port, 0 until listening
  std::string m_wakeHost;           // where stop connects to wake the accept; set before m_boundPort
  std::map<int, std::future<void>> m_clients;  // by client number; only the accepting thread touches it
  std::exception_ptr m_clientError;             // the first error of a connection thread

  std::mutex m_openMutex;  // guards m_open, m_closing, m_endText and m_stopAgain
  std::map<int, OpenConnection> m_open;
  std::condition_variable m_openGone;  // an entry of m_open went
  bool m_closing = false;
  std::string m_endText;  // what the stop tells the streams it ends (receiveEnd)
  bool m_stopAgain = false;  // stop was called more than once

  std::mutex m_backoffMutex;
  std::condition_variable m_backoffWake;  // woken by stop: the accept loop's back-off and sleeps
};

void CoreTaskServerAsioImpl::start() {
  QV_TRACE_SCOPE(CoreTaskServerAsio, "CoreTaskServerAsio::start", Basic, "port = %d", m_port);
  Platform::threadNameSet("QVAsioServerMain");
  const std::string& host = m_context.hostResolve();

  // Made at the first start, before the port is listened on: the descriptor limit is raised first.
  connectionGateGet();
  tcp::acceptor acceptor(socketContextGet());
  listenerOpen(acceptor, m_context.optionsGet().host, m_port, "the TCP server's port");
  const tcp::endpoint local = acceptor.local_endpoint();
  m_wakeHost = local.address().is_unspecified() ? (local.address().is_v6() ? "::1" : "127.0.0.1")
                                                 : local.address().to_string();
  m_boundPort = acceptor.local_endpoint().port();
  // A forked child closes its copy of the listener at once (it serves nothing on it); out of the
  // list before the acceptor closes, so that a child never closes a descriptor reused meanwhile.
  struct ListenerShown {
    explicit ListenerShown(tcp::acceptor& listener) : socket(listener.native_handle()) {
      Platform::listeningSocketAdd(socket);
    }
    ~ListenerShown() { Platform::listeningSocketRemove(socket); }
    const Platform::SocketHandle socket;
  } listenerShown(acceptor);
  // Registered with the port actually listened on, which differs from m_port for port 0.
  const auto announced = m_context.statusRegister("asio://", m_boundPort.load());
  QV_TRACE_SCOPE(AIServer, "AIServer::startASIO", Detailed, "{\"host\":\"%s\",\"port\":%d}", host.c_str(),
                 m_boundPort.load());

  struct ServingMark {
    explicit ServingMark(ServerOperatorFace& face) : face(face) { face.servingSet(true); }
    ~ServingMark() { face.servingSet(false); }
    ServerOperatorFace& face;
  } servingMark(m_context.operatorGet());

  acceptLoop(acceptor);
  openConnectionsEnd();
  removeIf(true);
  if (m_clientError)
    std::rethrow_exception(m_clientError);
}

void CoreTaskServerAsioImpl::acceptLoop(tcp::acceptor& acceptor) {
  int failures = 0;
  // A stop that came before the port was listened on could not wake an accept.
  for (int client = 0; !m_stop; ++client) {
    main_protocol::Socket connection(socketContextGet());
    try {
      acceptor.accept(connection);
      connection.set_option(tcp::no_delay(true));
      failures = 0;
      const bool stopping = m_stop;
      if (!connectionStart(std::move(connection), client, stopping))
        continue;
      if (stopping)
        break;
      removeIf(false);
    } catch (const boost::system::system_error& e) {
      if (Platform::isInterrupted(e.code().value()))
        break;
      criticalErrorTrace(e);
      // Accepting again at once would fail the same way: the loop waits before the next try.
      if (Platform::isResourceExhaustion(e.code().value()))
        backoffWait(++failures);
    } catch (const std::exception& e) {
      criticalErrorTrace(e);
    }
  }
}

bool CoreTaskServerAsioImpl::connectionStart(main_protocol::Socket&& connection, int client, bool stopping) {
  boost::system::error_code ec;
  const auto endpoint = connection.remote_endpoint(ec);
  std::string refusal;
  const std::string peer = ec ? std::string() : endpoint.address().to_string();
  // A trusted proxy's connection is held to its client's share once its header is read.
  ConnectionGate::Admission admission =
      connectionGateGet().admit(peer, "ASIO AI server", &refusal, !m_context.trustedProxiesGet().contains(peer));
  if (!admission.admittedGet()) {
    m_endCounts.count("refused.connection_cap");
    connectionCapRefuse(connection, refusal);
    return false;
  }
  if (m_context.drainingGet() && !stopping) {
    m_endCounts.count("refused.draining");
    connectionCapRefuse(connection, drainRefusalText("ASIO AI server", "connections"));
    return false;
  }
  // Counted from here, so that a connection accepted is never missing from the count. The socket
  // stays here until its thread has started: one that cannot start is refused as the cap refuses.
  HandlerCount counted(m_handlersRunning);
  auto socket = std::make_shared<main_protocol::Socket>(std::move(connection));
  auto held = std::make_shared<ConnectionGate::Admission>(std::move(admission));
  try {
    m_clients[client] = std::async(std::launch::async, [this, socket, held, client,
                                                        counted = std::move(counted)]() mutable {
      // The task keeps its function until its future is collected: the count goes with the call.
      const HandlerCount ending = std::move(counted);
      TcpSession(*this, std::move(*socket), client, std::move(*held)).run();
    });
  } catch (const std::system_error& e) {
    m_clients.erase(client);
    const std::string text = "ASIO AI server: connection from '" + peer + "' refused: " +
                             Platform::threadStartFailureText("its handler thread", e.code().message());
    refusalLog("ASIO AI server connections", text);
    m_endCounts.count("refused.connection_cap");
    connectionCapRefuse(*socket, text);
    return false;
  }
  QV_TRACE_POINT(CoreTaskServerAsio, "CoreTaskServerAsio::start : async", Detailed, "launched client %d", client);
  return true;
}

void CoreTaskServerAsioImpl::backoffWait(int failures) {
  std::unique_lock<std::mutex> lock(m_backoffMutex);
  m_backoffWake.wait_for(lock, acceptBackoffGet(failures), [this] { return m_stop.load(); });
}

void CoreTaskServerAsioImpl::removeIf(bool all) {
  const auto collect = [this](std::future<void>& future) {
    try {
      future.get();
    } catch (...) {
      if (!m_clientError)
        m_clientError = std::current_exception();
    }
  };
  if (all) {
    for (auto& client : m_clients)
      collect(client.second);
    m_clients.clear();
    return;
  }
  if (m_clients.size() <= 10)
    return;
  QV_TRACE_SCOPE(CoreTaskServerAsio, "CoreTaskServerAsio::start::remove_if", Detailed);
  for (auto it = m_clients.begin(); it != m_clients.end();) {
    if (it->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      collect(it->second);
      it = m_clients.erase(it);
    } else {
      ++it;
    }
  }
}

void CoreTaskServerAsioImpl::stop() {
  if (m_stop.exchange(true)) {
    // Called again (a second signal to the serve command): the drain's deadline gives its reading
    // clients no more time.
    {
      std::lock_guard<std::mutex> guard(m_openMutex);
      m_stopAgain = true;
    }
    m_openGone.notify_all();
  }
  {
    std::lock_guard<std::mutex> guard(m_backoffMutex);
  }
  m_backoffWake.notify_all();
  const int port = m_boundPort;
  if (port == 0)
    return;  // not listening yet: start sees the flag once it is
  try {
    sendToServer(std::string(), nullptr, m_wakeHost, port);
  } catch (...) {
    // The server may have closed its port already; nothing is left to wake then.
  }
}

// Also what wakes a stopping server's accept loop: its connection is the accept the loop waits for.
bool sendToServer(const std::string& command, std::string* reply, const std::string& host, int port) {
  QV_TRACE_SCOPE(CoreTaskServerAsio, "CoreTaskServerAsio::sendToServer", Detailed, "'%s' -> %s:%d", command.c_str(),
                 host.c_str(), port);
  tcp::resolver resolver(socketContextGet());
  main_protocol::Socket socket(socketContextGet());
  boost::asio::connect(socket, resolver.resolve(host, std::to_string(port)));
  const nlohmann::json message = command.empty() ? nlohmann::json() : QV_JSON_PARSE(command);
  jsonSend(socket, message, false);
  if (reply == nullptr)
    return true;
  std::vector<char> frame;
  if (main_protocol::read(socket, frame, false) == 0) {
    reply->clear();
    return false;
  }
  reply->assign(frame.begin(), frame.end());
  versionCheck(QV_JSON_PARSE(*reply));
  return true;
}


nlohmann::json CoreTaskServerAsioImpl::accountingGet() {
  uint64_t connections = 0;
  uint64_t streams = 0;
  {
    std::lock_guard<std::mutex> guard(m_openMutex);
    connections = m_open.size();
    for (const auto& entry : m_open)
      if (entry.second.socket == nullptr)
        ++streams;
  }
  return {{"process", processAccountingGet(m_context.systemGet())},
          {"server",
           {{"connections_open", connections},
            {"streams_open", streams},
            {"handler_threads", m_handlersRunning.load()}}}};
}

CoreTaskServerAsio::CoreTaskServerAsio(int port, bool startNow, const std::string& zooDirectory,
                                       const ServerOptions& options)
    : m_impl(std::make_unique<CoreTaskServerAsioImpl>(port, zooDirectory, options)) {
  if (startNow)
    m_impl->start();
}

CoreTaskServerAsio::~CoreTaskServerAsio() = default;

void CoreTaskServerAsio::start() { m_impl->start(); }
void CoreTaskServerAsio::stop() { m_impl->stop(); }
int CoreTaskServerAsio::portGet() { return m_impl->portGet(); }
ServerOperatorFace& CoreTaskServerAsio::operatorGet() { return m_impl->contextGet().operatorGet(); }
nlohmann::json CoreTaskServerAsio::commandReply(const std::string& text, const std::string& peer) {
  return TcpSession::commandReply(*m_impl, text, peer);
}

}  // namespace QV
