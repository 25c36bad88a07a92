#include "qv_client_asio.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "qv_checks.h"
#include "qv_error_drop.h"
#include "qv_error_handling.h"
#include "qv_frame_stage.h"
#include "qv_json_helpers.h"
#include "qv_model_parameters.h"
#include "qv_protocol_envelope.h"
#include "qv_protocol_probe.h"
#include "qv_trace.h"
#include "qv_wait_deadline.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(PelorinAsio);

namespace {

using boost::system::error_code;

// Attempts of every connection the client opens.
constexpr int kConnectAttempts = 3;

// Longest wait for the end-of-stream frame to leave when the client goes away.
constexpr size_t kStreamFlushMsMax = 500;

// Longest wait for a server's refusal of a stream whose write failed before any result came: a
// server that refuses sends its reply before it closes, so the reply is there already or never.
constexpr size_t kRefusalWaitMsMax = 1000;

// "address:port" of the connected peer; the server address as written when the socket has none.
std::string peerTextGet(main_protocol::Socket& socket, const ServerAddress& fallback) {
  error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec)
    return fallback.host + ":" + std::to_string(fallback.port);
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}


std::string streamClosedText(const std::string& peer) {
  return "AI server '" + peer + "' closed the stream connection before sending all results";
}

}  // namespace

ClientAsio::ClientAsio(const ServerAddress& address, size_t connectionTimeoutMs, size_t inferenceTimeoutMs)
    : m_streamSocket(m_streamContext),
      m_commandSocket(m_commandContext),
      m_address(address),
      m_connectionTimeoutMs(connectionTimeoutMs),
      m_inferenceTimeoutMs(inferenceTimeoutMs) {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::constructor", Basic, "%s", m_address.urlGet().c_str());
  m_commandSocket = main_protocol::socket_connect(m_commandContext, m_address.host, m_address.port,
                                                  m_connectionTimeoutMs, kConnectAttempts);
  m_commandPeer = peerTextGet(m_commandSocket, m_address);
}

void ClientAsio::commandClose() {
  error_code ignored;
  m_commandSocket.close(ignored);
}

ClientAsio::~ClientAsio() {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::destructor", Basic);
  try {
    if (m_receiver.joinable()) {
      if (m_receiver.get_id() == std::this_thread::get_id()) {
        // The last owner let go inside the observer: the thread cannot join itself.
        m_receiver.detach();
      } else {
        QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::dataEnd", Basic);
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_stop = true;
        }
        receiverWake();
        m_receiver.join();
      }
    }
    // The read kept armed for a result nobody asked for ends before the loop runs again.
    error_code ignored;
    m_streamSocket.cancel(ignored);
    closeStream();
    m_commandSocket.close(ignored);
    m_commandContext.stop();
    m_streamContext.stop();
  } catch (...) {
    // a client going away has nobody to report to
  }
}

std::string ClientAsio::replyWhatGet(const char* context) const {
  return "The reply of AI server '" + m_commandPeer + "' to " + context;
}

