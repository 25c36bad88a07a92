#include "qv_client_http.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

#include "qv_curl.h"
#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_model_parameters.h"
#include "qv_platform.h"
#include "qv_protocol_probe.h"
#include "qv_trace.h"
#include "qv_websocket_client.h"

QV_TRACE_GROUP_DEFINE(PelorinHttp);

namespace QV {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHttpTries = 3;
constexpr const char* kJsonType = "application/json";

long curlMilliseconds(size_t ms) { return static_cast<long>(std::min<size_t>(ms, static_cast<size_t>(LONG_MAX))); }

// Every byte outside the unreserved characters and '/' is sent as %XX, so a model name cannot add
// a query, a fragment or another route to the request; the server decodes path segments. With
// keepSlash false a '/' is sent as %2F as well: the text is one segment (a cloud model's name).
std::string pathEncode(const std::string& path, bool keepSlash = true) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (c == '/' && keepSlash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A body beyond kReplySizeMax ends the transfer at once: what a server sends cannot grow the
// process until the time-out.
size_t bodyReceive(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<HttpResult*>(user);
  const size_t bytes = size * count;
  if (bytes > kReplySizeMax - result->body.size()) {
    result->bodyTooLarge = true;
    return 0;
  }
  result->body.append(data, bytes);
  return bytes;
}

// Keeps the reason phrase of the last status line: an interim reply (100 Continue) is replaced
// by the final one.
size_t headerReceive(char* data, size_t size, size_t count, void* user) {
  const size_t bytes = size * count;
  std::string line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    const size_t statusAt = line.find(' ');
    const size_t reasonAt = statusAt == std::string::npos ? std::string::npos : line.find(' ', statusAt + 1);
    static_cast<HttpResult*>(user)->reason = reasonAt == std::string::npos ? std::string() : line.substr(reasonAt + 1);
  }
  return bytes;
}

std::string decimalText(size_t value) { return std::to_string(value); }

// Carries what the wait check threw past the handler that stores stream errors.
struct WaitInterrupted {
  std::exception_ptr cause;
};

// A transfer that reached the server and got no HTTP answer: what a TCP task server does with a
// request (it closes, or waits for the frame it read from the request line).
bool unansweredAfterConnect(CURL* curl, CURLcode code) {
  if (code != CURLE_GOT_NOTHING && code != CURLE_RECV_ERROR && code != CURLE_OPERATION_TIMEDOUT &&
      code != CURLE_WEIRD_SERVER_REPLY && code != CURLE_UNSUPPORTED_PROTOCOL)
    return false;
  curl_off_t connected = 0;
  return curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected > 0;
}


// Far enough for any time-out a caller means, near enough not to overflow the clock.
Clock::time_point deadlineAfter(size_t ms) {
  constexpr size_t kFarMs = size_t{1} << 40;
  return Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kFarMs)));
}

}  // namespace

// ---- the WebSocket of one stream ----

// One WebSocket connection of a stream and the worker thread that receives its messages. Every
// use of the connection happens under m_mutex; the worker waits for readiness without it.
class WebSocketClient {
 public:
  using MessageHandler = std::function<void(const std::vector<uint8_t>&)>;

