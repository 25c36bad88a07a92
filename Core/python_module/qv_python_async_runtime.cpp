#include "qv_python_async_runtime.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qv_core_runtime_async.h"
#include "qv_error_drop.h"
#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_python_conversions.h"
#include "qv_python_interpreter_gate.h"
#include "qv_python_json.h"
#include "qv_python_unlocked.h"
#include "qv_python_unraisable.h"
#include "qv_string_utilities.h"

namespace py = pybind11;

namespace QV {

struct AsyncRuntime::ResultTarget {
  explicit ResultTarget(AsyncRuntime* runtime) : owner(runtime) {}
  ResultTarget(const ResultTarget&) = delete;
  ResultTarget& operator=(const ResultTarget&) = delete;

  AsyncRuntime* owner;    // null once the object is gone: results are then dropped
  std::string errorText;  // of the current core runtime's first error result, which stopped it
  std::atomic<int> delivering{0};  // results on their way to the callback or inside it
};

namespace {

// The model's configuration as given: JSON text. A path in its place (a file there, or a name
// ending in ".json") is named as one, not read as JSON that does not parse.
const std::string& configurationTextCheck(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] == '{' || text[first] == '[')
    return text;
  constexpr size_t kPathLengthMax = 4096;
  std::error_code ec;
  const bool file = text.size() <= kPathLengthMax && std::filesystem::is_regular_file(text, ec);
  const bool named = text.size() >= 5 && text.compare(text.size() - 5, 5, ".json") == 0;
  if (file || named)
    QV_ERROR(ErrorCode::IncorrectParameter,
             "AsyncRuntime: the model's configuration is its JSON text, and '" + textQuote(text) + "' is " +
                 (file ? "the path of a file" : "a path") + ": pass the file's text (open(path).read())");
  return text;
}

// The object whose result callback the calling thread is running, if any.
thread_local const AsyncRuntime* t_delivering = nullptr;

class DeliveringScope {
 public:
  explicit DeliveringScope(const AsyncRuntime* runtime) : m_previous(t_delivering) { t_delivering = runtime; }
  ~DeliveringScope() { t_delivering = m_previous; }
  DeliveringScope(const DeliveringScope&) = delete;
  DeliveringScope& operator=(const DeliveringScope&) = delete;

 private:
  const AsyncRuntime* m_previous;
};

// Counts a result on its way to a callback for as long as it lives.
class DeliveryCount {
 public:
  explicit DeliveryCount(std::atomic<int>& count) : m_count(count) { ++m_count; }
  ~DeliveryCount() { --m_count; }
  DeliveryCount(const DeliveryCount&) = delete;
  DeliveryCount& operator=(const DeliveryCount&) = delete;

 private:
  std::atomic<int>& m_count;
};

// The objects alive now; guarded by the interpreter lock. Never freed: objects that outlive the
// interpreter (kept in a reference cycle) still take themselves out of it.
std::unordered_set<AsyncRuntime*>& liveRuntimes() {
  static auto* live = new std::unordered_set<AsyncRuntime*>();
  return *live;
}

// Pool threads must not take the interpreter lock once the interpreter has begun to shut down:
// Python ends a thread that asks for it then inside the call, in the middle of the core's code.
// The gate closes at exit, after the live objects finished their frames; from then on results
// reach nobody. A pass counts a delivery in before it looks at the gate, and closing waits for
// the deliveries counted in.
InterpreterGate g_gate;

bool timeoutIs(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const QVException& error) {
    return error.code() == static_cast<int>(ErrorCode::Timeout);
  } catch (...) {
    return false;
  }
}

// Drops a reference to a core runtime with the interpreter lock released: when it is the last
// one, the destructor waits for frames in flight, whose results need the lock.
void runtimeDrop(std::shared_ptr<CoreRuntimeAsync>& runtime) {
  if (!runtime)
    return;
  const std::exception_ptr failure = unlockedCatch([&runtime]() { runtime.reset(); });
  if (failure)
    std::rethrow_exception(failure);
}

