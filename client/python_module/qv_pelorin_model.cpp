#include "qv_pelorin_model.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "qv_client.h"
#include "qv_error_drop.h"
#include "qv_error_handling.h"
#include "qv_frame_stage.h"
#include "qv_model_query.h"
#include "qv_platform.h"
#include "qv_python_conversions.h"
#include "qv_python_interpreter_gate.h"
#include "qv_python_json.h"
#include "qv_python_model_params.h"
#include "qv_python_unlocked.h"
#include "qv_python_unraisable.h"
#include "qv_trace.h"

namespace py = pybind11;

namespace QV {

QV_TRACE_GROUP_DEFINE(AIModel);

namespace {

// Time-outs of the label-dictionary request, whatever the object's own are.
constexpr uint64_t kLabelConnectionTimeout_ms = 10000;
constexpr uint64_t kLabelInferenceTimeout_ms = 180000;

// The client threads' gate: it closes at exit.
InterpreterGate g_gate;

// Counts itself into a count of calls under way for as long as it lives.
class Counted {
 public:
  explicit Counted(std::atomic<int>& count) : m_count(count) { m_count.fetch_add(1); }
  ~Counted() { m_count.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::atomic<int>& m_count;
};

// The interpreter's main thread, the only one on which signal handlers run.
unsigned long g_mainThread = 0;

// How long the exit waits for the results on their way into a result callback or inside one: a
// callback that has not returned by then (blocked for good, say, on an event no one sets) is
// named, and the program ends without it.
constexpr std::chrono::milliseconds kExitDeliveryBound{2000};

class PythonCallback;

// The result callbacks alive in this process, so that an exit that gives up on one can name it.
// Per process (a forked child's callbacks are its own), and never destroyed: a callback may be
// dropped after the module's statics have gone.
class CallbackRegistry {
 public:
  void add(const PythonCallback* callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callbacks.push_back(callback);
  }

  void remove(const PythonCallback* callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callbacks.erase(std::remove(m_callbacks.begin(), m_callbacks.end(), callback), m_callbacks.end());
  }

  // The names of the callbacks that are delivering a result now, joined by ", ".
  std::string deliveringNamesGet();

 private:
  std::mutex m_mutex;
  std::vector<const PythonCallback*> m_callbacks;
};

CallbackRegistry& callbackRegistryGet() {
  static auto& registry = *new Platform::ProcessLocal<CallbackRegistry>();
  return registry.get();
}

// Registered with atexit, which runs while other threads can still take the lock. A callback
// still inside after the bound is named and left running: the sessions whose client's thread it
// holds are left open rather than ended (ModelSession::exitStuck).
void gateClose() {
  g_gate.close();
  bool passed = false;
  unlockedRun([&passed] { passed = g_gate.passesWait(kExitDeliveryBound); });
  if (passed)
    return;
  const std::string names = callbackRegistryGet().deliveringNamesGet();
  try {
    QV_ERROR(ErrorCode::Timeout,
             "at exit, " + (names.empty() ? std::string("a result callback of a pelorin.AIModelAsync") : names) +
                 " has not returned within the exit's bound: the program ends without it");
  } catch (...) {
    unraisableReport("pelorin.AIModelAsync at interpreter exit");
  }
}

// The interpreter's state of a client's own thread that delivers results, kept from its first
// delivery until the thread ends. The lock taken on a thread Python did not start makes the
// thread's state anew each time and drops it with the lock: per result, a state and its frame
// stack allocated and unmapped again (the unmapping interrupts every processor the module runs
// on). Threads of Python's own (a caller's thread that runs the client's handlers) keep the
// state Python gave them, which is Python's to end.
class DeliveryThreadState {
 public:
  DeliveryThreadState() = default;
  DeliveryThreadState(const DeliveryThreadState&) = delete;
  DeliveryThreadState& operator=(const DeliveryThreadState&) = delete;

