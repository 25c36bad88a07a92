// ClientHttp: its construction on one kept-alive libcurl handle and the REST calls; the inference
// stream over its WebSocket is in qv_client_http_stream.cpp.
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

#include "qv_client_http_stream.h"
#include "qv_curl.h"
#include "qv_error_drop.h"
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

// A body beyond its limit ends the transfer at once: what a server sends cannot grow the
// process until the time-out.
size_t bodyReceive(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<HttpResult*>(user);
  const size_t bytes = size * count;
  if (bytes > result->bodyMax - result->body.size()) {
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

// A transfer that reached the server and got no HTTP answer: what a TCP task server does with a
// request (it closes, or waits for the frame it read from the request line).
bool unansweredAfterConnect(CURL* curl, CURLcode code) {
  if (code != CURLE_GOT_NOTHING && code != CURLE_RECV_ERROR && code != CURLE_OPERATION_TIMEDOUT &&
      code != CURLE_WEIRD_SERVER_REPLY && code != CURLE_UNSUPPORTED_PROTOCOL)
    return false;
  curl_off_t connected = 0;
  return curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected > 0;
}

// The server took the connection, then closed or reset it without an HTTP answer.
bool connectionDropped(CURL* curl, CURLcode code) {
  if (code != CURLE_GOT_NOTHING && code != CURLE_RECV_ERROR && code != CURLE_SEND_ERROR)
    return false;
  curl_off_t connected = 0;
  return curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected > 0;
}

// While it lives, the handle sends its request on the connection it keeps and opens a new one only
// until the request has left: the library sends a request again by itself, on a new connection,
// when a kept-alive one ends without an answer, and a request that acts must not act twice.
class ResendRefusal {
 public:
  explicit ResendRefusal(CURL* curl) : m_curl(curl) {
    // The request's head is handed to the debug function once it has been written.
    curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, &ResendRefusal::debugSeen);
    curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(m_curl, CURLOPT_SOCKOPTFUNCTION, &ResendRefusal::socketSeen);
    curl_easy_setopt(m_curl, CURLOPT_SOCKOPTDATA, this);
  }
  ~ResendRefusal() {
    curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_SOCKOPTFUNCTION, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_SOCKOPTDATA, nullptr);
  }
  ResendRefusal(const ResendRefusal&) = delete;
  ResendRefusal& operator=(const ResendRefusal&) = delete;

  // The request had left when its connection ended without an answer: it was not sent again.
  bool refusedGet() const { return m_refused; }

 private:
  static int debugSeen(CURL*, curl_infotype type, char*, size_t, void* user) {
    if (type == CURLINFO_HEADER_OUT)
      static_cast<ResendRefusal*>(user)->m_sent = true;
    return 0;
  }
  static int socketSeen(void* user, curl_socket_t, curlsocktype) {
    auto* self = static_cast<ResendRefusal*>(user);
    if (!self->m_sent)
      return CURL_SOCKOPT_OK;
    self->m_refused = true;
    return CURL_SOCKOPT_ERROR;
  }

  CURL* m_curl;
  bool m_sent = false;
  bool m_refused = false;
};

}  // namespace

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
    errorDropRecord("closing the stream of a client being destroyed");
  }
}

// ---- requests ----

HttpResult ClientHttp::httpRequest(bool post, const std::string& path, const std::string& body,
                                   const std::string& contentType, size_t bodyMax) {
  HttpResult result = httpExchange(post, path, body, contentType, bodyMax, kHttpTries);
  checkHttpResult(result, path);
  return result;
}

HttpResult ClientHttp::httpExchange(bool post, const std::string& path, const std::string& body,
                                    const std::string& contentType, size_t bodyMax, int tries) {
  CURL* curl = m_http->curl;
  const std::string url = m_address.urlGet() + path;
  CurlList headers;
  curlListAppend(headers, "Expect:");
  // An empty value keeps the library from adding a type of its own.
  curlListAppend(headers, ("Content-Type: " + contentType).c_str());

  HttpResult result;
  // One deadline for the call: each try gets what is left of the connection time-out, but for
  // the moment the probe of the other protocol may take after the first, and none follows a try
  // that ran out of it.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(curlMilliseconds(m_connectionTimeoutMs));
  const size_t probeMs = std::min(protocolProbeMsGet(m_connectionTimeoutMs), m_connectionTimeoutMs / 4);
  const Clock::time_point triesDeadline = deadline - std::chrono::milliseconds(probeMs);
  // A reply that announces a body beyond the limit is refused before its body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bodyMax));
  for (int attempt = 0; attempt < tries; ++attempt) {
    result = HttpResult();
    result.bodyMax = bodyMax;
    if (m_connectionTimeoutMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(triesDeadline - Clock::now());
      if (attempt > 0 && left.count() <= 0)
        break;
      const long leftMs = std::max<long>(1, static_cast<long>(left.count()));
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, leftMs);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, leftMs);
    }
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
      result.transportError = "the reply body exceeds the client's limit of " + std::to_string(bodyMax) + " bytes";
      break;
    }
    result.transportError = curl_easy_strerror(code);
    result.dropped = connectionDropped(curl, code);
    // Trying again cannot help when a TCP task server is what listens there; asked once.
    const auto probeLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (attempt == 0 && unansweredAfterConnect(curl, code) &&
        tcpTaskServerAnswers(m_address, m_connectionTimeoutMs == 0
                                            ? protocolProbeMsGet(0)
                                            : std::min(protocolProbeMsGet(m_connectionTimeoutMs),
                                                       static_cast<size_t>(std::max<int64_t>(1, probeLeft))))) {
      result.transportError = protocolMismatchText(m_address);
      break;
    }
    // A server that let the time run out would only let it run out again.
    if (code == CURLE_OPERATION_TIMEDOUT)
      break;
  }
  // The handle keeps no pointer into this call's buffers.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  return result;
}

