/*
 * Keeps one server's Prometheus counters and histograms in a registry and renders them as text,
 * together with values read from the server during the scrape. Streams of the same model label
 * share one set of series, which streamMeterMake creates or finds under the Impl mutex. After that
 * a stream's meter updates its series without that mutex and locks only its own queue of arrival
 * times. exposition collects the registry under the Impl mutex, then calls the server's sources
 * with it released and appends what they give.
 */
#include "qv_server_metrics.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace QV {

namespace {

// From a millisecond to ten seconds: a DUMMY frame of no time to a slow model under load.
const prometheus::Histogram::BucketBoundaries kLatencyBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                                 0.1,    0.25,  0.5,    1.0,   2.5,   5.0,  10.0};

// A gauge of the scrape: its name, its help, and where in accountingGet's view its value stands:
// under key, or under the HTTP server's own word for it (httpKey) where the two servers' views
// name it apart.
struct GaugeSource {
  const char* name;
  const char* help;
  const char* part;  // "process" or "server"
  const char* key;
  // Null where both servers use key, so that no second lookup is made.
  const char* httpKey = nullptr;
};

// Each row becomes one gauge family without labels. A row whose part or key the accounting lacks
// is skipped, so one table serves both servers: kestrum_server_streams reads "streams_open" and
// turns to "websocket_jobs" only when the former is absent.
const GaugeSource kGauges[] = {
    {"kestrum_request_held_bytes", "Bytes of requests still arriving, held in the request budget (process)", "process",
     "request_bytes_used"},
    {"kestrum_request_budget_bytes", "The request budget (process)", "process", "request_bytes_budget"},
    {"kestrum_in_flight_frame_bytes", "Bytes of stream frames in flight, from arrival until their result left (process)",
     "process", "in_flight_bytes_used"},
    {"kestrum_in_flight_bound_bytes", "The bound of bytes of frames in flight (process)", "process",
     "in_flight_bytes_bound"},
    {"kestrum_connections", "Connections of every server of the process", "process", "connections_open"},
    {"kestrum_connections_max", "The connection cap of the process", "process", "connections_max"},
    {"kestrum_dummy_frames_waiting", "DUMMY device frames waiting for their devices (process)", "process",
     "dummy_frames_waiting"},
    {"kestrum_dummy_frames_running", "DUMMY device frames running (process)", "process", "dummy_frames_running"},
    {"kestrum_dummy_devices_held", "DUMMY devices held by frames (process)", "process", "dummy_devices_held"},
    {"kestrum_dummy_devices", "DUMMY devices of the system", "process", "dummy_devices"},
    {"kestrum_server_connections", "Connections of this server", "server", "connections_open"},
    {"kestrum_server_streams", "Streams of this server: TCP streams, WebSocket sessions with a job", "server",
     "streams_open", "websocket_jobs"},
    {"kestrum_server_sessions", "WebSocket sessions of this server", "server", "websocket_sessions"},
    {"kestrum_server_connection_threads", "Connection threads of this server not yet ended", "server",
     "handler_threads", "websocket_threads"},
};

// What a scrape reads of the server at that moment: its table of endings as counters, its
// accounting, readiness and drain as gauges. Nothing is copied between scrapes.
class ScrapeRead final : public prometheus::Collectable {
 public:
  explicit ScrapeRead(const ServerMetrics::ScrapeSources& sources) : m_sources(sources) {}