bool ClientAsio::transmitCommand(const char* context, const nlohmann::json& command, nlohmann::json& reply,
                                 size_t sizeMax, JsonValueBudget* budget) {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::transmitCommand", Detailed, "%s", context);
  const std::string text = messagePrepareJson(command).dump();
  // A failed exchange closed the connection: its late reply must not answer this command.
  if (!m_commandSocket.is_open()) {
    QV_ERROR(ErrorCode::OperationFailed, std::string(context) + ": the command connection to AI server '" +
                                             m_commandPeer + "' was closed after a failed exchange");
  }
  std::vector<unsigned char> payload;
  uint64_t size = 0;
  try {
    main_protocol::write_timed(m_commandSocket, text.data(), text.size(), m_connectionTimeoutMs);
    size = main_protocol::read_async(m_commandContext, m_commandSocket, payload, false, m_connectionTimeoutMs,
                                     sizeMax);
  } catch (const std::exception&) {
    commandClose();
    protocolMismatchCheck(context);
    throw;
  }
  if (size == 0) {
    commandClose();
    protocolMismatchCheck(context);
    QV_ERROR(ErrorCode::OperationFailed, std::string(context) + ": AI server '" + m_commandPeer + "' closed the connection without a reply");
  }
  std::optional<JsonValueBudget> ownBudget;
  if (budget == nullptr)
    budget = &ownBudget.emplace(kReplyValuesMax, replyWhatGet(context));
  reply = QV_JSON_PARSE_BUDGETED(reinterpret_cast<const char*>(payload.data()), payload.size(), *budget);
  // The bytes go before the caller converts the value once more.
  std::vector<unsigned char>().swap(payload);

  if (!reply.is_object())
    QV_ERROR(ErrorCode::VersionNotSupported, "Response from server '" + m_commandPeer + "' is incorrect.");
  if (!reply.contains(kProtocolVersionKey)) {
    QV_ERROR(ErrorCode::VersionNotSupported, "AI server protocol version data is missing in response from server '" +
                                                 m_commandPeer + "'. Please upgrade AI server instance to newer one.");
  }
  JsonHelper::errorCheck(reply, context, true);
  return true;
}

void ClientAsio::protocolMismatchCheck(const std::string& context) {
  // An HTTP server drops a frame as a broken request, without an answer the framing can read.
  const HttpAnswer answer = httpServerAnswerGet(m_address, protocolProbeMsGet(m_connectionTimeoutMs));
  if (answer != HttpAnswer::None)
    QV_ERROR(ErrorCode::OperationFailed, context + ": " + protocolMismatchText(m_address, answer));
}

nlohmann::json ClientAsio::commandMemberGet(const char* context, const nlohmann::json& command, const char* member) {
  nlohmann::json reply;
  transmitCommand(context, command, reply);
  const auto found = reply.find(member);
  // Moved out, not copied: a reply is built once.
  return found == reply.end() ? nlohmann::json() : std::move(*found);
}

void ClientAsio::modelzooListGet(std::vector<ModelInfo>& list) {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::modelzooListGet", Basic);
  // The parameter texts inside the list are part of the reply: they draw on its budget.
  JsonValueBudget budget(kReplyValuesMax, replyWhatGet("modelzooListGet"));
  nlohmann::json reply;
  transmitCommand("modelzooListGet", {{"op", "modelzoo"}}, reply, kReplySizeMax, &budget);
  const auto zoo = reply.find("modelzoo");
  if (zoo == reply.end())
    return;
  for (nlohmann::json& model : zoo->get_ref<nlohmann::json::array_t&>()) {
    const std::string& params = model.at("ModelParams").get_ref<const std::string&>();
    nlohmann::json parsed = QV_JSON_PARSE_BUDGETED(params.data(), params.size(), budget);
    QV_CHECK(parsed.is_object(), "ModelParams must be initialized with string containing json object");
    list.push_back(
        ModelInfo{model.at("name").get<std::string>(), ModelParams<ModelParamsWriteAccess, 0>(std::move(parsed))});
    model = nlohmann::json();
  }
}

nlohmann::json ClientAsio::systemInfo() {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::systemInfo", Basic);
  return commandMemberGet("systemInfo", {{"op", "system_info"}}, "system_info");
}

nlohmann::json ClientAsio::devCtrl(const nlohmann::json& request) {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::zephDevCtrl", Basic);
  return commandMemberGet("devCtrl", {{"op", "dev_ctrl"}, {"args", request}}, "dev_ctrl");
}

nlohmann::json ClientAsio::traceManage(const nlohmann::json& request) {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::traceManage", Basic);
  return commandMemberGet("traceManage", {{"op", "trace_manage"}, {"args", request}}, "trace_manage");
}

