// The TCP task server's session: one connection's command loop (each command frame read within
// the read time-outs, answered by the commands both servers serve, one reply frame each), the
// refusal of frames no client of this protocol sends, and the inference stream a "stream" command
// runs on the connection's socket sink.
#include "qv_tcp_session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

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
#include "qv_proxy_header.h"
#include "qv_read_deadline.h"
#include "qv_server_commands.h"
#include "qv_server_context.h"
#include "qv_stream_open.h"
#include "qv_string_utilities.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(CoreTaskServerAsio);
QV_TRACE_GROUP_DECLARE(AIServer);

namespace {

using Clock = std::chrono::steady_clock;

// A time-out in milliseconds as the socket waits take it.
int waitMsGet(double milliseconds) {
  return milliseconds >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                               : static_cast<int>(milliseconds);
}

// A command connection that cannot go on once the reply to this failure has left; kind: how it
// ends (kTcpEndKinds).
class ConnectionCut : public std::runtime_error {
 public:
  ConnectionCut(const std::string& text, const char* kind) : std::runtime_error(text), m_kind(kind) {}
  const char* kindGet() const { return m_kind; }

 private:
  const char* m_kind;
};

[[noreturn]] void readTimeoutRaise(const std::string& peer, const ReadDeadline& deadline, const char* what,
                                   size_t received, size_t length) {
  const std::string text =
      QV_ERROR_TEXT(ErrorCode::Timeout, "ASIO AI server: connection from '" + peer + "' cut off: " +
                                            deadline.lateTextGet(received, length, what));
  throw ConnectionCut(text, "connection.read_timeout");
}

// The length of the next command frame: its first byte within the command idle time-out, the rest
// within the read time-out. False when the connection ends before a frame began, or stays idle
// (*idle then).
bool commandLengthRead(main_protocol::Socket& socket, const std::string& peer, uint32_t& length, bool* idle) {
  const ServerLimits& limits = ServerLimits::get();
  main_protocol::FrameHeader header{};
  boost::system::error_code ec;
  size_t count = main_protocol::read_some_timed(socket, header.data(), header.size(),
                                                waitMsGet(limits.commandIdleTimeout_ms), ec);
  if (count == 0) {
    *idle = ec == boost::asio::error::timed_out;
    if (*idle)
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
        readTimeoutRaise(peer, deadline, "the length of its command", count, header.size());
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
        throw ConnectionCut(text, "refused.command_budget");
      }
      frame.reserve(capacity);
    }
    frame.resize(received + piece);
    boost::system::error_code ec;
    const size_t got = main_protocol::read_some_timed(socket, &frame[received], piece, deadline.msLeftGet(), ec);
    frame.resize(received + got);
    if (got == 0) {
      if (ec == boost::asio::error::timed_out)
        readTimeoutRaise(peer, deadline, "its command", received, length);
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

// The command of one frame's text (op receives its "op"): an object naming an op; raises
// otherwise. Its protocol version is checked by the caller.
nlohmann::json commandParse(const std::string& text, const std::string& peer, std::string& op) {
  nlohmann::json command = QV_JSON_PARSE(text);
  op.clear();
  if (command.is_object() && command.contains("op"))
    op = command["op"].get<std::string>();
  if (op.empty())
    QV_ERROR(ErrorCode::IncorrectParameter, "ASIO AI server: Message header from client '" + peer + "' does not contain op");
  return command;
}

}  // namespace

TcpSession::TcpSession(TcpListenerIf& listener, main_protocol::Socket socket, int client,
                       ConnectionGate::Admission admission)
    : m_listener(listener), m_socket(std::move(socket)), m_client(client), m_admission(std::move(admission)) {}

void TcpSession::run() {
  // All that this thread reports is the client's doing, and so goes through the log's limiter.
  const ClientErrorScope clientErrors;
  try {
    m_peer = peerAddressGet(m_socket);
  } catch (const std::exception&) {
    // Reset before it was served: the first read finds the end.
  }
  Platform::threadNameSet("QVAsioServerHandler");
  TcpListenerIf::Registration registration(m_listener, m_client, &m_socket);
  // A connection accepted once the stop began (the stop's own wake-up of the accept among them)
  // ends with the server, as none of its client's endings.
  m_endsCounted = !m_listener.stoppingGet();
  if (!m_peer.empty() && m_listener.contextGet().trustedProxiesGet().contains(m_peer) && !proxyHeaderTake())
    return;
  QV_TRACE_SCOPE(CoreTaskServerAsio, "CoreTaskServerAsio::connectionHandle", Basic, "%s, #%d", m_peer.c_str(), m_client);
  while (commandServe(registration)) {
  }
}

bool TcpSession::commandServe(TcpListenerIf::Registration& registration) {
  Exchange exchange;
  exchange.record = {{"remote_ip", m_peer},
                     {"host", m_listener.contextGet().hostGet()},
                     {"port", m_listener.portGet()},
                     {"protocol", "asio"}};
  // A command from its first byte until its reply has left or failed: a drain waits for it.
  std::optional<ServerOperatorFace::WorkMark> working;
  try {
    nlohmann::json command;
    std::string op;
    if (!commandTake(working, exchange.record, command, op))
      return false;
    if (op == "stream") {
      exchange.traceName = "stream";
      // A stream is counted as one from here on.
      working.reset();
      // Counted before the drain is looked at: a drain that began after the look waits for it.
      const TcpListenerIf::StreamMark streaming(m_listener);
      exchange.isStream = true;
      try {
        streamRun(command, registration);
      } catch (const StreamDrainRefusal& e) {
        // Refused before the stream took the connection: answered as a command, and counted only
        // as the drain's refusal, as the WebSocket's is.
        exchange.isStream = false;
        exchange.reply = errorReplyCreate(QV_ERROR_TEXT(ErrorCode::OperationFailed, e.what()));
        exchange.record["error"] = exchange.reply["msg"];
      }
    } else {
      exchange.reply = commandRun(m_listener, command, op, m_peer, exchange.traceName);
    }
  } catch (const ConnectionCut& e) {
    endCount(e.kindGet());
    exchange.reply = errorReplyCreate(e.what());
    exchange.record["error"] = exchange.reply["msg"];
    exchange.cut = true;
  } catch (const std::exception& e) {
    exchange.reply = errorReplyCreate(e.what());
    exchange.record["error"] = exchange.reply["msg"];
    m_listener.contextGet().metricsGet().errorAdd("command");
  }
  return exchangeFinish(exchange);
}

bool TcpSession::commandTake(std::optional<ServerOperatorFace::WorkMark>& working, nlohmann::json& record,
                             nlohmann::json& command, std::string& op) {
  uint32_t length = 0;
  bool idle = false;
  if (!commandLengthRead(m_socket, m_peer, length, &idle) || length == 0) {
    endCount(idle                       ? "connection.idle_timeout"
             : m_listener.stoppingGet() ? "connection.stopped"
                                        : "connection.client_left");
    return false;
  }
  // An HTTP request line, and anything else that is no client of this protocol, reads as a
  // length far beyond any command.
  if (length > ServerLimits::kCommandSizeMax) {
    endCount("refused.command_size");
    connectionRefuse(m_socket, m_peer, length, "exceeds the command limit of 1 MiB");
    return false;
  }
  working.emplace(m_listener.contextGet().operatorGet());
  std::vector<char> frame;
  RequestBudget::Lease lease(&requestBudgetGet(), m_peer);
  commandPayloadRead(m_socket, m_peer, frame, length, lease);
  lease.release();
  record["in_size"] = frame.size();
  command = commandParse(std::string(frame.begin(), frame.end()), m_peer, op);
  record["path"] = op;
  versionCheck(command);
  return true;
}

bool TcpSession::exchangeFinish(Exchange& exchange) {
  bool sent = false;
  if (!exchange.isStream) {
    uint64_t size = ~uint64_t{0};
    try {
      // A client that does not read its replies holds neither this thread nor the server's stop.
      size = responseSend(m_socket, exchange.reply, false,
                          static_cast<size_t>(std::max(1.0, ServerLimits::get().commandSendTimeout_ms)));
    } catch (const std::exception&) {
      // The peer is gone: the connection has no address left to name in a warning.
    }
    sent = size != ~uint64_t{0};
    if (sent)
      exchange.record["out_size"] = size;
    else if (!exchange.cut)
      endCount("connection.reply_unsent");
  }
  exchange.record["duration_us"] =
      std::chrono::duration<double, std::micro>(Clock::now() - exchange.started).count();
  if (QV_TRACE_ENABLED(AIServer, Detailed))
    accessRecordTrace(exchange.traceName, exchange.record, exchange.record.contains("error"));
  if (exchange.cut && sent)
    lingeringClose(m_socket, ServerLimits::kLinger);
  return !exchange.isStream && sent && !exchange.cut;
}

bool TcpSession::proxyHeaderTake() {
  ProxyHeaderReader reader(ServerLimits::get().readTimeout_ms);
  std::vector<uint8_t> buffer(ProxyHeaderReader::kVersion2PayloadMax);
  while (reader.stateGet() == ProxyHeaderReader::State::Reading) {
    boost::system::error_code ec;
    const size_t got =
        main_protocol::read_some_timed(m_socket, buffer.data(), reader.bytesWantedGet(), reader.msLeftGet(), ec);
    if (got == 0)
      reader.readEnded(ec == boost::asio::error::timed_out);
    else
      reader.bytesAdd(buffer.data(), got);
  }
  if (reader.stateGet() == ProxyHeaderReader::State::Invalid) {
    endCount("refused.proxy_header");
    refusalLog("ASIO AI server PROXY headers",
               "ASIO AI server: connection from the trusted proxy '" + m_peer + "' closed: " + reader.errorGet());
    lingeringClose(m_socket, ServerLimits::kLingerNow);
    return false;
  }
  if (reader.sourceGet().empty())
    return true;
  std::string refusal;
  if (!m_admission.peerChange(reader.sourceGet(), "ASIO AI server", &refusal)) {
    endCount("refused.connection_cap");
    m_peer = reader.sourceGet();
    try {
      responseSend(m_socket, errorReplyCreate(refusal), false, 1);
    } catch (const std::exception&) {
      // Gone, or not reading: it sees the end alone.
    }
    lingeringClose(m_socket, ServerLimits::kLingerNow);
    return false;
  }
  m_peer = reader.sourceGet();
  return true;
}

nlohmann::json TcpSession::commandRun(TcpListenerIf& listener, const nlohmann::json& command,
                                     const std::string& op, const std::string& peer, const char*& traceName) {
  const ServerCommand* found = serverCommandFind(op);
  if (found == nullptr)
    QV_ERROR(ErrorCode::IncorrectParameter,
             "ASIO AI server: Unsupported op '" + textQuote(op) + "' requested from client '" + peer + "'.");
  traceName = found->name;
  ServerCommandCall call;
  call.peer = peer;
  // A cloud model's label dictionary ends with the server's stop, as a stream's opening does.
  call.bounds.cancelled = [&listener] { return listener.stoppingGet(); };
  call.inputRead = [&command, found]() -> nlohmann::json {
    return found->inputIsArgs ? argsGet(command, found->name) : command;
  };
  ServerCommandResult result = found->run(listener.contextGet(), call);
  if (result.delay.count() > 0)
    listener.delayWait(result.delay);
  nlohmann::json reply = {{"success", true}};
  if (found->hasResult)
    reply[found->name] = resultShapeGet(op, std::move(result.value));
  return reply;
}

nlohmann::json TcpSession::commandReply(TcpListenerIf& listener, const std::string& text,
                                       const std::string& peer) {
  try {
    std::string op;
    const nlohmann::json command = commandParse(text, peer, op);
    versionCheck(command);
    if (op == "stream")
      QV_ERROR(ErrorCode::NotSupported, "ASIO AI server: a stream needs the client's connection");
    const char* traceName = nullptr;
    return commandRun(listener, command, op, peer, traceName);
  } catch (const std::exception& e) {
    return errorReplyCreate(e.what());
  }
}

void TcpSession::streamRun(const nlohmann::json& command, TcpListenerIf::Registration& registration) {
  CoreDataStreamSocket::Limits limits(ServerLimits::get());
  limits.budget = &requestBudgetGet();
  limits.inFlight = &inFlightBytesGet();
  limits.endCounts = m_endsCounted ? &m_listener.endCountsGet() : nullptr;
  // The connection becomes the stream's once the drain has let it in, with the limits before its
  // model is known until it is.
  std::shared_ptr<CoreDataStreamSocket> stream;
  StreamOpening opening;
  opening.server = "ASIO AI server";
  opening.refusedKind = "stream.opening_refused";
  opening.endCounts = limits.endCounts;
  opening.stopping = [this] { return m_listener.stoppingGet(); };
  opening.connectionTake = [&] {
    // The carried client, not the proxy: its own shares of the budget and the bound.
    stream = std::make_shared<CoreDataStreamSocket>(std::move(m_socket), m_peer);
    registration.streamSet(stream);
    stream->limitsSet(limits);
  };
  opening.sinkMake = [&](const StreamJob& job) -> std::shared_ptr<CoreDataStreamIf> {
    limits.jobApply(job.limits);
    stream->limitsSet(limits);
    return stream;
  };
  ServerContext& context = m_listener.contextGet();
  bool opened = false;  // what fails from here on fails the stream's frames
  try {
    const StreamJob job = streamOpen(context, command, opening);
    opened = true;
    stream->meterSet(job.meter);
    context.systemGet().taskRunner.run(job.processor);
  } catch (const StreamDrainRefusal&) {
    throw;
  } catch (const std::exception& e) {
    if (!stream)
      throw;
    if (opened)
      context.metricsGet().errorAdd("stream");
    else
      stream->openingRefusedMark();
    // As a reply to the command: stamped with the protocol version.
    nlohmann::json reply = messagePrepareJson(errorResponseCreate(e.what(), nullptr));
    stream->errorReport(reply);
  }
  stream->resultsFlush();
  if (stream->endedGet()) {
    // A stream the stop cut off at the drain's deadline says so after its results.
    stream->endTextSend();
    return;
  }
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

}  // namespace QV