  // A source left empty yields no family at all rather than a zero, so a reader can tell "not
  // reported" from "none". Each source that is set is called once per scrape.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> families;
    if (m_sources.ends)
      endsAdd(m_sources.ends(), families);
    if (m_sources.accounting)
      gaugesAdd(m_sources.accounting(), families);
    if (m_sources.ready)
      gaugeAdd(families, "kestrum_ready", "1 while the server serves and does not drain", m_sources.ready() ? 1.0 : 0.0);
    if (m_sources.draining)
      gaugeAdd(families, "kestrum_draining", "1 once a drain has begun", m_sources.draining() ? 1.0 : 0.0);
    return families;
  }

 private:
  // Splits the flat table {kind: count} into two families by the prefix of the kind. Both families
  // are pushed even when no entry fell into them.
  static void endsAdd(const nlohmann::json& ends, std::vector<prometheus::MetricFamily>& families) {
    static constexpr char kRefused[] = "refused.";
    prometheus::MetricFamily refusals{"kestrum_refusals_total",
                                      "Peers and requests refused at once, by the limit or rule that refused",
                                      prometheus::MetricType::Counter,
                                      {}};
    prometheus::MetricFamily endings{"kestrum_ends_total", "How connections, streams, WebSockets and frames ended, by kind",
                                     prometheus::MetricType::Counter,
                                     {}};
    for (const auto& entry : ends.items()) {
      // Counters can't be negative or text, so an entry that isn't an unsigned integer is passed
      // over without failing the scrape.
      if (!entry.value().is_number_unsigned())
        continue;
      const std::string& kind = entry.key();
      // With position 0, rfind can match only at the very start, so a kind that merely contains
      // "refused." further on stays an ending.
      const bool refusal = kind.rfind(kRefused, 0) == 0;
      prometheus::ClientMetric metric;
      // sizeof counts the terminating zero, hence the - 1: the prefix is 8 characters long, and
      // "refused.draining" gets the label kind="draining".
      metric.label.push_back({"kind", refusal ? kind.substr(sizeof kRefused - 1) : kind});
      metric.counter.value = entry.value().get<double>();
      (refusal ? refusals : endings).metric.push_back(std::move(metric));
    }
    families.push_back(std::move(refusals));
    families.push_back(std::move(endings));
  }

  static void gaugeAdd(std::vector<prometheus::MetricFamily>& families, const char* name, const char* help,
                       double value) {
    prometheus::ClientMetric metric;
    metric.gauge.value = value;
    families.push_back(prometheus::MetricFamily{name, help, prometheus::MetricType::Gauge, {std::move(metric)}});
  }

  // Reads the accounting by lookup alone and never inserts. A null accounting has no parts to
  // find, so it gives no gauges and no error.
  static void gaugesAdd(const nlohmann::json& accounting, std::vector<prometheus::MetricFamily>& families) {
    for (const GaugeSource& source : kGauges) {
      const auto part = accounting.find(source.part);
      if (part == accounting.end() || !part->is_object())
        continue;
      auto value = part->find(source.key);
      // The fallback is for an absent key only. A key that is present but holds no number skips
      // the row, even if httpKey would have one.
      if (value == part->end() && source.httpKey != nullptr)
        value = part->find(source.httpKey);
      if (value == part->end() || !value->is_number())
        continue;
      gaugeAdd(families, source.name, source.help, value->get<double>());
    }
  }

  // A reference, not a copy: the sources must outlive this object. exposition meets this by using
  // it as a temporary within one expression.
  const ServerMetrics::ScrapeSources& m_sources;
};

}  // namespace

// Plain pointers to metrics that the registry in Impl owns. Sharing a Series keeps these pointers
// alive but not their targets, so a meter must not be used once its ServerMetrics is gone.
struct ServerMetrics::StreamMeter::Series {
  prometheus::Counter* frames = nullptr;
  prometheus::Counter* results = nullptr;
  prometheus::Counter* resultErrors = nullptr;
  prometheus::Histogram* latency = nullptr;
};

struct ServerMetrics::Impl {
  explicit Impl(const char* transportName)
      : transport(transportName),
        frames(prometheus::BuildCounter()
                   .Name("kestrum_frames_received_total")
                   .Help("Stream frames received, by model and transport")
                   .Register(registry)),
        results(prometheus::BuildCounter()
                    .Name("kestrum_results_sent_total")
                    .Help("Stream results handed over to leave, by model and transport (error results included)")
                    .Register(registry)),
        errors(prometheus::BuildCounter()
                   .Name("kestrum_errors_total")
                   .Help("Errors by kind: stream (a stream whose model or job failed), frame_result (an "
                         "error result in a frame's place), command (a command answered with an error)")
                   .Register(registry)),
        latency(prometheus::BuildHistogram()
                    .Name("kestrum_frame_result_seconds")
                    .Help("Time from a frame's arrival to its result's hand-over, by model and transport")
                    .Register(registry)) {}

  std::string transport;
  // Must stay declared before the four family references: members are initialized in declaration
  // order, and each family registers itself here.
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& frames;
  prometheus::Family<prometheus::Counter>& results;
  prometheus::Family<prometheus::Counter>& errors;
  prometheus::Family<prometheus::Histogram>& latency;

