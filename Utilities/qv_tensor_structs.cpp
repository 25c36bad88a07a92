/*
 * Implements a tensor that describes its elements by shape, count, element size and
 * std::type_info, and reaches them through an untyped pointer. dataNotOwned says whether the
 * tensor must free that buffer: alloc() sets it for both cases, moveFrom() passes it on,
 * ownedBufferRelease() acts on it, and dequantize() swaps in an owned buffer. The table kTypeRows
 * ties a QVType to its size, type_info and names, and typeGet() searches it backwards, from
 * type_info to QVType. Code that needs the real element type goes through typeDispatch(), which
 * turns the runtime value into a template argument.
 */
#include "qv_tensor_structs.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "qv_checked_size.h"
#include "qv_error_handling.h"

namespace QV {
namespace {

// What the code knows of one element type. The sizes must be 1, 2, 4 or 8, because
// qvTypeSizeClass() and reshapeTo() handle them as powers of two.
struct TypeRow {
  const std::type_info* elementType;
  size_t elementSize;
  const char* enumName;
  const char* cTypeName;
};

// Indexed by QVType value.
const TypeRow kTypeRows[] = {
    {&typeid(float), 4, "QV_FLT", "float32_t"},      {&typeid(uint8_t), 1, "QV_UINT8", "uint8_t"},
    {&typeid(int8_t), 1, "QV_INT8", "int8_t"},       {&typeid(uint16_t), 2, "QV_UINT16", "uint16_t"},
    {&typeid(int16_t), 2, "QV_INT16", "int16_t"},    {&typeid(int32_t), 4, "QV_INT32", "int32_t"},
    {&typeid(int64_t), 8, "QV_INT64", "int64_t"},    {&typeid(double), 8, "QV_DBL", "float64_t"},
    {&typeid(uint32_t), 4, "QV_UINT32", "uint32_t"}, {&typeid(uint64_t), 8, "QV_UINT64", "uint64_t"},
};
// Must equal the number of rows above: typeKnown() and the searches use it as the bound of the
// table.
constexpr unsigned kTypeCount = 10;

// The cast turns a negative value into a huge one, so one comparison refuses both ends.
bool typeKnown(QVType type) { return static_cast<unsigned>(type) < kTypeCount; }

// An empty value that carries a type, so that a generic lambda can recover T with decltype.
template <typename T>
struct TypeTag {
  using type = T;
};

// Calls f(TypeTag<T>) for the element type of a known QVType; does nothing otherwise.
template <typename F>
void typeDispatch(QVType type, F&& f) {
  // A new element type needs a case here as well as a row in kTypeRows; without it the callers
  // silently do nothing for that type.
  switch (type) {
    case QV_FLT: f(TypeTag<float>{}); break;
    case QV_UINT8: f(TypeTag<uint8_t>{}); break;
    case QV_INT8: f(TypeTag<int8_t>{}); break;
    case QV_UINT16: f(TypeTag<uint16_t>{}); break;
    case QV_INT16: f(TypeTag<int16_t>{}); break;
    case QV_INT32: f(TypeTag<int32_t>{}); break;
    case QV_INT64: f(TypeTag<int64_t>{}); break;
    case QV_DBL: f(TypeTag<double>{}); break;
    case QV_UINT32: f(TypeTag<uint32_t>{}); break;
    case QV_UINT64: f(TypeTag<uint64_t>{}); break;
    default: break;
  }
}

bool typeInfoSame(const std::type_info* a, const std::type_info* b) {
  if (a == nullptr || b == nullptr) return false;
  // The same type can have separate type_info objects in separately loaded modules, so equal names
  // count as well as equal addresses.
  return a == b || std::strcmp(a->name(), b->name()) == 0;
}

// Owned element buffers are plain byte arrays of exactly the byte size; all modules share one
// heap, so any module may release them. Sizes no allocator can serve are refused before the
// allocator sees them.
uint8_t* bufferAllocate(size_t bytes, bool zeroFill) {
  if (bytes > static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max())) throw std::bad_alloc();
  // The parentheses zero the bytes. A size of 0 still gives a non-null pointer, so an owned tensor
  // without elements has non-null data.
  return zeroFill ? new uint8_t[bytes]() : new uint8_t[bytes];
}

// Plain value conversion; floating values that an integer target cannot hold saturate (NaN
// gives 0) instead of being undefined.
template <typename TDst, typename TSrc>
TDst valueConvert(TSrc v) {
  if constexpr (std::is_floating_point_v<TSrc> && std::is_integral_v<TDst>) {
    // NaN compares false with both limits and would otherwise reach the cast.
    if (std::isnan(v)) return 0;
    constexpr TDst lo = std::numeric_limits<TDst>::lowest();
    constexpr TDst hi = std::numeric_limits<TDst>::max();
    // The limits saturate: 300.0f to uint8_t gives 255 and -5.0f gives 0.
    if (v <= static_cast<TSrc>(lo)) return lo;
    // The comparison includes equality because the limit itself may round up: the int32_t maximum
    // 2147483647 becomes 2147483648 as a float, which the target cannot hold.
    if (v >= static_cast<TSrc>(hi)) return hi;
  }
  // Reached by values in range, whose fraction is cut off (2.9 gives 2), and by conversions that
  // are not floating to integer. An integer too large for a smaller unsigned target wraps: 300 to
  // uint8_t gives 44.
  return static_cast<TDst>(v);
}

// Byte range of the holder's content, to find whether `data` points into it.
std::pair<const uint8_t*, size_t> holderBytesGet(const TensorDataHolder& holder) {
  return std::visit(
      [](const auto& h) -> std::pair<const uint8_t*, size_t> {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, std::monostate>) {
          // A null start tells moveFrom() that there is no holder content to point into.
          return {nullptr, 0};
        } else {
          return {reinterpret_cast<const uint8_t*>(h.data()), h.size() * sizeof(typename H::value_type)};
        }
      },
      holder);
}