nlohmann::json ClientAsio::modelZooManage(const nlohmann::json& request) {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::modelZooManage", Basic);
  return commandMemberGet("modelZooManage", {{"op", "zoo_manage"}, {"args", request}}, "zoo_manage");
}

nlohmann::json ClientAsio::labelDictionary(const std::string& modelName) {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::labelDictionary", Basic);
  return commandMemberGet("labelDictionary", {{"op", "label_dictionary"}, {"name", modelName}}, "label_dictionary");
}

bool ClientAsio::ping(double sleepMs, bool noThrow) {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::ping", Basic);
  try {
    nlohmann::json reply;
    return transmitCommand("ping", {{"op", "sleep"}, {"sleep_time_ms", sleepMs}}, reply, kReplySmallSizeMax);
  } catch (...) {
    if (noThrow)
      return false;
    throw;
  }
}

void ClientAsio::shutdown() {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::shutdown", Basic);
  nlohmann::json reply;
  transmitCommand("shutdown", {{"op", "shutdown"}}, reply, kReplySmallSizeMax);

  // The server's accept loop looks at its stop flag only after accepting a connection; the
  // zero-length frame ends that connection's handler at once. A server that has already closed
  // its port refuses the connection: it is stopping, which is all this asked for.
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::shutdown::socket_connect", Basic);
  try {
    main_protocol::Socket waker = main_protocol::socket_connect(m_commandContext, m_address.host, m_address.port,
                                                                m_connectionTimeoutMs, kConnectAttempts);
    main_protocol::write_timed(waker, nullptr, 0, m_connectionTimeoutMs);
    error_code ignored;
    waker.shutdown(main_protocol::Socket::shutdown_both, ignored);
    waker.close(ignored);
  } catch (const std::exception&) {
    errorDropRecord("waking the server's connection for the shutdown");
  }
}

void ClientAsio::openStream(const std::string& modelName, size_t frameQueueDepth, const nlohmann::json& modelParams) {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::openStream", Basic, "%s", modelName.c_str());
  m_frameQueueDepth = frameQueueDepth;
  nlohmann::json command = {{"op", "stream"}, {"name", modelName}};
  if (!modelParams.empty()) {
    ModelParams<ModelParamsWriteAccess, 0> config(modelParams);
    config.DeviceTimeout_ms_set(static_cast<double>(m_inferenceTimeoutMs), 0);
    command["config"] = config.jsonGet();
  }
  m_streamRequest = messagePrepareJson(command).dump();
  m_streamEnded = false;
  streamConnect();
}

void ClientAsio::streamConnect() {
  {
    QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::openStream::socket_connect", Basic);
    error_code ignored;
    m_streamSocket.close(ignored);
    m_streamSocket = main_protocol::socket_connect(m_streamContext, m_address.host, m_address.port,
                                                   m_connectionTimeoutMs, kConnectAttempts);
  }
  m_streamPeer = peerTextGet(m_streamSocket, m_address);
  m_resultSeen = false;
  m_readArmed = false;
  main_protocol::write_timed(m_streamSocket, m_streamRequest.data(), m_streamRequest.size(), m_connectionTimeoutMs);
}

void ClientAsio::frameWrite(const ClientFrames& frames) {
  for (const ClientFrame& frame : frames)
    main_protocol::write_timed(m_streamSocket, frame.data(), frame.size(), m_inferenceTimeoutMs);
}

