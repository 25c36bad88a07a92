#include "qv_server_status_reporter.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "qv_curl.h"
#include "qv_platform.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(CoreServerStatusReporter);

namespace {

size_t bodyCollect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One POST of the JSON text; the status (0 when none was received), the reply body or the
// transfer's error text.
long jsonPost(const std::string& url, const std::string& body, std::string& reply) {
  const CurlEasy handle = curlEasyMake();
  if (!handle) {
    reply = "cannot make a transfer";
    return 0;
  }
  CURL* curl = handle.get();
  char errorText[CURL_ERROR_SIZE] = {0};
  CurlList headers;
  curlListAppend(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &bodyCollect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK) {
    reply = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    status = 0;
  }
  return status;
}

std::string utcNowText() {
  std::tm utc{};
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (!Platform::utcTimeGet(static_cast<int64_t>(now), utc))
    return std::string();
  char text[32];
  return std::strftime(text, sizeof text, "%FT%TZ", &utc) > 0 ? std::string(text) : std::string();
}

}  // namespace

CoreServerStatusReporter::CoreServerStatusReporter(SystemInfoSource systemInfo) : m_systemInfo(std::move(systemInfo)) {
  bool enabled = false;
  bool registered = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Platform::envIsSet("QV_SERVER_PING_INTERVAL"))
      m_pingInterval = std::atof(Platform::envGet("QV_SERVER_PING_INTERVAL").c_str());
    m_pingUrl = Platform::envGet("QV_SERVER_PING_URL");
    enabled = m_pingInterval > 0 && !m_pingUrl.empty();
    registered = !m_serverUrls.empty();
  }
  if (!enabled)
    stop();
  else if (registered)
    start();
}

CoreServerStatusReporter::~CoreServerStatusReporter() { stop(); }

std::string CoreServerStatusReporter::serverUrlMake(const std::string& host, const std::string& scheme,
                                                    const std::string& port) {
  std::string url = host.find("://") == std::string::npos ? scheme + host : host;
  if (host.find(':') == std::string::npos && !port.empty())
    url += ":" + port;
  return url;
}

void CoreServerStatusReporter::setup(const std::string& host, const std::string& scheme, const std::string& port) {
  QV_TRACE_SCOPE(CoreServerStatusReporter, "CoreServerStatusReporter::setup", Basic, "%s", host.c_str());
  if (!host.empty()) {
    const std::string url = serverUrlMake(host, scheme, port);
    std::lock_guard<std::mutex> guard(m_mutex);
    if (std::find(m_serverUrls.begin(), m_serverUrls.end(), url) == m_serverUrls.end())
      m_serverUrls.push_back(url);
  }
  start();
}

std::vector<std::string> CoreServerStatusReporter::serverUrlsGet() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_serverUrls;
}

void CoreServerStatusReporter::start() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // A NaN interval fails the comparison as well.
  if (m_worker.joinable() || !(m_pingInterval > 0) || m_pingUrl.empty())
    return;
  m_workerStarted = false;
  m_worker = std::thread(&CoreServerStatusReporter::workerRun, this);
  m_wakeUp.wait(lock, [this] { return m_workerStarted; });
}

void CoreServerStatusReporter::stop() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_worker.joinable())
      return;
    m_stopRequested = true;
  }
  m_wakeUp.notify_all();
  m_worker.join();
}

void CoreServerStatusReporter::workerRun() {
  QV_TRACE_SCOPE(CoreServerStatusReporter, "CoreServerStatusReporter::workerThread", Basic);
  Platform::threadNameSet("QVStatusReporter");
  int pingsPerHour = 0;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_startTime = utcNowText();
    m_workerStarted = true;
    pingsPerHour = static_cast<int>(3600.0 / m_pingInterval);
  }
  m_wakeUp.notify_all();

  int quietLeft = 0;  // pings to come with "do_not_disturb" true
  while (!m_stopRequested) {
    QV_TRACE_POINT(CoreServerStatusReporter, "CoreServerStatusReporter::workerThread : ping", Detailed);
    std::vector<std::string> urls;
    std::string pingUrl;
    double interval = 0;
    std::string startTime;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      urls = m_serverUrls;
      pingUrl = m_pingUrl;
      interval = m_pingInterval;
      startTime = m_startTime;
    }
    try {
      const nlohmann::json ping = {{"do_not_disturb", quietLeft > 0},
                                   {"hostname", urls},
                                   {"ping_interval", interval},
                                   {"start_time", startTime},
                                   {"sysinfo", m_systemInfo ? m_systemInfo() : nlohmann::json()}};
      quietLeft = quietLeft > 0 ? quietLeft - 1 : pingsPerHour;
      std::string reply;
      const long status = jsonPost(pingUrl, ping.dump(), reply);
      if (status == 0)
        QV_TRACE_POINT_FORCED("Fail to ping URL", None, "%s; client error = %s", pingUrl.c_str(), reply.c_str());
      else if (status != 200)
        QV_TRACE_POINT_FORCED("Fail to ping URL", None, "%s; server response = %s", pingUrl.c_str(), reply.c_str());
    } catch (const std::exception& e) {
      QV_TRACE_POINT_FORCED("Fail to ping URL", None, "%s; exception = %s", pingUrl.c_str(), e.what());
    }
    const auto waitBegin = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wakeUp.wait_until(lock, waitBegin + std::chrono::duration<double>(interval),
                        [this] { return m_stopRequested.load(); });
  }
}

}  // namespace QV