// Declared without a body, so that a type without a specialization below fails to compile. The
// words serve the type mismatch message of dequantize(); signed and unsigned types share one.
template <typename T>
struct TypeWord;
template <> struct TypeWord<int8_t> { static constexpr const char* text = "char"; };
template <> struct TypeWord<uint8_t> { static constexpr const char* text = "char"; };
template <> struct TypeWord<int16_t> { static constexpr const char* text = "short"; };
template <> struct TypeWord<uint16_t> { static constexpr const char* text = "short"; };
template <> struct TypeWord<int32_t> { static constexpr const char* text = "int"; };
template <> struct TypeWord<uint32_t> { static constexpr const char* text = "int"; };
template <> struct TypeWord<float> { static constexpr const char* text = "float"; };
template <> struct TypeWord<double> { static constexpr const char* text = "double"; };
template <> struct TypeWord<int64_t> { static constexpr const char* text = "__int64"; };
template <> struct TypeWord<uint64_t> { static constexpr const char* text = "__int64"; };

}  // namespace

// ---- free functions

const char* qvType2String(QVType type) { return typeKnown(type) ? kTypeRows[type].enumName : "QV_UNDEFINED"; }

// Reverse of qvType2String: an exact, case-sensitive match of the enum name. Null and unknown
// texts give QV_UNDEFINED.
QVType string2QvType(const char* text) {
  if (text == nullptr) return QV_UNDEFINED;
  for (unsigned t = 0; t < kTypeCount; ++t) {
    if (std::strcmp(text, kTypeRows[t].enumName) == 0) return static_cast<QVType>(t);
  }
  return QV_UNDEFINED;
}

const char* qvType2CTypeName(QVType type) { return typeKnown(type) ? kTypeRows[type].cTypeName : "void"; }

std::string typeNameSuffixStrip(std::string text) {
  if (text.size() < 2) return text;
  // Cuts at the first "_t" and drops all that follows: "uint8_t" gives "uint8", while "void"
  // passes unchanged.
  const size_t pos = text.find("_t");
  if (pos == std::string::npos) return text;
  text.resize(pos);
  return text;
}

// The base-2 logarithm of the element size: 1, 2, 4 and 8 bytes give 0 to 3, and an unknown type
// gives 4. reshapeTo() shifts 1 by this value to get the size back.
int qvTypeSizeClass(QVType type) {
  if (!typeKnown(type)) return 4;
  switch (kTypeRows[type].elementSize) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    default: return 3;
  }
}

// {1, 3, 224} gives "1x3x224"; an empty shape gives an empty text.
std::string shapeToString(const std::vector<size_t>& shape) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text += 'x';
    text += std::to_string(shape[i]);
  }
  return text;
}

// ---- construction, moving, release

BasicTensor::BasicTensor(const int32_t& tensorId, const std::string& tensorName,
                         const std::vector<size_t>& tensorShape, const QVType& type, const QuantParams& quant,
                         void* externalData) {
  // An unknown type makes alloc() return at once, and the tensor then keeps its member defaults.
  alloc(tensorId, tensorName, tensorShape, type, quant, externalData);
}

