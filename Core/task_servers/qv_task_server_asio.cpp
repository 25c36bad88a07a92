#include "qv_task_server_asio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qv_core_system.h"
#include "qv_data_stream.h"
#include "qv_data_stream_socket.h"
#include "qv_error_handling.h"
#include "qv_error_log.h"
#include "qv_json_helpers.h"
#include "qv_lingering_close.h"
#include "qv_pipeline_processor.h"
#include "qv_platform.h"
#include "qv_protocol_envelope.h"
#include "qv_read_deadline.h"
#include "qv_server_commands.h"
#include "qv_server_context.h"
#include "qv_server_guards.h"
#include "qv_socket.h"
#include "qv_string_utilities.h"
#include "qv_trace.h"
#include "qv_wait_deadline.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(CoreTaskServerAsio);
QV_TRACE_GROUP_DECLARE(AIServer);

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The context of every socket of the TCP server and its one-shot client. Only synchronous
// operations are used, so it never runs; it is never destroyed either, because a stream socket
// may be released by a pool worker after the server that accepted it is gone.
boost::asio::io_context& socketContextGet() {
  static auto* context = new boost::asio::io_context;
  return *context;
}

// A time-out in milliseconds as the socket waits take it.
int waitMsGet(double milliseconds) {
  return milliseconds >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                               : static_cast<int>(milliseconds);
}

// A command connection that cannot go on once the reply to this failure has left.
class ConnectionCut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void readTimeoutRaise(const std::string& peer, const char* what, size_t received, size_t length) {
  const std::string text = QV_ERROR_TEXT(
      ErrorCode::Timeout, "ASIO AI server: connection from '" + peer + "' cut off: " + std::to_string(received) +
                              " of the " + std::to_string(length) + " bytes of " + what + " came, the rest not within " +
                              std::to_string(static_cast<long long>(ServerLimits::get().readTimeout_ms)) +
                              " ms (the server's read time-out)");
  throw ConnectionCut(text);
}

// The length of the next command frame: its first byte within the command idle time-out, the rest
// within the read time-out. False when the connection ends before a frame began, or stays idle.
bool commandLengthRead(main_protocol::Socket& socket, const std::string& peer, uint32_t& length) {
  const ServerLimits& limits = ServerLimits::get();
  main_protocol::FrameHeader header{};
  boost::system::error_code ec;
  size_t count = main_protocol::read_some_timed(socket, header.data(), header.size(),
                                                waitMsGet(limits.commandIdleTimeout_ms), ec);
  if (count == 0) {
    if (ec == boost::asio::error::timed_out)
      QV_TRACE_POINT(CoreTaskServerAsio, "CoreTaskServerAsio::idle", Basic, "connection from %s closed: idle",
                     peer.c_str());
    return false;
  }
  ReadDeadline deadline(limits.readTimeout_ms);
  deadline.begin(count);
  while (count < header.size()) {
    const size_t got =
        main_protocol::read_some_timed(socket, header.data() + count, header.size() - count, deadline.msLeftGet(), ec);
    if (got == 0) {
      if (ec == boost::asio::error::timed_out)
        readTimeoutRaise(peer, "the length of its command", count, header.size());
      main_protocol::frame_broken_raise(socket, ec, false, count, 0);
    }
    count += got;
  }
  length = main_protocol::headerLengthGet(header);
  return true;
}

