// Frames, tensors and results between Python and the framework: bytes-like frames become raw
// byte tensors, numpy arrays become typed tensors, and result JSON becomes Python objects in
// which the binary data of every tensor object is a numpy array.
//
// Every function here must be called with the interpreter lock held. Refused inputs raise
// IncorrectParameter through the framework's raiser; a failing element of a list fails the
// whole conversion.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

#include "qv_tensor_structs.h"

namespace QV {

// A list or tuple gives one tensor per element (pybytes2Tensor each); any other object one.
std::vector<BasicTensor> pyobject2TensorVector(pybind11::handle frame);

// One bytes-like object to a one-dimensional QV_INT8 tensor holding a copy of its bytes; the
// buffer's own format and shape are not looked at, except that big-endian numbers are refused.
// input: the object's place in the frame, as a refusal names it.
BasicTensor pybytes2Tensor(pybind11::handle object, size_t input = 0);

// The same list-or-single rule with numpy2Tensor for each element.
std::vector<BasicTensor> numpyarray2TensorVector(pybind11::handle arrays);

// One buffer-protocol object (a numpy array) to a tensor of its element type and shape,
// holding a copy of its bytes.
BasicTensor numpy2Tensor(pybind11::handle object);

// Element type of a buffer format and item size; QV_UNDEFINED when the format is refused.
QVType bufferFormatToType(const std::string& format, pybind11::ssize_t itemSize);

// Raises, the message starting with `caller`, when the buffer holds big-endian numbers: its bytes
// read in this machine's order would be other numbers.
void checkNativeByteOrder(const pybind11::buffer_info& info, const std::string& caller);

// Raises, the message starting with `caller`, unless the buffer is C-contiguous.
// Name kept as callers know it; not to be renamed.
void checkCContiguous(const pybind11::buffer_info& info, const std::string& caller);

// JSON to Python; `parent` is the container holding `value` (null at the top level). A binary
// value whose parent object has "shape" and "type" becomes a numpy array owning a copy of its
// bytes, every other binary value bytes; numbers with an integral value become ints.
pybind11::object json2pyobject(const nlohmann::json& value, const nlohmann::json& parent);

// A Python str of UTF-8 text in which bytes that are not UTF-8 appear escaped ("\xff").
pybind11::str pythonTextMake(const std::string& text);

// A value named in an error text by its type and size, never its content: "bytes of 42489
// bytes", "list of 3 items", "int".
std::string pythonValueDescribe(pybind11::handle value);

// A str argument that the binding library lets through unchecked (see the caster below), so that
// a value of another type is refused here: its TypeError names the argument, the type and the
// size, where the library's own message would print every argument of the call in full (a whole
// JPEG frame beside a frame info of the wrong type).
struct TextArgument {
  pybind11::object value;
};

// The argument's text: a str as UTF-8, bytes and bytearray as they are; any other type raises
// TypeError "<function>(): <name> must be str, not <description>".
std::string textArgumentGet(const TextArgument& argument, const char* function, const char* name);

// Registers, for the calling module, the translation of C++ exceptions whose text is not UTF-8: they
// reach Python as RuntimeError with the bad bytes escaped, not as UnicodeDecodeError. Texts
// that are UTF-8 keep the binding library's own translation.
void exceptionTextTranslatorRegister();

}  // namespace QV

namespace pybind11 {
namespace detail {

// Takes any object; signatures still show str.
template <>
struct type_caster<QV::TextArgument> {
  PYBIND11_TYPE_CASTER(QV::TextArgument, const_name("str"));
  bool load(handle source, bool) {
    value.value = reinterpret_borrow<object>(source);
    return true;
  }
  static handle cast(const QV::TextArgument& argument, return_value_policy, handle) {
    return argument.value.inc_ref();
  }
};

}  // namespace detail
}  // namespace pybind11