BasicTensor::BasicTensor(BasicTensor&& other) noexcept { moveFrom(other); }

BasicTensor& BasicTensor::operator=(BasicTensor&& other) noexcept {
  // Without this test a self-move would free the buffer and then take over the emptied members.
  if (this != &other) {
    reset();
    moveFrom(other);
  }
  return *this;
}

BasicTensor::~BasicTensor() { ownedBufferRelease(); }

// Takes over the buffer and description of other and leaves it without data. A buffer this tensor
// owns must be released beforehand, because `data` is overwritten here without a release.
void BasicTensor::moveFrom(BasicTensor& other) noexcept {
  // A view into the holder must follow the holder: a short string keeps its characters inside
  // the string object itself, so moving it moves the bytes to a new address.
  const auto [holderBegin, holderBytes] = holderBytesGet(other.dataHolder);
  // Compared as integers, since ordering pointers into unrelated objects has no guaranteed result.
  const uintptr_t dataAddress = reinterpret_cast<uintptr_t>(other.data);
  const uintptr_t holderAddress = reinterpret_cast<uintptr_t>(holderBegin);
  const bool viewsHolder = other.dataNotOwned && other.data != nullptr && holderBegin != nullptr &&
                           dataAddress >= holderAddress && dataAddress <= holderAddress + holderBytes;
  // Has to be worked out before dataHolder is moved below, while the old address still describes
  // the holder.
  const size_t viewOffset = viewsHolder ? dataAddress - holderAddress : 0;

  id = other.id;
  name = std::move(other.name);
  shape = std::move(other.shape);
  quantization.axis = other.quantization.axis;
  quantization.entries = std::move(other.quantization.entries);
  data = other.data;
  dataNotOwned = other.dataNotOwned;
  linearSize = other.linearSize;
  elementSize = other.elementSize;
  elementType = other.elementType;
  dataHolder = std::move(other.dataHolder);
  // Points the view at the same offset in the holder's new place. For a vector the address is
  // normally unchanged; for a short string it differs.
  if (viewsHolder) data = const_cast<uint8_t*>(holderBytesGet(dataHolder).first) + viewOffset;

  other.id = -1;
  other.name.clear();
  other.shape.clear();
  other.quantization.entries.clear();
  // Without this both destructors would free the same buffer.
  other.data = nullptr;
  other.dataNotOwned = false;
  other.linearSize = 0;
  other.elementSize = 0;
  other.elementType = nullptr;
}

void BasicTensor::ownedBufferRelease() {
  // Matches the new uint8_t[] of bufferAllocate(), whatever the element type. A borrowed buffer is
  // merely forgotten.
  if (data != nullptr && !dataNotOwned) delete[] static_cast<uint8_t*>(data);
  // Makes a second call do nothing. The size and type members stay as they were and are the
  // caller's to update.
  data = nullptr;
}

void BasicTensor::reset() {
  // Must run before dataNotOwned is cleared below, or a borrowed buffer would be deleted.
  // dataHolder is left alone, so alloc() can be given a pointer into it.
  ownedBufferRelease();
  name.clear();
  shape.clear();
  quantization = QuantParams();
  id = -1;
  linearSize = 0;
  elementSize = 0;
  dataNotOwned = false;
  elementType = nullptr;
}

void BasicTensor::alloc(int32_t tensorId, const std::string& tensorName, const std::vector<size_t>& tensorShape,
                        QVType type, const QuantParams& quant, void* externalData) {
  // Leaves the tensor exactly as it was, since reset() has not run yet.
  if (!typeKnown(type)) return;
  // The arguments may be this tensor's own members, which reset() clears.
  std::string newName = tensorName;
  std::vector<size_t> newShape = tensorShape;
  QuantParams newQuant = quant;
  reset();

  id = tensorId;
  name = std::move(newName);
  shape = std::move(newShape);
  quantization = std::move(newQuant);
  linearSize = shapeSizeSaturated(shape, 1);
  elementSize = kTypeRows[type].elementSize;
  elementType = kTypeRows[type].elementType;

  // The caller must keep this buffer alive while the tensor uses it, and it must be large enough
  // for the shape and type; neither is checked here.
  if (externalData != nullptr) {
    data = externalData;
    dataNotOwned = true;
    return;
  }
  // New elements start as zero, which convert() relies on for those it does not write. If the
  // allocation throws, `data` is still null from reset().
  data = bufferAllocate(mulSaturated(elementSize, linearSize), true);
  dataNotOwned = false;
}

