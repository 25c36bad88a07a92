#include "qv_task_server_http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qv_http_origin_policy.h"
#include "qv_http_server.h"
#include "qv_json_helpers.h"
#include "qv_platform.h"
#include "qv_server_commands.h"
#include "qv_server_context.h"
#include "qv_server_metrics.h"
#include "qv_server_zoo.h"
#include "qv_trace.h"
#include "qv_websocket_session.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(CoreTaskServerHttp);
QV_TRACE_GROUP_DECLARE(AIServer);

namespace {

const char* const kJsonType = "application/json";

HttpResponse jsonReply(const nlohmann::json& value, int status = 200) {
  return HttpResponse{status, value.dump(), kJsonType};
}

HttpResponse invalidRequest() { return HttpResponse{400, "Invalid Request", "text/plain"}; }

HttpResponse refusalReply(const std::string& text) {
  HttpResponse reply = jsonReply(errorReplyCreate(text), 403);
  reply.cors = false;
  return reply;
}

// std::stoi and std::stoul as the routes read query values: leading white space, a sign, the
// digits; the rest is ignored. Their failures carry the texts the clients know.
int64_t decimalRead(const std::string& text, const char* name, int64_t low, int64_t high, bool wrapNegative) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  const size_t digits = i;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    overflow = overflow || magnitude > (uint64_t{1} << 33);
  }
  if (i == digits)
    throw std::invalid_argument(std::string("invalid ") + name + " argument");
  if (wrapNegative) {
    if (overflow || magnitude > static_cast<uint64_t>(high))
      throw std::out_of_range(std::string(name) + " argument out of range");
    return negative ? static_cast<int64_t>((uint64_t{1} << 32) - magnitude) % (int64_t{1} << 32)
                    : static_cast<int64_t>(magnitude);
  }
  const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (overflow || value < low || value > high)
    throw std::out_of_range(std::string(name) + " argument out of range");
  return value;
}

int stoiRead(const std::string& text) {
  return static_cast<int>(decimalRead(text, "stoi", std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max(), false));
}

uint32_t stoulRead(const std::string& text) {
  return static_cast<uint32_t>(decimalRead(text, "stoul", 0, std::numeric_limits<uint32_t>::max(), true));
}

std::string queryGet(const HttpRequest& request, const char* key) {
  const auto found = request.query.find(key);
  return found == request.query.end() ? std::string() : found->second;
}

// The refusals of another site's page and of a remote client (403, no CORS headers) are told apart
// from the failures of the operation.
HttpServer::Handler originGuarded(HttpServer::Handler handler) {
  return [handler](const HttpRequest& request, const std::vector<std::string>& parameters) {
    try {
      return handler(request, parameters);
    } catch (const OriginRefusal& e) {
      return refusalReply(e.what());
    } catch (const LocalOnlyRefusal& e) {
      return refusalReply(e.what());
    }
  };
}

// A command's result as the body of the reply, which is held back by the command's delay.
HttpResponse resultReply(const ServerCommandResult& result) {
  HttpResponse reply = jsonReply(result.value);
  reply.delay = std::chrono::duration_cast<std::chrono::milliseconds>(result.delay);
  return reply;
}

nlohmann::json bodyParse(const HttpRequest& request, const std::vector<std::string>&) {
  return QV_JSON_PARSE(request.body);
}


}  // namespace

void operatorRoutesAdd(HttpServer& server, ServerOperatorFace& face, const HttpOriginPolicy& origins) {
  server.route("GET", "/v1/ready", [&face](const HttpRequest&, const std::vector<std::string>&) {
    const ServerOperatorFace::Reply reply = face.readyReply();
    return HttpResponse{reply.status, reply.body, reply.contentType};
  });
  server.route("GET", "/metrics", [&face, &origins](const HttpRequest& request, const std::vector<std::string>&) {
    // Local-only, so kept from other sites' pages as the other local-only routes are; and without
    // CORS headers, so that no page may read it.
    HttpResponse response;
    try {
      origins.check(request);
      const ServerOperatorFace::Reply reply = face.metricsReply(request.peer);
      response = HttpResponse{reply.status, reply.body, reply.contentType};
    } catch (const OriginRefusal& e) {
      response = jsonReply(errorReplyCreate(e.what()), 403);
    }
    response.cors = false;
    return response;
  });
}

