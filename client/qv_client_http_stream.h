// The inference stream of ClientHttp: the WebSocket of one stream with the worker thread that
// receives its messages (WebSocketClient), and what the stream's waits share. Internal to the
// client's HTTP implementation (qv_client_http.cpp for the REST calls, qv_client_http_stream.cpp
// for the stream).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "qv_curl.h"
#include "qv_error_drop.h"
#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_model_parameters.h"
#include "qv_platform.h"
#include "qv_protocol_probe.h"
#include "qv_trace.h"
#include "qv_websocket_connect.h"

#include "qv_client_http.h"

QV_TRACE_GROUP_DECLARE(PelorinHttp);

namespace QV {

namespace HttpStream {

using Clock = std::chrono::steady_clock;

// Carries what the wait check threw past the handler that stores stream errors.
struct WaitInterrupted {
  std::exception_ptr cause;
};

inline std::string decimalText(size_t value) { return std::to_string(value); }

// Far enough for any time-out a caller means, near enough not to overflow the clock.
inline Clock::time_point deadlineAfter(size_t ms) {
  constexpr size_t kFarMs = size_t{1} << 40;
  return Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kFarMs)));
}

}  // namespace HttpStream

using HttpStream::Clock;

// One WebSocket connection of a stream and the worker thread that receives its messages. Every
// use of the connection happens under m_mutex; the worker waits for readiness without it.
class WebSocketClient {
 public:
  using MessageHandler = std::function<void(const std::vector<uint8_t>&)>;

  // The worker marks its end under the owner's stateMutex and then wakes the owner's waiters,
  // so a waiter holding stateMutex that sees the mark may wait for the worker's result.
  // Every frame sent must be taken within sendTimeoutMs (negative: no bound); no message may be
  // longer than a stream result. The connect and the handshake end within handshakeTimeoutMs;
  // connected tells whether the connect succeeded, also when the handshake then failed, status
  // the HTTP status of the server's reply (0: none came). The wait check runs between the
  // slices of the connect's and the handshake's waits, and of textSendReceive's.
  WebSocketClient(const std::string& url, int handshakeTimeoutMs, int sendTimeoutMs, std::mutex& stateMutex,
                  std::condition_variable& stateChanged, bool& connected, int& status,
                  std::function<void()> waitCheck)
      : m_url(url),
        m_waitCheck(std::move(waitCheck)),
        m_connection(easywsclient::from_url(url, true, std::string(), handshakeTimeoutMs, &connected, &status,
                                            m_waitCheck)),
        m_stateMutex(stateMutex),
        m_stateChanged(stateChanged) {
    m_connection->limitsSet(kStreamResultSizeMax, sendTimeoutMs);
  }

  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Sends the close frame; the worker flushes it and closes the socket.
  ~WebSocketClient() {
    try {
      {
        const std::unique_lock<std::mutex> guard = callerLock();
        m_connection->close();
      }
      // The worker waits for readiness, which a queued close frame does not bring: woken, it
      // flushes the frame at once rather than when its wait runs out.
      m_connection->wake();
      driveEnd();
      if (m_worker.valid())
        m_worker.get();
    } catch (...) {
      errorDropRecord("closing a WebSocket connection being destroyed");
    }
  }

