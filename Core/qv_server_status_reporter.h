// Announces the process's task servers to an outside collector: while a server is registered, a
// worker posts a status ping to QV_SERVER_PING_URL every QV_SERVER_PING_INTERVAL seconds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace QV {

class CoreServerStatusReporter {
 public:
  // The system information of the pings, read on the worker.
  using SystemInfoSource = std::function<nlohmann::json()>;

  // Reads the settings; starts nothing, since no server is registered yet.
  explicit CoreServerStatusReporter(SystemInfoSource systemInfo = nullptr);
  // No worker may be left running.
  ~CoreServerStatusReporter();
  CoreServerStatusReporter(const CoreServerStatusReporter&) = delete;
  CoreServerStatusReporter& operator=(const CoreServerStatusReporter&) = delete;

  // Registers the server URL made of scheme, host and port (serverUrlMake; nothing for an empty
  // host) and starts the worker if it can run.
  void setup(const std::string& host, const std::string& scheme, const std::string& port);
  // Starts the worker unless it runs already, the interval is not above 0 or there is no ping
  // URL; returns once the worker runs.
  void start();
  // When a worker runs, asks it to end and waits for it; otherwise returns at once. A ping in
  // progress is completed first (at most 5 s).
  void stop();

  // scheme + host + ":" + port; no scheme when the host has "://", no port when it has ':' or
  // the port is empty.
  static std::string serverUrlMake(const std::string& host, const std::string& scheme, const std::string& port);

  // The registered server URLs, in registration order.
  std::vector<std::string> serverUrlsGet();

 private:
  void workerRun();

  // The owning system's allocator: the worker never asks for the system itself, whose teardown
  // waits for the worker.
  SystemInfoSource m_systemInfo;
  std::vector<std::string> m_serverUrls;  // registration order, no duplicates
  std::string m_pingUrl;                  // empty: no pings
  double m_pingInterval = 30.0;           // seconds
  std::string m_startTime;                // UTC, "%FT%TZ", when the worker started
  std::mutex m_mutex;                     // guards the fields above, the stop request and the start hand-shake
  std::thread m_worker;
  std::atomic<bool> m_stopRequested{false};
  std::condition_variable m_wakeUp;
  bool m_workerStarted = false;  // under m_mutex: the worker has signalled that it runs
};

}  // namespace QV
