// ClientHttp's inference stream over "/v1/stream": opening and closing it, sending frames,
// pairing results with their frame infos and the waits for them; the REST calls are in
// qv_client_http.cpp.
#include "qv_client_http_stream.h"

#include "qv_frame_stage.h"

namespace QV {

using HttpStream::WaitInterrupted;
using HttpStream::deadlineAfter;
using HttpStream::decimalText;

namespace {

// Longest wait for the pong at a stream's end.
constexpr size_t kPongWaitMsMax = 500;

}  // namespace

void ClientHttp::openStream(const std::string& modelName, size_t frameQueueDepth, const nlohmann::json& modelParams) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::openStream", Basic, "model %s", modelName.c_str());
  m_frameQueueDepth = frameQueueDepth;
  if (m_webSocket)
    closeStream();
  // A connection time-out of 0 sets no bound, as over TCP: the connect, the handshake and the
  // opening exchange then wait as long as they take.
  const int connectionTimeoutMs =
      m_connectionTimeoutMs == 0 ? -1 : static_cast<int>(std::min<size_t>(m_connectionTimeoutMs, INT_MAX));
  // A send waits for the server as long as a result may: the inference time-out (0: no bound).
  const int sendTimeoutMs =
      m_inferenceTimeoutMs == 0 ? -1 : static_cast<int>(std::min<size_t>(m_inferenceTimeoutMs, INT_MAX));
  bool connected = false;
  int status = 0;
  try {
    m_webSocket = std::make_unique<WebSocketClient>(
        "ws://" + m_address.host + ":" + std::to_string(m_address.port) + "/v1/stream", connectionTimeoutMs,
        sendTimeoutMs, m_mutex, m_condition, connected, status, waitCheckGet());
  } catch (const std::exception&) {
    // A TCP task server takes the handshake for a frame: it closes or stays silent. Where the
    // connect itself failed, nothing listens that a probe could reach within the time-out; an
    // HTTP status is an HTTP server's answer (its refusal is the error).
    if (connected && status == 0 && tcpTaskServerAnswers(m_address, protocolProbeMsGet(m_connectionTimeoutMs)))
      QV_ERROR(ErrorCode::OperationFailed, "Error opening the stream of model " + modelName + " on " +
                                               m_address.urlGet() + ": " + protocolMismatchText(m_address));
    throw;
  }
  try {
    ModelParams<ModelParamsWriteAccess, 0> config(modelParams);
    config.DeviceTimeout_ms_set(static_cast<double>(m_inferenceTimeoutMs));
    const nlohmann::json request = {{"name", modelName}, {"config", config.jsonGet()}};
    const std::string replyText = m_webSocket->textSendReceive(request.dump(), connectionTimeoutMs);
    const nlohmann::json reply =
        msgpackParse(reinterpret_cast<const uint8_t*>(replyText.data()), replyText.size());
    JsonHelper::errorCheck(reply, "Error configuring model " + modelName + " on AI server " + m_address.urlGet(), true);
  } catch (...) {
    // A connection the server did not configure would only collect refusals for the frames.
    closeStream();
    throw;
  }
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lastError.clear();
    // Results of an earlier connection never come: entries left by it would pair this stream's
    // results with the wrong frame info.
    m_frameInfo.clear();
  }
  m_webSocket->start([this](const std::vector<uint8_t>& message) { callback_adapter(message); });
}

void ClientHttp::resultObserve(ClientResultObserver observer) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::resultObserve", Basic);
  // A stream: the worker receives its results.
  if (observer && m_webSocket)
    m_webSocket->driveEnd();
  observerSet(std::move(observer));
}

void ClientHttp::observerSet(ClientResultObserver observer) {
  std::shared_ptr<const ClientResultObserver> installed =
      observer ? std::make_shared<const ClientResultObserver>(std::move(observer)) : nullptr;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_observer.swap(installed);
  }
  // The observer replaced may hold a Python callback, whose end takes the interpreter lock: it
  // goes here, with no lock held that a thread holding the interpreter lock may wait for.
  installed.reset();
}