  // With the lock taken by lock on this thread.
  void keep(py::gil_scoped_acquire& lock) {
    if (m_kept || !clientThreadIsMarked())
      return;
    lock.inc_ref();
    m_kept = true;
  }

  // At the thread's end; once the interpreter is ending the state is left as it is.
  ~DeliveryThreadState() {
    if (!m_kept)
      return;
    const InterpreterGate::Pass pass(g_gate);
    if (!pass.open() || !Py_IsInitialized())
      return;
    py::gil_scoped_acquire lock;
    lock.dec_ref();  // the reference keep took; the lock's own goes with the state
  }

 private:
  bool m_kept = false;
};

thread_local DeliveryThreadState t_deliveryState;

// The user's result callback as the client's observer holds it. Client threads copy and drop
// the observer without the interpreter lock, so the Python object is reached only through this
// holder, whose last owner drops the callable with the lock taken.
class PythonCallback {
 public:
  // Made with the interpreter lock held; owner names the model in the exit's words.
  PythonCallback(py::object callable, const std::string& owner)
      : m_callable(std::move(callable)), m_name("the result callback " + callableNameGet(m_callable) + " of " + owner) {
    callbackRegistryGet().add(this);
  }
  PythonCallback(const PythonCallback&) = delete;
  PythonCallback& operator=(const PythonCallback&) = delete;

  ~PythonCallback() {
    callbackRegistryGet().remove(this);
    // Counted in like a delivery, so the gate does not close while this takes the lock.
    const InterpreterGate::Pass pass(g_gate);
    if (!pass.open() || !Py_IsInitialized()) {
      m_callable.release();  // the interpreter is ending: leaked rather than touched
      return;
    }
    py::gil_scoped_acquire lock;
    m_callable = py::object();
  }

  // Runs on the client's receiving thread. The client would discard an exception of the
  // callback unseen, so it goes to the unraisable-exception hook instead and the stream goes on.
  void deliver(const nlohmann::json& result, const std::string& frameInfo) {
    const InterpreterGate::Pass pass(g_gate);
    if (!pass.open())
      return;
    const Counted delivering(m_delivering);
    py::gil_scoped_acquire lock;
    t_deliveryState.keep(lock);
    try {
      const bool empty = result.is_null() || ((result.is_object() || result.is_array()) && result.empty());
      py::object value = empty ? py::list() : json2pyobject(result, nlohmann::json());
      py::object text = pythonTextMake(frameInfo);
      QV_FRAME_STAGE("clientCallbackBegin");
      callbackCall(m_callable, std::move(value), std::move(text));
    } catch (...) {
      unraisableReport("pelorin.AIModelAsync result callback");
    }
  }

  bool delivering() const { return m_delivering.load() > 0; }
  const std::string& nameGet() const { return m_name; }

 private:
  static std::string callableNameGet(const py::object& callable) {
    try {
      return py::str(py::getattr(callable, "__qualname__", py::repr(callable))).cast<std::string>();
    } catch (py::error_already_set&) {
      return "(unnamed)";
    }
  }