  // The worker marks its end under the owner's stateMutex and then wakes the owner's waiters,
  // so a waiter holding stateMutex that sees the mark may wait for the worker's result.
  // Every frame sent must be taken within sendTimeoutMs (negative: no bound); no message may be
  // longer than a stream result.
  WebSocketClient(const std::string& url, int handshakeTimeoutMs, int sendTimeoutMs, std::mutex& stateMutex,
                  std::condition_variable& stateChanged)
      : m_url(url),
        m_connection(easywsclient::from_url(url, true, std::string(), handshakeTimeoutMs)),
        m_stateMutex(stateMutex),
        m_stateChanged(stateChanged) {
    m_connection->limitsSet(kStreamResultSizeMax, sendTimeoutMs);
  }

  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Sends the close frame; the worker flushes it and closes the socket.
  ~WebSocketClient() {
    try {
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_connection->close();
      }
      if (m_worker.valid())
        m_worker.get();
    } catch (...) {
    }
  }

  // Sends the text as one message and returns the first message that comes back.
  std::string textSendReceive(const std::string& text, int timeoutMs) {
    QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::textSendReceive", Detailed);
    const auto start = Clock::now();
    std::lock_guard<std::mutex> guard(m_mutex);
    m_connection->textSend(text);
    const int interval = timeoutMs / 10 >= 2 ? timeoutMs / 10 : 1;
    std::string reply;
    struct Store : easywsclient::Callback_Imp {
      std::string& reply;
      explicit Store(std::string& r) : reply(r) {}
      void operator()(const std::string& message) override { reply = message; }
    } store(reply);
    for (;;) {
      if (m_connection->poll(interval))
        m_connection->_dispatchText(store);
      if (!reply.empty())
        return reply;
      if (timeoutMs >= 0 && Clock::now() - start > std::chrono::milliseconds(timeoutMs))
        break;
    }
    QV_CRITICAL(ErrorCode::Timeout,
                "Timeout " + std::to_string(timeoutMs) + " ms communicating with WebSocket server at " + m_url);
  }

  // Starts the worker, which hands every complete incoming message to the handler; once only.
  void start(MessageHandler handler) {
    QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::callbackSet", Full);
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_worker.valid() || m_ended)
      return;
    m_handler = std::move(handler);
    QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::callbackSet : start_worker", Full);
    m_worker = std::async(std::launch::async, [this] { workerThread(); });
  }

  // Whether the caller is this connection's worker, which cannot wait for its own results.
  bool onWorker() const { return m_workerId.load() == std::this_thread::get_id(); }

  void binarySend(const std::vector<char>& frame) {
    QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::binarySend", Detailed, "size %zu", frame.size());
    std::lock_guard<std::mutex> guard(m_mutex);
    m_connection->bytesSend(frame);
    m_connection->poll(0);
  }

  // Raises whatever ended the worker. True when the worker has ended, also without an error
  // (a close frame from the server); call with the owner's stateMutex held.
  bool errorCheck() {
    QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::errorCheck", Full);
    if (!m_ended)
      return false;
    if (m_worker.valid())
      m_worker.get();
    return true;
  }

  const std::string& urlGet() const { return m_url; }

 private:
  void workerThread() {
    QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::workerThread", Full);
    Platform::threadNameSet("QVWebSocketClient");
    clientThreadMark();
    m_workerId = std::this_thread::get_id();
    // Runs however the loop ends, after the last use of the connection.
    struct EndMark {
      WebSocketClient& self;
      ~EndMark() {
        {
          std::lock_guard<std::mutex> guard(self.m_stateMutex);
          self.m_ended = true;
        }
        self.m_stateChanged.notify_all();
      }
    } endMark{*this};

    std::vector<std::vector<uint8_t>> messages;
    while (m_connection->stateGet() != easywsclient::Closed) {
      QV_TRACE_POINT(PelorinHttp, "PelorinHttp::workerThread : loop", Full);
      // Bytes the server does not take are looked at anyway: their deadline may have passed.
      if (!m_connection->poll(-50) && !m_connection->sendPending())
        continue;
      QV_TRACE_POINT(PelorinHttp, "PelorinHttp::workerThread : poll1", Full);
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_connection->poll(0);
        QV_TRACE_POINT(PelorinHttp, "PelorinHttp::workerThread : poll2", Full);
        m_connection->dispatchBinary([&messages](const std::vector<uint8_t>& message) { messages.push_back(message); });
      }
      // Outside the connection's lock: the handler runs the observer, which may wait for the
      // interpreter lock that a sending thread holds while it waits for this lock.
      for (const std::vector<uint8_t>& message : messages)
        m_handler(message);
      messages.clear();
    }
  }

  std::string m_url;
  std::shared_ptr<easywsclient::WebSocket> m_connection;
  std::future<void> m_worker;
  std::atomic<std::thread::id> m_workerId{};
  std::mutex m_mutex;  // around every use of the connection
  MessageHandler m_handler;  // set before the worker starts, used by it alone
  std::mutex& m_stateMutex;
  std::condition_variable& m_stateChanged;
  std::atomic<bool> m_ended{false};  // set under m_stateMutex once the worker is done
};

// ---- the HTTP connection ----