void ClientAsio::predict(ClientFrames& frames, nlohmann::json& result) {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::predict::vector", Basic);
  if (!m_streamSocket.is_open())
    QV_ERROR(ErrorCode::IncorrectApiUsage, "predict: socket was not opened");

  std::vector<unsigned char> payload;
  try {
    // Each prediction reads its one result: bytes that wait before it is sent answer nothing
    // that was asked (a server that answers twice), and would pass for its result.
    error_code ec;
    if (m_streamSocket.available(ec) > 0) {
      // Except an error result: the server's refusal of the stream (an unknown model), which it
      // sends ahead of any frame, or its end of a stream it cut off between frames (its drain's
      // deadline): its reason is the answer.
      // Later in the stream the server's end is there whole already, or it is no error result.
      std::vector<unsigned char> early;
      if (main_protocol::read_async(m_streamContext, m_streamSocket, early, true,
                                    m_resultSeen ? refusalWaitMsGet() : m_inferenceTimeoutMs,
                                    kStreamResultSizeMax) > 0) {
        StreamResult refusal;
        try {
          refusal = streamResultDecode(early.data(), early.size());
        } catch (const std::exception&) {
          // Bytes that read as no result answer nothing either; before any result they are the cause.
          if (!m_resultSeen)
            throw;
        }
        if (!refusal.error.empty()) {
          m_resultSeen = true;
          result = std::move(refusal.value);
          throw QVException(std::move(refusal.error), static_cast<int>(ErrorCode::OperationFailed),
                            static_cast<int>(ErrorSeverity::Error));
        }
      }
      QV_ERROR(ErrorCode::OperationFailed, surplusResultText(m_streamPeer));
    }
    frameWrite(frames);
    const uint64_t size = main_protocol::read_async(m_streamContext, m_streamSocket, payload, false,
                                                    m_inferenceTimeoutMs, kStreamResultSizeMax,
                                                    waitCheckGet());
    if (size == 0)
      QV_ERROR(ErrorCode::OperationFailed, streamClosedText(m_streamPeer));
  } catch (...) {
    // A server that refused the stream, or cut it off, may have closed before the frame was
    // written: its error result names the cause, not the broken pipe.
    StreamResult refusal = refusalRead();
    // A result that comes late must not become the next prediction's result: the stream is
    // given up, and later predictions are refused.
    error_code ignored;
    m_streamSocket.close(ignored);
    if (!refusal.error.empty()) {
      m_resultSeen = true;
      result = std::move(refusal.value);
      throw QVException(std::move(refusal.error), static_cast<int>(ErrorCode::OperationFailed),
                        static_cast<int>(ErrorSeverity::Error));
    }
    if (!m_resultSeen)
      protocolMismatchCheck("predict");
    throw;
  }
  m_resultSeen = true;
  StreamResult decoded = streamResultDecode(payload.data(), payload.size());
  result = std::move(decoded.value);
  std::string error = std::move(decoded.error);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastError = error;
  }
  // The server's message alone, as the server wrote it: not traced or logged a second time.
  if (!error.empty())
    throw QVException(std::move(error), static_cast<int>(ErrorCode::OperationFailed),
                      static_cast<int>(ErrorSeverity::Error));
}

void ClientAsio::resultObserve(ClientResultObserver observer) {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::resultObserve", Basic);
  if (m_receiver.joinable()) {
    QV_ERROR(ErrorCode::IncorrectApiUsage,
             "resultObserve: cannot install observation callback while result receiving thread is running");
  }
  m_observer = std::move(observer);
}

void ClientAsio::resultReadArm() {
  main_protocol::initiate_read(m_streamSocket, m_header,
                               [this](const error_code& ec, size_t count) { dataReceive(ec, count); });
}