  // Sends the text as one message and returns the first message that comes back.
  std::string textSendReceive(const std::string& text, int timeoutMs) {
    QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::textSendReceive", Detailed);
    const auto start = Clock::now();
    std::lock_guard<std::mutex> guard(m_mutex);
    m_connection->textSend(text);
    // A poll that finds the reply returns at once; the interval only paces the deadline's check
    // and the wait check's.
    int interval = timeoutMs < 0 ? 50 : timeoutMs / 10 >= 2 ? timeoutMs / 10 : 1;
    if (m_waitCheck)
      interval = std::min(interval, static_cast<int>(main_protocol::kWaitSlice.count()));
    std::string reply;
    struct Store : easywsclient::Callback_Imp {
      std::string& reply;
      explicit Store(std::string& r) : reply(r) {}
      void operator()(const std::string& message) override { reply = message; }
    } store(reply);
    for (;;) {
      if (m_connection->poll(interval))
        m_connection->_dispatchText(store);
      if (!reply.empty())
        return reply;
      // Refused by a close frame: no reply comes.
      if (m_connection->stateGet() == easywsclient::Closed)
        QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: connection closed by WebSocket server at " + m_url +
                                                    " without a reply" + closeTextSuffix());
      if (timeoutMs >= 0 && Clock::now() - start > std::chrono::milliseconds(timeoutMs))
        break;
      if (m_waitCheck)
        m_waitCheck();
    }
    QV_CRITICAL(ErrorCode::Timeout,
                "Timeout " + std::to_string(timeoutMs) + " ms communicating with WebSocket server at " + m_url);
  }

  // Starts the worker, which hands every complete incoming message to the handler; once only.
  void start(MessageHandler handler) {
    QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::callbackSet", Full);
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_worker.valid() || m_ended)
      return;
    m_handler = std::move(handler);
    QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::callbackSet : start_worker", Full);
    m_worker = std::async(std::launch::async, [this] { workerThread(); });
  }

  // Whether the caller is this connection's worker, which cannot wait for its own results.
  bool onWorker() const { return m_workerId.load() == std::this_thread::get_id(); }

  void binarySend(const ClientFrame& frame) {
    QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::binarySend", Detailed, "size %zu", frame.size());
    // The copy and mask of the frame need no lock: the worker is not kept from the connection
    // while a large frame is made.
    easywsclient::PreparedFrame prepared = m_connection->binaryFramePrepare(frame.data(), frame.size());
    {
      std::lock_guard<std::mutex> guard(m_handoffMutex);
      m_handoff.push_back(std::move(prepared));
    }
    // A free connection sends the frame at once; while the worker transfers, the worker is woken
    // to queue and send it after, and this thread goes on to its next frame instead of waiting.
    std::unique_lock<std::mutex> guard(m_mutex, std::try_to_lock);
    if (!guard.owns_lock()) {
      m_connection->wake();
      return;
    }
    handoffQueue();
    m_connection->poll(0);
  }

  // A caller that waits for a reply takes the connection over from the worker, which then
  // waits aside until driveEnd, and receives the reply on its own thread (driveOnce): no
  // hand-over from the worker to the caller per message. The worker first finishes what it
  // was doing, so messages are still handled in their order. False when the worker has ended.
  // Between two such waits nothing reads the connection, as over TCP: what came meanwhile is
  // read by the next wait first.
  bool driveBegin() {
    std::unique_lock<std::mutex> guard(m_driveMutex);
    if (m_driving)
      return !m_workerGone;
    if (m_workerGone || !m_worker.valid())
      return false;
    m_driving = true;
    m_connection->wake();
    m_driveChanged.wait(guard, [this] { return m_workerAside || m_workerGone; });
    if (m_workerGone) {
      m_driving = false;
      return false;
    }
    return true;
  }

  // Gives the connection back to the worker; any thread, any time.
  void driveEnd() {
    {
      std::lock_guard<std::mutex> guard(m_driveMutex);
      if (!m_driving)
        return;
      m_driving = false;
    }
    m_driveChanged.notify_all();
  }

  // After driveBegin: waits at most waitMs for the socket, moves bytes and hands the complete
  // messages to the handler on the calling thread. False once the connection is closed, which
  // gives it back to the worker (which then ends); a failure of the connection does as well
  // and leaves here.
  bool driveOnce(int waitMs) {
    std::vector<std::vector<uint8_t>> messages;
    uint64_t pongs = 0;
    try {
      const std::unique_lock<std::mutex> guard = callerLock();
      if (m_connection->stateGet() == easywsclient::Closed) {
        driveEnd();
        return false;
      }
      handoffQueue();
      m_connection->poll(waitMs);
      m_connection->dispatchBinary([&messages](const std::vector<uint8_t>& message) { messages.push_back(message); });
      pongs = m_connection->pingsAnsweredGet();
    } catch (...) {
      driveEnd();
      throw;
    }
    for (const std::vector<uint8_t>& message : messages)
      m_handler(message);
    pongsNote(pongs);
    return true;
  }

  // Sends a ping; the number that pongsHandledGet reaches once its pong (or a later one's) has
  // come, with every message the server sent before it handed to the handler.

  uint64_t pingSend() {
    QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::pingSend", Detailed);
    const std::unique_lock<std::mutex> guard = callerLock();
    const uint64_t number = m_connection->pingSend();
    // The worker sends it, and dispatches what comes back.
    m_connection->wake();
    return number;
  }
  // With the owner's stateMutex held.
  uint64_t pongsHandledGet() const { return m_pongsHandled; }
  // Whether the worker has ended; with the owner's stateMutex held.
  bool endedGet() const { return m_ended; }

  // Raises whatever ended the worker. True when the worker has ended, also without an error
  // (a close frame from the server); call with the owner's stateMutex held.
  bool errorCheck() {
    QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::errorCheck", Full);
    if (!m_ended)
      return false;
    if (m_worker.valid())
      m_worker.get();
    return true;
  }

  const std::string& urlGet() const { return m_url; }

  // ": " and how the server's close frame ended the connection, when it gave a code (empty
  // otherwise); once the worker has ended, or from the caller that drives the connection.
  std::string closeTextSuffix() const {
    const std::string text = m_connection->closeTextGet();
    return text.empty() ? text : ": " + text;
  }

 private:
  // The connection's lock for a thread other than the worker, which lets it in ahead of itself.
  std::unique_lock<std::mutex> callerLock() {
    ++m_callersWaiting;
    std::unique_lock<std::mutex> guard(m_mutex);
    --m_callersWaiting;
    m_callerLeft.notify_all();
    return guard;
  }

  // Queues the frames handed over, in their order; with m_mutex held. Their send deadlines run
  // from here.
  void handoffQueue() {
    std::deque<easywsclient::PreparedFrame> frames;
    {
      std::lock_guard<std::mutex> guard(m_handoffMutex);
      frames.swap(m_handoff);
    }
    for (easywsclient::PreparedFrame& frame : frames)
      m_connection->preparedSend(std::move(frame));
  }

  // Records the latest ping answered and wakes the owner's waiters when it moved.
  void pongsNote(uint64_t pongs) {
    if (pongs == m_pongsHandled)
      return;
    {
      std::lock_guard<std::mutex> guard(m_stateMutex);
      m_pongsHandled = pongs;
    }
    m_stateChanged.notify_all();
  }

  // While a caller drives the connection, the worker waits here, off the connection.
  void asideWait() {
    std::unique_lock<std::mutex> guard(m_driveMutex);
    if (!m_driving)
      return;
    m_workerAside = true;
    m_driveChanged.notify_all();
    m_driveChanged.wait(guard, [this] { return !m_driving; });
    m_workerAside = false;
  }

  void workerThread() {
    QV_TRACE_SCOPE(PelorinHttp, "PelorinHttp::workerThread", Full);
    Platform::threadNameSet("QVWebSocketClient");
    clientThreadMark();
    m_workerId = std::this_thread::get_id();
    // Runs however the loop ends, after the last use of the connection.
    struct EndMark {
      WebSocketClient& self;
      ~EndMark() {
        {
          std::lock_guard<std::mutex> guard(self.m_driveMutex);
          self.m_workerGone = true;
        }
        self.m_driveChanged.notify_all();
        {
          std::lock_guard<std::mutex> guard(self.m_stateMutex);
          self.m_ended = true;
        }
        self.m_stateChanged.notify_all();
      }
    } endMark{*this};

    std::vector<std::vector<uint8_t>> messages;
    uint64_t pongs = 0;
    while (m_connection->stateGet() != easywsclient::Closed) {
      QV_TRACE_POINT(PelorinHttp, "PelorinHttp::workerThread : loop", Full);
      asideWait();
      if (m_connection->stateGet() == easywsclient::Closed)
        break;
      // Bytes the server does not take are looked at anyway: their deadline may have passed.
      if (!m_connection->poll(-50) && !m_connection->sendPending())
        continue;
      // Woken for a caller that takes the connection over: it transfers, not this thread.
      if (m_driving.load())
        continue;
      QV_TRACE_POINT(PelorinHttp, "PelorinHttp::workerThread : poll1", Full);
      {
        std::unique_lock<std::mutex> guard(m_mutex);
        // A server that floods keeps this loop busy; a caller waiting to send goes first, or
        // it would rarely win the lock and its frame (and its send deadline) would wait for ever.
        m_callerLeft.wait(guard, [this] { return m_callersWaiting.load() == 0; });
        handoffQueue();
        m_connection->poll(0);
        QV_TRACE_POINT(PelorinHttp, "PelorinHttp::workerThread : poll2", Full);
        m_connection->dispatchBinary([&messages](const std::vector<uint8_t>& message) { messages.push_back(message); });
        pongs = m_connection->pingsAnsweredGet();
      }
      // Outside the connection's lock: the handler runs the observer, which may wait for the
      // interpreter lock that a sending thread holds while it waits for this lock.
      for (const std::vector<uint8_t>& message : messages)
        m_handler(message);
      messages.clear();
      pongsNote(pongs);
    }
  }

  std::string m_url;
  std::function<void()> m_waitCheck;
  std::shared_ptr<easywsclient::WebSocket> m_connection;
  std::future<void> m_worker;
  std::atomic<std::thread::id> m_workerId{};
  std::mutex m_mutex;  // around every use of the connection
  std::atomic<int> m_callersWaiting{0};  // threads other than the worker waiting for m_mutex
  std::condition_variable m_callerLeft;  // with m_mutex: one of them has taken it
  std::mutex m_handoffMutex;  // guards m_handoff
  std::deque<easywsclient::PreparedFrame> m_handoff;  // frames made by senders, not yet queued
  // Set before the worker starts, used by the worker and by a caller that drives the
  // connection, never both at once.
  MessageHandler m_handler;
  std::mutex m_driveMutex;  // guards the three below
  std::condition_variable m_driveChanged;
  std::atomic<bool> m_driving{false};  // a caller has the connection (driveBegin to driveEnd)
  bool m_workerAside = false;          // the worker waits in asideWait
  bool m_workerGone = false;           // the worker's loop has ended
  std::mutex& m_stateMutex;
  std::condition_variable& m_stateChanged;
  std::atomic<bool> m_ended{false};  // set under m_stateMutex once the worker is done
  // The latest ping answered whose earlier messages the handler has had; set by the worker under
  // m_stateMutex.
  std::atomic<uint64_t> m_pongsHandled{0};
};

}  // namespace QV
