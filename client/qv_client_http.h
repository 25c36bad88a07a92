// The client of an HTTP AI server: request-reply operations are REST calls to its "/v1/" routes
// on one kept-alive connection, inference streams over its WebSocket "/v1/stream".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_client.h"

namespace QV {

class WebSocketClient;

// What one HTTP request brought back. A transport error (no response at all) leaves the status
// 0 and names the failure; otherwise the status, the server's reason phrase and the body.
struct HttpResult {
  std::string transportError;
  long status = 0;
  std::string reason;
  std::string body;
  // The most the body may weigh: kReplySizeMax, kReplySmallSizeMax for a reply small by nature.
  size_t bodyMax = kReplySizeMax;
  // The body passed bodyMax and was cut off there.
  bool bodyTooLarge = false;
  // The server took the connection and closed it without an HTTP answer (reset or cut off).
  bool dropped = false;
};

class ClientHttp final : public Client {
 public:
  // Sends nothing: a wrong address fails at the first request.
  ClientHttp(const ServerAddress& address, size_t connectionTimeoutMs, size_t inferenceTimeoutMs);
  // Waits for the outstanding results and closes the stream; never throws.
  ~ClientHttp() override;

  void modelzooListGet(std::vector<ModelInfo>& list) override;
  nlohmann::json systemInfo() override;
  // Device control has no HTTP form: answered here, without a request.
  nlohmann::json devCtrl(const nlohmann::json& request) override;
  nlohmann::json traceManage(const nlohmann::json& request) override;
  nlohmann::json modelZooManage(const nlohmann::json& request) override;
  bool ping(double sleepMs, bool noThrow) override;
  void openStream(const std::string& modelName, size_t frameQueueDepth, const nlohmann::json& modelParams) override;
  void shutdown() override;
  nlohmann::json labelDictionary(const std::string& modelName) override;
  void predict(ClientFrames& frames, nlohmann::json& result) override;
  void resultObserve(ClientResultObserver observer) override;
  // A frame queue depth of 0 never waits for room. Threads may send at once: each frame's info
  // is queued with its write.
  void dataSend(const ClientFrames& frames, const std::string& frameInfo) override;
  void dataEnd() override;
  int outstandingResultsCountGet() override;
  std::string lastErrorGet() override;

  // One request, tried up to 3 times in a row while no response comes at all, every try within
  // one connection time-out for the whole call and none after a try that timed out; the final
  // result has passed checkHttpResult. The path is sent percent-encoded, exactly as given otherwise.
  HttpResult httpGet(const std::string& path);
  HttpResult httpPost(const std::string& path, const std::string& body, const std::string& contentType,
                      size_t bodyMax = kReplySizeMax);
  // Raises OperationFailed for a transport error (Critical) or a status outside 200..299 (Error).
  // Name kept as callers know it; not to be renamed.
  void checkHttpResult(const HttpResult& result, const std::string& path) const;

 private:
  struct Connection;

  // The path as it goes on the wire, already percent-encoded.
  HttpResult httpRequest(bool post, const std::string& path, const std::string& body, const std::string& contentType,
                         size_t bodyMax = kReplySizeMax);
  // httpRequest without the final check, in at most tries tries.
  HttpResult httpExchange(bool post, const std::string& path, const std::string& body, const std::string& contentType,
                          size_t bodyMax, int tries);
  // The body's value, within a budget of kReplyValuesMax values.
  nlohmann::json jsonReplyGet(const HttpResult& result, const std::string& path) const;

  // With the lock held: waits until at most n predictions are outstanding or an error is stored,
  // each result at most the inference time-out. Raised errors are stored first. True when no
  // error is stored.
  // Name kept as callers know it; not to be renamed.
  // With m_callerDrives, this thread receives the results itself (WebSocketClient::driveBegin
  // done).
  bool waitFor(size_t n, std::unique_lock<std::mutex>& lock);
  // With the lock held: waits until done() or the deadline (false then), in slices between which
  // the wait check runs without the lock; what the check throws comes as WaitInterrupted. With
  // drive, this thread receives meanwhile, the lock released, until the connection closes.
  bool slicedWait(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& done, bool drive = false);
  // Replaces the observer without giving the connection back to the worker.
  void observerSet(ClientResultObserver observer);
  // Runs on the WebSocket worker with the connection's lock held.
  // Name kept as callers know it; not to be renamed.
  void callback_adapter(const std::vector<uint8_t>& message);
  // Name kept as callers know it; not to be renamed.
  void closeStream();

  ServerAddress m_address;
  size_t m_frameQueueDepth = 0;
  size_t m_connectionTimeoutMs;
  size_t m_inferenceTimeoutMs;
  // Shared with the worker, which reads it under m_mutex and calls it without: replacing it never
  // destroys one that is running.
  std::shared_ptr<const ClientResultObserver> m_observer;
  std::unique_ptr<Connection> m_http;
  std::unique_ptr<WebSocketClient> m_webSocket;

  // Held by dataSend throughout, so another thread's frame cannot come between a frame's info
  // and its bytes; taken before m_mutex and before the WebSocket's own lock.
  std::mutex m_sendMutex;
  // Guards the frame-info queue, the last error and the observer pointer; taken after the
  // WebSocket's own lock, never before it.
  std::mutex m_mutex;
  // One entry per prediction sent whose result has not been handled, oldest first.
  std::deque<std::string> m_frameInfo;
  std::string m_lastError;
  // A synchronous predict waits: its thread receives the result itself.
  bool m_callerDrives = false;
  // Signalled whenever a result was handled and when the stream's worker ends.
  std::condition_variable m_condition;
};

}  // namespace QV