class CoreTaskServerHttpImpl {
 public:
  CoreTaskServerHttpImpl(int port, const std::string& zooDirectory, const ServerOptions& options)
      : m_port(port), m_context(zooDirectory, [this] { stop(); }, options, "websocket") {
    ServerOperatorFace::Sources sources;
    sources.accounting = [this] { return accountingGet(); };
    sources.ends = &m_endCounts;
    sources.streamsOpen = [this] { return m_sessions.countsGet().jobs; };
    m_context.operatorGet().sourcesSet(std::move(sources));
  }
  CoreTaskServerHttpImpl(const CoreTaskServerHttpImpl&) = delete;
  CoreTaskServerHttpImpl& operator=(const CoreTaskServerHttpImpl&) = delete;

  void start();
  void stop() {
    QV_TRACE_POINT(CoreTaskServerHttp, "CoreTaskServerHttp::stop", Basic);
    bool again = false;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      again = m_stopRequested.exchange(true);
    }
    m_wakeUp.notify_all();
    // Called again (a second signal to the serve command): the drain's deadline gives its reading
    // clients no more time.
    if (again) {
      std::lock_guard<std::mutex> guard(m_viewMutex);
      if (m_server != nullptr)
        m_server->stopHasten();
    }
  }
  int portGet() const { return m_boundPort; }
  nlohmann::json accountingGet();
  ServerContext& contextGet() { return m_context; }
  EndCounts& endCountsGet() { return m_endCounts; }

 private:
  using Parameters = std::vector<std::string>;
  // The input of a command made of a request and its route's parameters.
  using InputMake = std::function<nlohmann::json(const HttpRequest&, const Parameters&)>;

  void routesAdd(HttpServer& server);
  // A route that a draining server answers with 503; a drain waits for the requests it serves.
  void routeAdd(HttpServer& server, const char* method, const char* pattern, HttpServer::Handler handler);
  // The routes of the commands that read, and those of the commands that act.
  void readRoutesAdd(HttpServer& server);
  void actRoutesAdd(HttpServer& server);
  // Runs the command name for request, its input read by inputRead (none when empty); a
  // local-only command checks the request's Origin besides its peer.
  ServerCommandResult commandRun(const char* name, const HttpRequest& request,
                                 std::function<nlohmann::json()> inputRead);
  // The handler of a route that answers with the result of the command name on the input that
  // inputMake makes (none when empty).
  HttpServer::Handler commandHandler(const char* name, InputMake inputMake);
  // GET /v1/label_dictionary/<name>: a cloud model's on a thread of its own.
  HttpResponse labelDictionaryReply(const HttpRequest& request, const std::string& name);
  // GET /v1/dev_ctrl: the device-control request of the query, "info" or "pwc".
  HttpResponse devCtrlReply(const HttpRequest& request);
  void accessRecord(const HttpRequest& request, const HttpResponse& response,
                    std::chrono::steady_clock::duration duration);

  HttpOriginPolicy m_originPolicy;  // of the host names this server has; set by start
  int m_port;
  std::atomic<int> m_boundPort{0};
  ServerContext m_context;
  std::atomic<bool> m_stopRequested{false};
  std::mutex m_mutex;  // guards the stop request and the wait on it
  std::condition_variable m_wakeUp;

  EndCounts m_endCounts{kHttpEndKinds};
  // The stream's sessions; after m_context and m_endCounts, which they act on. Emptied when start returns.
  WebSocketSessionTable m_sessions{m_context, [this] { return m_stopRequested.load(); }, m_endCounts};

  std::mutex m_viewMutex;             // guards m_server; taken by nothing else
  HttpServer* m_server = nullptr;     // while it serves, inside start
};