struct ClientHttp::Connection {
  CurlEasy handle = curlEasyMake();
  CURL* curl = handle.get();
  Connection() {
    if (curl == nullptr)
      QV_CRITICAL(ErrorCode::OperationFailed, "HTTP client: cannot create a transfer handle");
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

ClientHttp::ClientHttp(const ServerAddress& address, size_t connectionTimeoutMs, size_t inferenceTimeoutMs)
    : m_address(address),
      m_connectionTimeoutMs(connectionTimeoutMs),
      m_inferenceTimeoutMs(inferenceTimeoutMs),
      m_http(std::make_unique<Connection>()) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::constructor", Basic);
  CURL* curl = m_http->curl;
  // One handle for every request keeps its connection alive between them.
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  // The connection time-out bounds connecting and each whole exchange, sending and reading.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, curlMilliseconds(connectionTimeoutMs));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, curlMilliseconds(connectionTimeoutMs));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Requests go to the server's address only: no proxy from the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // The path leaves as built: "." and ".." segments of a model name are not squashed away.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // A reply that announces a body beyond the limit is refused before its body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kReplySizeMax));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &bodyReceive);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &headerReceive);
}

ClientHttp::~ClientHttp() {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::destructor", Basic);
  try {
    {
      QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::dataEnd", Basic);
      std::unique_lock<std::mutex> lock(m_mutex);
      waitFor(0, lock);
    }
    closeStream();
  } catch (...) {
  }
}

// ---- requests ----

HttpResult ClientHttp::httpRequest(bool post, const std::string& path, const std::string& body,
                                   const std::string& contentType) {
  CURL* curl = m_http->curl;
  const std::string url = m_address.urlGet() + path;
  CurlList headers;
  curlListAppend(headers, "Expect:");
  // An empty value keeps the library from adding a type of its own.
  curlListAppend(headers, ("Content-Type: " + contentType).c_str());

  HttpResult result;
  for (int attempt = 0; attempt < kHttpTries; ++attempt) {
    result = HttpResult();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (post) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
      break;
    }
    // Asking again would only bring the same reply.
    if (result.bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      result.transportError = "the reply body exceeds the client's limit of " + std::to_string(kReplySizeMax) + " bytes";
      break;
    }
    result.transportError = curl_easy_strerror(code);
    // Trying again cannot help when a TCP task server is what listens there; asked once.
    if (attempt == 0 && unansweredAfterConnect(curl, code) &&
        tcpTaskServerAnswers(m_address, protocolProbeMsGet(m_connectionTimeoutMs))) {
      result.transportError = protocolMismatchText(m_address);
      break;
    }
  }
  // The handle keeps no pointer into this call's buffers.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  checkHttpResult(result, path);
  return result;
}

HttpResult ClientHttp::httpGet(const std::string& path) {
  return httpRequest(false, pathEncode(path), std::string(), std::string());
}

HttpResult ClientHttp::httpPost(const std::string& path, const std::string& body, const std::string& contentType) {
  return httpRequest(true, pathEncode(path), body, contentType);
}

void ClientHttp::checkHttpResult(const HttpResult& result, const std::string& path) const {
  const std::string prefix = "Error sending HTTP request '" + path + "' to " + m_address.urlGet() + ": ";
  if (!result.transportError.empty())
    QV_CRITICAL(ErrorCode::OperationFailed, prefix + result.transportError);
  if (result.status < 200 || result.status > 299)
    QV_ERROR(ErrorCode::OperationFailed,
             prefix + result.reason + "(" + std::to_string(result.status) + ") " + result.body);
}

nlohmann::json ClientHttp::jsonReplyGet(const HttpResult& result) const { return QV_JSON_PARSE(result.body); }

// ---- request-reply operations ----

void ClientHttp::modelzooListGet(std::vector<ModelInfo>& list) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::modelzooListGet", Basic);
  const nlohmann::json models = jsonReplyGet(httpGet("/v1/modelzoo"));
  // An object lists by model name in its (sorted) member order; an array by element index.
  for (const auto& entry : models.items())
    list.push_back(ModelInfo{entry.key(), ModelParams<ModelParamsWriteAccess, 0>(entry.value())});
}

nlohmann::json ClientHttp::systemInfo() {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::systemInfo", Basic);
  return jsonReplyGet(httpGet("/v1/system_info"));
}