  py::object m_callable;
  const std::string m_name;
  std::atomic<int> m_delivering{0};
};

std::string CallbackRegistry::deliveringNamesGet() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string names;
  for (const PythonCallback* callback : m_callbacks) {
    if (callback->delivering())
      names += (names.empty() ? "" : ", ") + callback->nameGet();
  }
  return names;
}

ClientResultObserver observerMake(py::object callable, const std::string& owner) {
  auto callback = std::make_shared<PythonCallback>(std::move(callable), owner);
  return [callback](const nlohmann::json& result, const std::string& frameInfo) {
    callback->deliver(result, frameInfo);
  };
}

// One frame: a copy of a C-contiguous buffer's bytes, made while the interpreter lock is held,
// so another Python thread that writes into the buffer while the frame is on its way cannot
// change what is sent. The error texts name the conversion as callers have long matched them.
ClientFrame frameFromBuffer(py::handle object, size_t input) {
  if (PyUnicode_Check(object.ptr()))
    throw std::runtime_error("pybytes2Vector: input " + std::to_string(input) + " is a " +
                             pythonValueDescribe(object) +
                             ": a text prompt is given as bytes, for example text.encode()");
  if (!PyObject_CheckBuffer(object.ptr()))
    throw std::runtime_error("pybytes2Vector: input argument should be bytes array or memoryview");
  const py::buffer_info info = py::reinterpret_borrow<py::buffer>(object).request();
  checkCContiguous(info, "pybytes2Vector");
  checkNativeByteOrder(info, "pybytes2Vector");
  const auto* bytes = static_cast<const char*>(info.ptr);
  return ClientFrame(std::vector<char>(bytes, bytes + static_cast<size_t>(info.itemsize) * static_cast<size_t>(info.size)));
}

// The frames of one prediction: a list or tuple gives one frame per element, any other object
// is the only frame.
ClientFrames pybytes2Vector(py::handle input) {
  ClientFrames frames;
  if (PyList_Check(input.ptr()) || PyTuple_Check(input.ptr())) {
    for (py::handle element : input)
      frames.push_back(frameFromBuffer(element, frames.size()));
  } else {
    frames.push_back(frameFromBuffer(input, 0));
  }
  return frames;
}

// Whether the failure is a signal handler's (its Python error is set).
bool signalRaisedIs(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SignalRaised&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The name of the model the query finds on the server; the interpreter lock stays held.
std::string foundModelNameGet(const std::string& url, const ModelQuery& query) {
  const ModelInfo found = modelFind(url, query);
  if (found.name.empty())
    throw std::runtime_error("No model is found on server '" + url + "' satisfying " + query.textGet());
  return found.name;
}

// One open stream of one model on one server.
class ModelSession {
 public:
  ModelSession(const std::string& url, uint64_t connectionTimeout_ms, uint64_t inferenceTimeout_ms,
               const std::string& modelName, size_t frameQueueDepth, const nlohmann::json& modelParams,
               const ClientResultObserver* observer)
      : m_client(clientMake(url, connectionTimeout_ms, inferenceTimeout_ms)) {
    m_client->waitCheckSet(&signalsCheck);
    m_client->openStream(modelName, frameQueueDepth, modelParams);
    if (observer != nullptr)
      observe(*observer);
  }
  ModelSession(const ModelSession&) = delete;
  ModelSession& operator=(const ModelSession&) = delete;

  Client& client() { return *m_client; }

  // Gives the client the observer, counted in while it delivers a result.
  void observe(const ClientResultObserver& observer) {
    if (!observer) {
      m_client->resultObserve(observer);
      return;
    }
    m_client->resultObserve([delivering = m_delivering, observer](const nlohmann::json& result,
                                                                  const std::string& frameInfo) {
      const Counted counted(*delivering);
      observer(result, frameInfo);
    });
  }

  // Whether the program is exiting while a result callback of this session has not returned
  // (the exit's gate gave up on it): the client's thread is inside the callback, so ending the
  // client would wait for that thread for good.
  bool exitStuck() const { return exitStuck(*m_delivering); }
  // The same of the count of a session's deliveries under way (deliveriesGet).
  static bool exitStuck(const std::atomic<int>& delivering) { return g_gate.closed() && delivering.load() > 0; }

  std::shared_ptr<const std::atomic<int>> deliveriesGet() const { return m_delivering; }

 private:
  // Shared with the observers the client holds, which may outlive this object on a thread.
  std::shared_ptr<std::atomic<int>> m_delivering = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Client> m_client;
};

// Leaves a session open for the rest of the process, its client's thread held by a result
// callback the exit's bound gave up on (ModelSession::exitStuck): its client's destruction would
// join that thread (for good, when the callback never returns), and freeing the client would
// pull the observer and the connection from under the callback. The process ends with both.
void sessionLeak(std::shared_ptr<ModelSession>&& session) { new std::shared_ptr<ModelSession>(std::move(session)); }

// Ends the sessions whose last reference went on a client's thread: that thread may be the one
// the session's client would wait for (or run inside of) while it ends. One thread, started
// at the first hand-over, ends them in order; it is a client thread itself, so a session
// dropped while it ends another (by a callback's last reference) joins the queue. At the
// process's end it ends those still queued, but leaves open the ones a callback holds past the
// exit's bound, and is not waited for while it is inside the end of one such session (handed
// over before the exit): it then ends with the process, its state with it.
class SessionReaper {
 public:
  ~SessionReaper() {
    if (!m_thread.joinable())
      return;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->stopping = true;
    m_state->changed.notify_all();
    while (!m_state->ended) {
      if (m_state->ending && ModelSession::exitStuck(*m_state->ending)) {
        lock.unlock();
        m_thread.detach();
        return;
      }
      m_state->changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    lock.unlock();
    m_thread.join();
  }

  void handOver(std::shared_ptr<ModelSession> session) {
    {
      std::lock_guard<std::mutex> lock(m_state->mutex);
      m_state->sessions.push_back(std::move(session));
      if (!m_thread.joinable())
        m_thread = std::thread([state = m_state] { run(*state); });
    }
    m_state->changed.notify_all();
  }

 private:
  // Shared with the thread, which may outlive the reaper at the process's end.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<ModelSession>> sessions;
    bool stopping = false;
    bool ended = false;
    // The deliveries under way of the session being ended, if any.
    std::shared_ptr<const std::atomic<int>> ending;
  };

  static void run(State& state) {
    clientThreadMark();
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
      state.changed.wait(lock, [&state] { return state.stopping || !state.sessions.empty(); });
      if (state.sessions.empty())
        break;
      std::shared_ptr<ModelSession> session = std::move(state.sessions.front());
      state.sessions.pop_front();
      if (session->exitStuck()) {
        sessionLeak(std::move(session));
        continue;
      }
      state.ending = session->deliveriesGet();
      lock.unlock();
      session.reset();
      lock.lock();
      state.ending.reset();
    }
    state.ended = true;
    state.changed.notify_all();
  }

  std::shared_ptr<State> m_state = std::make_shared<State>();
  std::thread m_thread;
};

// The process's own: a forked child's copy may hold the parent's lock, and waits for the
// parent's thread at its end.
SessionReaper& reaperGet() {
  static Platform::ProcessLocal<SessionReaper> reaper;
  return reaper.get();
}

// Drops a reference to a session; the last one goes without the interpreter lock, since the
// client's destructor joins its receiving thread, which may be waiting for the lock to deliver,
// and never on a client's thread (the reaper takes it). Only Python threads hold sessions, so
// the count cannot change while the lock is held.
void sessionRelease(std::shared_ptr<ModelSession>& session) {
  if (!session)
    return;
  if (session.use_count() > 1) {
    session.reset();
    return;
  }
  // At exit, with a result callback of the session still running past the exit's bound.
  if (session->exitStuck()) {
    sessionLeak(std::move(session));
    return;
  }
  if (clientThreadIsMarked()) {
    reaperGet().handOver(std::move(session));
    return;
  }
  unlockedRun([&session] { session.reset(); });
}

// One call at a time on a model: Python threads that share one wait here for each other, so
// a frame's result is never read by another thread's call, nor its info queued beside another
// frame's write. Waited for without the interpreter lock, which the holder may need (a signal
// check, a conversion). A model's result callback runs on a client thread while a call of a
// Python thread may be waiting for that very result: its own calls on the model do not wait
// (the client keeps their frames whole, and the one waiting gets its room before a callback).
class ModelCallLock {
 public:
  explicit ModelCallLock(std::mutex& mutex) : m_lock(mutex, std::defer_lock) {
    if (clientThreadIsMarked() || m_lock.try_lock())
      return;
    unlockedRun([this] { m_lock.lock(); });
  }
  ModelCallLock(const ModelCallLock&) = delete;
  ModelCallLock& operator=(const ModelCallLock&) = delete;