void CoreTaskServerHttpImpl::start() {
  QV_TRACE_SCOPE(CoreTaskServerHttp, "CoreTaskServerHttp::start", Basic, "port = %d", m_port);
  m_originPolicy = HttpOriginPolicy({m_context.hostResolve(), Platform::hostNameGet()});
  {
    HttpLimits limits(ServerLimits::get());
    limits.budget = &requestBudgetGet();
    limits.gate = &connectionGateGet();
    if (!m_context.trustedProxiesGet().empty())
      limits.proxies = &m_context.trustedProxiesGet();
    limits.endCounts = &m_endCounts;
    HttpServer server(limits);
    routesAdd(server);
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    try {
      m_boundPort = server.listen(m_context.optionsGet().host, m_port, threads);
    } catch (const std::exception& e) {
      QV_TRACE_POINT_FORCED("Error starting HTTP AI server", None, "%s", e.what());
      throw;
    }
    // Shown to accountingGet until the server has stopped, and never once it is gone.
    struct ServerShown {
      ServerShown(CoreTaskServerHttpImpl& owner, HttpServer& server) : impl(owner) {
        std::lock_guard<std::mutex> guard(impl.m_viewMutex);
        impl.m_server = &server;
      }
      ~ServerShown() {
        std::lock_guard<std::mutex> guard(impl.m_viewMutex);
        impl.m_server = nullptr;
      }
      CoreTaskServerHttpImpl& impl;
    } shown(*this, server);
    const auto announced = m_context.statusRegister("http://", m_boundPort.load());
    m_context.operatorGet().servingSet(true);
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      while (!m_stopRequested && server.isServing())
        m_wakeUp.wait_for(lock, std::chrono::milliseconds(500), [this] { return m_stopRequested.load(); });
    }
    // Closes every connection: the sessions' close handlers finish their jobs. A stop at the
    // drain's deadline says so to the streams it ends.
    server.stop(m_context.operatorGet().drainDeadlineTextGet("HTTP AI server"));
  }
  m_context.operatorGet().servingSet(false);
  m_sessions.clear();
}

nlohmann::json CoreTaskServerHttpImpl::accountingGet() {
  nlohmann::json own = {{"connections_open", 0}, {"websocket_sessions", 0}, {"websocket_jobs", 0}};
  {
    std::lock_guard<std::mutex> guard(m_viewMutex);
    if (m_server != nullptr) {
      const HttpServer::Counts counts = m_server->countsGet();
      own["connections_open"] = counts.connections;
      own["websocket_threads"] = counts.webSocketThreads;
      own["deferred_threads"] = counts.deferredThreads;
      own["serving_threads"] = counts.servingThreads;
    }
  }
  const WebSocketSessionTable::Counts sessions = m_sessions.countsGet();
  own["websocket_sessions"] = sessions.sessions;
  own["websocket_jobs"] = sessions.jobs;
  return {{"process", processAccountingGet(m_context.systemGet())}, {"server", own}};
}

void CoreTaskServerHttpImpl::accessRecord(const HttpRequest& request, const HttpResponse& response,
                                          std::chrono::steady_clock::duration duration) {
  const bool json = response.contentType == kJsonType;
  nlohmann::json record = {{"remote_ip", request.peer},
                           {"host", json ? m_context.hostGet() : std::string()},
                           {"port", json ? m_boundPort.load() : 0},
                           {"protocol", "http"},
                           {"method", request.method},
                           {"path", request.path},
                           {"in_size", request.body.size()},
                           {"out_size", response.body.size()},
                           {"status_code", response.status},
                           {"duration_us", std::chrono::duration<double, std::micro>(duration).count()}};
  if (response.status != 200) {
    const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    record["error"] = body.is_object() && body.contains("msg") && body["msg"].is_string()
                          ? body["msg"].get<std::string>()
                          : std::string("Unspecified error");
  }
  accessRecordTrace("AIServer::connectionHandle", record, response.status != 200);
  if (response.status >= 400 && response.status != 503)
    m_context.metricsGet().errorAdd("request");
}