nlohmann::json ClientHttp::devCtrl(const nlohmann::json&) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::devCtrl", Basic);
  return {{"result", "not implemented"}};
}

nlohmann::json ClientHttp::traceManage(const nlohmann::json& request) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::traceManage", Basic);
  return jsonReplyGet(httpPost("/v1/trace_manage", request.dump(), kJsonType));
}

nlohmann::json ClientHttp::modelZooManage(const nlohmann::json& request) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::modelZooManage", Basic);
  return jsonReplyGet(httpPost("/v1/zoo_manage", request.dump(), kJsonType));
}

bool ClientHttp::ping(double sleepMs, bool noThrow) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::ping", Basic);
  try {
    char route[400];
    std::snprintf(route, sizeof(route), "/v1/sleep/%f", sleepMs);
    httpPost(route, std::string(), std::string());
    return true;
  } catch (...) {
    if (noThrow)
      return false;
    throw;
  }
}

void ClientHttp::shutdown() {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::shutdown", Basic);
  // The first request shows that the server answers; the stopping server may drop the
  // connection of the second.
  httpPost("/v1/sleep/0", std::string(), std::string());
  try {
    httpPost("/v1/shutdown", std::string(), std::string());
  } catch (...) {
  }
}

nlohmann::json ClientHttp::labelDictionary(const std::string& modelName) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::labelDictionary", Basic);
  return jsonReplyGet(httpRequest(false, "/v1/label_dictionary/" + pathEncode(modelName, false), std::string(),
                                  std::string()));
}

// ---- the stream ----

void ClientHttp::openStream(const std::string& modelName, size_t frameQueueDepth, const nlohmann::json& modelParams) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::openStream", Basic, "model %s", modelName.c_str());
  m_frameQueueDepth = frameQueueDepth;
  if (m_webSocket)
    closeStream();
  const int connectionTimeoutMs = static_cast<int>(std::min<size_t>(m_connectionTimeoutMs, INT_MAX));
  // A send waits for the server as long as a result may: the inference time-out (0: no bound).
  const int sendTimeoutMs =
      m_inferenceTimeoutMs == 0 ? -1 : static_cast<int>(std::min<size_t>(m_inferenceTimeoutMs, INT_MAX));
  try {
    m_webSocket = std::make_unique<WebSocketClient>(
        "ws://" + m_address.host + ":" + std::to_string(m_address.port) + "/v1/stream", connectionTimeoutMs,
        sendTimeoutMs, m_mutex, m_condition);
  } catch (const std::exception&) {
    // A TCP task server takes the handshake for a frame: it closes or stays silent.
    if (tcpTaskServerAnswers(m_address, protocolProbeMsGet(m_connectionTimeoutMs)))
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
  StreamResult decoded = streamResultDecode(message.data(), message.size());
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
                          "' with results outstanding (current queue size is " + decimalText(size) + ")");
        return progress;
      };
      const Clock::time_point deadline = deadlineAfter(m_inferenceTimeoutMs);
      bool progressed = false;
      for (;;) {
        const Clock::time_point slice = Clock::now() + std::chrono::milliseconds(main_protocol::kWaitSliceMs);
        progressed = m_condition.wait_until(lock, waitCheckGet() ? std::min(deadline, slice) : deadline, progressMade);
        if (progressed || Clock::now() >= deadline)
          break;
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
      if (!progressed)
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

void ClientHttp::dataSend(const ClientFrames& frames, const std::string& frameInfo) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::dataSend", Detailed);
  if (!m_webSocket)
    QV_ERROR(ErrorCode::IncorrectApiUsage, "dataSend: socket was not opened");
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
  for (const std::vector<char>& frame : frames)
    m_webSocket->binarySend(frame);
}

void ClientHttp::dataEnd() {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::dataEnd", Basic);
  std::unique_lock<std::mutex> lock(m_mutex);
  waitFor(0, lock);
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
        client.resultObserve(ClientResultObserver());
      } catch (...) {
      }
    }
  } reset{*this};
  resultObserve([&result](const nlohmann::json& value, const std::string&) { result = value; });
  try {
    dataSend(frames, std::string());
    dataEnd();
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
