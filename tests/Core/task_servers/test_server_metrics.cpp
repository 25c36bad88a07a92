// The servers' metrics as a scrape reads them: a model label per resolved model up to the bound,
// the rest under "/other", a name no model can own; each kind of both servers' tables of endings its own series, refusals
// apart; and each gauge of either server's accounting once, under either server's word for it.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_end_counts.h"
#include "qv_server_metrics.h"

namespace {

// The exposition's samples: each line that is no comment, as its name with labels, and its value.
std::map<std::string, double> metricsSamples(const std::string& exposition) {
  std::map<std::string, double> samples;
  std::istringstream lines(exposition);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

}  // namespace

TEST(ServerMetrics, ModelsBeyondTheLabelBoundCountUnderOther) {
  QV::ServerMetrics metrics("tcp");
  const size_t models = QV::ServerMetrics::kModelLabelsMax + 1;
  for (size_t i = 0; i < models; ++i) {
    const auto meter = metrics.streamMeterMake("model" + std::to_string(i));
    meter->frameArrived();
    meter->resultSent(false);
  }
  // A model already labelled keeps its own label after the bound was reached.
  metrics.streamMeterMake("model0")->frameArrived();
  const auto samples = metricsSamples(metrics.exposition(QV::ServerMetrics::ScrapeSources()));
  size_t labels = 0;
  for (const auto& [name, value] : samples)
    labels += name.rfind("kestrum_frames_received_total{", 0) == 0 ? 1 : 0;
  EXPECT_EQ(labels, QV::ServerMetrics::kModelLabelsMax + 1);
  const struct {
    std::string sample;
    double value;
  } cases[] = {
      {"kestrum_frames_received_total{model=\"model0\",transport=\"tcp\"}", 2},
      {"kestrum_frames_received_total{model=\"model63\",transport=\"tcp\"}", 1},
      {"kestrum_frames_received_total{model=\"/other\",transport=\"tcp\"}", 1},
      {"kestrum_results_sent_total{model=\"/other\",transport=\"tcp\"}", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    ASSERT_EQ(samples.count(c.sample), 1u);
    EXPECT_EQ(samples.at(c.sample), c.value);
  }
  EXPECT_EQ(samples.count("kestrum_frames_received_total{model=\"model64\",transport=\"tcp\"}"), 0u);
}

TEST(ServerMetrics, EachKindOfEitherTableIsASeriesOfItsOwn) {
  const auto check = [](const auto& kinds) {
    // Each kind once in its list: a kind listed twice reads as one series of the table.
    QV::EndCounts ends(kinds);
    EXPECT_EQ(ends.viewGet().size(), std::size(kinds));
    // Counted a number of times of its own, so that a series read from another kind shows.
    size_t index = 0;
    for (const char* kind : kinds) {
      ++index;
      for (size_t k = 0; k < index; ++k)
        ends.count(kind);
    }
    QV::ServerMetrics metrics("websocket");
    QV::ServerMetrics::ScrapeSources sources;
    sources.ends = [&ends] { return ends.viewGet(); };
    const auto samples = metricsSamples(metrics.exposition(sources));
    const nlohmann::json view = ends.viewGet();
    for (const char* kind : kinds) {
      const std::string text = kind;
      const bool refusal = text.rfind("refused.", 0) == 0;
      const std::string sample = refusal ? "kestrum_refusals_total{kind=\"" + text.substr(8) + "\"}"
                                         : "kestrum_ends_total{kind=\"" + text + "\"}";
      SCOPED_TRACE(sample);
      ASSERT_EQ(samples.count(sample), 1u);
      EXPECT_EQ(samples.at(sample), view[text].get<double>());
    }
  };
  check(QV::kTcpEndKinds);
  check(QV::kHttpEndKinds);
}

TEST(ServerMetrics, EachGaugeOnceUnderEitherServersWord) {
  const nlohmann::json process = {{"request_bytes_used", 1},  {"request_bytes_budget", 2},
                                  {"in_flight_bytes_used", 3}, {"in_flight_bytes_bound", 4},
                                  {"connections_open", 5},     {"connections_max", 6}};
  const struct {
    const char* transport;
    nlohmann::json server;
    double streams;
    double threads;
  } cases[] = {
      {"tcp", {{"connections_open", 7}, {"streams_open", 8}, {"handler_threads", 9}}, 8, 9},
      {"websocket",
       {{"connections_open", 7}, {"websocket_sessions", 10}, {"websocket_jobs", 11}, {"websocket_threads", 12}},
       11,
       12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    QV::ServerMetrics metrics(c.transport);
    QV::ServerMetrics::ScrapeSources sources;
    sources.accounting = [&] { return nlohmann::json{{"process", process}, {"server", c.server}}; };
    const std::string exposition = metrics.exposition(sources);
    const auto samples = metricsSamples(exposition);
    EXPECT_EQ(samples.at("kestrum_server_streams"), c.streams);
    EXPECT_EQ(samples.at("kestrum_server_connection_threads"), c.threads);
    EXPECT_EQ(samples.at("kestrum_server_connections"), 7);
    EXPECT_EQ(samples.at("kestrum_connections"), 5);
    // One family of each name: a gauge named twice would be written twice.
    for (const char* name : {"kestrum_server_streams", "kestrum_server_connection_threads"}) {
      const std::string type = std::string("# TYPE ") + name + " gauge";
      EXPECT_EQ(exposition.find(type), exposition.rfind(type)) << name;
    }
  }
}