void CoreTaskServerHttpImpl::routesAdd(HttpServer& server) {
  server.observerSet([this](const HttpRequest& request, const HttpResponse& response,
                            std::chrono::steady_clock::duration duration) { accessRecord(request, response, duration); });
  server.errorReplySet([](const std::string& message) { return jsonReply(errorReplyCreate(message), 500); });
  operatorRoutesAdd(server, m_context.operatorGet(), m_originPolicy);
  readRoutesAdd(server);
  actRoutesAdd(server);
  server.webSocketRoute(
      "/v1/stream",
      WebSocketHandlers{[this](const std::shared_ptr<WebSocketConnection>& c) { m_sessions.open(c); },
                        [this](const std::shared_ptr<WebSocketConnection>& c, WebSocketMessage&& message, bool binary) {
                          m_sessions.message(c, std::move(message), binary);
                        },
                        [this](const std::shared_ptr<WebSocketConnection>& c) { m_sessions.close(c); },
                        [this](const HttpRequest& request) -> std::optional<HttpResponse> {
                          if (m_context.drainingGet()) {
                            m_endCounts.count("refused.draining");
                            return jsonReply(errorReplyCreate(drainRefusalText("HTTP AI server", "streams")), 503);
                          }
                          try {
                            m_originPolicy.check(request);
                          } catch (const OriginRefusal& e) {
                            return refusalReply(e.what());
                          }
                          return std::nullopt;
                        }});
}

void CoreTaskServerHttpImpl::routeAdd(HttpServer& server, const char* method, const char* pattern,
                                      HttpServer::Handler handler) {
  server.route(method, pattern, [this, handler](const HttpRequest& request, const Parameters& parameters) {
    // Marked before the drain is looked at: a drain that began after the look waits for it.
    auto working = std::make_shared<ServerOperatorFace::WorkMark>(m_context.operatorGet());
    if (m_context.drainingGet()) {
      m_endCounts.count("refused.draining");
      return jsonReply(errorReplyCreate(drainRefusalText("HTTP AI server", "requests")), 503);
    }
    HttpResponse response = handler(request, parameters);
    response.hold = std::move(working);
    return response;
  });
}

void CoreTaskServerHttpImpl::readRoutesAdd(HttpServer& server) {
  routeAdd(server, "GET", "/v1/modelzoo", [this](const HttpRequest& request, const Parameters&) {
    nlohmann::json reply;
    for (nlohmann::json& entry : commandRun("modelzoo", request, nullptr).value)
      reply[entry["name"].get<std::string>()] = std::move(entry["ModelParams"]);
    return jsonReply(reply);
  });
  routeAdd(server, "GET", "/v1/label_dictionary/<str>",
               originGuarded([this](const HttpRequest& request, const Parameters& parameters) {
                 return labelDictionaryReply(request, parameters[0]);
               }));
  routeAdd(server, "GET", "/v1/system_info", commandHandler("system_info", nullptr));
  routeAdd(server, "GET", "/v1/dev_ctrl",
               originGuarded([this](const HttpRequest& request, const Parameters&) { return devCtrlReply(request); }));
  routeAdd(server, "POST", "/v1/dev_ctrl", [](const HttpRequest& request, const Parameters&) {
    (void)QV_JSON_PARSE(request.body);
    return invalidRequest();
  });
}

void CoreTaskServerHttpImpl::actRoutesAdd(HttpServer& server) {
  routeAdd(server, "POST", "/v1/trace_manage", originGuarded(commandHandler("trace_manage", &bodyParse)));
  routeAdd(server, "POST", "/v1/zoo_manage", originGuarded(commandHandler("zoo_manage", &bodyParse)));
  routeAdd(server, "POST", "/v1/sleep/<double>",
               commandHandler("sleep", [](const HttpRequest&, const Parameters& parameters) {
                 return nlohmann::json{{"sleep_time_ms", std::strtod(parameters[0].c_str(), nullptr)}};
               }));
  // From this machine only: stops the server, or with force_shutdown ends the process at once
  // with exit_code.
  routeAdd(server, "POST", "/v1/shutdown",
               originGuarded(commandHandler("shutdown", [](const HttpRequest& request, const Parameters&) {
                 return request.body.empty() ? nlohmann::json() : QV_JSON_PARSE(request.body);
               })));
}

