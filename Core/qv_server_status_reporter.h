// Announces the process's task servers to an outside collector: while a server is registered, a
// worker posts a status ping to QV_SERVER_PING_URL every QV_SERVER_PING_INTERVAL seconds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QV {

class CoreServerStatusReporter {
 public:
  // Reads the settings; starts nothing, since no server is registered yet.
  CoreServerStatusReporter();
  // No worker may be left running.
  ~CoreServerStatusReporter();
  CoreServerStatusReporter(const CoreServerStatusReporter&) = delete;
  CoreServerStatusReporter& operator=(const CoreServerStatusReporter&) = delete;

  // When a worker runs, asks it to end and waits for it; otherwise returns at once.
  void stop();

 private:
  std::vector<std::string> m_serverUrls;  // registration order, no duplicates
  std::string m_pingUrl;                  // empty: no pings
  double m_pingInterval = 30.0;           // seconds
  std::string m_startTime;                // UTC, "%FT%TZ", when the worker started
  std::mutex m_mutex;                     // guards the fields above and the stop request
  std::thread m_worker;
  std::atomic<bool> m_stopRequested{false};
  std::condition_variable m_wakeUp;
};

}  // namespace QV