// Copies the elements into a fresh buffer even when this tensor borrows its data. dataHolder is
// not copied, as the result does not point into it.
BasicTensor BasicTensor::copy() const {
  BasicTensor out;
  out.id = id;
  out.name = name;
  out.shape = shape;
  out.quantization = quantization;
  out.linearSize = linearSize;
  out.elementSize = elementSize;
  out.elementType = elementType;
  if (data != nullptr) {
    const size_t bytes = mulSaturated(elementSize, linearSize);
    out.data = bufferAllocate(bytes, false);
    if (bytes != 0) std::memcpy(out.data, data, bytes);
  }
  return out;
}

// ---- types

bool BasicTensor::elementTypeIs(const std::type_info& type) const { return typeInfoSame(elementType, &type); }

// The tensor stores a type_info and no QVType, so the value is searched for at each call; a type
// outside the table gives QV_UNDEFINED.
QVType BasicTensor::typeGet() const {
  if (elementType == nullptr) return QV_UNDEFINED;
  for (unsigned t = 0; t < kTypeCount; ++t) {
    if (typeInfoSame(elementType, kTypeRows[t].elementType)) return static_cast<QVType>(t);
  }
  return QV_UNDEFINED;
}

std::string BasicTensor::typeName() const { return typeNameSuffixStrip(qvType2CTypeName(typeGet())); }

// ---- conversion and reshaping

template <typename T>
BasicTensor BasicTensor::convert() const {
  BasicTensor out(id, name, shape, QVTypeOf<T>::value, quantization);
  // A source without data gives a tensor of zeros in the same shape.
  if (data == nullptr) return out;
  // The source's own element count bounds the read, should its shape disagree with it.
  const size_t count = linearSize < out.linearSize ? linearSize : out.linearSize;
  T* dst = static_cast<T*>(out.data);
  // A source type that typeDispatch() does not know leaves the zeros in place.
  typeDispatch(typeGet(), [&](auto tag) {
    using S = typename decltype(tag)::type;
    const S* src = static_cast<const S*>(data);
    for (size_t i = 0; i < count; ++i) dst[i] = valueConvert<T>(src[i]);
  });
  return out;
}

// The template's body is in this source file, so other files link against these instantiations; a
// new element type needs its own line here and in the dequantize list.
template BasicTensor BasicTensor::convert<float>() const;
template BasicTensor BasicTensor::convert<uint8_t>() const;
template BasicTensor BasicTensor::convert<int8_t>() const;
template BasicTensor BasicTensor::convert<uint16_t>() const;
template BasicTensor BasicTensor::convert<int16_t>() const;
template BasicTensor BasicTensor::convert<int32_t>() const;
template BasicTensor BasicTensor::convert<int64_t>() const;
template BasicTensor BasicTensor::convert<double>() const;
template BasicTensor BasicTensor::convert<uint32_t>() const;
template BasicTensor BasicTensor::convert<uint64_t>() const;

BasicTensor BasicTensor::convert(QVType type) const {
  BasicTensor out;
  // For an unknown type nothing is called and the default-constructed tensor is returned.
  typeDispatch(type, [&](auto tag) { out = convert<typename decltype(tag)::type>(); });
  return out;
}

// Changes the description and leaves the bytes alone, so the byte sizes must agree: a 2x3 float
// tensor has 24 bytes and can become {3} of int64_t or {24} of uint8_t.
void BasicTensor::reshapeTo(const std::vector<size_t>& newShape, QVType type) {
  const QVType oldType = typeGet();
  if (type == QV_UNDEFINED) type = oldType;
  // An unknown type gets the largest possible size, so that a count above 1 cannot fit and is
  // refused below.
  const size_t newElementSize =
      typeKnown(type) ? (size_t(1) << qvTypeSizeClass(type)) : std::numeric_limits<size_t>::max();
  size_t newCount = 0;
  size_t newBytes = 0;
  const bool countFits = shapeSizeFits(newShape, 1, newCount);
  const bool bytesFit = mulFits(newElementSize, newCount, newBytes);
  const size_t oldBytes = byteSizeGet();
  // A product that wrapped around cannot describe the same bytes, even when the wrapped value
  // happens to equal the old size; the message reports the wrapped value.
  if (!countFits || !bytesFit || newBytes != oldBytes) {
    QV_ERROR(ErrorCode::IncorrectParameter,
             "Cannot reshape the tensor: incompatible linear sizes. Original linear size of shape " +
                 shapeToString(shape) + " of type " + qvType2String(oldType) + " is " + std::to_string(oldBytes) +
                 ", while the linear size after reshaping to shape " + shapeToString(newShape) + " of type " +
                 qvType2String(type) + " is " + std::to_string(newBytes));
  }
  shape = newShape;
  elementSize = newElementSize;
  linearSize = newCount;
  if (!typeKnown(type)) QV_ERROR(ErrorCode::IncorrectParameter, "Unsupported data type");
  elementType = kTypeRows[type].elementType;
}