ServerCommandResult CoreTaskServerHttpImpl::commandRun(const char* name, const HttpRequest& request,
                                                       std::function<nlohmann::json()> inputRead) {
  ServerCommandCall call;
  call.peer = request.peer;
  call.localCheck = [this, &request] { m_originPolicy.check(request); };
  call.inputRead = std::move(inputRead);
  return serverCommandRun(name, m_context, call);
}

HttpServer::Handler CoreTaskServerHttpImpl::commandHandler(const char* name, InputMake inputMake) {
  return [this, name, inputMake](const HttpRequest& request, const Parameters& parameters) {
    std::function<nlohmann::json()> inputRead;
    if (inputMake)
      inputRead = [&] { return inputMake(request, parameters); };
    return resultReply(commandRun(name, request, inputRead));
  };
}

// A cloud model's dictionary asks the cloud (and may download and install the model): a plain GET
// that a page of any site can make a browser send, hence the check of the POST routes. The
// cloud's answer is waited for on a thread of its own, not a serving thread, with one call of
// each exchange and none left once the server stops.
HttpResponse CoreTaskServerHttpImpl::labelDictionaryReply(const HttpRequest& request, const std::string& name) {
  const auto dictionaryReply = [this, peer = request.peer, name](const CloudFetchBounds& bounds) {
    ServerCommandCall call;
    call.peer = peer;
    call.inputRead = [&name] { return nlohmann::json{{"name", name}}; };
    call.bounds = bounds;
    return jsonReply(serverCommandRun("label_dictionary", m_context, call).value);
  };
  if (modelNameKindGet(name) != 1)
    return dictionaryReply(CloudFetchBounds());
  m_originPolicy.check(request);
  HttpResponse deferred;
  deferred.deferred = [this, dictionaryReply] {
    CloudFetchBounds bounds;
    bounds.attempts = 1;
    bounds.cancelled = [this] { return m_stopRequested.load(); };
    return dictionaryReply(bounds);
  };
  return deferred;
}

HttpResponse CoreTaskServerHttpImpl::devCtrlReply(const HttpRequest& request) {
  const std::string type = queryGet(request, "req_type");
  // Only "info" reads; the rest reaches the device plug-in's controls (power control), which a
  // page of another site must not do through a plain GET.
  if (type != "info")
    m_originPolicy.check(request);
  nlohmann::json args;
  if (type == "info") {
    args = {{"hw", true}, {"sw", true}, {"fw", true}, {"pwr", true}, {"stats", true}};
  } else if (type == "pwc") {
    const int control = stoiRead(queryGet(request, "control"));
    const int opstat = stoiRead(queryGet(request, "opstat"));
    const int op = stoiRead(queryGet(request, "op"));
    const std::string sfx = queryGet(request, "sfx");
    const uint32_t val = stoulRead(queryGet(request, "val"));
    args = {{"op", op}, {"control", control}, {"opstat", opstat}, {"sfx", sfx}, {"ign", false}, {"val", val}};
  } else {
    return invalidRequest();
  }
  args["dev_idx"] = stoiRead(queryGet(request, "dev_idx"));
  args["req_type"] = type;
  return resultReply(commandRun("dev_ctrl", request, [&args] { return nlohmann::json{{"args", args}}; }));
}

CoreTaskServerHttp::CoreTaskServerHttp(int port, bool startNow, const std::string& zooDirectory,
                                       const ServerOptions& options)
    : m_impl(std::make_unique<CoreTaskServerHttpImpl>(port, zooDirectory, options)) {
  if (startNow)
    m_impl->start();
}

CoreTaskServerHttp::~CoreTaskServerHttp() = default;

void CoreTaskServerHttp::start() { m_impl->start(); }
void CoreTaskServerHttp::stop() { m_impl->stop(); }
int CoreTaskServerHttp::portGet() { return m_impl->portGet(); }
ServerOperatorFace& CoreTaskServerHttp::operatorGet() { return m_impl->contextGet().operatorGet(); }

}  // namespace QV
