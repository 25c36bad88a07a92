// One task server's metrics in the Prometheus text format ("/metrics"): frames and results per
// model and transport, errors by kind, the time from a frame's arrival to its result's hand-over
// per model, and, read at each scrape through a prometheus-cpp Collectable, the server's table of
// refusals and endings (qv_end_counts.h) as counters and its accounting as gauges. Kept on the
// Prometheus client library's core (built in-tree), behind this header. Label values are bounded:
// transports and kinds are this code's own words, model names only those of models the zoo
// resolved, at most kModelLabelsMax of them (later ones count under kModelLabelOthers); no client address
// and no text a client chose reaches a label.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace QV {

class ServerMetrics {
 public:
  static constexpr size_t kModelLabelsMax = 64;
  // The model label of the models past kModelLabelsMax: a name no model can own, since a zoo
  // model's name holds no '/' and a cloud model's two (modelNameKindGet).
  static constexpr const char* kModelLabelOthers = "/other";

  // transport: "tcp" or "websocket", the label of this server's streams.
  explicit ServerMetrics(const char* transport);
  ~ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // The metering of one stream, made once its model has resolved: each frame's arrival and each
  // result's hand-over touch only its own counters and histogram, found when it was made. Results
  // come in frame order (the ordered stream's), so the oldest arrival is the result's frame's.
  class StreamMeter {
   public:
    struct Series;
    explicit StreamMeter(std::shared_ptr<Series> series) : m_series(std::move(series)) {}
    StreamMeter(const StreamMeter&) = delete;
    StreamMeter& operator=(const StreamMeter&) = delete;

    void frameArrived();
    // A frame's result (its own or an error result in its place) has left.
    void resultSent(bool failed);
    // A frame's result was dropped unsent (its client gone): counted nowhere.
    void resultDropped();

   private:
    std::shared_ptr<Series> m_series;
    std::mutex m_mutex;  // guards m_arrivals
    std::deque<std::chrono::steady_clock::time_point> m_arrivals;
  };

  // The meter of a stream of the zoo's model model (a name the zoo resolved).
  std::shared_ptr<StreamMeter> streamMeterMake(const std::string& model);

  // An error by kind (this code's own word: "stream", "command", ...).
  void errorAdd(const char* kind);

  // What a scrape reads of its server, each at that moment; an empty one is left out.
  struct ScrapeSources {
    std::function<nlohmann::json()> accounting;  // a server's accountingGet
    std::function<nlohmann::json()> ends;        // {kind: count}, EndCounts::viewGet
    std::function<bool()> ready;
    std::function<bool()> draining;
  };
  // The exposition: the counters; the table of endings, its "refused.*" kinds as
  // kestrum_refusals_total, the others as kestrum_ends_total; the gauges of the accounting,
  // kestrum_ready and kestrum_draining.
  std::string exposition(const ScrapeSources& sources);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The content type of the exposition.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace QV