void ClientAsio::dataSend(const ClientFrames& frames, const std::string& frameInfo) {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::dataSend", Detailed);
  // A frame's info and its bytes go out as one step: the results pair with the infos in the
  // order the frames were written, also when two threads send at once.
  const std::lock_guard<std::mutex> sending(m_sendMutex);
  if (m_streamEnded) {
    // The last dataEnd ended the stream; the next run has one of its own, unless the last one
    // failed, whose error drops the prediction as below.
    if (!lastErrorGet().empty())
      return;
    m_streamEnded = false;
    streamConnect();
  }
  if (!m_streamSocket.is_open())
    QV_ERROR(ErrorCode::IncorrectApiUsage, "dataSend: socket was not opened");
  if (!m_observer)
    QV_ERROR(ErrorCode::IncorrectApiUsage, "dataSend: observation callback is not installed");
  bool receiverIdle = true;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stop && !m_lastError.empty())
      return;
    // A depth of 0 sets no bound.
    const auto full = [this] {
      return m_frameQueueDepth > 0 && !m_stop &&
             static_cast<size_t>(std::max(0, m_outstanding.load())) >= m_frameQueueDepth;
    };
    if (full() && m_inferenceTimeoutMs > 0)
      queueRoomWait(lock, full);
    if (full()) {
      QV_CRITICAL(ErrorCode::Timeout, "Timeout " + std::to_string(m_inferenceTimeoutMs) +
                                          " ms waiting for space in queue on AI server '" + m_commandPeer +
                                          "' (queue depth is " + std::to_string(m_frameQueueDepth) + ")");
    }
    if (m_stop && !m_lastError.empty())
      return;
    m_frameInfo.push_back(frameInfo);
    // The read is armed before the count shows it, so a receiving thread that sees a result
    // outstanding always finds a read to wait for. It stays armed while the stream lasts.
    if (!m_readArmed) {
      resultReadArm();
      m_readArmed = true;
    }
    // Only a receiving thread with nothing outstanding waits without the inference time-out;
    // one already waiting for results needs no wake-up for one more.
    receiverIdle = m_outstanding <= 0;
    ++m_outstanding;
  }

  try {
    frameWrite(frames);
    QV_FRAME_STAGE("clientFrameSent");
  } catch (const std::exception& e) {
    // The server's refusal of the stream, read, is the stream's error: the prediction is dropped
    // as after any stored error. So is its end of a stream it cut off later (its drain's
    // deadline), which the receiving thread reads.
    const auto* raised = dynamic_cast<const QVException*>(&e);
    const bool timedOut = raised != nullptr && raised->code() == static_cast<int>(ErrorCode::Timeout);
    if (m_resultSeen ? !timedOut && serverErrorAwait() : refusalAwait(e.what()))
      return;
    // A frame cut off in the middle leaves the stream unusable: the receiving side is ended
    // through the socket, which the receiving thread may be waiting on.
    streamErrorStore(e.what());
    error_code ignored;
    m_streamSocket.shutdown(main_protocol::Socket::shutdown_both, ignored);
    throw;
  }

  receiverEngage(receiverIdle);
}

void ClientAsio::queueRoomWait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& full) {
  const auto deadline = waitDeadlineGet<std::chrono::milliseconds>(static_cast<double>(m_inferenceTimeoutMs),
                                                                   std::chrono::steady_clock::now());
  while (full() && std::chrono::steady_clock::now() < deadline) {
    const auto slice = std::chrono::steady_clock::now() + main_protocol::kWaitSlice;
    m_changed.wait_until(lock, std::min(deadline, slice), [&full] { return !full(); });
    // Without the lock: the check may wait for the interpreter lock, which a thread asking for
    // the count of outstanding results holds.
    if (full()) {
      lock.unlock();
      waitCheckRun();
      lock.lock();
    }
  }
}

void ClientAsio::receiverEngage(bool idle) {
  if (m_receiver.joinable()) {
    if (idle)
      receiverWake();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = false;
    m_lastError.clear();
    m_serverError = false;
  }
  m_receiver = std::thread([this] { receivingThreadRun(); });
}

size_t ClientAsio::refusalWaitMsGet() const {
  return m_connectionTimeoutMs == 0 ? kRefusalWaitMsMax : std::min(m_connectionTimeoutMs, kRefusalWaitMsMax);
}

StreamResult ClientAsio::refusalRead() {
  // A reply sent before the close is there already; a server that is still there and silent
  // (one of the other protocol, waiting for the rest of a request) sent none.
  error_code ec;
  if (m_streamSocket.available(ec) == 0)
    return StreamResult();
  try {
    std::vector<unsigned char> reply;
    if (main_protocol::read_async(m_streamContext, m_streamSocket, reply, true, refusalWaitMsGet(),
                                  kStreamResultSizeMax) > 0)
      return streamResultDecode(reply.data(), reply.size());
  } catch (const std::exception&) {
    // No reply that reads: the failure the caller met is the cause.
  }
  return StreamResult();
}

