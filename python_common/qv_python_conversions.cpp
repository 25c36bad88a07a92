/*
 * Converts between Python values and the library's tensors, JSON values and strings. On the way
 * in, Python buffers are checked for layout and item type, then their bytes are copied into
 * tensors, one for each item of a list or tuple or one for a lone object. On the way out, JSON
 * becomes Python objects recursively, and binary data becomes a numpy array where its parent
 * object gives a shape and a type. Error texts have helpers of their own, so that a message with
 * broken UTF-8 still reaches Python. Calls that touch Python objects need the interpreter lock
 * held.
 */
#include "qv_python_conversions.h"

#include <cmath>
#include <cstring>

#include <pybind11/numpy.h>

#include "qv_checked_size.h"
#include "qv_error_handling.h"
#include "qv_python_recursion_guard.h"

namespace py = pybind11;

namespace QV {

namespace {

// Only a list or a tuple counts as several inputs; another sequence, such as bytes or a numpy
// array, is converted whole as input 0. The convert call runs before its result is appended, so
// tensors.size() is the item's position. An empty list gives an empty vector.
template <typename Converter>
std::vector<BasicTensor> tensorVectorMake(py::handle object, Converter convert) {
  std::vector<BasicTensor> tensors;
  if (PyList_Check(object.ptr()) || PyTuple_Check(object.ptr())) {
    const auto sequence = py::reinterpret_borrow<py::sequence>(object);
    tensors.reserve(sequence.size());
    for (py::handle item : sequence) tensors.push_back(convert(item, tensors.size()));
  } else {
    tensors.push_back(convert(object, 0));
  }
  return tensors;
}

// Read-only view with strides and format; released when the result goes.
py::buffer_info bufferRequest(py::handle object) {
  // No write access is asked for, so read-only exporters such as bytes are accepted too.
  return py::reinterpret_borrow<py::buffer>(object).request(false);
}

// The tensor's storage follows from type and shape, the copy from the buffer's item size and
// count. Callers must make the two agree, and must have checked contiguity, since the copy ignores
// strides.
BasicTensor tensorFromBuffer(const py::buffer_info& info, QVType type, const std::vector<size_t>& shape) {
  BasicTensor tensor(0, std::string(), shape, type, QuantParams{});
  const size_t bytes = static_cast<size_t>(info.itemsize) * static_cast<size_t>(info.size);
  if (bytes != 0) std::memcpy(tensor.data, info.ptr, bytes);
  return tensor;
}

// Copies the data into an array that owns its memory, so the result may outlive the JSON value. A
// missing or mistyped "type" or "shape" raises from the JSON library.
py::object numpyArrayFromBinary(const nlohmann::json::binary_t& data, const nlohmann::json& tensorObject) {
  const auto typeText = tensorObject.at("type").get<std::string>();
  const auto shape = tensorObject.at("shape").get<std::vector<size_t>>();
  const py::dtype dtype(typeNameSuffixStrip(qvType2CTypeName(string2QvType(typeText.c_str()))));
  const size_t itemSize = static_cast<size_t>(dtype.itemsize());

  // Checked before any allocation or copy, so a shape whose byte count does not fit is refused as
  // well. Data longer than the shape needs is accepted and its tail ignored.
  size_t bytes = 0;
  if (!shapeSizeFits(shape, itemSize, bytes) || bytes > data.size())
    QV_ERROR(ErrorCode::IncorrectParameter,
             "json2pyobject: tensor data of " + std::to_string(data.size()) + " bytes is too short for shape [" +
                 shapeToString(shape) + "] of type '" + typeText + "'");

  // Row-major strides, built from the last dimension outwards: shape [2, 3] with 4-byte items
  // gives strides [12, 4].
  std::vector<py::ssize_t> extents(shape.begin(), shape.end());
  std::vector<py::ssize_t> strides(shape.size());
  py::ssize_t stride = static_cast<py::ssize_t>(itemSize);
  for (size_t d = shape.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= extents[d];
  }
  py::array array(dtype, extents, strides);
  if (bytes != 0) std::memcpy(array.mutable_data(), data.data(), bytes);
  return std::move(array);
}

}  // namespace

// Takes any contiguous buffer as raw bytes: three 4-byte floats become a QV_INT8 tensor of shape
// [12], the original item type and shape being dropped. A str is refused first, because it offers
// no buffer and would otherwise get the less helpful message below. The input number serves only
// that error text.
BasicTensor pybytes2Tensor(py::handle object, size_t input) {
  if (PyUnicode_Check(object.ptr()))
    QV_ERROR(ErrorCode::IncorrectParameter, "pybytes2Tensor: input " + std::to_string(input) + " is a " +
                                                pythonValueDescribe(object) +
                                                ": a text prompt is given as bytes, for example text.encode()");
  if (!PyObject_CheckBuffer(object.ptr()))
    QV_ERROR(ErrorCode::IncorrectParameter, "pybytes2Tensor: input argument should be bytes array or memoryview");
  const py::buffer_info info = bufferRequest(object);
  // The bytes of an array of Python objects are the objects' addresses, no data.
  if (info.format.find('O') != std::string::npos)
    QV_ERROR(ErrorCode::IncorrectParameter, "pybytes2Tensor: unsupported numpy dtype format '" + info.format + "'");
  checkCContiguous(info, "pybytes2Tensor");
  checkNativeByteOrder(info, "pybytes2Tensor");
  const size_t bytes = static_cast<size_t>(info.itemsize) * static_cast<size_t>(info.size);
  return tensorFromBuffer(info, QV_INT8, {bytes});
}

std::vector<BasicTensor> pyobject2TensorVector(py::handle frame) { return tensorVectorMake(frame, pybytes2Tensor); }

QVType bufferFormatToType(const std::string& format, py::ssize_t itemSize) {
  if (format.empty()) return QV_UNDEFINED;
  // A single type character, optionally after a mark of this (little-endian) machine's byte
  // order: big-endian data, repeat counts and complex types ("Zf") would otherwise be read as
  // plain numbers of the wrong value.
  if (format.size() > 2) return QV_UNDEFINED;
  // For example "<f" passes, while ">f" and "2f" are refused for their first character.
  if (format.size() == 2 && std::strchr("@=<", format[0]) == nullptr) return QV_UNDEFINED;
  switch (format.back()) {
    case 'B': return QV_UINT8;
    case 'b': return QV_INT8;
    case 'H': return QV_UINT16;
    case 'h': return QV_INT16;
    // The width of the C integer types behind these letters varies with platform and byte-order
    // mark, so the item size decides: 'l' with 4-byte items is QV_INT32, otherwise QV_INT64.
    case 'I': return itemSize == 4 ? QV_UINT32 : QV_UNDEFINED;
    case 'i': return itemSize == 4 ? QV_INT32 : QV_UNDEFINED;
    case 'L': return itemSize == 4 ? QV_UINT32 : QV_UINT64;
    case 'l': return itemSize == 4 ? QV_INT32 : QV_INT64;
    case 'Q': return QV_UINT64;
    case 'q': return QV_INT64;
    case 'f': return itemSize == 4 ? QV_FLT : QV_DBL;
    default: return QV_UNDEFINED;
  }
}

// Keeps the element type and shape, unlike pybytes2Tensor. Big-endian data needs no separate
// check, since bufferFormatToType maps its marks to QV_UNDEFINED.
BasicTensor numpy2Tensor(py::handle object) {
  if (!PyObject_CheckBuffer(object.ptr()))
    QV_ERROR(ErrorCode::IncorrectParameter, "numpy2Tensor: input argument must support the buffer protocol");
  const py::buffer_info info = bufferRequest(object);
  const QVType type = bufferFormatToType(info.format, info.itemsize);
  // The copy below is sized by the buffer's item size, the tensor by its element type.
  if (type == QV_UNDEFINED || (py::ssize_t(1) << qvTypeSizeClass(type)) != info.itemsize)
    QV_ERROR(ErrorCode::IncorrectParameter, "numpy2Tensor: unsupported numpy dtype format '" + info.format + "'");
  checkCContiguous(info, "numpy2Tensor");
  return tensorFromBuffer(info, type, std::vector<size_t>(info.shape.begin(), info.shape.end()));
}

std::vector<BasicTensor> numpyarray2TensorVector(py::handle arrays) {
  // Each array is the output of its place: post-processors that find their roles by id
  // (PostProcessorInputs) name the places.
  std::vector<BasicTensor> tensors = tensorVectorMake(arrays, [](py::handle array, size_t) { return numpy2Tensor(array); });
  // The position replaces whatever id the conversion left, so reordering the Python list changes
  // the ids.
  for (size_t i = 0; i < tensors.size(); ++i)
    tensors[i].id = static_cast<int32_t>(i);
  return tensors;
}

void checkNativeByteOrder(const py::buffer_info& info, const std::string& caller) {
  // The buffer protocol marks big-endian items with '>' or '!'; this machine's own order is
  // little-endian, and single bytes have no order.
  if (info.itemsize > 1 && info.format.find_first_of(">!") != std::string::npos)
    QV_ERROR(ErrorCode::IncorrectParameter,
             caller + ": input buffer holds big-endian numbers (format '" + info.format +
                 "'), which would be read as this machine's little-endian ones; convert it first, for example "
                 "with array.astype(array.dtype.newbyteorder('='))");
}

// Walks from the innermost dimension, expecting each stride to equal the bytes of everything
// inside it. For shape [2, 3] of 4-byte items that is 4, then 12; a column-major array has strides
// [4, 8] and fails at the first step. A reversed view fails too, its stride being negative.
void checkCContiguous(const py::buffer_info& info, const std::string& caller) {
  py::ssize_t expected = info.itemsize;
  for (size_t d = info.shape.size(); d-- > 0;) {
    if (info.strides[d] != expected)
      QV_ERROR(ErrorCode::IncorrectParameter,
               caller + ": input buffer must be C-contiguous; use numpy.ascontiguousarray() to convert it first");
    expected *= info.shape[d];
  }
}

// The parent is the container directly holding the value; it matters only for binary data, which
// has to look at its sibling members.
py::object json2pyobject(const nlohmann::json& value, const nlohmann::json& parent) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return py::none();
    case nlohmann::json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case nlohmann::json::value_t::string:
      return py::str(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer:
      return py::int_(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return py::int_(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double number = value.get<double>();
      // A whole number becomes a Python int, so 2.0 arrives as 2, and a large one keeps its full
      // value because PyLong_FromDouble has no 64-bit bound. Infinities and NaN must stay floats,
      // as that call fails on them.
      if (std::isfinite(number) && number == std::floor(number)) {
        PyObject* integer = PyLong_FromDouble(number);
        if (integer == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(integer);
      }
      return py::float_(number);
    }
    case nlohmann::json::value_t::array: {
      // Held while the elements are converted, so each level of nesting counts once.
      PythonRecursionGuard guard(" while converting a result to Python");
      py::list list;
      for (const auto& element : value) list.append(json2pyobject(element, value));
      return std::move(list);
    }
    case nlohmann::json::value_t::object: {
      PythonRecursionGuard guard(" while converting a result to Python");
      py::dict dict;
      for (const auto& member : value.items()) dict[py::str(member.key())] = json2pyobject(member.value(), value);
      return std::move(dict);
    }
    case nlohmann::json::value_t::binary: {
      const auto& data = value.get_binary();
      // Binary data inside a JSON array has that array as its parent, so it becomes plain bytes
      // even when an outer object has a shape and a type.
      if (parent.is_object() && parent.contains("shape") && parent.contains("type"))
        return numpyArrayFromBinary(data, parent);
      return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
    }
  }
  return py::none();
}

// Valid UTF-8 is unchanged; each undecodable byte is written as an escape, so byte 0xff becomes
// the four characters \xff.
py::str pythonTextMake(const std::string& text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (decoded == nullptr)
    throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// Gives the type name and, where one can be had, a size: "bytes of 5 bytes", "str of 3
// characters", "list of 2 items". Str is tested before the general sequences, being one itself.
std::string pythonValueDescribe(py::handle value) {
  std::string text = Py_TYPE(value.ptr())->tp_name;
  if (PyObject_CheckBuffer(value.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) == 0) {
      text += " of " + std::to_string(view.len) + " bytes";
      PyBuffer_Release(&view);
      return text;
    }
    // A non-contiguous buffer refuses the simple request. The error must be cleared before further
    // Python calls; the value may still be described by its item count.
    PyErr_Clear();
  }
  if (PyUnicode_Check(value.ptr()))
    return text + " of " + std::to_string(PyUnicode_GetLength(value.ptr())) + " characters";
  if (PySequence_Check(value.ptr()) || PyMapping_Check(value.ptr())) {
    const Py_ssize_t size = PyObject_Size(value.ptr());
    if (size >= 0)
      return text + " of " + std::to_string(size) + " items";
    // Some objects pass the sequence test yet have no length, such as a zero-dimensional numpy
    // array; the type name alone then remains.
    PyErr_Clear();
  }
  return text;
}

std::string textArgumentGet(const TextArgument& argument, const char* function, const char* name) {
  // What the library's text conversion takes: str as UTF-8, bytes and bytearray as they are.
  PyObject* value = argument.value.ptr();
  // The explicit size keeps embedded zero bytes.
  if (PyBytes_Check(value))
    return std::string(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
  if (PyByteArray_Check(value))
    return std::string(PyByteArray_AS_STRING(value), static_cast<size_t>(PyByteArray_GET_SIZE(value)));
  if (!PyUnicode_Check(value))
    throw py::type_error(std::string(function) + "(): " + name + " must be str, not " +
                         pythonValueDescribe(argument.value));
  return argument.value.cast<std::string>();
}

// Rethrowing inside the translator passes the exception on to the next one, so types mapped
// elsewhere keep their Python class. Only a text that is not valid UTF-8 is handled here, as a
// RuntimeError with the bad bytes escaped.
void exceptionTextTranslatorRegister() {
  py::register_local_exception_translator([](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const py::builtin_exception&) {
      // These carry their own Python type; they also derive from std::exception, so this handler
      // must come first.
      throw;
    } catch (const std::exception& error) {
      const char* text = error.what();
      PyObject* strict = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), nullptr);
      if (strict != nullptr) {
        Py_DECREF(strict);
        throw;
      }
      // Drops the decoding error of the trial above, so that the real failure is what Python sees.
      PyErr_Clear();
      PyErr_SetObject(PyExc_RuntimeError, pythonTextMake(text).ptr());
    }
  });
}

}  // namespace QV
