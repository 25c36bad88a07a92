// BasicTensor: the one data carrier of the framework, with its element-type enumeration and
// quantisation parameters. Tensors made in one module are read, moved and destroyed in another
// (host and plug-ins), so every module is built from this one definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

namespace QV {

// Element types. The values are fixed (they are not ordered by width); the enumerator names
// are also the text forms used by model parameters and result records.
enum QVType : int {
  QV_FLT = 0,
  QV_UINT8 = 1,
  QV_INT8 = 2,
  QV_UINT16 = 3,
  QV_INT16 = 4,
  QV_INT32 = 5,
  QV_INT64 = 6,
  QV_DBL = 7,
  QV_UINT32 = 8,
  QV_UINT64 = 9,
  QV_UNDEFINED = 10,
};

// QVType of a C++ element type; defined for the ten element types only.
template <typename T>
struct QVTypeOf;
template <> struct QVTypeOf<float> { static constexpr QVType value = QV_FLT; };
template <> struct QVTypeOf<uint8_t> { static constexpr QVType value = QV_UINT8; };
template <> struct QVTypeOf<int8_t> { static constexpr QVType value = QV_INT8; };
template <> struct QVTypeOf<uint16_t> { static constexpr QVType value = QV_UINT16; };
template <> struct QVTypeOf<int16_t> { static constexpr QVType value = QV_INT16; };
template <> struct QVTypeOf<int32_t> { static constexpr QVType value = QV_INT32; };
template <> struct QVTypeOf<int64_t> { static constexpr QVType value = QV_INT64; };
template <> struct QVTypeOf<double> { static constexpr QVType value = QV_DBL; };
template <> struct QVTypeOf<uint32_t> { static constexpr QVType value = QV_UINT32; };
template <> struct QVTypeOf<uint64_t> { static constexpr QVType value = QV_UINT64; };

// One quantisation entry: real value = (q - zero) * scale.
struct QuantScaleZero {
  double scale = 1.0;
  int64_t zero = 0;
};

// A tensor's quantisation. axis < 0: the first entry applies to every element; axis >= 0:
// entry k applies to the elements whose index along dimension `axis` is k. Descriptive only:
// nothing but BasicTensor::dequantize applies it.
struct QuantParams {
  int32_t axis = -1;
  std::vector<QuantScaleZero> entries{QuantScaleZero{}};
};

// Optional owner of the storage a tensor views, so that a received byte string (or a vector)
// becomes tensor data without a copy. Only the empty and the string alternatives are used.
using TensorDataHolder =
    std::variant<std::monostate, std::string, std::vector<int8_t>, std::vector<uint8_t>, std::vector<int16_t>,
                 std::vector<uint16_t>, std::vector<int32_t>, std::vector<uint32_t>, std::vector<int64_t>,
                 std::vector<uint64_t>, std::vector<float>, std::vector<double>>;

class BasicTensor {
 public:
  // The member layout is part of the contract between modules: same members, same order.
  int32_t id = -1;                 // given by the producer; -1 when none
  std::string name;                // may be empty
  std::vector<size_t> shape;       // outermost first; empty for a scalar
  QuantParams quantization;
  void* data = nullptr;            // first byte of the elements
  bool dataNotOwned = false;       // true: `data` is a view the tensor must not free
  size_t linearSize = 0;           // number of elements (product of shape)
  size_t elementSize = 0;          // bytes per element
  const std::type_info* elementType = nullptr;
  TensorDataHolder dataHolder;     // travels with the tensor on every move

  BasicTensor() = default;
  // Default state, then alloc() with the same arguments. With externalData the tensor views the
  // caller's buffer, which must outlive it.
  BasicTensor(const int32_t& tensorId, const std::string& tensorName, const std::vector<size_t>& tensorShape,
              const QVType& type, const QuantParams& quant, void* externalData = nullptr);
  BasicTensor(BasicTensor&& other) noexcept;
  BasicTensor& operator=(BasicTensor&& other) noexcept;
  BasicTensor(const BasicTensor&) = delete;
  BasicTensor& operator=(const BasicTensor&) = delete;
  ~BasicTensor();

  // (Re)initialises the tensor: a zero-filled owned buffer, or a view of externalData.
  // A type outside 0..9 leaves the tensor exactly as it was.
  void alloc(int32_t tensorId, const std::string& tensorName, const std::vector<size_t>& tensorShape, QVType type,
             const QuantParams& quant, void* externalData = nullptr);

  // Back to the default state, releasing an owned buffer; the holder is left alone.
  void reset();

  // Deep copy into an owned buffer; the holder is not copied.
  BasicTensor copy() const;

  QVType typeGet() const;
  std::string typeName() const;  // short name: "float32", "uint8", ..., "void"
  int32_t idGet() const { return id; }
  size_t byteSizeGet() const { return elementSize * linearSize; }

  // Typed access: the element pointer when the element type is T, otherwise null.
  template <typename T>
  T* dataGet() const {
    static_assert(sizeof(QVTypeOf<T>::value) > 0, "not a tensor element type");
    return elementTypeIs(typeid(T)) ? static_cast<T*>(data) : nullptr;
  }

  // Element-type conversion into a new tensor by plain value conversion (no rounding, no
  // quantisation). Floating values beyond an integer target's range saturate, NaN gives 0.
  template <typename T>
  BasicTensor convert() const;
  // A type outside 0..9 gives a default tensor.
  BasicTensor convert(QVType type) const;

  // New shape and element type over the same bytes; QV_UNDEFINED keeps the element type.
  // Raises when the byte sizes differ.
  void reshapeTo(const std::vector<size_t>& newShape, QVType type = QV_UNDEFINED);

  // In-place layout changes: channel dimension 1 to last, and last to dimension 1.
  void NCHWToNHWC();
  void NHWCToNCHW();
  // The 1-byte case of NHWCToNCHW.
  void NHWCToNCHWBytewise();

  // In place: elements of type T become floats (q - zero) * scale by the tensor's own
  // quantisation, per tensor or per channel. TOut is float.
  template <typename T, typename TOut>
  void dequantize();

 private:
  // Compares by type name: the type records of two modules differ in address.
  bool elementTypeIs(const std::type_info& type) const;
  void ownedBufferRelease();
  void moveFrom(BasicTensor& other) noexcept;
};

// Enumerator name; values outside 0..9 give "QV_UNDEFINED".
const char* qvType2String(QVType type);
// Exact, case-sensitive match of the ten enumerator names; anything else gives QV_UNDEFINED.
QVType string2QvType(const char* text);
// Type name ("float32_t", "uint8_t", ...); values outside 0..9 give "void".
const char* qvType2CTypeName(QVType type);
// The text before its first "_t"; a text shorter than two characters or without "_t" stays whole.
std::string typeNameSuffixStrip(std::string text);
// log2 of the element size; 4 for values outside 0..9.
int qvTypeSizeClass(QVType type);
// Dimensions joined by "x": {1, 224, 224, 3} gives "1x224x224x3".
std::string shapeToString(const std::vector<size_t>& shape);

}  // namespace QV
