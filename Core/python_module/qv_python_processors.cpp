#include "qv_python_processors.h"

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <pybind11/numpy.h>

#include "qv_error_drop.h"
#include "qv_platform.h"
#include "qv_postprocess.h"
#include "qv_postprocess_factory.h"
#include "qv_preprocess_base.h"
#include "qv_python_conversions.h"
#include "qv_python_interpreter_gate.h"
#include "qv_python_model_params.h"
#include "qv_python_unlocked.h"

namespace py = pybind11;

namespace QV {

namespace {

using TensorVector = std::vector<BasicTensor>;

// The outputs of one call as numpy arrays over the tensors' own buffers. One capsule owns all
// the tensors and every array holds it, so the buffers live until the last array of the call
// is gone, whatever happens to the Preprocess object.
py::list arraysOverTensors(TensorVector&& tensors) {
  auto owned = std::make_unique<TensorVector>(std::move(tensors));
  py::capsule holder(owned.get(), [](void* outputs) { delete static_cast<TensorVector*>(outputs); });
  const TensorVector& outputs = *owned.release();

  py::list arrays;
  for (const BasicTensor& tensor : outputs) {
    const py::dtype dtype(tensor.typeName());
    std::vector<py::ssize_t> shape(tensor.shape.begin(), tensor.shape.end());
    std::vector<py::ssize_t> strides(shape.size());
    py::ssize_t stride = dtype.itemsize();
    for (size_t d = shape.size(); d-- > 0;) {
      strides[d] = stride;
      stride *= shape[d];
    }
    arrays.append(py::array(dtype, shape, strides, tensor.data, holder));
  }
  return arrays;
}

// Closed at exit, before the interpreter begins to shut down, once the releases that went in
// without the interpreter lock have it back: none is then unwound in its destructor. Its count is
// each process's; a forked child's copy is open.
InterpreterGate g_releaseGate;

void releasesEnd() {
  g_releaseGate.close();
  unlockedRun(UnlockedExit::WaitForProcessEnd, [] { g_releaseGate.passesWait(); });
}

// A post-processor of the Python class. Its forward runs without the interpreter lock (a Python
// post-processor waits for its worker for as long as the user's code runs), so the object's
// own lock keeps two Python threads from using the post-processor at once. The lock is the
// process's own: a forked child's copy may have been taken by a thread of the parent.
struct PostprocessObject {
  std::unique_ptr<Postprocess> postprocess;
  Platform::ProcessOwned<std::mutex> lock;

  PostprocessObject() = default;
  PostprocessObject(const PostprocessObject&) = delete;
  PostprocessObject& operator=(const PostprocessObject&) = delete;
  // A Python post-processor's release waits for its worker, which may be computing another
  // object's frame for seconds: other Python threads run meanwhile (the collector may drop the
  // object on any of them). Past the exit gate the release keeps the lock.
  ~PostprocessObject() {
    const InterpreterGate::Pass pass(g_releaseGate);
    if (!postprocess || !pass.open() || _Py_IsFinalizing() || PyGILState_Check() == 0)
      return;
    try {
      unlockedRun(UnlockedExit::WaitForProcessEnd, [this] { postprocess.reset(); });
    } catch (const std::exception&) {
      errorDropRecord("releasing a post-processor being destroyed");
    }
  }
};

}  // namespace

void preprocessClassRegister(py::module_& module) {
  py::class_<Preprocess>(module, "Preprocess")
      .def(py::init([](const ModelParamsPython& params) { return std::make_unique<Preprocess>(params); }),
           py::arg("params"), "Create preprocessor from model parameters")
      .def(
          "forward",
          [](Preprocess& preprocess, py::handle data) {
            return arraysOverTensors(preprocess.forward(pyobject2TensorVector(data)));
          },
          py::arg("data"), "Apply preprocessing on given frame data, return list of numpy arrays");
}

void postprocessClassRegister(py::module_& module) {
  py::module_::import("atexit").attr("register")(
      py::cpp_function(&releasesEnd, py::name("Postprocess_interpreter_exit_wait")));
  py::class_<PostprocessObject>(module, "Postprocess")
      .def(py::init([](const ModelParamsPython& params) {
             // A Python post-processor's load waits for its worker (the user's file and its
             // __init__ run there, up to the time limit): other Python threads run meanwhile.
             const ModelParamsPython copy(params);
             auto object = std::make_unique<PostprocessObject>();
             unlockedRun(UnlockedExit::WaitForProcessEnd, [&] { object->postprocess = postprocessorCreate(copy); });
             return object;
           }),
           py::arg("params"), "Create postprocessor from model parameters")
      .def(
          "forward",
          [](PostprocessObject& object, py::handle data) {
            // Copies: the arrays may change while the lock is released.
            std::vector<BasicTensor> tensors = numpyarray2TensorVector(data);
            nlohmann::json result;
            // Taken with the interpreter lock held, which serialises a child's first look at it.
            std::mutex& lock = object.lock.get();
            unlockedRun(UnlockedExit::WaitForProcessEnd, [&] {
              const std::lock_guard<std::mutex> guard(lock);
              result = object.postprocess->forward(tensors);
            });
            return json2pyobject(result, nlohmann::json());
          },
          py::arg("data"), "Apply postprocessing on inference output tensors, return result object");
}

}  // namespace QV