// ---- dequantisation

template <typename T, typename TOut>
void BasicTensor::dequantize() {
  static_assert(std::is_same_v<TOut, float>, "tensors dequantise to float");
  // Without elements the tensor keeps its type, and its quantization is not checked.
  if (linearSize == 0) return;
  const T* src = dataGet<T>();
  if (src == nullptr) {
    QV_ERROR(ErrorCode::IncorrectParameter,
             "Dequantize: tensor data type " + typeName() + " does not match requested " + TypeWord<T>::text);
  }
  const int32_t axis = quantization.axis;
  // These values serve a negative axis, where entry 0 applies to the whole tensor.
  size_t channels = 1;
  size_t inner = 1;
  if (axis >= 0) {
    if (static_cast<size_t>(axis) >= shape.size()) {
      QV_ERROR(ErrorCode::IncorrectParameter, "Dequantize: tensor quantization axis " + std::to_string(axis) +
                                                  " is out of range 0.." + std::to_string(shape.size()));
    }
    channels = shape[static_cast<size_t>(axis)];
    // inner counts the consecutive elements that share one entry. Shape 1x3x2x2 with axis 1 gives
    // channels 3 and inner 4: elements 0 to 3 use entry 0, 4 to 7 entry 1 and 8 to 11 entry 2.
    for (size_t d = static_cast<size_t>(axis) + 1; d < shape.size(); ++d) inner *= shape[d];
    // With inner 0 the counter below would never match, and with channels 0 the index k would run
    // past the entries.
    if (channels == 0 || inner == 0) {
      QV_ERROR(ErrorCode::IncorrectParameter, "Dequantize: tensor shape " + shapeToString(shape) +
                                                  " does not match its " + std::to_string(linearSize) +
                                                  " elements");
    }
  }
  const std::vector<QuantScaleZero>& entries = quantization.entries;
  // As channels is at least 1, this also guarantees the entries[0] read below. Surplus entries are
  // ignored.
  if (entries.size() < channels) {
    QV_ERROR(ErrorCode::IncorrectParameter, "Dequantize: tensor quantization has " +
                                                std::to_string(entries.size()) + " entries, fewer than the " +
                                                std::to_string(channels) + " required");
  }

  // A separate buffer is needed because a float can be wider than the source element. The
  // unique_ptr frees it should anything throw before the tensor takes it over.
  std::unique_ptr<uint8_t[]> buffer(bufferAllocate(mulSaturated(sizeof(float), linearSize), false));
  float* out = reinterpret_cast<float*>(buffer.get());
  // Walks index i with k = (i / inner) mod channels kept as counters.
  size_t k = 0;
  size_t inChannel = 0;
  float zero = static_cast<float>(entries[0].zero);
  double scale = entries[0].scale;
  for (size_t i = 0; i < linearSize; ++i) {
    // (value - zero) * scale: 130 with zero 128 and scale 0.5 gives 1.0. The product is formed in
    // double and rounded to float once.
    out[i] = static_cast<float>(static_cast<double>(static_cast<float>(src[i]) - zero) * scale);
    if (++inChannel == inner) {
      inChannel = 0;
      // Starts over at the first channel when a dimension before the axis moves on.
      if (++k == channels) k = 0;
      zero = static_cast<float>(entries[k].zero);
      scale = entries[k].scale;
    }
  }

  // Must wait until the loop is done, as src points into the old buffer. From here on the tensor
  // owns its data, even if it borrowed the source.
  ownedBufferRelease();
  data = buffer.release();
  dataNotOwned = false;
  elementSize = sizeof(float);
  elementType = &typeid(float);
}

template void BasicTensor::dequantize<int8_t, float>();
template void BasicTensor::dequantize<uint8_t, float>();
template void BasicTensor::dequantize<int16_t, float>();
template void BasicTensor::dequantize<uint16_t, float>();
template void BasicTensor::dequantize<int32_t, float>();
template void BasicTensor::dequantize<uint32_t, float>();
template void BasicTensor::dequantize<float, float>();
template void BasicTensor::dequantize<double, float>();
template void BasicTensor::dequantize<int64_t, float>();
template void BasicTensor::dequantize<uint64_t, float>();

}  // namespace QV
