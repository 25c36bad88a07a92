// The operator face of one task server, written once for both: readiness (serving, not
// draining, a model to serve), the drain, its refusal's text and the work it waits for, the metrics with what a
// scrape reads of the server at that moment, and the access records. Both servers and the TCP server's metrics port ask it; each transport only
// adds its routes ("/v1/ready", "/metrics": operatorRoutesAdd of qv_task_server_http.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_count_mark.h"
#include "qv_end_counts.h"
#include "qv_server_metrics.h"

namespace QV {

class ServerOperatorFace {
 public:
  // transport: the metrics' label of the server's streams ("tcp", "websocket"); metricsRemote:
  // "/metrics" answers other computers' clients too.
  ServerOperatorFace(const char* transport, bool metricsRemote);
  ServerOperatorFace(const ServerOperatorFace&) = delete;
  ServerOperatorFace& operator=(const ServerOperatorFace&) = delete;

  // What the face reads of its server, given once by the server as it is made: its accounting
  // (CoreTaskServer::accountingGet), its table of endings and its streams open now. Each is read
  // when asked, never copied.
  struct Sources {
    std::function<nlohmann::json()> accounting;
    const EndCounts* ends = nullptr;
    std::function<uint64_t()> streamsOpen;
  };
  void sourcesSet(Sources sources);
  // The server's accounting and its table of endings ({kind: count}), read now.
  nlohmann::json accountingGet() const { return m_sources.accounting ? m_sources.accounting() : nlohmann::json(); }
  nlohmann::json endCountsGet() const { return m_sources.ends ? m_sources.ends->viewGet() : nlohmann::json::object(); }

  // The server serves: from listening until its stop ends serving. Set by the server.
  void servingSet(bool serving) { m_serving = serving; }
  bool servingGet() const { return m_serving.load(); }
  // Serving, not draining and serving a model when its zoo left some out: what a balancer's
  // health check asks.
  bool readyGet() const { return m_serving.load() && !m_draining.load() && !unservableGet(); }
  // Asked at each readiness check: none of the zoo's models can be served (ServerContext sets it).
  void unservableSourceSet(std::function<bool()> unservable) { m_unservable = std::move(unservable); }
  // From now on not ready; new connections and streams are refused with drainRefusalText. Any thread.
  void drainStart() { m_draining = true; }
  bool drainingGet() const { return m_draining.load(std::memory_order_relaxed); }
  // The drain's deadline of seconds came with work still open, just before the drain stops the
  // server: that stop ends each stream still running with drainDeadlineTextGet, after the results
  // already made. Any thread.
  void drainDeadlineMark(double seconds) { m_drainDeadline_s = std::max(0.0, seconds); }
  // What a stream that the server's stop ends reads once the drain's deadline came ("<server>: the
  // server ended the stream at its drain deadline: ..."); empty when the stop is no drain's.
  std::string drainDeadlineTextGet(const char* server) const;

  // Work a drain waits for: an HTTP request or a TCP command, from before its handler runs until its
  // reply has left or was dropped.
  class WorkMark : public CountMark<int64_t> {
   public:
    explicit WorkMark(ServerOperatorFace& face) : CountMark(face.m_work) {}
  };
  // What a drain waits for before the server stops: the streams open and the work marked.
  uint64_t workOpenGet() const;

  ServerMetrics& metricsGet() { return m_metrics; }
  // The metrics in the Prometheus text format, the server's table, accounting and readiness read now.
  std::string metricsExpositionGet();

  // The answers of the operator routes, one for every port that serves them.
  struct Reply {
    int status = 200;
    std::string body;
    const char* contentType = "application/json";
  };
  // "/v1/ready": 200 while ready, else 503; {"ready": ..., "draining": ...}.
  Reply readyReply() const;
  // "/metrics" to the client peer (its address text): the exposition, or for another computer's
  // client unless metricsRemote, 403 with the error reply "Server metrics from remote client is
  // prohibited".
  Reply metricsReply(const std::string& peer);

 private:
  bool unservableGet() const { return m_unservable && m_unservable(); }

  const bool m_metricsRemote;
  std::function<bool()> m_unservable;
  std::atomic<bool> m_serving{false};
  std::atomic<bool> m_draining{false};
  std::atomic<double> m_drainDeadline_s{-1.0};  // the drain's seconds once its deadline came; < 0 before
  std::atomic<int64_t> m_work{0};
  Sources m_sources;
  ServerMetrics m_metrics;
};

// The refusal of what (a text such as "connections", "streams") by server ("ASIO AI server",
// "HTTP AI server") while it drains.
std::string drainRefusalText(const char* server, const char* what);

// The access records of both servers, which an operator reads in the trace: a point of the group
// "AIServer" whose message is the record's compact JSON text, forced for a failed request.
void accessRecordTrace(const char* name, const nlohmann::json& record, bool failed);

}  // namespace QV
