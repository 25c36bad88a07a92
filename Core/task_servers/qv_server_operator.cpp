/*
 * Answers for one server whether it is ready, what work is still open, and what its metrics are,
 * from a few atomics and the sources the server gave. A drain sets the draining flag, which turns
 * readiness off, while workOpenGet tells what is left; a marked deadline then makes
 * drainDeadlineTextGet return a text.
 */
#include "qv_server_operator.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "qv_server_guards.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(AIServer);

ServerOperatorFace::ServerOperatorFace(const char* transport, bool metricsRemote)
    : m_metricsRemote(metricsRemote), m_metrics(transport) {}

// No lock guards m_sources, so this must happen before other threads ask the face anything.
void ServerOperatorFace::sourcesSet(Sources sources) { m_sources = std::move(sources); }

uint64_t ServerOperatorFace::workOpenGet() const {
  const uint64_t streams = m_sources.streamsOpen ? m_sources.streamsOpen() : 0;
  // Clamped at zero because a negative count cast to unsigned would become a huge number of open
  // work.
  return streams + static_cast<uint64_t>(std::max<int64_t>(0, m_work.load()));
}

std::string ServerOperatorFace::metricsExpositionGet() {
  ServerMetrics::ScrapeSources scrape;
  scrape.accounting = m_sources.accounting;
  // With no table the function stays empty, and the exposition leaves both families of endings
  // out.
  if (m_sources.ends != nullptr)
    scrape.ends = [ends = m_sources.ends] { return ends->viewGet(); };
  scrape.ready = [this] { return readyGet(); };
  scrape.draining = [this] { return drainingGet(); };
  return m_metrics.exposition(scrape);
}

ServerOperatorFace::Reply ServerOperatorFace::readyReply() const {
  // One look: the body and the status say the same.
  const bool draining = drainingGet();
  // The zoo is asked only when the server serves and does not drain. A draining server answers 503
  // with {"draining":true,"ready":false}.
  const bool ready = servingGet() && !draining && !unservableGet();
  return Reply{ready ? 200 : 503, nlohmann::json{{"ready", ready}, {"draining", draining}}.dump()};
}

std::string drainRefusalText(const char* server, const char* what) {
  return std::string(server) + ": refused: the server is draining (it stops once its streams have ended) and takes no new " +
         what;
}

std::string ServerOperatorFace::drainDeadlineTextGet(const char* server) const {
  const double seconds = m_drainDeadline_s.load();
  // Negative means no deadline came. Zero is a real deadline, since drainDeadlineMark raises lower
  // values to it.
  if (seconds < 0.0)
    return std::string();
  std::ostringstream text;
  text << server << ": the server ended the stream at its drain deadline: it had not ended within the drain's "
       << seconds << " s";
  return text.str();
}

void accessRecordTrace(const char* name, const nlohmann::json& record, bool failed) {
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them and the
  // record would be lost.
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (failed)
    QV_TRACE_POINT_FORCED(name, None, "%s", text.c_str());
  else
    QV_TRACE_POINT(AIServer, name, Detailed, "%s", text.c_str());
}

ServerOperatorFace::Reply ServerOperatorFace::metricsReply(const std::string& peer) {
  // What clients do here is other clients' business: this computer's only, unless opened.
  if (!m_metricsRemote) {
    try {
      // Refuses by throwing, and the exception's text becomes the body of the 403.
      localClientCheck(peer, "metrics");
    } catch (const std::exception& e) {
      return Reply{403, errorReplyCreate(e.what()).dump()};
    }
  }
  return Reply{200, metricsExpositionGet(), kMetricsContentType};
}

}  // namespace QV
