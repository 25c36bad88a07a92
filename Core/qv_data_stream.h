// Data streams: the source of frames and the sink of results of one job. The pipeline writes
// every result, and every error result, into its job's stream under the frame's number; the
// task runner reads frames from it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_limited_queue.h"
#include "qv_tensor_structs.h"

namespace QV {

class ModelParamsReadAccess;

// The error result of a pipeline and the error reply of both servers: {"success": false,
// "msg": text}. With model parameters the text gets a line (after a line break unless it ends
// with one) naming the model: "When running model '" + its display name + "'".
nlohmann::json errorResponseCreate(const std::string& text, const ModelParamsReadAccess* params);

// Told when a stream it listens to is cut off, on the thread that cuts it.
class StreamCutOffListener {
 public:
  virtual ~StreamCutOffListener() = default;
  // Must not block: the cutting thread may be a server's own.
  virtual void cutOffNotice() noexcept = 0;
};

// Held by shared pointer. resultWrite may be called from several pool workers at once; the
// ordered stream below serialises those calls for the stream it wraps.
class CoreDataStreamIf {
 public:
  CoreDataStreamIf() = default;
  CoreDataStreamIf(const CoreDataStreamIf&) = delete;
  CoreDataStreamIf& operator=(const CoreDataStreamIf&) = delete;
  virtual ~CoreDataStreamIf() = default;

  // Fills the caller's tensors (one per model input) with the next frame and stores its number
  // when frameNumber is given; false once the stream has ended.
  virtual bool frameRead(std::vector<BasicTensor>& frame, int* frameNumber) = 0;

  // Delivers one result, which the stream may take over; frame number -1 is an error report.
  virtual void resultWrite(nlohmann::json& result, int frameNumber) = 0;

  // Delivers an error that belongs to no frame.
  virtual void errorReport(nlohmann::json& error) { resultWrite(error, -1); }

  // The frame ended without a result (its device dropped it): what the stream holds for it
  // alone may go. Any thread.
  virtual void frameDrop(int) {}

  // Returns once the results delivered so far have left, for a stream that queues them; on the
  // thread that reads the frames.
  virtual void resultsFlush() {}

  // Runs the job's finish on the thread that reads the frames. A stream whose client may leave
  // meanwhile watches for that and cuts itself off, so that the work of its frames still in
  // flight may end instead of running its full time for nobody.
  virtual void finishWatch(const std::function<void()>& finish) { finish(); }

  // Whether the stream is cut off: its connection is gone or its server stops, so results of
  // its frames have nowhere to go and work still done for them may end at once. A stream is
  // never cut off unless it says so.
  virtual bool cutOffIs() const { return false; }
  // Tells the listener once the stream is cut off, at once when it already is. Held weakly; a
  // listener given again is kept once, so a stream keeps no more than its listeners.
  virtual void cutOffListen(const std::weak_ptr<StreamCutOffListener>&) {}
  // Whether the stream serves a network client: the errors that its frames raise are then the
  // client's doing, whose error-log records go through the limiter (ClientErrorScope).
  virtual bool clientIs() const { return false; }
};

// A stream of a served connection, which its server cuts off.
class CoreDataStreamCuttable : public CoreDataStreamIf {
 public:
  // Any thread; only the first call tells the listeners.
  void cutOff();
  bool cutOffIs() const override { return m_cut; }
  void cutOffListen(const std::weak_ptr<StreamCutOffListener>& listener) override;
  bool clientIs() const override { return true; }

 private:
  std::atomic<bool> m_cut{false};
  std::mutex m_listenersMutex;  // guards m_listeners, which the cut empties for good
  std::vector<std::weak_ptr<StreamCutOffListener>> m_listeners;
};

// Frames from an in-process tensor queue, results handed to a function object.
class CoreDataStreamMemory : public CoreDataStreamIf {
 public:
  using ResultSink = std::function<void(nlohmann::json& result, int frameNumber)>;

  // capacity 0: the tensor queue is unbounded.
  CoreDataStreamMemory(ResultSink sink, size_t capacity);
  // Closes the tensor queue first, so that a reader waiting in it gives up.
  ~CoreDataStreamMemory() override;

  // Numbers frames 0, 1, 2, ... Each tensor of the frame waits without limit for one queued
  // tensor; a closed queue or a default-constructed tensor (the end marker) ends the stream.
  bool frameRead(std::vector<BasicTensor>& frame, int* frameNumber) override;

  // Calls the sink; an empty sink raises std::bad_function_call.
  void resultWrite(nlohmann::json& result, int frameNumber) override;

  // Queues one input tensor for frameRead, waiting at most timeout_ms for room; false when the
  // queue stayed full or was closed.
  bool tensorPush(BasicTensor&& tensor, double timeout_ms);

 private:
  ResultSink m_sink;
  LimitedQueue<BasicTensor> m_tensors;
  int m_frameCounter = 0;
};

// Wraps another stream: frame reading ends for good at the first end, and results reach the
// wrapped stream strictly in frame order (0, 1, 2, ... without gaps), one call at a time. Error
// reports (frame -1) bypass the order. Reading and writing have independent locks.
class CoreDataStreamOrdered : public CoreDataStreamIf {
 public:
  explicit CoreDataStreamOrdered(std::shared_ptr<CoreDataStreamIf> inner);

  bool frameRead(std::vector<BasicTensor>& frame, int* frameNumber) override;

  // The expected frame goes through at once, followed by every waiting result that continues
  // the run; any other frame waits (a second result for a waiting frame replaces the first, a
  // result for a frame already passed is never delivered). When the wrapped stream raises on
  // the expected frame, nothing advances and the exception reaches the caller, who may write an
  // error result for the same frame. When it raises on a waiting result that the run releases,
  // that result is replaced by an error result with the exception's text, and skipped if the
  // stream refuses that as well: a result that cannot be delivered never holds back the frames
  // behind it.
  void resultWrite(nlohmann::json& result, int frameNumber) override;

  void errorReport(nlohmann::json& error) override;
  void frameDrop(int frameNumber) override { m_inner->frameDrop(frameNumber); }
  // The wrapped stream's, without the write lock: results go on arriving meanwhile.
  void resultsFlush() override { m_inner->resultsFlush(); }
  void finishWatch(const std::function<void()>& finish) override { m_inner->finishWatch(finish); }
  bool cutOffIs() const override { return m_inner->cutOffIs(); }
  void cutOffListen(const std::weak_ptr<StreamCutOffListener>& listener) override { m_inner->cutOffListen(listener); }
  bool clientIs() const override { return m_inner->clientIs(); }

  const std::shared_ptr<CoreDataStreamIf>& innerGet() const { return m_inner; }

 private:
  // Delivers the waiting results that continue the run; under the write mutex.
  void pendingRelease();

  std::shared_ptr<CoreDataStreamIf> m_inner;
  int m_next = 0;  // the frame number expected next
  std::mutex m_readMutex;
  std::mutex m_writeMutex;                 // guards m_next and m_pending
  std::map<int, nlohmann::json> m_pending;  // results that arrived before their turn
  bool m_ended = false;                    // under the read mutex
};

}  // namespace QV