// The payload of a command frame of length bytes, each piece of up to 1 MiB within the read
// time-out. The buffer grows geometrically as bytes arrive, and the lease holds what it grew to.
void commandPayloadRead(main_protocol::Socket& socket, const std::string& peer, std::vector<char>& frame,
                        uint32_t length, RequestBudget::Lease& lease) {
  frame.clear();
  size_t received = 0;
  ReadDeadline deadline(ServerLimits::get().readTimeout_ms);
  deadline.begin(0);
  while (received < length) {
    deadline.progress(received);
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - received, main_protocol::kPieceSize));
    if (frame.capacity() < received + piece) {
      const size_t capacity = std::min<size_t>(length, std::max(received + piece, 2 * frame.capacity()));
      if (!lease.grow(capacity - std::min<uint64_t>(capacity, lease.heldGet()))) {
        const std::string text = QV_ERROR_TEXT(
            ErrorCode::OperationFailed,
            "ASIO AI server: command of " + std::to_string(length) + " bytes from '" + peer +
                "' refused: " + lease.refusalTextGet());
        throw ConnectionCut(text);
      }
      frame.reserve(capacity);
    }
    frame.resize(received + piece);
    boost::system::error_code ec;
    const size_t got = main_protocol::read_some_timed(socket, &frame[received], piece, deadline.msLeftGet(), ec);
    frame.resize(received + got);
    if (got == 0) {
      if (ec == boost::asio::error::timed_out)
        readTimeoutRaise(peer, "its command", received, length);
      main_protocol::frame_broken_raise(socket, ec, true, received, length);
    }
    received += got;
  }
}

// The text of an announced length whose four bytes are printable, as an HTTP method is.
std::string lengthTextGet(uint32_t length) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((length >> shift) & 0xFF);
    if (c < 0x20 || c > 0x7E)
      return std::string();
    text += c;
  }
  return text;
}

// Ends a connection whose command frame is refused, without reading it: the client sees the end
// of the stream at once. What it sent already is dropped first, so that the close does not reset
// the connection before the client has seen that end.
void connectionRefuse(main_protocol::Socket& socket, const std::string& peer, uint32_t length, const char* why) {
  const std::string text = lengthTextGet(length);
  QV_WARNING(ErrorCode::IncorrectParameter,
             "ASIO AI server: connection from '" + peer + "' closed: its command frame of " + std::to_string(length) +
                 " bytes " + why +
                 (text.empty() ? std::string()
                               : " (it begins with \"" + text + "\": an HTTP client? this port speaks the TCP task "
                                                                "protocol, asio://)"));
  lingeringClose(socket, ServerLimits::kLingerNow);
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

const nlohmann::json& argsGet(const nlohmann::json& command, const char* op) {
  const auto args = command.find("args");
  if (args == command.end())
    QV_ERROR(ErrorCode::IncorrectParameter, "ASIO AI server: the '" + std::string(op) + "' command has no args");
  return *args;
}

// A command's result as the TCP reply carries it: the model list's parameters as JSON text, as
// the protocol's clients read them.
nlohmann::json resultShapeGet(const std::string& op, nlohmann::json value) {
  if (op == "modelzoo")
    for (nlohmann::json& entry : value)
      entry["ModelParams"] = entry["ModelParams"].dump();
  return value;
}

}  // namespace

class CoreTaskServerAsioImpl {
 public:
  CoreTaskServerAsioImpl(int port, const std::string& zooDirectory)
      : m_context(zooDirectory, [this] { stop(); }), m_port(port) {}
  CoreTaskServerAsioImpl(const CoreTaskServerAsioImpl&) = delete;
  CoreTaskServerAsioImpl& operator=(const CoreTaskServerAsioImpl&) = delete;

  void start();
  void stop();
  nlohmann::json commandReply(const std::string& text, const std::string& peer);
  bool isRunning() const { return m_running; }
  int portGet() const { return m_boundPort; }
  nlohmann::json accountingGet();

  static void criticalErrorTrace(const std::exception& e) {
    QV_TRACE_POINT_FORCED("ASIO AI server: critical error", None, "%s", e.what());
  }

 private:
  // One open connection, so that a stopping server can end the ones that wait for a command:
  // the socket while the command loop owns it, the stream once a "stream" command took it over.
  struct OpenConnection {
    main_protocol::Socket* socket = nullptr;
    std::weak_ptr<CoreDataStreamSocket> stream;
  };