void ClientHttp::callback_adapter(const std::vector<uint8_t>& message) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::callback_adapter", Detailed);
  QV_FRAME_STAGE("clientResultRead");
  StreamResult decoded = streamResultDecode(message.data(), message.size());
  QV_FRAME_STAGE("clientResultDecoded");
  const nlohmann::json result = std::move(decoded.value);
  const std::string errorText = std::move(decoded.error);

  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_frameInfo.empty()) {
    // A result beyond the frames sent (a replayed or broken stream): the results can no longer
    // be told apart, so none more is paired with a frame.
    if (m_lastError.empty())
      m_lastError = surplusResultText(m_address.urlGet());
    lock.unlock();
    m_condition.notify_all();
    return;
  }
  const std::string frameInfo = m_frameInfo.front();
  const bool failedBefore = !m_lastError.empty();
  if (!errorText.empty())
    m_lastError = errorText;
  // The observer may be gone already: resultObserve drops it before it takes the callback away.
  const std::shared_ptr<const ClientResultObserver> observer = m_observer;
  if (!failedBefore && observer) {
    lock.unlock();
    try {
      (*observer)(result, frameInfo);
    } catch (...) {
      errorDropRecord("handing a result to the observer");
    }
    lock.lock();
  }
  m_frameInfo.pop_front();
  lock.unlock();
  m_condition.notify_all();
}

bool ClientHttp::waitFor(size_t n, std::unique_lock<std::mutex>& lock) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::waitFor", Detailed, "n %zu", n);
  // From the observer, on the worker: the result it handles counts until it returns.
  if (m_frameInfo.size() > n && m_lastError.empty() && m_webSocket && m_webSocket->onWorker())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "dataEnd");
  try {
    for (;;) {
      const size_t size = m_frameInfo.size();
      if (size <= n || !m_lastError.empty())
        break;
      const auto progressMade = [this, size] {
        const bool ended = m_webSocket && m_webSocket->errorCheck();
        const bool progress = m_frameInfo.size() < size || !m_lastError.empty();
        // A connection the server closed with a close frame brings no more results.
        if (ended && !progress)
          QV_CRITICAL(ErrorCode::OperationFailed,
                      "WebSocket: connection closed by AI server '" + m_address.urlGet() +
                          "' with results outstanding (current queue size is " + decimalText(size) + ")" +
                          m_webSocket->closeTextSuffix());
        return progress;
      };
      if (!slicedWait(lock, deadlineAfter(m_inferenceTimeoutMs), progressMade, m_callerDrives))
        QV_CRITICAL(ErrorCode::Timeout, "Timeout " + decimalText(m_inferenceTimeoutMs) +
                                            " ms waiting for inference completion on AI server '" +
                                            m_address.urlGet() + "' (current queue size is " + decimalText(size) + ")");
    }
  } catch (const WaitInterrupted& interrupted) {
    std::rethrow_exception(interrupted.cause);
  } catch (const std::exception& e) {
    m_lastError = e.what();
    throw;
  }
  return m_lastError.empty();
}

bool ClientHttp::slicedWait(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                            const std::function<bool()>& done, bool drive) {
  for (;;) {
    const Clock::time_point slice = Clock::now() + main_protocol::kWaitSlice;
    if (drive) {
      // This thread receives for itself until the slice ends; a closed connection hands the
      // wait to the worker's end.
      const Clock::time_point until = std::min(deadline, slice);
      while (drive && !done() && Clock::now() < until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        lock.unlock();
        try {
          drive = m_webSocket->driveOnce(static_cast<int>(std::max<int64_t>(1, left)));
        } catch (...) {
          lock.lock();
          throw;
        }
        lock.lock();
      }
      if (done())
        return true;
      if (!drive)
        continue;
    } else if (m_condition.wait_until(lock, waitCheckGet() ? std::min(deadline, slice) : deadline, done)) {
      return true;
    }
    if (Clock::now() >= deadline)
      return false;
    // Without the lock: the check may wait for the interpreter lock, which a thread asking
    // for the count of outstanding results holds. What it throws is not a stream error.
    lock.unlock();
    try {
      waitCheckRun();
    } catch (...) {
      lock.lock();
      throw WaitInterrupted{std::current_exception()};
    }
    lock.lock();
  }
}