HttpResult ClientHttp::httpGet(const std::string& path) {
  return httpRequest(false, pathEncode(path), std::string(), std::string());
}

HttpResult ClientHttp::httpPost(const std::string& path, const std::string& body, const std::string& contentType,
                                size_t bodyMax) {
  return httpRequest(true, pathEncode(path), body, contentType, bodyMax);
}

void ClientHttp::checkHttpResult(const HttpResult& result, const std::string& path) const {
  const std::string prefix = "Error sending HTTP request '" + path + "' to " + m_address.urlGet() + ": ";
  if (!result.transportError.empty())
    QV_CRITICAL(ErrorCode::OperationFailed, prefix + result.transportError);
  if (result.status < 200 || result.status > 299)
    QV_ERROR(ErrorCode::OperationFailed,
             prefix + result.reason + "(" + std::to_string(result.status) + ") " + result.body);
}

nlohmann::json ClientHttp::jsonReplyGet(const HttpResult& result, const std::string& path) const {
  JsonValueBudget budget(kReplyValuesMax, "The reply of AI server '" + m_address.urlGet() + "' to '" + path + "'");
  return QV_JSON_PARSE_BUDGETED(result.body.data(), result.body.size(), budget);
}

// ---- request-reply operations ----

void ClientHttp::modelzooListGet(std::vector<ModelInfo>& list) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::modelzooListGet", Basic);
  nlohmann::json models = jsonReplyGet(httpGet("/v1/modelzoo"), "/v1/modelzoo");
  // An object lists by model name in its (sorted) member order; an array by element index. Each
  // collection is moved out of the reply, which is built once.
  for (auto& entry : models.items())
    list.push_back(ModelInfo{entry.key(), ModelParams<ModelParamsWriteAccess, 0>(std::move(entry.value()))});
}

nlohmann::json ClientHttp::systemInfo() {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::systemInfo", Basic);
  return jsonReplyGet(httpGet("/v1/system_info"), "/v1/system_info");
}

nlohmann::json ClientHttp::devCtrl(const nlohmann::json&) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::devCtrl", Basic);
  return {{"result", "not implemented"}};
}

nlohmann::json ClientHttp::traceManage(const nlohmann::json& request) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::traceManage", Basic);
  return jsonReplyGet(httpPost("/v1/trace_manage", request.dump(), kJsonType), "/v1/trace_manage");
}

nlohmann::json ClientHttp::modelZooManage(const nlohmann::json& request) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::modelZooManage", Basic);
  return jsonReplyGet(httpPost("/v1/zoo_manage", request.dump(), kJsonType), "/v1/zoo_manage");
}

bool ClientHttp::ping(double sleepMs, bool noThrow) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::ping", Basic);
  try {
    char route[400];
    std::snprintf(route, sizeof(route), "/v1/sleep/%f", sleepMs);
    httpPost(route, std::string(), std::string(), kReplySmallSizeMax);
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
  // connection of the second, which is then its answer: asking again would meet a closed port.
  // Any other failure, a refusal above all, is the caller's to see, as over TCP.
  httpPost("/v1/sleep/0", std::string(), std::string(), kReplySmallSizeMax);
  const std::string path = "/v1/shutdown";
  // On the connection the first request kept: a server that lets one connection of an address in
  // takes no second one beside it. Sent once, never again on a new connection.
  HttpResult result;
  bool resendRefused = false;
  {
    const ResendRefusal once(m_http->curl);
    result = httpExchange(true, path, std::string(), std::string(), kReplySmallSizeMax, 1);
    resendRefused = once.refusedGet();
  }
  if (result.dropped || resendRefused) {
    QV_TRACE_POINT(PelorinHttp, "PelorinHttp::shutdown : connection dropped by the stopping server", Basic);
    return;
  }
  checkHttpResult(result, path);
}

nlohmann::json ClientHttp::labelDictionary(const std::string& modelName) {
  QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::labelDictionary", Basic);
  const std::string path = "/v1/label_dictionary/" + pathEncode(modelName, false);
  return jsonReplyGet(httpRequest(false, path, std::string(), std::string()), path);
}

}  // namespace QV