  // Registers a connection for its lifetime, which ends before its socket is closed.
  class OpenRegistration {
   public:
    OpenRegistration(CoreTaskServerAsioImpl& server, int client, main_protocol::Socket* socket)
        : m_server(server), m_client(client) {
      std::lock_guard<std::mutex> guard(m_server.m_openMutex);
      OpenConnection& entry = m_server.m_open[client];
      entry.socket = socket;
      if (m_server.m_closing)
        receiveEnd(entry);
    }
    ~OpenRegistration() {
      {
        std::lock_guard<std::mutex> guard(m_server.m_openMutex);
        m_server.m_open.erase(m_client);
      }
      m_server.m_openGone.notify_all();
    }
    OpenRegistration(const OpenRegistration&) = delete;
    OpenRegistration& operator=(const OpenRegistration&) = delete;

    void streamSet(const std::shared_ptr<CoreDataStreamSocket>& stream) {
      std::lock_guard<std::mutex> guard(m_server.m_openMutex);
      OpenConnection& entry = m_server.m_open[m_client];
      entry.socket = nullptr;
      entry.stream = stream;
      if (m_server.m_closing)
        receiveEnd(entry);
    }

   private:
    CoreTaskServerAsioImpl& m_server;
    int m_client;
  };

  void connectionHandle(main_protocol::Socket socket, int client, ConnectionGate::Admission admission);
  // The command of one frame's text (op receives its "op"): an object naming an op; raises
  // otherwise. Its protocol version is checked by the caller.
  nlohmann::json commandParse(const std::string& text, const std::string& peer, std::string& op);
  // The reply to a command other than "stream"; traceName receives the op's name for the
  // access record. Raises what the command raises.
  nlohmann::json commandRun(const nlohmann::json& command, const std::string& op, const std::string& peer,
                            const char*& traceName);
  void streamRun(const nlohmann::json& command, main_protocol::Socket& socket, OpenRegistration& registration);

  // Ends the reading side: a connection waiting for a command or a frame sees the end at once.
  static void receiveEnd(OpenConnection& entry) {
    if (entry.socket != nullptr) {
      boost::system::error_code ec;
      entry.socket->shutdown(main_protocol::Socket::shutdown_receive, ec);
    } else if (const auto stream = entry.stream.lock()) {
      stream->receiveShutdown();
    }
  }
  // A stopping server ends the reading side of every connection, lets the replies and results
  // under way leave for a moment (the reply to a shutdown command among them), then ends what is
  // still open altogether: a client that does not read cannot hold the stop.
  void openConnectionsEnd() {
    constexpr auto kGrace = std::chrono::milliseconds(300);
    std::unique_lock<std::mutex> lock(m_openMutex);
    m_closing = true;
    for (auto& entry : m_open)
      receiveEnd(entry.second);
    if (m_openGone.wait_for(lock, kGrace, [this] { return m_open.empty(); }))
      return;
    for (auto& entry : m_open) {
      if (entry.second.socket != nullptr) {
        boost::system::error_code ec;
        entry.second.socket->shutdown(main_protocol::Socket::shutdown_both, ec);
      } else if (const auto stream = entry.second.stream.lock()) {
        stream->connectionEnd();
      }
    }
  }

  // all false: drops the finished connections once more than 10 are kept; all true: waits for
  // every connection. A connection that ended with an error keeps it for start to raise.
  void removeIf(bool all);
  void backoffWait(int failures);

  // One handler thread in m_handlersRunning while it lives, its connection's locals included.
  class HandlerCount {
   public:
    explicit HandlerCount(std::atomic<int>& count) : m_count(&count) { ++*m_count; }
    ~HandlerCount() {
      if (m_count != nullptr)
        --*m_count;
    }
    HandlerCount(HandlerCount&& other) noexcept : m_count(other.m_count) { other.m_count = nullptr; }
    HandlerCount(const HandlerCount&) = delete;
    HandlerCount& operator=(const HandlerCount&) = delete;
    HandlerCount& operator=(HandlerCount&&) = delete;

   private:
    std::atomic<int>* m_count;
  };

  ServerContext m_context;
  std::atomic<int> m_handlersRunning{0};  // connection threads not yet ended
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_running{false};
  int m_port;
  std::atomic<int> m_boundPort{0};  // the listening port, 0 until listening
  std::map<int, std::future<void>> m_clients;  // by client number; only the accepting thread touches it
  std::exception_ptr m_clientError;             // the first error of a connection thread