 private:
  std::unique_lock<std::mutex> m_lock;
};

class AIModel {
 public:
  AIModel(std::string serverUrl, std::string modelName, const ModelParamsPython& modelParams,
          uint64_t connectionTimeout_ms, uint64_t inferenceTimeout_ms)
      : m_serverUrl(std::move(serverUrl)),
        m_modelName(std::move(modelName)),
        m_modelParams(modelParams),
        m_connectionTimeout_ms(connectionTimeout_ms),
        m_inferenceTimeout_ms(inferenceTimeout_ms) {}
  AIModel(const AIModel&) = delete;
  AIModel& operator=(const AIModel&) = delete;

  void sessionOpen() {
    const ModelCallLock call(*m_calls);
    sessionOpenLocked();
  }

  void sessionClose() {
    const ModelCallLock call(*m_calls);
    m_session->reset();
  }

  py::object predict(py::handle input) {
    const ModelCallLock call(*m_calls);
    sessionOpenLocked();
    ClientFrames frames = pybytes2Vector(input);
    std::shared_ptr<ModelSession> session = *m_session;
    nlohmann::json result;
    try {
      unlockedRun([&] { session->client().predict(frames, result); });
    } catch (...) {
      // A failed exchange may leave its reply on the way, where the next frame would read it
      // as its own: every failure ends the session, not only an error result.
      session.reset();
      m_session->reset();
      throw;
    }
    return json2pyobject(result, nlohmann::json());
  }