// Drops a reference to a core runtime on a thread of its own, where nobody can wait for its
// frames in flight: inside its own result callback, or after a wait for them was interrupted.
// Its results still reach the object while it lives.
void runtimeDropDetached(std::shared_ptr<CoreRuntimeAsync>&& runtime) {
  if (!runtime)
    return;
  // Held on the heap: should no thread be had, the runtime stays until the process ends
  // rather than being destroyed here, where its frames cannot finish.
  auto* held = new std::shared_ptr<CoreRuntimeAsync>(std::move(runtime));
  try {
    std::thread([held]() { delete held; }).detach();
  } catch (...) {
    errorDropRecord("starting the thread that drops a runtime");
  }
}

// Keeps a core runtime whose frames in flight may never end for the rest of the process: past
// the exit hook nothing may wait for them, and a destruction on a thread of its own would run
// into the interpreter's and the core's teardown.
void runtimeLeak(std::shared_ptr<CoreRuntimeAsync>&& runtime) {
  if (runtime)
    new std::shared_ptr<CoreRuntimeAsync>(std::move(runtime));
}

// How long the exit waits, once every runtime finished or spent its finish's bound, for the
// results still on their way to a callback or inside one: a callback that has not returned by
// then (blocked for good, say, on a full queue no one reads) is named, and the program ends
// without it.
constexpr std::chrono::milliseconds kExitDeliveryBound{2000};

// What names a runtime in the exit's words: its callback and its model.
std::string runtimeNameGet(const py::object& callable, const std::string& modelPath) {
  std::string callback;
  try {
    callback = py::str(py::getattr(callable, "__qualname__", py::repr(callable))).cast<std::string>();
  } catch (py::error_already_set&) {
    callback = "(unnamed)";
  }
  return "the result callback " + callback + " of the Kestrum.AsyncRuntime of model '" + modelPath + "'";
}

// Closes the gate and waits, at most kExitDeliveryBound, for the deliveries counted in; those
// still under way then are reported, naming their runtimes, and left to end with the process.
void gateClose(const std::vector<py::object>& live) {
  g_gate.close();
  bool passed = false;
  const std::exception_ptr failure =
      unlockedCatch([&passed]() { passed = g_gate.passesWait(kExitDeliveryBound); });
  if (failure)
    std::rethrow_exception(failure);
  if (passed)
    return;
  std::string names;
  for (const py::object& runtime : live) {
    const std::string name = runtime.cast<AsyncRuntime&>().deliveringNameGet();
    if (!name.empty())
      names += (names.empty() ? "" : ", ") + name;
  }
  try {
    QV_ERROR(ErrorCode::Timeout, "at exit, " + (names.empty() ? std::string("a runtime's result callback") : names) +
                                     " has not returned within the exit's bound: the program ends without it");
  } catch (...) {
    unraisableReport(py::str("Kestrum.AsyncRuntime at interpreter exit"));
  }
}