  std::mutex mutex;  // guards models, the label lookups of the families and the scrape
  // Keyed by the label, not by the model asked for: models past the bound share the entry
  // kModelLabelOthers. Entries are never removed, so counts continue when a later stream uses the
  // same model.
  std::map<std::string, std::shared_ptr<StreamMeter::Series>> models;
};

ServerMetrics::ServerMetrics(const char* transport) : m_impl(std::make_unique<Impl>(transport)) {}

// Defined here, where Impl is complete, because the unique_ptr needs the full type to delete it.
ServerMetrics::~ServerMetrics() = default;

void ServerMetrics::StreamMeter::frameArrived() {
  // Taken before the lock, so a wait for the mutex counts into the frame's latency.
  const auto now = std::chrono::steady_clock::now();
  m_series->frames->Increment();
  std::lock_guard<std::mutex> guard(m_mutex);
  m_arrivals.push_back(now);
}

// Removes the oldest arrival so that the queue stays in step with the results. If it stayed, the
// next result would be timed from the dropped frame's arrival, and so would each one after it be
// off by one frame.
void ServerMetrics::StreamMeter::resultDropped() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_arrivals.empty())
    m_arrivals.pop_front();
}

// Counts the result, then times it against the oldest arrival. With arrivals at 0 ms and 4 ms and
// results at 7 ms and 12 ms, the latencies are 7 ms and 8 ms. A result that finds the queue empty
// is still counted, and as an error if it failed, but leaves the histogram alone.
void ServerMetrics::StreamMeter::resultSent(bool failed) {
  m_series->results->Increment();
  if (failed)
    m_series->resultErrors->Increment();
  std::chrono::steady_clock::time_point arrived;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // A result without an arrival (a refused message's reply) has no time to measure.
    if (m_arrivals.empty())
      return;
    arrived = m_arrivals.front();
    m_arrivals.pop_front();
  }
  // Observed after the queue's lock is released; the steady clock keeps the difference from going
  // negative when the system time is changed.
  m_series->latency->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count());
}

std::shared_ptr<ServerMetrics::StreamMeter> ServerMetrics::streamMeterMake(const std::string& model) {
  std::lock_guard<std::mutex> guard(m_impl->mutex);
  auto found = m_impl->models.find(model);
  if (found == m_impl->models.end()) {
    // The first 64 distinct models get their own label. The 65th finds 64 entries and creates
    // "/other", making 65, so from then on each new name ends there, while names already in the
    // map keep their series.
    const std::string label = m_impl->models.size() < kModelLabelsMax ? model : std::string(kModelLabelOthers);
    found = m_impl->models.find(label);
    if (found == m_impl->models.end()) {
      auto series = std::make_shared<StreamMeter::Series>();
      const prometheus::Labels labels = {{"model", label}, {"transport", m_impl->transport}};
      series->frames = &m_impl->frames.Add(labels);
      series->results = &m_impl->results.Add(labels);
      // Labelled by kind alone, so the series of all models point to one counter: Add returns the
      // existing metric for labels it already knows.
      series->resultErrors = &m_impl->errors.Add({{"kind", "frame_result"}});
      series->latency = &m_impl->latency.Add(labels, kLatencyBuckets);
      found = m_impl->models.emplace(label, std::move(series)).first;
    }
  }
  // A new meter for each call: streams share the series but never the arrival queue, as mixing two
  // streams' frames would break its order.
  return std::make_shared<StreamMeter>(found->second);
}

// Looks the counter up by label at each call and creates it at the first, so a kind appears in the
// exposition only once it has occurred.
void ServerMetrics::errorAdd(const char* kind) {
  std::lock_guard<std::mutex> guard(m_impl->mutex);
  m_impl->errors.Add({{"kind", kind}}).Increment();
}

std::string ServerMetrics::exposition(const ScrapeSources& sources) {
  std::vector<prometheus::MetricFamily> families;
  {
    std::lock_guard<std::mutex> guard(m_impl->mutex);
    families = m_impl->registry.Collect();
  }
  // Read outside the lock: the server's counters have locks of their own.
  std::vector<prometheus::MetricFamily> scraped = ScrapeRead(sources).Collect();
  // Appended after the registry's families, so the stream metrics come first in the text.
  families.insert(families.end(), std::make_move_iterator(scraped.begin()), std::make_move_iterator(scraped.end()));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace QV