void ClientHttp::dataSend(const ClientFrames& frames, const std::string& frameInfo) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::dataSend", Detailed);
  if (!m_webSocket)
    QV_ERROR(ErrorCode::IncorrectApiUsage, "dataSend: socket was not opened");
  // A frame's info and its bytes go out as one step: the results pair with the infos in the
  // order the frames were written, also when two threads send at once.
  const std::lock_guard<std::mutex> sending(m_sendMutex);
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_observer)
      QV_ERROR(ErrorCode::IncorrectApiUsage, "dataSend: observation callback is not installed");
    const size_t room = m_frameQueueDepth == 0 ? std::numeric_limits<size_t>::max() : m_frameQueueDepth - 1;
    // A stored error drops the prediction without a word: stop_run reports it.
    if (!waitFor(room, lock))
      return;
    m_frameInfo.push_back(frameInfo);
  }
  for (const ClientFrame& frame : frames)
    m_webSocket->binarySend(frame);
  QV_FRAME_STAGE("clientFrameSent");
}

void ClientHttp::dataEnd() {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::dataEnd", Basic);
  // The worker answers the ping's wait below.
  if (m_webSocket)
    m_webSocket->driveEnd();
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!waitFor(0, lock) || !m_webSocket || m_webSocket->endedGet() || m_webSocket->onWorker())
    return;
  // Every result is in. The server answers a ping after whatever it sent before, so a result
  // beyond the frames (a server answering twice) is seen before dataEnd returns, however late
  // after the last paired one it comes. A server that does not answer pings ends the wait after
  // a moment, as if it had: every result was in, so that is no error.
  lock.unlock();
  const uint64_t pong = m_webSocket->pingSend();
  lock.lock();
  const size_t limitMs = m_connectionTimeoutMs > 0 ? m_connectionTimeoutMs : m_inferenceTimeoutMs;
  const size_t endMs = limitMs > 0 ? std::min(limitMs, kPongWaitMsMax) : kPongWaitMsMax;
  try {
    slicedWait(lock, deadlineAfter(endMs), [this, pong] {
      return m_webSocket->pongsHandledGet() >= pong || m_webSocket->endedGet() || !m_lastError.empty();
    });
  } catch (const WaitInterrupted& interrupted) {
    std::rethrow_exception(interrupted.cause);
  }
}

void ClientHttp::predict(ClientFrames& frames, nlohmann::json& result) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::predict::vector", Basic);
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_observer)
      QV_ERROR(ErrorCode::IncorrectApiUsage,
               "cannot perform single-frame inference: client was configured for streaming inference");
  }
  struct ObserverReset {
    ClientHttp& client;
    ~ObserverReset() {
      try {
        client.observerSet(ClientResultObserver());
      } catch (...) {
        errorDropRecord("taking the observer of a single-frame inference away");
      }
    }
  } reset{*this};
  observerSet([&result](const nlohmann::json& value, const std::string&) { result = value; });
  try {
    // This thread receives its result itself, without a hand-over from the worker; first
    // what came since the last prediction, which answers no frame.
    const bool drive = m_webSocket && m_webSocket->driveBegin() && m_webSocket->driveOnce(0);
    dataSend(frames, std::string());
    // One round trip, as over TCP: no ping after the result. A result beyond it is a stream
    // error that the next prediction raises.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_callerDrives = drive;
    struct DriveReset {
      bool& drives;
      ~DriveReset() { drives = false; }
    } driveReset{m_callerDrives};
    waitFor(0, lock);
  } catch (...) {
    // Interrupted: the stream is given up, so that dropping the client does not wait for the
    // result after all.
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_lastError.empty())
      m_lastError = "single-frame inference on AI server '" + m_address.urlGet() + "' was interrupted";
    throw;
  }
  const std::string error = lastErrorGet();
  if (!error.empty())
    throw QVException(error, static_cast<int>(ErrorCode::OperationFailed), static_cast<int>(ErrorSeverity::Error));
}

int ClientHttp::outstandingResultsCountGet() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return static_cast<int>(m_frameInfo.size());
}

std::string ClientHttp::lastErrorGet() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_lastError;
}

void ClientHttp::closeStream() {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::closeStream", Basic);
  m_webSocket.reset();
}

}  // namespace QV