 private:
  // The opening (connect, upgrade, the opening exchange) waits for the server without the
  // interpreter lock, its waits in slices with the signal check: other Python threads run
  // meanwhile, and Ctrl-C ends it.
  void sessionOpenLocked() {
    if (*m_session)
      return;
    const nlohmann::json params = m_modelParams.jsonGet();
    std::shared_ptr<ModelSession> session;
    unlockedRun([&] {
      session = std::make_shared<ModelSession>(m_serverUrl, m_connectionTimeout_ms, m_inferenceTimeout_ms,
                                               m_modelName, 0, params, nullptr);
    });
    *m_session = std::move(session);
  }

  // The process's own: a parent's thread inside a call holds the parent's at the fork.
  Platform::ProcessOwned<std::mutex> m_calls;
  // A forked child's copy of a client does nothing at its end, no end frame, no shutdown, no
  // wait for a thread: the connection and the threads are the parent's. The child's next call
  // opens a session of its own.
  Platform::ProcessOwned<std::shared_ptr<ModelSession>> m_session;
  std::string m_serverUrl;
  std::string m_modelName;
  ModelParamsPython m_modelParams;
  uint64_t m_connectionTimeout_ms;
  uint64_t m_inferenceTimeout_ms;
};

class AIModelAsync {
 public:
  AIModelAsync(std::string serverUrl, std::string modelName, const ModelParamsPython& modelParams,
               int32_t frameQueueDepth, uint64_t connectionTimeout_ms, uint64_t inferenceTimeout_ms)
      : m_serverUrl(std::move(serverUrl)),
        m_modelName(std::move(modelName)),
        m_modelParams(modelParams),
        m_frameQueueDepth(frameQueueDepth),
        m_connectionTimeout_ms(connectionTimeout_ms),
        m_inferenceTimeout_ms(inferenceTimeout_ms) {
    QV_TRACE_SCOPE(AIModel, "AIModel::AIModelAsync::constructor", Basic);
  }
  AIModelAsync(const AIModelAsync&) = delete;
  AIModelAsync& operator=(const AIModelAsync&) = delete;

