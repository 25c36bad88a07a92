// The Python class AsyncRuntime: one model run in the caller's process. Frames go in through
// predict, every result comes back through the user's callback on a framework thread, in frame
// order, with the frame's info text and the user's context object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include "qv_platform.h"
#include "qv_python_model_params.h"

namespace QV {

class CoreRuntimeAsync;

// The user's result callback: the function object that calls the Python callable with the
// interpreter lock taken, and the callable itself, which reports of the callback's failures
// name. Both are empty (the callable None) when no callback is set.
struct PythonResultCallback {
  using Function = std::function<void(pybind11::object, std::string, pybind11::object)>;
  Function function;
  pybind11::object callable;
};

// Builds the core runtime on demand from its own parameters: at the first predict and at the
// first predict after the parameters changed. Every call that may block (building or
// destroying the core runtime, queueing a frame, waiting for results) runs with the
// interpreter lock released and on a reference of its own to the core runtime, so another
// Python thread that rebuilds or drops it meanwhile never pulls it from under the call. The
// waits for results notice Ctrl-C: they raise KeyboardInterrupt (and at their bound Timeout)
// and leave the frames in flight to finish on a thread of their own, as a destroyed runtime does.
//
// Results reach the object through a target that the core runtime's result sink shares; the
// sink takes the interpreter lock and finds the object there, or nothing once the object is
// gone. Every result reaches the callback once: one that has no Python form arrives as an
// error result in its place. An exception of the callback goes to Python's
// unraisable-exception hook and later results still arrive.
//
// In a forked child the core runtime built in the parent is not there (its frames run on the
// parent's threads): the child's object neither waits for it nor destroys it, and its next
// predict builds one of the child's own.
class AsyncRuntime {
 public:
  AsyncRuntime(const std::string& jsonCfg, PythonResultCallback callback, int32_t frameQueueDepth,
               pybind11::object context, int64_t inferenceTimeout_ms, bool updateIfNewer);
  // Called with the interpreter lock held, as Python frees the object.
  virtual ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  void callbackSet(PythonResultCallback callback);

  // Queues the frame (a bytes-like object or a list or tuple of them); raises when no callback
  // is set, when the runtime cannot be built, and once an error result has stopped the runtime
  // (with that result's error text first).
  // Inside the object's own callback it raises rather than wait for room in a full queue.
  void predict(pybind11::handle frame, const std::string& frameInfo);

  ModelParamsPython& paramsGet() { return m_params; }

  int outstandingCountGet() const;

  // At exit: what names this runtime while a result is on its way to its callback or inside it;
  // empty otherwise.
  std::string deliveringNameGet() const;

  // Waits for every outstanding result, at most 2 x outstanding x the inference time-out; on
  // failure (that bound, Ctrl-C) the error is raised at once and the core runtime is let go with
  // its frames in flight (see m_released). First drops the core runtimes let go before whose
  // frames have all been delivered.
  void finish();

  // At interpreter exit, before the finish: every later predict raises but one a result
  // callback makes (a cascade's) until core is given, which closes the core runtime to new
  // frames too (a predict waiting for room gives up).
  void exitClose(bool core);

  // Leaving a with-block: finish, then the core runtime goes.
  void contextExit();

  // Lets the core runtime finish on a thread of its own without waiting for it.
  void runtimeAbandon();

  // What the core runtime's result sink delivers to; shared with the sink, read and written
  // only with the interpreter lock held.
  struct ResultTarget;

 private:
  // The core runtime to queue the next frame on, built anew when there is none or the
  // parameters changed.
  std::shared_ptr<CoreRuntimeAsync> runtimeUpdate();
  void resultDeliver(ResultTarget& target, nlohmann::json&& result, const std::string& frameInfo);
  // Raises when called from inside this object's own result callback, where waiting for
  // results or destroying the core runtime would wait for the very call that waits.
  void deliveryThreadRefuse(const char* operation) const;
  // Raises once exitClose has closed the object.
  void closedRaise() const;
  // Destroys the core runtimes let go by a finish: all of them (waiting for their frames), or
  // those with no frame outstanding.
  void releasedDrop(bool all);
  // Empty when unbuilt. A forked child's access lets go of the parent's core runtime without
  // touching it (its frames run on the parent's threads) and finds none.
  Platform::ProcessOwned<std::shared_ptr<CoreRuntimeAsync>> m_runtime;
  // Core runtimes a finish let go at its bound: their frames go on and still deliver here; the
  // object's end waits for them (past the exit hook it leaves those still busy running).
  Platform::ProcessOwned<std::vector<std::shared_ptr<CoreRuntimeAsync>>> m_released;
  PythonResultCallback m_callback;
  int32_t m_frameQueueDepth;
  int64_t m_inferenceTimeout_ms;  // negative: no limit
  bool m_updateIfNewer;
  bool m_closed = false;  // by exitClose, for good
  bool m_coreClosed = false;  // by exitClose with core, for good
  pybind11::object m_context;
  ModelParamsPython m_params;
  std::shared_ptr<ResultTarget> m_target;  // shared with the result sink of every core runtime built
};

// Registers the class AsyncRuntime in `module`; ModelParams must be registered before.
void asyncRuntimeClassRegister(pybind11::module_& module);

}  // namespace QV

namespace pybind11 {
namespace detail {

// Converts like the binding library's std::function caster (a callable, or None for no
// callback) and keeps the callable as well.
template <>
struct type_caster<QV::PythonResultCallback> {
  using Function = QV::PythonResultCallback::Function;

 public:
  PYBIND11_TYPE_CASTER(QV::PythonResultCallback, make_caster<Function>::name);

  bool load(handle src, bool convert) {
    make_caster<Function> function;
    if (!function.load(src, convert))
      return false;
    value.function = cast_op<Function&&>(std::move(function));
    value.callable = value.function ? reinterpret_borrow<object>(src) : none();
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11
