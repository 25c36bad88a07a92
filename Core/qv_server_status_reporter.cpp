/*
 * Posts a JSON status ping to a collector at a steady interval from one worker thread.
 * Registrations put server URLs on a shared list and take them off again. Each round the worker
 * copies that list and the settings under m_mutex, then builds and posts the ping with the mutex
 * free, so a slow collector holds up no registration. A failed ping leaves a trace record and the
 * rounds go on. One condition variable serves both the start hand-shake and the wake-up for stop,
 * so its waits check a flag.
 */
#include "qv_server_status_reporter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "qv_curl.h"
#include "qv_error_drop.h"
#include "qv_error_handling.h"
#include "qv_platform.h"
#include "qv_string_utilities.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(CoreServerStatusReporter);

namespace {

// The start of a collector's reply, for the trace record; what comes after is not read.
struct ReplyKept {
  std::string text;
  bool cut = false;
};

// libcurl's write callback: returning another number than the bytes offered fails the transfer
// with CURLE_WRITE_ERROR. With 4000 bytes kept and 200 offered, room is 96, so 96 are appended and
// the reply is marked cut. The kept text never exceeds the limit, so the subtraction cannot wrap.
size_t bodyCollect(char* data, size_t size, size_t count, void* target) {
  auto* kept = static_cast<ReplyKept*>(target);
  const size_t bytes = size * count;
  const size_t room = CoreServerStatusReporter::kReplyKeptMax - kept->text.size();
  if (bytes > room) {
    // Ends the transfer: an endless body costs neither memory nor the rest of the time-out.
    kept->text.append(data, room);
    kept->cut = true;
    return 0;
  }
  kept->text.append(data, bytes);
  return bytes;
}

// One POST of the JSON text; the status (0 when none was received), the start of the reply body
// (at most kReplyKeptMax bytes) or the transfer's error text.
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
  // libcurl stores this pointer without copying the text, so body has to outlive the transfer.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Covers the whole transfer, connecting included, and so bounds how long a silent collector can
  // hold up stop.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  ReplyKept kept;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &bodyCollect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &kept);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A cut reply keeps the status received: a 200 with an endless body still counts as delivered.
  if (result == CURLE_WRITE_ERROR && kept.cut) {
    reply = std::move(kept.text) + "... (cut at " + std::to_string(CoreServerStatusReporter::kReplyKeptMax) +
            " bytes)";
  } else if (result != CURLE_OK) {
    reply = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    // A status line may have arrived before the transfer failed; 0 makes the caller record a
    // client error, not a server response.
    status = 0;
  } else {
    reply = std::move(kept.text);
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
    if (Platform::envIsSet("QV_SERVER_PING_INTERVAL")) {
      const std::string text = Platform::envGet("QV_SERVER_PING_INTERVAL");
      // atof gives 0 for text that starts with no number, so "abc" turns the pings off without a
      // refusal, while "nan" and "inf" are caught by the check below.
      m_pingInterval = std::atof(text.c_str());
      // 0, a negative number or no number at all turn the pings off; an interval no deadline
      // can hold is a mistake, which a server's start names.
      if (!std::isfinite(m_pingInterval) || m_pingInterval > kPingIntervalMax) {
        m_intervalRefusal = "QV_SERVER_PING_INTERVAL '" + textQuote(text) +
                            "' is not a number of seconds up to " + std::to_string(static_cast<int>(kPingIntervalMax)) +
                            " (a day); set 0 to send no pings";
        m_pingInterval = 0;
      } else if (m_pingInterval > 0 && m_pingInterval < kPingIntervalMin) {
        m_intervalRefusal = "QV_SERVER_PING_INTERVAL '" + textQuote(text) +
                            "' is shorter than the shortest interval, " +
                            std::to_string(static_cast<int>(kPingIntervalMin * 1000)) + " ms; set 0 to send no pings";
        m_pingInterval = 0;
      }
    }
    m_pingUrl = Platform::envGet("QV_SERVER_PING_URL");
    enabled = m_pingInterval > 0 && !m_pingUrl.empty();
    registered = !m_serverUrls.empty();
  }
  // start and stop lock m_mutex themselves and it is not recursive, so the block above has to
  // release it first.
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

void CoreServerStatusReporter::urlAdd(const std::string& url, bool kept) {
  std::lock_guard<std::mutex> guard(m_mutex);
  auto found = std::find_if(m_serverUrls.begin(), m_serverUrls.end(),
                            [&url](const Announced& entry) { return entry.url == url; });
  if (found == m_serverUrls.end())
    found = m_serverUrls.insert(m_serverUrls.end(), Announced{url, 0, false});
  if (kept)
    found->kept = true;
  else
    ++found->registrations;
}

void CoreServerStatusReporter::urlRelease(const std::string& url) {
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto found = std::find_if(m_serverUrls.begin(), m_serverUrls.end(),
                                  [&url](const Announced& entry) { return entry.url == url; });
  if (found == m_serverUrls.end())
    return;
  // A URL announced twice goes from 2 to 1 and stays; the second release brings 0 and erases it,
  // unless setup registered it for good.
  if (--found->registrations <= 0 && !found->kept)
    m_serverUrls.erase(found);
}

// The caller holds m_mutex; locking it here again would deadlock.
std::vector<std::string> CoreServerStatusReporter::urlsLockedGet() const {
  std::vector<std::string> urls;
  urls.reserve(m_serverUrls.size());
  for (const Announced& entry : m_serverUrls)
    urls.push_back(entry.url);
  return urls;
}

void CoreServerStatusReporter::setup(const std::string& host, const std::string& scheme, const std::string& port) {
  QV_TRACE_SCOPE(CoreServerStatusReporter, "CoreServerStatusReporter::setup", Basic, "%s", host.c_str());
  if (!host.empty())
    urlAdd(serverUrlMake(host, scheme, port), true);
  start();
}

CoreServerStatusReporter::Registration CoreServerStatusReporter::announce(const std::string& host,
                                                                          const std::string& scheme,
                                                                          const std::string& port) {
  QV_TRACE_SCOPE(CoreServerStatusReporter, "CoreServerStatusReporter::announce", Basic, "%s", host.c_str());
  if (host.empty()) {
    start();
    return Registration();
  }
  const std::string url = serverUrlMake(host, scheme, port);
  urlAdd(url, false);
  // Made before start, so that if the thread cannot be created, the registration's destructor
  // takes the URL off the list again.
  Registration registration(*this, url);
  start();
  return registration;
}

CoreServerStatusReporter::Registration::~Registration() {
  if (m_reporter == nullptr)
    return;
  try {
    m_reporter->urlRelease(m_url);
  } catch (...) {
    errorDropRecord("taking a stopped server out of the status pings");
  }
}

void CoreServerStatusReporter::settingsCheck() const {
  // Read without the mutex, since only the constructor writes this text.
  if (!m_intervalRefusal.empty())
    QV_ERROR(ErrorCode::IncorrectParameter, m_intervalRefusal);
}

std::vector<std::string> CoreServerStatusReporter::serverUrlsGet() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return urlsLockedGet();
}