// Registered with atexit, which runs before the interpreter begins to shut down: the runtimes are
// closed to new frames, and the results of frames still in flight are delivered, each runtime
// within its finish's bound, while threads can still take the lock. Ctrl-C during
// that wait lets the process end: the runtimes not finished yet are left to finish on threads
// of their own, delivering to nobody, and the KeyboardInterrupt goes on.
void interpreterExitPrepare() {
  std::vector<py::object> live;
  for (AsyncRuntime* runtime : liveRuntimes())
    live.push_back(py::cast(runtime, py::return_value_policy::reference));
  // Closed first, all of them: a thread that goes on predicting (a daemon thread streaming)
  // would otherwise keep frames outstanding until the finish's bound. A result callback may
  // still pass frames on to another runtime (a cascade): the runtimes are finished in rounds
  // until none has a frame outstanding, as many rounds as there are runtimes (a cycle of
  // callbacks ends there), and only then closed for good.
  for (const py::object& runtime : live)
    runtime.cast<AsyncRuntime&>().exitClose(false);
  // A runtime whose finish failed (its bound passed: a callback that does not return, a device
  // that does not answer) is not waited for again in a later round.
  std::vector<bool> spent(live.size(), false);
  const size_t rounds = live.size();
  for (size_t round = 0; round < rounds; ++round) {
    bool busy = false;
    for (size_t i = 0; i < live.size(); ++i)
      busy = busy || (!spent[i] && live[i].cast<AsyncRuntime&>().outstandingCountGet() > 0);
    if (!busy && round > 0)
      break;
    for (size_t i = 0; i < live.size(); ++i) {
      if (round + 1 == rounds)
        live[i].cast<AsyncRuntime&>().exitClose(true);
      if (spent[i])
        continue;
      try {
        live[i].cast<AsyncRuntime&>().finish();
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_KeyboardInterrupt)) {
          spent[i] = true;
          unraisableReport(py::str("Kestrum.AsyncRuntime at interpreter exit"));
          continue;
        }
        for (size_t j = 0; j < live.size(); ++j)
          live[j].cast<AsyncRuntime&>().exitClose(true);
        for (size_t j = i; j < live.size(); ++j)
          live[j].cast<AsyncRuntime&>().runtimeAbandon();
        gateClose(live);
        throw;
      } catch (...) {
        spent[i] = true;
        unraisableReport(py::str("Kestrum.AsyncRuntime at interpreter exit"));
      }
    }
  }
  for (const py::object& runtime : live)
    runtime.cast<AsyncRuntime&>().exitClose(true);
  gateClose(live);
}

}  // namespace

AsyncRuntime::AsyncRuntime(const std::string& jsonCfg, PythonResultCallback callback, int32_t frameQueueDepth,
                           py::object context, int64_t inferenceTimeout_ms, bool updateIfNewer)
    : m_callback(std::move(callback)),
      m_frameQueueDepth(frameQueueDepth),
      m_inferenceTimeout_ms(inferenceTimeout_ms),
      m_updateIfNewer(updateIfNewer),
      m_context(std::move(context)),
      m_params(configurationTextCheck(jsonCfg)),
      m_target(std::make_shared<ResultTarget>(this)) {
  if (frameQueueDepth < 0)
    QV_ERROR(ErrorCode::IncorrectParameter,
             "AsyncRuntime: frame_queue_depth must be 0 (unlimited) or more, not " + std::to_string(frameQueueDepth));
  liveRuntimes().insert(this);
}

AsyncRuntime::~AsyncRuntime() {
  liveRuntimes().erase(this);
  if (t_delivering == this) {
    // The last reference went inside this object's own callback, on the thread that delivers
    // its results: the core runtime cannot finish here, since finishing waits for this very
    // delivery. Later results find no object, and another thread destroys the core runtime
    // once this delivery is over.
    m_target->owner = nullptr;
    runtimeDropDetached(std::move(*m_runtime));
    for (std::shared_ptr<CoreRuntimeAsync>& released : *m_released)
      runtimeDropDetached(std::move(released));
    return;
  }
  if (m_coreClosed) {
    // Past the exit hook, which gave the frames their bound: those still outstanding (a callback
    // that never returned) are not waited for again.
    if (*m_runtime && (*m_runtime)->outstandingCountGet() > 0)
      m_released->push_back(std::move(*m_runtime));
  } else {
    try {
      finish();
    } catch (...) {
      unraisableReport(py::str("Kestrum.AsyncRuntime.__del__"));
    }
  }
  try {
    runtimeDrop(*m_runtime);
    // Past the exit hook, frames that outlived their finish's bound are left running.
    if (m_closed)
      for (std::shared_ptr<CoreRuntimeAsync>& released : *m_released)
        if (released->outstandingCountGet() > 0)
          runtimeLeak(std::move(released));
    releasedDrop(true);
  } catch (...) {
    unraisableReport(py::str("Kestrum.AsyncRuntime.__del__"));
  }
  m_target->owner = nullptr;
}

void AsyncRuntime::callbackSet(PythonResultCallback callback) {
  // The sink reads the callback only with the interpreter lock held, so replacing it is safe
  // also while results are being delivered; the core runtime's own slot is never rewritten.
  m_callback = std::move(callback);
}