bool ClientAsio::refusalAwait(const std::string& failure) {
  const auto refused = [this] { return m_resultSeen && m_stop && !m_lastError.empty(); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(refusalWaitMsGet());
  bool first = false;
  if (!m_receiver.joinable()) {
    // The first frame: a reply sent before the close is there already (see refusalRead). The
    // receiving thread takes it, so that it reaches the observer on a thread of the client, never
    // on the caller's: a callback that calls its own model would wait there for this very call.
    error_code ec;
    if (m_streamSocket.available(ec) == 0)
      return false;
    receiverEngage(true);
    first = true;
  }
  // The receiving thread stores the refusal, or the end it met without one; the error is stored
  // before the observer gets it, so this wait never waits for the callback.
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait_until(lock, deadline, [this] { return m_stop.load(); });
  if (refused())
    return true;
  if (first) {
    // No refusal: the write's failure is the cause, not the end the receiving thread met after it.
    m_lastError = failure;
    m_outstanding = 0;
    m_stop = true;
    m_frameInfo.clear();
  }
  return false;
}

bool ClientAsio::serverErrorAwait() {
  if (!m_receiver.joinable())
    return false;
  // A connection the server ended is met by the receiving thread once it has read what came
  // before, each result handed to the observer first: the wait goes on while results come in
  // (as many as the frames outstanding), so that a slow observer does not turn the server's end
  // into the failed write's.
  const auto wait = std::chrono::milliseconds(refusalWaitMsGet());
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    const int outstanding = m_outstanding;
    const bool changed = m_changed.wait_until(lock, std::chrono::steady_clock::now() + wait, [&] {
      return m_stop.load() || m_outstanding != outstanding;
    });
    if (!changed || m_stop)
      break;
  }
  return m_stop && m_serverError;
}

void ClientAsio::receiverWake() {
  m_changed.notify_all();
  boost::asio::post(m_streamContext, [] {});
}

void ClientAsio::receivingThreadRun() {
  clientThreadMark();
  try {
    using Clock = std::chrono::steady_clock;
    Clock::time_point progress = Clock::now();
    std::optional<Clock::time_point> endDeadline;
    for (;;) {
      bool waiting = false;
      bool ending = false;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop && m_outstanding <= 0)
          return;  // stopped with every result in
        waiting = m_outstanding > 0;
        ending = m_ending && !waiting;
      }
      // Every result is in and dataEnd waits: the stream is ended and read to the server's end
      // of it, so that a result beyond the frames (a server answering twice) is seen before
      // dataEnd returns, however late after the last paired one it comes.
      if (ending && !endDeadline) {
        const size_t endMs = m_connectionTimeoutMs > 0 ? m_connectionTimeoutMs : m_inferenceTimeoutMs;
        endDeadline = endMs > 0 ? Clock::now() + std::chrono::milliseconds(endMs) : Clock::time_point::max();
        main_protocol::write_timed(m_streamSocket, nullptr, 0, m_connectionTimeoutMs);
      }
      // One handler at a time, so the stop flag is seen after each. With no result outstanding
      // the armed read still runs: a result that comes then answers no frame.
      m_streamContext.restart();
      size_t handlers = 0;
      try {
        if (ending) {
          handlers = m_streamContext.run_one_until(*endDeadline);
        } else if (!waiting || m_inferenceTimeoutMs == 0) {
          handlers = m_streamContext.run_one();
        } else {
          const auto deadline =
              waitDeadlineGet<std::chrono::milliseconds>(static_cast<double>(m_inferenceTimeoutMs), progress);
          handlers = m_streamContext.run_one_until(deadline);
        }
      } catch (const std::exception& e) {
        QV_CRITICAL(ErrorCode::OperationFailed, e.what());
      }
      if (handlers > 0) {
        progress = Clock::now();
        continue;
      }
      if (waiting) {
        QV_CRITICAL(ErrorCode::Timeout, "Timeout " + std::to_string(m_inferenceTimeoutMs) +
                                            " ms waiting for response from AI server '" + m_streamPeer + "'");
      }
      if (ending) {
        // A server that keeps the connection after the end frame: every result was in, so it
        // is not an error, but nothing more is read.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        return;
      }
      QV_CRITICAL(ErrorCode::OperationFailed, "the result receiving thread ran out of work");
    }
  } catch (const QVException& e) {
    streamErrorStore(e.what());
    // The waits end at once; the cause is named afterwards, before the thread is joined.
    if (!m_resultSeen && e.code() != static_cast<int>(ErrorCode::Timeout)) {
      try {
        protocolMismatchCheck("dataReceive");
      } catch (const std::exception& mismatch) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastError = mismatch.what();
      }
    }
  } catch (const std::exception& e) {
    streamErrorStore(e.what());
  } catch (...) {
    streamErrorStore("unknown exception on the result receiving thread");
  }
  // A read still pending for a result that will never count is cancelled; its handler sees
  // the cancellation whenever the loop runs next.
  error_code ignored;
  m_streamSocket.cancel(ignored);
}

