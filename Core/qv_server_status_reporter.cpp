#include "qv_server_status_reporter.h"

#include <cstdlib>

#include "qv_platform.h"

namespace QV {

CoreServerStatusReporter::CoreServerStatusReporter() {
  bool enabled = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Platform::envIsSet("QV_SERVER_PING_INTERVAL"))
      m_pingInterval = std::atof(Platform::envGet("QV_SERVER_PING_INTERVAL").c_str());
    m_pingUrl = Platform::envGet("QV_SERVER_PING_URL");
    enabled = m_pingInterval > 0 && !m_pingUrl.empty();
  }
  if (!enabled)
    stop();
}

CoreServerStatusReporter::~CoreServerStatusReporter() { stop(); }

void CoreServerStatusReporter::stop() {
  if (!m_worker.joinable())
    return;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stopRequested = true;
  }
  m_wakeUp.notify_all();
  m_worker.join();
}

}  // namespace QV
