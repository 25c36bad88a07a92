// Announces the process's task servers to an outside collector: while a server is registered, a
// worker posts a status ping to QV_SERVER_PING_URL every QV_SERVER_PING_INTERVAL seconds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

  // A running server's place in the pings: from announce until it is destroyed (the server
  // stopped), when the URL leaves the list unless another registration of it lives. The
  // reporter outlives it. Not copyable; an empty one announces nothing.
  class Registration {
   public:
    Registration() = default;
    Registration(CoreServerStatusReporter& reporter, std::string url) : m_reporter(&reporter), m_url(std::move(url)) {}
    Registration(Registration&& other) noexcept : m_reporter(other.m_reporter), m_url(std::move(other.m_url)) {
      other.m_reporter = nullptr;
    }
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    ~Registration();

   private:
    CoreServerStatusReporter* m_reporter = nullptr;
    std::string m_url;
  };
  // setup for a server that stops: the URL is announced while the registration lives.
  [[nodiscard]] Registration announce(const std::string& host, const std::string& scheme, const std::string& port);

  // Raises IncorrectParameter naming QV_SERVER_PING_INTERVAL when it was set to an interval no
  // ping can keep (not finite, above kPingIntervalMax or positive below kPingIntervalMin); such
  // a setting starts no worker.
  void settingsCheck() const;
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

  // The longest ping interval, in seconds: a day. A longer one (or an infinite one) would
  // overflow the worker's deadline.
  static constexpr double kPingIntervalMax = 86400.0;
  // The shortest, in seconds: a shorter one pings without pause and overflows the count of an
  // hour's pings.
  static constexpr double kPingIntervalMin = 0.05;
  // The most of a collector's reply that is kept, for the trace record that quotes it.
  static constexpr size_t kReplyKeptMax = 4096;

 private:
  // Adds the URL, for good (setup) or as one more registration; the URLs in registration order.
  void urlAdd(const std::string& url, bool kept);
  void urlRelease(const std::string& url);
  std::vector<std::string> urlsLockedGet() const;
  void workerRun();

  // The owning system's allocator: the worker never asks for the system itself, whose teardown
  // waits for the worker.
  SystemInfoSource m_systemInfo;
  // One announced URL: the registrations that hold it, and whether setup registered it for good.
  struct Announced {
    std::string url;
    int registrations = 0;
    bool kept = false;
  };
  std::vector<Announced> m_serverUrls;  // registration order, no duplicates
  std::string m_intervalRefusal;        // why QV_SERVER_PING_INTERVAL was refused; empty when it was not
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