void ClientAsio::streamErrorStore(const std::string& text, bool fromServer) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first failure is the cause; what follows from it (the connection it closed) is not.
    if (!m_stop || m_lastError.empty()) {
      m_lastError = text;
      m_serverError = fromServer;
    }
    m_outstanding = 0;
    m_stop = true;
    m_frameInfo.clear();
  }
  m_changed.notify_all();
}

bool ClientAsio::streamEndTake() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_ending || !m_frameInfo.empty())
    return false;
  m_readArmed = false;
  m_stop = true;
  return true;
}

void ClientAsio::dataReceive(const error_code& ec, size_t count) {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::dataReceive", Detailed);
  if (ec == boost::asio::error::operation_aborted)
    return;  // given up: the stream failed or is closing
  if (count == 0 && (!ec || ec == boost::asio::error::eof)) {
    if (streamEndTake())
      return;
    QV_ERROR(ErrorCode::OperationFailed, streamClosedText(m_streamPeer));
  }
  if (count > 0 && count < m_header.size()) {
    QV_ERROR(ErrorCode::OperationFailed, "Fail to read incoming packet length from socket " + m_streamPeer);
  }
  if (ec && ec != boost::asio::error::eof)
    QV_ERROR(ErrorCode::OsError, ec.message());
  const uint32_t length = main_protocol::headerLengthGet(m_header);
  // A zero-length frame is the server ending the stream; no result is that short.
  if (length == 0) {
    if (streamEndTake())
      return;
    QV_ERROR(ErrorCode::OperationFailed, streamClosedText(m_streamPeer));
  }
  if (length > kStreamResultSizeMax)
    main_protocol::payloadTooLargeRaise(m_streamSocket, length, kStreamResultSizeMax);
  QV_FRAME_STAGE("clientResultBegin");
  main_protocol::payload_read_async(m_streamSocket, m_payload, length,
                                    [this](const error_code& payloadEc) { resultReceive(payloadEc); });
}

