/*
 * Exposes Postprocess to Python: the constructor builds one from a model parameters object, and
 * forward turns the given data into tensors, runs the postprocessor and converts its JSON result
 * to a Python object.
 */
#include "qv_python_processors.h"

#include <memory>

#include "qv_postprocess.h"
#include "qv_postprocess_factory.h"
#include "qv_python_conversions.h"
#include "qv_python_model_params.h"

namespace py = pybind11;

namespace QV {

void postprocessClassRegister(py::module_& module) {
  py::class_<Postprocess, std::unique_ptr<Postprocess>>(module, "Postprocess")
      .def(py::init([](const ModelParamsPython& params) {
             // The factory chooses the concrete class; the Python object owns it through the
             // unique_ptr holder.
             return std::unique_ptr<Postprocess>(postprocessorCreate(params));
           }),
           py::arg("params"), "Create postprocessor from model parameters")
      .def(
          "forward",
          [](Postprocess& postprocess, py::handle data) {
            std::vector<BasicTensor> tensors = numpyarray2TensorVector(data);
            return json2pyobject(postprocess.forward(tensors), nlohmann::json());
          },
          py::arg("data"), "Apply postprocessing on inference output tensors, return result object");
}

}  // namespace QV