void AsyncRuntime::deliveryThreadRefuse(const char* operation) const {
  if (t_delivering == this)
    QV_ERROR(ErrorCode::IncorrectApiUsage,
             std::string(operation) + ": not possible from inside the runtime's own result callback");
}

std::shared_ptr<CoreRuntimeAsync> AsyncRuntime::runtimeUpdate() {
  if (*m_runtime && !m_params.dirtyGet())
    return *m_runtime;
  deliveryThreadRefuse("predict (rebuilding the runtime after a parameter change)");
  // The text and the flag are taken before the lock is released: a parameter changed while the
  // runtime is being built marks it dirty again, for the next predict. A collection that does
  // not serialise (a string that is not UTF-8) raises here, before anything changed.
  const std::string text = m_params.jsonGet().dump();
  CoreRuntimeAsync::ResultCallback sink = [target = m_target](nlohmann::json&& result, const std::string& frameInfo) {
    const InterpreterGate::Pass pass(g_gate);
    if (!pass.open())
      return;
    // A core thread (one Python did not start) keeps the interpreter state its first delivery
    // makes, for good. Made anew with each result, Python would hold its list of thread states
    // locked each time, without the interpreter lock: a fork of the program meanwhile leaves that
    // lock held in the child, whose first step (Python's own after-fork) then waits for good. A
    // kept state outlives its thread and goes with the interpreter: dropping it at the thread's
    // end would take the interpreter lock there, while the thread that joins the core's threads
    // may hold it.
    const bool foreign = PyGILState_GetThisThreadState() == nullptr;
    py::gil_scoped_acquire locked;
    if (foreign)
      locked.inc_ref();
    if (AsyncRuntime* owner = target->owner) {
      const DeliveryCount counted(target->delivering);
      owner->resultDeliver(*target, std::move(result), frameInfo);
    }
  };
  const bool wasDirty = m_params.dirtyGet();
  m_params.dirtySet(false);
  std::shared_ptr<CoreRuntimeAsync> stale = std::move(*m_runtime);
  std::shared_ptr<CoreRuntimeAsync> fresh;
  const std::exception_ptr failure = unlockedCatch([&]() {
    // The stale runtime's frames in flight still reach the callback while it finishes.
    stale.reset();
    fresh = std::make_shared<CoreRuntimeAsync>(text, std::move(sink), static_cast<size_t>(m_frameQueueDepth),
                                               static_cast<double>(m_inferenceTimeout_ms), m_updateIfNewer);
  });
  if (failure) {
    if (wasDirty)
      m_params.dirtySet(true);
    std::rethrow_exception(failure);
  }
  // The stale runtime delivered its last results while it was destroyed above.
  m_target->errorText.clear();
  // Another Python thread may have built one meanwhile; the later build wins.
  std::shared_ptr<CoreRuntimeAsync> displaced = std::move(*m_runtime);
  *m_runtime = fresh;
  runtimeDrop(displaced);
  return fresh;
}

void AsyncRuntime::closedRaise() const {
  // During the exit's finish a result callback still passes frames on (a cascade): they are
  // taken, and finished in a later round.
  if (m_closed && !(t_delivering != nullptr && !m_coreClosed))
    QV_ERROR(ErrorCode::OperationFailed, "predict: the frame was not queued: the runtime is closed, as the program exits");
}

void AsyncRuntime::exitClose(bool core) {
  m_closed = true;
  if (!core)
    return;
  m_coreClosed = true;
  if (*m_runtime)
    (*m_runtime)->close();
}