void ClientAsio::resultReceive(const error_code& ec) {
  if (ec == boost::asio::error::operation_aborted)
    return;
  if (ec == boost::asio::error::eof) {
    QV_ERROR(ErrorCode::OperationFailed, "Fail to read incoming packet payload from socket " + m_streamPeer +
                                             ": connection closed after " + std::to_string(m_payload.size()) +
                                             " of " + std::to_string(main_protocol::headerLengthGet(m_header)) +
                                             " bytes");
  }
  if (ec)
    QV_ERROR(ErrorCode::OsError, ec.message());

  m_resultSeen = true;
  QV_FRAME_STAGE("clientResultRead");
  StreamResult decoded = streamResultDecode(m_payload.data(), m_payload.size());
  QV_FRAME_STAGE("clientResultDecoded");
  const nlohmann::json result = std::move(decoded.value);
  const std::string error = std::move(decoded.error);
  std::string frameInfo;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A result beyond the frames sent (a replayed or broken stream): the results can no longer
    // be told apart, so none more is paired with a frame. The text is stored as it stands, as
    // the WebSocket client stores it.
    if (m_frameInfo.empty()) {
      m_readArmed = false;
      lock.unlock();
      // An error result then is the server's end of the stream (its drain's deadline): its
      // reason is the stream's error.
      streamErrorStore(error.empty() ? surplusResultText(m_streamPeer) : error, !error.empty());
      return;
    }
    frameInfo = std::move(m_frameInfo.front());
    m_frameInfo.pop_front();
    if (!error.empty()) {
      m_lastError = error;
      m_serverError = true;
      m_outstanding = 0;
      m_stop = true;
      m_frameInfo.clear();
      m_readArmed = false;
    } else {
      --m_outstanding;
      resultReadArm();
    }
  }
  m_changed.notify_all();

  // Error results reach the observer too. Nothing the observer throws may end the stream.
  try {
    if (m_observer)
      m_observer(result, frameInfo);
  } catch (...) {
    errorDropRecord("handing a result to the observer");
  }
}

void ClientAsio::dataEnd() {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::dataEnd", Basic);
  // From the observer, on the receiving thread: refused before the stop flag is set, which would
  // otherwise end the thread early and leave later results unread.
  if (m_receiver.joinable() && m_receiver.get_id() == std::this_thread::get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "dataEnd");
  // Waited for here, in slices, so that an interruption leaves the stream running.
  if (m_receiver.joinable() && waitCheckGet()) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto over = [this] { return m_outstanding <= 0 || m_stop; };
    while (!over()) {
      m_changed.wait_for(lock, main_protocol::kWaitSlice, over);
      if (!over()) {
        lock.unlock();
        waitCheckRun();
        lock.lock();
      }
    }
  }
  bool ending = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A stream that ran without error is ended and read to its end by the receiving thread.
    ending = m_receiver.joinable() && !m_stop && m_lastError.empty();
    if (ending)
      m_ending = true;
    else
      m_stop = true;
  }
  receiverWake();
  if (m_receiver.joinable())
    m_receiver.join();
  if (ending) {
    // However it ended, the stream is over: the next run opens one of its own.
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ending = false;
    }
    error_code ignored;
    m_streamSocket.shutdown(main_protocol::Socket::shutdown_both, ignored);
    m_streamSocket.close(ignored);
    m_streamEnded = true;
  }
}

int ClientAsio::outstandingResultsCountGet() { return m_outstanding; }

std::string ClientAsio::lastErrorGet() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastError;
}

void ClientAsio::closeStream() {
  QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::closeStream", Basic);
  if (!m_streamSocket.is_open())
    return;
  {
    QV_TRACE_SCOPE(PelorinAsio, "PelorinAsio::closeStream : write0", Detailed);
    const auto written = main_protocol::write_async(m_streamSocket, nullptr, 0);
    const size_t flushMs = std::min(m_connectionTimeoutMs, kStreamFlushMsMax);
    m_streamContext.restart();
    if (flushMs == 0) {
      while (!written(0) && m_streamContext.run_one() > 0) {
      }
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(flushMs);
      while (!written(0) && m_streamContext.run_one_until(deadline) > 0) {
      }
    }
  }
  error_code ignored;
  m_streamSocket.shutdown(main_protocol::Socket::shutdown_both, ignored);
  m_streamSocket.close(ignored);
}

}  // namespace QV