void CoreServerStatusReporter::start() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // A NaN interval fails the comparison as well.
  if (m_worker.joinable() || !(m_pingInterval > 0) || m_pingUrl.empty())
    return;
  m_workerStarted = false;
  m_worker = std::thread(&CoreServerStatusReporter::workerRun, this);
  // The mutex stays held from the check above until this wait, so two callers cannot both create a
  // worker. The wait releases it, which the new thread needs to set the flag.
  m_wakeUp.wait(lock, [this] { return m_workerStarted; });
}

void CoreServerStatusReporter::stop() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_worker.joinable())
      return;
    // Set under the mutex; otherwise the worker could test the flag, miss the notification and
    // sleep out its whole interval.
    m_stopRequested = true;
  }
  m_wakeUp.notify_all();
  // Joined with the mutex free, because the worker locks it in each round before it sees the flag.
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
    // 30 s gives 120. The constructor's limits keep the result at 72000 or less, so it fits an
    // int; an interval above an hour gives 0.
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
      urls = urlsLockedGet();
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
      // At 30 s the first ping carries false, the next 120 true, then one false again; with 0
      // pings per hour each one carries false. Counted before the post, so a ping that fails to
      // arrive uses up its turn as well.
      quietLeft = quietLeft > 0 ? quietLeft - 1 : pingsPerHour;
      std::string reply;
      const long status = jsonPost(pingUrl, ping.dump(), reply);
      if (status == 0)
        QV_TRACE_POINT_FORCED("Fail to ping URL", None, "%s; client error = %s", pingUrl.c_str(),
                              textQuote(reply).c_str());
      else if (status != 200)
        // The collector's words, quoted: a line break in them writes no record of its own.
        QV_TRACE_POINT_FORCED("Fail to ping URL", None, "%s; server response = %s", pingUrl.c_str(),
                              textQuote(reply).c_str());
    } catch (const std::exception& e) {
      // An exception leaving the thread function would end the process; caught here, it costs one
      // ping.
      QV_TRACE_POINT_FORCED("Fail to ping URL", None, "%s; exception = %s", pingUrl.c_str(), e.what());
    }
    // The interval runs from the end of a ping: at 30 s, a ping that takes 2 s puts 32 s between
    // two starts.
    const auto waitBegin = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wakeUp.wait_until(lock, waitBegin + std::chrono::duration<double>(interval),
                        [this] { return m_stopRequested.load(); });
  }
}

}  // namespace QV