void AsyncRuntime::predict(py::handle frame, const std::string& frameInfo) {
  if (!m_callback.function)
    QV_ERROR(ErrorCode::NotInitialized, "predict: result callback is not set");
  closedRaise();
  // The frame goes to the runtime held here: whenever the lock is released, another thread's
  // rebuild or failing finish may take the object's own away.
  std::shared_ptr<CoreRuntimeAsync> runtime = runtimeUpdate();
  if (m_coreClosed) {
    // Closed while this thread built the runtime.
    runtime->close();
    closedRaise();
  }
  std::vector<BasicTensor> tensors;
  try {
    tensors = pyobject2TensorVector(frame);
  } catch (...) {
    runtimeDrop(runtime);
    throw;
  }
  // Inside the callback the room for the frame can only come from the callback's own return.
  const bool delivering = t_delivering == this;
  bool queued = false;
  const std::exception_ptr failure = unlockedCatch([&]() {
    const std::shared_ptr<CoreRuntimeAsync> held = std::move(runtime);
    queued = delivering ? held->predict(tensors, frameInfo, 0.0) : held->predict(tensors, frameInfo);
  });
  if (failure) {
    if (delivering && timeoutIs(failure))
      deliveryThreadRefuse("predict (waiting for room in the full frame queue)");
    std::rethrow_exception(failure);
  }
  if (queued)
    return;
  closedRaise();
  // The sink stored the error text before the core runtime marked itself stopped.
  errorRaise(__FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__, static_cast<int>(ErrorSeverity::Error),
             static_cast<int>(ErrorCode::OperationFailed),
             "predict: the frame was not queued: the runtime stopped at an earlier error result", m_target->errorText);
}

std::string AsyncRuntime::deliveringNameGet() const {
  if (m_target->delivering.load() == 0)
    return std::string();
  std::string modelPath;
  try {
    modelPath = m_params.ModelPath_get(0);
  } catch (const std::exception&) {
    // A collection without a model path: the callback alone names the runtime.
  }
  return runtimeNameGet(m_callback.callable, modelPath);
}

int AsyncRuntime::outstandingCountGet() const {
  int count = *m_runtime ? (*m_runtime)->outstandingCountGet() : 0;
  for (const std::shared_ptr<CoreRuntimeAsync>& released : *m_released)
    count += released ? released->outstandingCountGet() : 0;
  return count;
}

void AsyncRuntime::releasedDrop(bool all) {
  std::vector<std::shared_ptr<CoreRuntimeAsync>> dropped;
  std::vector<std::shared_ptr<CoreRuntimeAsync>>& released = *m_released;
  for (auto it = released.begin(); it != released.end();) {
    if (!*it || all || (*it)->outstandingCountGet() == 0) {
      dropped.push_back(std::move(*it));
      it = released.erase(it);
    } else {
      ++it;
    }
  }
  // Each destruction releases the interpreter lock: the list may change meanwhile, these are
  // out of it already.
  for (std::shared_ptr<CoreRuntimeAsync>& runtime : dropped)
    runtimeDrop(runtime);
}

void AsyncRuntime::finish() {
  if (!*m_runtime && m_released->empty())
    return;
  deliveryThreadRefuse("finish");
  // The current core runtime first, then those let go before, each within its own bound.
  std::shared_ptr<CoreRuntimeAsync> current = *m_runtime;
  const CoreRuntimeAsync* waited = current.get();
  std::vector<std::shared_ptr<CoreRuntimeAsync>> earlier = *m_released;
  bool currentDone = false;
  const std::exception_ptr failure = unlockedCatch([&](Unlocked& unlocked) {
    const std::shared_ptr<CoreRuntimeAsync> held = std::move(current);
    const std::vector<std::shared_ptr<CoreRuntimeAsync>> heldEarlier = std::move(earlier);
    const auto poll = [&unlocked] { unlocked.signalsCheck(); };
    if (held)
      held->wait(poll);
    currentDone = true;
    for (const std::shared_ptr<CoreRuntimeAsync>& runtime : heldEarlier)
      runtime->wait(poll);
  });
  releasedDrop(false);
  if (!failure)
    return;
  // Waiting again for the frames in flight, in the core runtime's destructor, would undo the
  // bound or the interruption. Interrupted (Ctrl-C), the core runtime finishes on a thread of
  // its own; at the bound it is let go, its frames go on and their results still reach the
  // callback, and it goes once they have (at a later finish, or with this object).
  // Another thread may have rebuilt the object's own meanwhile.
  if (!currentDone && waited != nullptr && m_runtime->get() == waited) {
    std::shared_ptr<CoreRuntimeAsync> failed = std::move(*m_runtime);
    try {
      std::rethrow_exception(failure);
    } catch (const SignalRaised&) {
      runtimeDropDetached(std::move(failed));
    } catch (...) {
      m_released->push_back(std::move(failed));
    }
  }
  unlockedFailureRaise(failure);
}