  ~AIModelAsync() {
    QV_TRACE_SCOPE(AIModel, "AIModel::AIModelAsync::destructor", Basic);
    // Dropped inside a callback, on the thread that delivers the results: it cannot wait for
    // them, and the reaper ends the session once the thread is free.
    try {
      if (!clientThreadIsMarked())
        stopRunLocked(false);
    } catch (...) {
      errorDropRecord("stopping the run of a model being destroyed");
    }
    try {
      sessionDrop();
    } catch (...) {
      errorDropRecord("dropping the session of a model being destroyed");
    }
  }

  py::object labelDictionary() {
    std::shared_ptr<Client> client = clientMake(m_serverUrl, kLabelConnectionTimeout_ms, kLabelInferenceTimeout_ms);
    const nlohmann::json reply = client->labelDictionary(m_modelName);
    client.reset();
    return json2pyobject(reply, nlohmann::json());
  }

  void startRun() {
    QV_TRACE_SCOPE(AIModel, "AIModel::AIModelAsync::startRun", Detailed);
    const ModelCallLock call(*m_calls);
    startRunLocked();
  }

  void stopRun(bool abort) {
    QV_TRACE_SCOPE(AIModel, "AIModel::AIModelAsync::stopRun", Detailed);
    const ModelCallLock call(*m_calls);
    stopRunLocked(abort);
  }

  void observeOutputStream(std::optional<py::typing::Callable<void(py::object, std::string)>> callback) {
    QV_TRACE_SCOPE(AIModel, "AIModel::AIModelAsync::observeOutputStream", Detailed);
    const ModelCallLock call(*m_calls);
    if (callback) {
      m_observer = observerMake(std::move(*callback), "the pelorin.AIModelAsync of model '" + m_modelName +
                                                          "' on AI server '" + m_serverUrl + "'");
      return;
    }
    m_observer = nullptr;
    if (!*m_session)
      return;
    // Without the interpreter lock: the client may have to wait for a delivery in progress,
    // which takes the lock to call the old callback.
    if (const std::exception_ptr failure = sessionRunUnlocked([](Client& client) { client.resultObserve(nullptr); }))
      std::rethrow_exception(failure);
  }

  int outstandingResultsCountGet() { return sessionGet().client().outstandingResultsCountGet(); }

  void predict(py::handle input, const std::string& frameInfo) {
    QV_TRACE_SCOPE(AIModel, "AIModel::AIModelAsync::predictBytes", Detailed);
    const ModelCallLock call(*m_calls);
    sessionGet();
    ClientFrames frames = pybytes2Vector(input);
    QV_FRAME_STAGE("clientFrameCopied");
    std::shared_ptr<ModelSession> session = *m_session;
    unlockedRun([&] { session->client().dataSend(frames, frameInfo); });
    sessionRelease(session);
  }

  void contextEnter() {
    QV_TRACE_SCOPE(AIModel, "AIModel::AIModelAsync::_enter", Detailed);
    const ModelCallLock call(*m_calls);
    startRunLocked();
  }

  // The results of the block are waited for. A stream error is raised when the block itself
  // ended normally: a failure of the stream must not pass for a successful run; an exception
  // of the block goes on in its place.
  void contextExit(bool blockFailed) {
    QV_TRACE_SCOPE(AIModel, "AIModel::AIModelAsync::_exit", Detailed);
    const ModelCallLock call(*m_calls);
    std::exception_ptr failure;
    try {
      stopRunLocked(false);
    } catch (...) {
      failure = std::current_exception();
    }
    sessionDrop();
    if (failure && !blockFailed)
      std::rethrow_exception(failure);
  }

 private:
  void startRunLocked() {
    const ClientResultObserver observer = m_observer;
    const nlohmann::json params = m_modelParams.jsonGet();
    std::shared_ptr<ModelSession> session = *m_session;
    const bool fresh = !session;
    unlockedRun([&] {
      if (fresh)
        session = std::make_shared<ModelSession>(m_serverUrl, m_connectionTimeout_ms, m_inferenceTimeout_ms,
                                                 m_modelName, frameQueueDepthGet(), params, &observer);
      else
        session->observe(observer);
    });
    if (fresh)
      *m_session = std::move(session);
  }