  std::mutex m_openMutex;  // guards m_open and m_closing
  std::map<int, OpenConnection> m_open;
  std::condition_variable m_openGone;  // an entry of m_open went
  bool m_closing = false;

  std::mutex m_backoffMutex;
  std::condition_variable m_backoffWake;  // woken by stop: the accept loop's back-off and sleeps
};

void CoreTaskServerAsioImpl::start() {
  QV_TRACE_SCOPE(CoreTaskServerAsio, "CoreTaskServerAsio::start", Basic, "port = %d", m_port);
  Platform::threadNameSet("QVAsioServerMain");
  const std::string& host = m_context.hostResolve();

  ConnectionGate& gate = connectionGateGet();
  tcp::acceptor acceptor(socketContextGet());
  acceptor.open(tcp::v4());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(m_port)));
  acceptor.listen(boost::asio::socket_base::max_listen_connections);
  m_boundPort = acceptor.local_endpoint().port();
  // Registered with the port actually listened on, which differs from m_port for port 0.
  m_context.statusRegister("asio://", m_boundPort.load());
  QV_TRACE_SCOPE(AIServer, "AIServer::startASIO", Detailed, "{\"host\":\"%s\",\"port\":%d}", host.c_str(),
                 m_boundPort.load());

  struct RunningMark {
    explicit RunningMark(std::atomic<bool>& flag) : running(flag) { running = true; }
    ~RunningMark() { running = false; }
    std::atomic<bool>& running;
  } runningMark(m_running);

  int failures = 0;
  // A stop that came before the port was listened on could not wake an accept.
  for (int client = 0; !m_stop; ++client) {
    main_protocol::Socket connection(socketContextGet());
    try {
      acceptor.accept(connection);
      connection.set_option(tcp::no_delay(true));
      failures = 0;
      const bool stopping = m_stop;
      boost::system::error_code ec;
      const auto endpoint = connection.remote_endpoint(ec);
      std::string refusal;
      ConnectionGate::Admission admission =
          gate.admit(ec ? std::string() : endpoint.address().to_string(), "ASIO AI server", &refusal);
      if (!admission.admittedGet()) {
        connectionCapRefuse(connection, refusal);
        continue;
      }
      // Counted from here, so that a connection accepted is never missing from the count.
      HandlerCount counted(m_handlersRunning);
      m_clients[client] = std::async(std::launch::async, [this, socket = std::move(connection), client,
                                                          admission = std::move(admission),
                                                          counted = std::move(counted)]() mutable {
        // The task keeps its function until its future is collected: the count goes with the call.
        const HandlerCount ending = std::move(counted);
        connectionHandle(std::move(socket), client, std::move(admission));
      });
      QV_TRACE_POINT(CoreTaskServerAsio, "CoreTaskServerAsio::start : async", Detailed, "launched client %d", client);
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

  openConnectionsEnd();
  removeIf(true);
  if (m_clientError)
    std::rethrow_exception(m_clientError);
}

void CoreTaskServerAsioImpl::backoffWait(int failures) {
  const auto wait = std::chrono::milliseconds(std::min(1000, 10 << std::min(failures, 7)));
  std::unique_lock<std::mutex> lock(m_backoffMutex);
  m_backoffWake.wait_for(lock, wait, [this] { return m_stop.load(); });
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
  m_stop = true;
  {
    std::lock_guard<std::mutex> guard(m_backoffMutex);
  }
  m_backoffWake.notify_all();
  const int port = m_boundPort;
  if (port == 0)
    return;  // not listening yet: start sees the flag once it is
  try {
    sendToServer(std::string(), nullptr, "127.0.0.1", port);
  } catch (...) {
    // The server may have closed its port already; nothing is left to wake then.
  }
}

void CoreTaskServerAsioImpl::connectionHandle(main_protocol::Socket socket, int client,
                                              ConnectionGate::Admission admission) {
  // All that this thread reports is the client's doing, and so goes through the log's limiter.
  const ClientErrorScope clientErrors;
  std::string peer;
  try {
    peer = peerAddressGet(socket);
  } catch (const std::exception&) {
    // Reset before it was served: the first read finds the end.
  }
  QV_TRACE_SCOPE(CoreTaskServerAsio, "CoreTaskServerAsio::connectionHandle", Basic, "%s, #%d", peer.c_str(), client);
  // Counted against the connection cap until the connection ends.
  const ConnectionGate::Admission held = std::move(admission);
  Platform::threadNameSet("QVAsioServerHandler");
  OpenRegistration registration(*this, client, &socket);

  for (;;) {
    const Clock::time_point started = Clock::now();
    const char* traceName = "connectionHandle";
    nlohmann::json record = {{"remote_ip", peer}, {"host", m_context.hostGet()}, {"port", m_boundPort.load()}, {"protocol", "asio"}};
    nlohmann::json reply;
    bool isStream = false;
    bool cut = false;
    try {
      std::vector<char> frame;
      uint32_t length = 0;
      if (!commandLengthRead(socket, peer, length) || length == 0)
        return;
      // An HTTP request line, and anything else that is no client of this protocol, reads as a
      // length far beyond any command.
      if (length > ServerLimits::kCommandSizeMax) {
        connectionRefuse(socket, peer, length, "exceeds the command limit of 1 MiB");
        return;
      }
      RequestBudget::Lease lease(&requestBudgetGet(), peer);
      commandPayloadRead(socket, peer, frame, length, lease);
      lease.release();
      record["in_size"] = frame.size();
      std::string op;
      const nlohmann::json command = commandParse(std::string(frame.begin(), frame.end()), peer, op);
      record["path"] = op;
      versionCheck(command);
      if (op == "stream") {
        traceName = "stream";
        isStream = true;
        streamRun(command, socket, registration);
      } else {
        reply = commandRun(command, op, peer, traceName);
      }
    } catch (const ConnectionCut& e) {
      reply = errorReplyCreate(e.what());
      record["error"] = reply["msg"];
      cut = true;
    } catch (const std::exception& e) {
      reply = errorReplyCreate(e.what());
      record["error"] = reply["msg"];
    }

    bool sent = false;
    if (!isStream) {
      uint64_t size = ~uint64_t{0};
      try {
        // A client that does not read its replies holds neither this thread nor the server's stop.
        size = responseSend(socket, reply, false,
                            static_cast<size_t>(std::max(1.0, ServerLimits::get().commandSendTimeout_ms)));
      } catch (const std::exception&) {
        // The peer is gone: the connection has no address left to name in a warning.
      }
      sent = size != ~uint64_t{0};
      if (sent)
        record["out_size"] = size;
    }
    record["duration_us"] = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (QV_TRACE_ENABLED(AIServer, Detailed))
      accessRecordTrace(traceName, record, record.contains("error"));
    if (cut && sent)
      lingeringClose(socket, ServerLimits::kLinger);
    if (isStream || !sent || cut)
      return;
  }
}

nlohmann::json CoreTaskServerAsioImpl::commandParse(const std::string& text, const std::string& peer, std::string& op) {
  nlohmann::json command = QV_JSON_PARSE(text);
  op.clear();
  if (command.is_object() && command.contains("op"))
    op = command["op"].get<std::string>();
  if (op.empty())
    QV_ERROR(ErrorCode::IncorrectParameter, "ASIO AI server: Message header from client '" + peer + "' does not contain op");
  return command;
}

nlohmann::json CoreTaskServerAsioImpl::commandRun(const nlohmann::json& command, const std::string& op,
                                                  const std::string& peer, const char*& traceName) {
  const ServerCommand* found = serverCommandFind(op);
  if (found == nullptr)
    QV_ERROR(ErrorCode::IncorrectParameter,
             "ASIO AI server: Unsupported op '" + textQuote(op) + "' requested from client '" + peer + "'.");
  traceName = found->name;
  ServerCommandCall call;
  call.peer = peer;
  call.inputRead = [&command, found]() -> nlohmann::json {
    return found->inputIsArgs ? argsGet(command, found->name) : command;
  };
  ServerCommandResult result = found->run(m_context, call);
  if (result.delay.count() > 0) {
    // A stopping server does not wait for its sleepers.
    std::unique_lock<std::mutex> lock(m_backoffMutex);
    m_backoffWake.wait_for(lock, result.delay, [this] { return m_stop.load(); });
  }
  nlohmann::json reply = {{"success", true}};
  if (found->hasResult)
    reply[found->name] = resultShapeGet(op, std::move(result.value));
  return reply;
}

nlohmann::json CoreTaskServerAsioImpl::commandReply(const std::string& text, const std::string& peer) {
  try {
    std::string op;
    const nlohmann::json command = commandParse(text, peer, op);
    versionCheck(command);
    if (op == "stream")
      QV_ERROR(ErrorCode::NotSupported, "ASIO AI server: a stream needs the client's connection");
    const char* traceName = nullptr;
    return commandRun(command, op, peer, traceName);
  } catch (const std::exception& e) {
    return errorReplyCreate(e.what());
  }
}

void CoreTaskServerAsioImpl::streamRun(const nlohmann::json& command, main_protocol::Socket& socket,
                                       OpenRegistration& registration) {
  const auto stream = std::make_shared<CoreDataStreamSocket>(std::move(socket));
  registration.streamSet(stream);
  const ServerLimits& serverLimits = ServerLimits::get();
  CoreDataStreamSocket::Limits limits;
  limits.frameSizeMax = ServerLimits::kDataFrameSizeMax;
  limits.sendTimeout_ms = std::min(ServerLimits::kSendTimeoutDefault_ms, serverLimits.resultSendTimeoutMax_ms);
  limits.slotTimeout_ms = ServerLimits::kSendTimeoutDefault_ms;
  limits.readTimeout_ms = serverLimits.readTimeout_ms;
  limits.budget = &requestBudgetGet();
  limits.inFlight = &inFlightBytesGet();
  stream->limitsSet(limits);
  try {
    const auto params = m_context.modelResolve(command);
    limits.inFlightMax = ServerLimits::inFlightMaxGet(*params);
    limits.sendTimeout_ms = serverLimits.resultSendTimeoutGet(*params);
    limits.slotTimeout_ms = ServerLimits::sendTimeoutGet(*params);
    stream->limitsSet(limits);
    const auto processor = m_context.systemGet().taskRunner.processorCreate(stream, *params);
    m_context.systemGet().taskRunner.run(processor);
  } catch (const std::exception& e) {
    // As a reply to the command: stamped with the protocol version.
    nlohmann::json reply = messagePrepareJson(errorResponseCreate(e.what(), nullptr));
    stream->errorReport(reply);
  }
  stream->resultsFlush();
  if (stream->endedGet())
    return;
  if (stream->refusedGet()) {
    stream->closeAfterRefusal();
    return;
  }
  // The client goes on sending the frames of a stream that failed: they are read and dropped
  // until its end frame, so it never writes into a closed connection.
  QV_TRACE_SCOPE(CoreTaskServerAsio, "CoreTaskServerAsio::wait_client_disconnect", Detailed);
  try {
    stream->framesDrain();
  } catch (const std::exception&) {
    // A broken connection ends the drain as well.
  }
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

CoreTaskServerAsio::CoreTaskServerAsio(int port, bool startNow, const std::string& zooDirectory)
    : m_impl(std::make_unique<CoreTaskServerAsioImpl>(port, zooDirectory)) {
  if (startNow)
    m_impl->start();
}

CoreTaskServerAsio::~CoreTaskServerAsio() = default;

void CoreTaskServerAsio::start() { m_impl->start(); }
void CoreTaskServerAsio::stop() { m_impl->stop(); }
bool CoreTaskServerAsio::isRunning() { return m_impl->isRunning(); }
int CoreTaskServerAsio::portGet() { return m_impl->portGet(); }
nlohmann::json CoreTaskServerAsio::accountingGet() { return m_impl->accountingGet(); }
nlohmann::json CoreTaskServerAsio::commandReply(const std::string& text, const std::string& peer) {
  return m_impl->commandReply(text, peer);
}

}  // namespace QV