void AsyncRuntime::runtimeAbandon() {
  runtimeDropDetached(std::move(*m_runtime));
}

void AsyncRuntime::contextExit() {
  finish();
  std::shared_ptr<CoreRuntimeAsync> finished = std::move(*m_runtime);
  runtimeDrop(finished);
}

namespace {

// What the callback receives for a result that has no Python form (nested deeper than the
// interpreter allows, or a text that is not UTF-8): an error result in its place, with the
// result's own error text when it was one.
py::object resultConvert(const nlohmann::json& result, const std::string& errorText) {
  std::string reason;
  try {
    return json2pyobject(result, nlohmann::json());
  } catch (py::error_already_set& error) {
    reason = error.what();
  } catch (const std::exception& error) {
    reason = error.what();
  }
  py::dict replacement;
  replacement["success"] = false;
  replacement["msg"] = pythonTextMake(errorText.empty() ? "The result could not be converted to Python: " + reason
                                                        : errorText);
  return std::move(replacement);
}

}  // namespace

void AsyncRuntime::resultDeliver(ResultTarget& target, nlohmann::json&& result, const std::string& frameInfo) {
  std::string errorText;
  try {
    errorText = JsonHelper::errorCheck(result, std::string(), false);
  } catch (const std::exception&) {
    // A "success" or "msg" of another kind: no error result of the framework's.
  }
  if (target.errorText.empty())
    target.errorText = errorText;
  if (!m_callback.function)
    return;
  // Copies: the callback may replace the callback or drop the last reference to this object.
  const py::object callable = m_callback.callable;
  py::object context = m_context;
  const DeliveringScope delivering(this);
  try {
    py::object value = resultConvert(result, errorText);
    py::object text = pythonTextMake(frameInfo);
    callbackCall(callable, std::move(value), std::move(text), std::move(context));
  } catch (...) {
    unraisableReport(callable);
  }
}

void asyncRuntimeClassRegister(py::module_& module) {
  py::module_::import("atexit").attr("register")(
      py::cpp_function(&interpreterExitPrepare, py::name("AsyncRuntime_interpreter_exit_wait")));
  py::class_<AsyncRuntime>(module, "AsyncRuntime")
      .def(py::init([](const std::string& jsonCfg, PythonResultCallback callback, int32_t frameQueueDepth,
                       py::object context, int64_t inferenceTimeout_ms, bool updateIfNewer) {
             return std::make_unique<AsyncRuntime>(jsonCfg, std::move(callback), frameQueueDepth, std::move(context),
                                                   inferenceTimeout_ms, updateIfNewer);
           }),
           py::arg("json_cfg"), py::arg("callback"), py::arg("frame_queue_depth") = 8,
           py::arg("context") = py::none(), py::arg("inference_timeout_ms") = 180000,
           py::arg("update_if_newer") = false)
      .def("set_callback", &AsyncRuntime::callbackSet, py::arg("callback"), "Attach callback to model output")
      .def("predict",
           [](AsyncRuntime& self, py::handle frame, const TextArgument& frameInfo) {
             self.predict(frame, textArgumentGet(frameInfo, "predict", "frame_info"));
           },
           py::arg("frame"), py::arg("frame_info"),
           "Schedule model prediction on a byte array")
      .def_property_readonly("params", &AsyncRuntime::paramsGet, py::return_value_policy::reference_internal,
                             "Get model parameters collection")
      .def("get_outstanding_results_count", &AsyncRuntime::outstandingCountGet,
           "Get the number of outstanding inference results posted so far")
      .def("finish", &AsyncRuntime::finish, "Finalize all outstanding predictions")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](AsyncRuntime& runtime, const py::object& /*type*/, const py::object& /*value*/,
             const py::object& /*traceback*/) { runtime.contextExit(); },
          py::arg("type"), py::arg("value"), py::arg("traceback"));
}

}  // namespace QV