  void stopRunLocked(bool abort) {
    if (!*m_session)
      return;
    // Its end would wait for the callback's return, which the exit no longer waits for.
    if ((*m_session)->exitStuck())
      QV_ERROR(ErrorCode::OperationFailed, "the run of model '" + m_modelName +
                                               "' is not stopped: the program exits while its result callback has "
                                               "not returned; its session is left open");
    const std::exception_ptr failure = sessionRunUnlocked([abort](Client& client) {
      if (!abort)
        client.dataEnd();
      const std::string error = client.lastErrorGet();
      if (!error.empty())
        throw std::runtime_error(error);
    });
    // Interrupted (Ctrl-C), the stream goes on: a later stop_run waits again.
    if (failure && signalRaisedIs(failure))
      throw py::error_already_set();
    if (failure) {
      sessionDrop();
      std::rethrow_exception(failure);
    }
  }

  ModelSession& sessionGet() {
    if (!*m_session)
      throw std::runtime_error("No active model session");
    return **m_session;
  }

  // Runs work(client) on the session without the interpreter lock and returns what it threw;
  // the reference it held goes as sessionRelease lets it go.
  template <class Work>
  std::exception_ptr sessionRunUnlocked(Work&& work) {
    std::shared_ptr<ModelSession> session = *m_session;
    std::exception_ptr failure;
    unlockedRun([&] {
      try {
        work(session->client());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    sessionRelease(session);
    return failure;
  }

  size_t frameQueueDepthGet() const { return static_cast<size_t>(static_cast<int64_t>(m_frameQueueDepth)); }

  void sessionDrop() {
    std::shared_ptr<ModelSession> session = std::move(*m_session);
    sessionRelease(session);
  }

  // The process's own: a parent's thread inside a call holds the parent's at the fork.
  Platform::ProcessOwned<std::mutex> m_calls;
  std::string m_serverUrl;
  std::string m_modelName;
  ClientResultObserver m_observer;
  // A forked child's copy of a client does nothing at its end, no end frame, no shutdown, no
  // wait for a thread: the connection and the threads are the parent's. The child's next call
  // opens a session of its own.
  Platform::ProcessOwned<std::shared_ptr<ModelSession>> m_session;
  ModelParamsPython m_modelParams;
  int32_t m_frameQueueDepth;
  uint64_t m_connectionTimeout_ms;
  uint64_t m_inferenceTimeout_ms;
};

}  // namespace

void signalsCheck() {
  if (PyThread_get_thread_ident() != g_mainThread || g_gate.closed() || _Py_IsFinalizing())
    return;
  const PyGILState_STATE state = PyGILState_Ensure();
  const int failed = PyErr_CheckSignals();
  PyGILState_Release(state);
  if (failed != 0)
    throw SignalRaised();
}

std::shared_ptr<Client> clientMake(const std::string& url, uint64_t connectionTimeout_ms, uint64_t inferenceTimeout_ms) {
  std::shared_ptr<Client> client = clientCreate(url, connectionTimeout_ms, inferenceTimeout_ms);
  if (!client)
    QV_ERROR(ErrorCode::IncorrectParameter, "No client for the protocol of server URL '" + url + "'");
  return client;
}


void aiModelClassRegister(py::module_& module) {
  g_mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  py::class_<AIModel>(module, "AIModel")
      .def(py::init<std::string, std::string, const ModelParamsPython&, uint64_t, uint64_t>(), py::arg("server_url"),
           py::arg("model_name"), py::arg("model_params") = ModelParamsPython("{}"),
           py::arg("connection_timeout_ms") = 10000, py::arg("inference_timeout_ms") = 180000,
           "Create AI client object to work with QV AI Server at given URL")
      .def(py::init([](const std::string& url, const ModelQuery& query, const ModelParamsPython& params,
                       uint64_t connectionTimeout_ms, uint64_t inferenceTimeout_ms) {
             return std::make_unique<AIModel>(url, foundModelNameGet(url, query), params, connectionTimeout_ms,
                                              inferenceTimeout_ms);
           }),
           py::arg("server_url"), py::arg("model_query"), py::arg("model_params") = ModelParamsPython("{}"),
           py::arg("connection_timeout_ms") = 10000, py::arg("inference_timeout_ms") = 180000,
           "Create AI client object to work with QV AI Server at given URL and find model using model query")
      .def("predict", &AIModel::predict, py::arg("input_bytes"), "Run model on bytes")
      .def("__enter__",
           [](py::object self) {
             self.cast<AIModel&>().sessionOpen();
             return self;
           })
      .def("__exit__", [](AIModel& self, py::object, py::object, py::object) { self.sessionClose(); },
           py::arg("type"), py::arg("value"), py::arg("traceback"));
}

void aiModelAsyncClassRegister(py::module_& module) {
  py::module_::import("atexit").attr("register")(
      py::cpp_function(&gateClose, py::name("AIModelAsync_interpreter_exit_gate")));
  py::class_<AIModelAsync>(module, "AIModelAsync")
      .def(py::init<std::string, std::string, const ModelParamsPython&, int32_t, uint64_t, uint64_t>(),
           py::arg("server_url"), py::arg("model_name"), py::arg("model_params") = ModelParamsPython("{}"),
           py::arg("frame_queue_depth") = 8, py::arg("connection_timeout_ms") = 10000,
           py::arg("inference_timeout_ms") = 180000,
           "Create asynchronous AI client object to work with QV AI Server at given URL")
      .def(py::init([](const std::string& url, const ModelQuery& query, const ModelParamsPython& params,
                       int32_t frameQueueDepth, uint64_t connectionTimeout_ms, uint64_t inferenceTimeout_ms) {
             return std::make_unique<AIModelAsync>(url, foundModelNameGet(url, query), params, frameQueueDepth,
                                                   connectionTimeout_ms, inferenceTimeout_ms);
           }),
           py::arg("server_url"), py::arg("model_query"), py::arg("model_params") = ModelParamsPython("{}"),
           py::arg("frame_queue_depth") = 8, py::arg("connection_timeout_ms") = 10000,
           py::arg("inference_timeout_ms") = 180000,
           "Create asynchronous AI client object to work with QV AI Server at given URL and find model using model "
           "query")
      .def("label_dictionary", &AIModelAsync::labelDictionary, "Get model label dictionary")
      .def("start_run", &AIModelAsync::startRun, "Start inference session")
      .def("stop_run", &AIModelAsync::stopRun, py::arg("abort") = false,
           "Stop inference session: finalize all outstanding predictions")
      .def("observe_output_stream", &AIModelAsync::observeOutputStream, py::arg("callback"),
           "Attach callback to model output")
      .def("get_outstanding_results_count", &AIModelAsync::outstandingResultsCountGet,
           "Get the number of outstanding inference results posted so far")
      .def("predict",
           [](AIModelAsync& self, py::handle input, const TextArgument& info) {
             self.predict(input, textArgumentGet(info, "predict", "info"));
           },
           py::arg("input_bytes"), py::arg("info") = TextArgument{py::str("")}, "Run model on bytes")
      .def("__enter__",
           [](py::object self) {
             self.cast<AIModelAsync&>().contextEnter();
             return self;
           })
      .def("__exit__",
           [](AIModelAsync& self, py::object type, py::object, py::object) { self.contextExit(!type.is_none()); },
           py::arg("type"), py::arg("value"), py::arg("traceback"));
}

}  // namespace QV
