// BasicTensor and the element-type table: type names, allocation, views and deep copies, moves,
// typed access, conversion and reshape.
#include "qv_tensor_structs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "qv_test_errors.h"

using namespace QV;

namespace {

// Six elements, so a buffer of this shape takes 6 times the element size: 6 bytes for uint8_t, 24
// for float.
const std::vector<size_t> kShape23 = {2, 3};

// Differs from the default parameters in the axis and in the number of entries, so a tensor that
// lost its quantization or fell back to the default is noticed.
QuantParams perChannel() { return QuantParams{1, {{0.5, 3}, {2.0, -1}, {1.0, 0}}}; }

// Leaves out the quantization and the holder on purpose of its callers' differing rules: reset()
// restores the one and keeps the other, so tests check those two fields themselves.
void expectDefaultState(const BasicTensor& t) {
  EXPECT_EQ(t.id, -1);
  EXPECT_TRUE(t.name.empty());
  EXPECT_TRUE(t.shape.empty());
  EXPECT_EQ(t.data, nullptr);
  EXPECT_FALSE(t.dataNotOwned);
  EXPECT_EQ(t.linearSize, 0u);
  EXPECT_EQ(t.elementSize, 0u);
  EXPECT_EQ(t.elementType, nullptr);
}

// Gives an empty vector both for a tensor without elements and for one whose type is not T. Tests
// that expect elements therefore notice a wrong type without a separate check.
template <typename T>
std::vector<T> structElementsOf(const BasicTensor& t) {
  const T* p = t.dataGet<T>();
  return p == nullptr ? std::vector<T>() : std::vector<T>(p, p + t.linearSize);
}

}  // namespace

// Every element type: its value, text forms, element size and identity agree, and a tensor of
// that type reports them back.
TEST(QVTypeTable, EveryTypeRoundTrips) {
  // The numeric values are pinned next to the names, so reordering the enumeration fails here. The
  // size class is the base-2 logarithm of the element size: 1, 2, 4 and 8 bytes give 0, 1, 2 and
  // 3. The type record can be held by reference because typeid objects live until the program
  // ends.
  struct Row {
    QVType type;
    int value;
    const char* enumName;
    const char* cTypeName;
    const char* shortName;
    size_t bytes;
    int sizeClass;
    const std::type_info& info;
  };
  const Row rows[] = {
      {QV_FLT, 0, "QV_FLT", "float32_t", "float32", 4, 2, typeid(float)},
      {QV_UINT8, 1, "QV_UINT8", "uint8_t", "uint8", 1, 0, typeid(uint8_t)},
      {QV_INT8, 2, "QV_INT8", "int8_t", "int8", 1, 0, typeid(int8_t)},
      {QV_UINT16, 3, "QV_UINT16", "uint16_t", "uint16", 2, 1, typeid(uint16_t)},
      {QV_INT16, 4, "QV_INT16", "int16_t", "int16", 2, 1, typeid(int16_t)},
      {QV_INT32, 5, "QV_INT32", "int32_t", "int32", 4, 2, typeid(int32_t)},
      {QV_INT64, 6, "QV_INT64", "int64_t", "int64", 8, 3, typeid(int64_t)},
      {QV_DBL, 7, "QV_DBL", "float64_t", "float64", 8, 3, typeid(double)},
      {QV_UINT32, 8, "QV_UINT32", "uint32_t", "uint32", 4, 2, typeid(uint32_t)},
      {QV_UINT64, 9, "QV_UINT64", "uint64_t", "uint64", 8, 3, typeid(uint64_t)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.enumName);
    EXPECT_EQ(static_cast<int>(r.type), r.value);
    EXPECT_STREQ(qvType2String(r.type), r.enumName);
    EXPECT_STREQ(qvType2CTypeName(r.type), r.cTypeName);
    EXPECT_EQ(qvTypeSizeClass(r.type), r.sizeClass);
    EXPECT_EQ(string2QvType(r.enumName), r.type);

    BasicTensor t(7, "t", kShape23, r.type, QuantParams());
    EXPECT_EQ(t.typeGet(), r.type);
    EXPECT_EQ(t.typeName(), r.shortName);
    EXPECT_EQ(t.elementSize, r.bytes);
    EXPECT_EQ(t.linearSize, 6u);
    EXPECT_EQ(t.byteSizeGet(), 6 * r.bytes);
    // Stops the test on null, since the next line dereferences the pointer. That line compares the
    // records themselves and not their addresses.
    ASSERT_NE(t.elementType, nullptr);
    EXPECT_TRUE(*t.elementType == r.info);
    EXPECT_EQ(t.convert(r.type).typeGet(), r.type);
  }
}

// The ten types take the values 0 to 9, so 10 is the first one outside. Such a value still gets
// usable text and the size class 4, one above the largest real class, and nothing is raised.
TEST(QVTypeTable, ValuesOutsideTheTable) {
  for (int v : {10, 11, -1, 1000}) {
    SCOPED_TRACE(v);
    const QVType t = static_cast<QVType>(v);
    EXPECT_STREQ(qvType2String(t), "QV_UNDEFINED");
    EXPECT_STREQ(qvType2CTypeName(t), "void");
    EXPECT_EQ(qvTypeSizeClass(t), 4);
  }
}

// Neither case nor surrounding blanks are forgiven. The text QV_UNDEFINED gives the same result as
// unknown text, so a caller cannot tell the two apart from the returned value.
TEST(QVTypeTable, ParsingIsExact) {
  EXPECT_EQ(string2QvType("QV_DBL"), 7);
  for (const char* text : {"qv_dbl", "QV_DBL ", " QV_DBL", "QV_UNDEFINED", "", "QV_FLOAT", "QV_FLT\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(string2QvType(text), QV_UNDEFINED);
  }
}

// The text is cut where the first "_t" starts and all that follows is dropped, not just a suffix
// at the end: "a_tb_t" becomes "a". Text without "_t" comes back whole.
TEST(TypeNameSuffixStrip, CutsAtFirstSuffix) {
  const std::pair<const char*, const char*> cases[] = {
      {"float32_t", "float32"}, {"uint8_t", "uint8"}, {"void", "void"}, {"", ""},    {"x", "x"},
      {"_t", ""},               {"a_tb_t", "a"},      {"_x", "_x"},    {"t_", "t_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(typeNameSuffixStrip(in), out) << in;
}

// A shape of rank 0 gives empty text, which is why messages about such tensors show two blanks in
// a row. The largest dimension checks that the full 64-bit range is printed without a sign.
TEST(ShapeToString, JoinsWithX) {
  EXPECT_EQ(shapeToString({1, 224, 224, 3}), "1x224x224x3");
  EXPECT_EQ(shapeToString({}), "");
  EXPECT_EQ(shapeToString({0}), "0");
  EXPECT_EQ(shapeToString({std::numeric_limits<size_t>::max(), 1}), "18446744073709551615x1");
}

// A default tensor has no buffer and no type, yet it carries one quantization entry with scale 1
// and zero point 0, which changes no value. Typed access gives null here, so callers have to test
// for it.
TEST(BasicTensorAlloc, DefaultTensor) {
  BasicTensor t;
  expectDefaultState(t);
  EXPECT_EQ(t.quantization.axis, -1);
  ASSERT_EQ(t.quantization.entries.size(), 1u);
  EXPECT_EQ(t.quantization.entries[0].scale, 1.0);
  EXPECT_EQ(t.quantization.entries[0].zero, 0);
  EXPECT_EQ(t.typeGet(), QV_UNDEFINED);
  EXPECT_EQ(t.typeName(), "void");
  EXPECT_EQ(t.byteSizeGet(), 0u);
  EXPECT_EQ(t.dataGet<float>(), nullptr);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(t.dataHolder));
}

TEST(BasicTensorAlloc, ShapesGiveElementCountsAndZeroedBuffers) {
  struct Case {
    std::vector<size_t> shape;
    size_t count;
  };
  // The empty shape is a scalar: the product of no dimensions is 1. A single zero dimension makes
  // the whole count 0, whatever the others are.
  const Case cases[] = {{{}, 1}, {{0}, 0}, {{3, 0, 5}, 0}, {{4}, 4}, {{1, 2, 3, 4}, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(shapeToString(c.shape));
    BasicTensor t(3, "n", c.shape, QV_INT32, perChannel());
    EXPECT_EQ(t.id, 3);
    EXPECT_EQ(t.name, "n");
    EXPECT_EQ(t.shape, c.shape);
    EXPECT_EQ(t.linearSize, c.count);
    EXPECT_NE(t.data, nullptr);  // a zero-byte buffer is still a buffer
    EXPECT_FALSE(t.dataNotOwned);
    EXPECT_EQ(t.quantization.axis, 1);
    EXPECT_EQ(t.quantization.entries.size(), 3u);
    EXPECT_EQ(structElementsOf<int32_t>(t), std::vector<int32_t>(c.count, 0));
  }
}

// alloc with a type outside the table does nothing and raises nothing, so the caller sees the
// refusal only in the unchanged tensor. The value 77 shows that the old buffer was neither
// replaced nor cleared.
TEST(BasicTensorAlloc, UndefinedTypeKeepsTheWholeState) {
  BasicTensor t(5, "kept", kShape23, QV_UINT16, perChannel());
  t.dataGet<uint16_t>()[4] = 77;
  void* const before = t.data;
  for (int v : {static_cast<int>(QV_UNDEFINED), -1, 42}) {
    t.alloc(9, "other", {8}, static_cast<QVType>(v), QuantParams());
    EXPECT_EQ(t.id, 5);
    EXPECT_EQ(t.name, "kept");
    EXPECT_EQ(t.shape, kShape23);
    EXPECT_EQ(t.data, before);
    EXPECT_EQ(t.typeGet(), QV_UINT16);
    EXPECT_EQ(t.quantization.entries.size(), 3u);
    EXPECT_EQ(t.dataGet<uint16_t>()[4], 77);
  }
}

// Re-allocating a tensor from its own members must not lose them to the reset in between.
TEST(BasicTensorAlloc, ReallocFromOwnMembers) {
  BasicTensor t(5, "self", kShape23, QV_UINT8, perChannel());
  // The arguments refer to the very members that alloc resets. The 24 bytes expected below are 6
  // elements of 4 bytes, which needs the shape to be read intact.
  t.alloc(t.id, t.name, t.shape, QV_FLT, t.quantization);
  EXPECT_EQ(t.id, 5);
  EXPECT_EQ(t.name, "self");
  EXPECT_EQ(t.shape, kShape23);
  EXPECT_EQ(t.quantization.axis, 1);
  EXPECT_EQ(t.quantization.entries.size(), 3u);
  EXPECT_EQ(t.typeGet(), QV_FLT);
  EXPECT_EQ(t.byteSizeGet(), 24u);
}

TEST(BasicTensorAlloc, OverflowingByteCountFailsAllocation) {
  // With 2^63, both shapes have an element count that wraps to 0 in 64 bits: 2^63 * 4 is 2^65 and
  // 2^63 * 2^63 is 2^126. An unchecked product would ask for an empty buffer and succeed.
  const size_t half = size_t(1) << 63;
  BasicTensor t(1, "old", {2}, QV_UINT8, QuantParams());
  const std::vector<std::vector<size_t>> shapes = {{half, 4}, {half, half}};
  for (const auto& shape : shapes) {
    QVTest::expectRaise<std::bad_alloc>([&] { t.alloc(2, "huge", shape, QV_FLT, QuantParams()); }, "std::bad_alloc");
    // The failure does not bring the old tensor back. The new id, name, shape and type are already
    // stored and the old buffer is gone, so whoever catches the exception finds a described tensor
    // with null data.
    EXPECT_EQ(t.id, 2);
    EXPECT_EQ(t.name, "huge");
    EXPECT_EQ(t.shape, shape);
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(t.typeGet(), QV_FLT);
  }
}

TEST(BasicTensorOwnership, ViewOfExternalData) {
  std::vector<float> external = {1.5f, -2.0f, 3.25f, 0.0f, 8.0f, 9.0f};
  // Declared outside the block so that it outlives the view. Its elements are read after the view
  // is destroyed, which works only if copy() made a buffer of its own.
  BasicTensor copied;
  {
    BasicTensor view(1, "v", kShape23, QV_FLT, QuantParams(), external.data());
    EXPECT_TRUE(view.dataNotOwned);
    EXPECT_EQ(view.data, external.data());
    // The view's data does not point into this string. copy() takes the elements but not the
    // holder, so the copy ends with an empty one.
    view.dataHolder = std::string("kept by the view only");
    copied = view.copy();
  }  // destroying the view leaves the caller's buffer alone
  EXPECT_EQ(external, (std::vector<float>{1.5f, -2.0f, 3.25f, 0.0f, 8.0f, 9.0f}));
  EXPECT_FALSE(copied.dataNotOwned);
  EXPECT_NE(copied.data, external.data());
  EXPECT_EQ(copied.id, 1);
  EXPECT_EQ(copied.name, "v");
  EXPECT_EQ(copied.shape, kShape23);
  EXPECT_EQ(structElementsOf<float>(copied), external);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(copied.dataHolder));
}

TEST(BasicTensorOwnership, CopyIsDeep) {
  BasicTensor src(4, "s", {3}, QV_INT64, perChannel());
  int64_t* p = src.dataGet<int64_t>();
  p[0] = -5;
  p[2] = std::numeric_limits<int64_t>::max();
  BasicTensor dst = src.copy();
  // Written after the copy was taken: dst still has to show the 0 that allocation put there. A
  // shared buffer would show 99.
  p[1] = 99;
  EXPECT_EQ(structElementsOf<int64_t>(dst), (std::vector<int64_t>{-5, 0, std::numeric_limits<int64_t>::max()}));
  EXPECT_EQ(dst.quantization.axis, 1);
  EXPECT_EQ(dst.quantization.entries[1].scale, 2.0);
  EXPECT_EQ(dst.quantization.entries[1].zero, -1);
  // Copying a tensor without type or buffer gives another default tensor and raises nothing.
  BasicTensor empty = BasicTensor().copy();
  expectDefaultState(empty);
}

// reset() clears the description, the buffer and the quantization but not dataHolder. What the
// holder keeps alive stays in memory until it is replaced or the tensor is destroyed.
TEST(BasicTensorOwnership, ResetReturnsToDefaultAndKeepsHolder) {
  BasicTensor t(2, "r", kShape23, QV_DBL, perChannel());
  t.dataHolder = std::vector<float>{1.0f};
  t.reset();
  expectDefaultState(t);
  EXPECT_EQ(t.quantization.axis, -1);
  EXPECT_EQ(t.quantization.entries.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<std::vector<float>>(t.dataHolder));
}

TEST(BasicTensorMove, SourceIsLeftEmpty) {
  BasicTensor src(8, "m", kShape23, QV_INT16, perChannel());
  src.dataGet<int16_t>()[5] = -3;
  // The buffer changes hands by address, without a copy of the elements. The source must end with
  // null data, otherwise both destructors would free the same memory.
  void* const buffer = src.data;
  BasicTensor dst(std::move(src));
  EXPECT_EQ(src.id, -1);
  EXPECT_TRUE(src.name.empty());
  EXPECT_TRUE(src.shape.empty());
  EXPECT_EQ(src.data, nullptr);
  EXPECT_EQ(src.linearSize, 0u);
  EXPECT_EQ(src.elementSize, 0u);
  EXPECT_EQ(src.elementType, nullptr);
  EXPECT_EQ(src.quantization.axis, 1);  // the axis stays, the entries go
  EXPECT_TRUE(src.quantization.entries.empty());

  EXPECT_EQ(dst.id, 8);
  EXPECT_EQ(dst.name, "m");
  EXPECT_EQ(dst.data, buffer);
  EXPECT_EQ(dst.dataGet<int16_t>()[5], -3);
  EXPECT_EQ(dst.quantization.entries.size(), 3u);

  // Move assignment releases the target's own buffer (the leak checker watches) and takes all.
  BasicTensor target(1, "old", {100}, QV_FLT, QuantParams());
  // The two holders have different types, so the one found in the target afterwards tells whose it
  // is.
  target.dataHolder = std::string("old holder");
  dst.dataHolder = std::vector<uint8_t>{1, 2};
  target = std::move(dst);
  EXPECT_EQ(target.data, buffer);
  EXPECT_EQ(target.name, "m");
  EXPECT_EQ(target.typeGet(), QV_INT16);
  EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(target.dataHolder));
  EXPECT_EQ(dst.data, nullptr);
  EXPECT_EQ(dst.id, -1);

  // Assigning a tensor to itself must keep its buffer. Move assignment releases the target's data
  // first, and without a guard that would be the very data it is about to take.
  BasicTensor& alias = target;
  target = std::move(alias);
  EXPECT_EQ(target.data, buffer);
  EXPECT_EQ(target.dataGet<int16_t>()[5], -3);
}

// A producer moves a received message into the holder and views its bytes. Short messages sit
// inside the string object itself, long ones on the heap: both must survive any number of moves.
TEST(BasicTensorMove, ViewIntoHolderFollowsTheHolder) {
  for (const std::string& message : {std::string("hi!"), std::string(""), std::string(200, 'q')}) {
    SCOPED_TRACE(message.size());
    BasicTensor t;
    t.dataHolder = message;
    // The view points into the string that the tensor itself holds. When a short string moves, its
    // characters land at a new address inside the new object, so a move that merely copied the
    // data pointer would leave it aimed at the old tensor.
    std::string& held = std::get<std::string>(t.dataHolder);
    t.data = held.data();
    t.dataNotOwned = true;
    t.elementSize = 1;
    t.linearSize = held.size();
    t.shape = {held.size()};

    BasicTensor moved(std::move(t));
    BasicTensor assigned;
    assigned = std::move(moved);
    std::vector<BasicTensor> queue;
    queue.push_back(std::move(assigned));
    // Growing the capacity makes the vector move its element to new storage, a move that appears
    // nowhere as an assignment in the code. The data pointer has to be adjusted there as well.
    queue.reserve(64);  // relocates the element

    const BasicTensor& last = queue.front();
    EXPECT_EQ(last.data, std::get<std::string>(last.dataHolder).data());
    EXPECT_EQ(std::string(static_cast<const char*>(last.data), last.linearSize), message);
  }
}

TEST(BasicTensorMove, ViewIntoHolderAtAnOffset) {
  BasicTensor t;
  t.dataHolder = std::string("hdr:payload");
  // The view starts after the 4 bytes of "hdr:". A move has to keep that distance from the start
  // of the held string; pointing at its beginning would give "hdr:pay". A pointer left on the old
  // bytes would read "written" from the text stored there below.
  t.data = std::get<std::string>(t.dataHolder).data() + 4;
  t.dataNotOwned = true;
  t.elementSize = 1;
  t.linearSize = 7;
  BasicTensor moved(std::move(t));
  t.dataHolder = std::string("overwritten");  // reuses the storage the bytes were moved out of
  EXPECT_EQ(std::string(static_cast<const char*>(moved.data), 7), "payload");
}

// A received message viewed as plain char is of none of the ten types.
TEST(BasicTensorTypes, PlainCharView) {
  char message[] = "abcd";
  BasicTensor t;
  t.data = message;
  t.dataNotOwned = true;
  t.elementSize = 1;
  t.linearSize = 4;
  t.shape = {4};
  // In C++ char is a type of its own, distinct from both signed and unsigned char. The tensor
  // therefore matches neither int8_t nor uint8_t, although the size is the same.
  t.elementType = &typeid(char);
  EXPECT_EQ(t.typeGet(), QV_UNDEFINED);
  EXPECT_EQ(t.typeName(), "void");
  EXPECT_EQ(t.dataGet<uint8_t>(), nullptr);
  EXPECT_EQ(t.dataGet<int8_t>(), nullptr);
  // Converting from an unknown type raises nothing: the result has the requested type and the old
  // shape, with its elements left at zero.
  BasicTensor f = t.convert<float>();
  EXPECT_EQ(structElementsOf<float>(f), std::vector<float>(4, 0.0f));
  EXPECT_EQ(f.shape, std::vector<size_t>{4});
}

// Typed access does not reinterpret. int32_t and float are as wide as uint32_t and still get null,
// so callers must ask for the exact element type.
TEST(BasicTensorTypes, TypedAccessMatchesOnlyItsType) {
  BasicTensor t(0, "", {2}, QV_UINT32, QuantParams());
  EXPECT_EQ(t.dataGet<uint32_t>(), t.data);
  EXPECT_EQ(t.dataGet<int32_t>(), nullptr);
  EXPECT_EQ(t.dataGet<float>(), nullptr);
  EXPECT_EQ(t.dataGet<uint64_t>(), nullptr);
}

// Identity holds by name, as the type records of another module live at other addresses.
TEST(BasicTensorTypes, IdentityComparedByName) {
  // Deriving from std::type_info gives access to its protected constructor, which makes a second
  // record with float's name at another address. Comparing addresses would call it a different
  // type.
  struct LookAlike : std::type_info {
    explicit LookAlike(const char* n) : std::type_info(n) {}
  };
  static const LookAlike foreignFloat(typeid(float).name());
  BasicTensor t(0, "", {1}, QV_FLT, QuantParams());
  t.elementType = &foreignFloat;
  EXPECT_EQ(t.typeGet(), QV_FLT);
  EXPECT_NE(t.dataGet<float>(), nullptr);
}

TEST(BasicTensorConvert, PlainValueConversion) {
  BasicTensor f(3, "f", {2}, QV_FLT, perChannel());
  f.dataGet<float>()[0] = 2.9f;
  f.dataGet<float>()[1] = -0.5f;
  // Fractions are cut toward zero, so 2.9 gives 2 and -0.5 gives 0. The tensor's scales and zero
  // points are not applied to the values; they are only carried along.
  BasicTensor u = f.convert<uint8_t>();
  EXPECT_EQ(structElementsOf<uint8_t>(u), (std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(u.id, 3);
  EXPECT_EQ(u.name, "f");

  // Converting to the type the tensor already has still makes a separate buffer, so the result may
  // be changed without touching the source.
  BasicTensor back = f.convert<float>();
  EXPECT_EQ(structElementsOf<float>(back), (std::vector<float>{2.9f, -0.5f}));
  EXPECT_NE(back.data, f.data);
  EXPECT_EQ(back.quantization.axis, 1);
  ASSERT_EQ(back.quantization.entries.size(), 3u);
  EXPECT_EQ(back.quantization.entries[0].scale, 0.5);
  EXPECT_EQ(back.quantization.entries[0].zero, 3);

  BasicTensor i(0, "", {3}, QV_INT16, QuantParams());
  i.dataGet<int16_t>()[0] = -300;
  i.dataGet<int16_t>()[1] = 1000;
  i.dataGet<int16_t>()[2] = 7;
  EXPECT_EQ(structElementsOf<int64_t>(i.convert<int64_t>()), (std::vector<int64_t>{-300, 1000, 7}));
  EXPECT_EQ(structElementsOf<double>(i.convert(QV_DBL)), (std::vector<double>{-300.0, 1000.0, 7.0}));
  // -300 is -2 * 256 + 212, and the low byte 212 read as signed is -44. 1000 is 3 * 256 + 232,
  // which gives -24. Between integers the value wraps; it is not held at the limits as it is for
  // floating input.
  EXPECT_EQ(structElementsOf<int8_t>(i.convert(QV_INT8)), (std::vector<int8_t>{-44, -24, 7}));  // keeps the low byte
}

// Floating values an integer cannot hold: defined results instead of undefined behaviour.
TEST(BasicTensorConvert, OutOfRangeFloatsSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  BasicTensor f(0, "", {5}, QV_DBL, QuantParams());
  double* p = f.dataGet<double>();
  p[0] = 300.0;
  p[1] = -1e30;
  p[2] = nan;
  p[3] = 1e30;
  p[4] = 255.9;
  // Values beyond the range end at the nearest limit and NaN becomes 0. 255.9 is cut to 255 like
  // any value in range, while 300 is held at 255 here and passes unchanged to int32_t below.
  EXPECT_EQ(structElementsOf<uint8_t>(f.convert<uint8_t>()), (std::vector<uint8_t>{255, 0, 0, 255, 255}));
  EXPECT_EQ(structElementsOf<int32_t>(f.convert<int32_t>()),
            (std::vector<int32_t>{300, std::numeric_limits<int32_t>::lowest(), 0, std::numeric_limits<int32_t>::max(),
                                  255}));
  // The largest int64_t has no exact double: it rounds up to 2^63, which no longer fits. A limit
  // check in double has to treat 2^63 itself as too large.
  EXPECT_EQ(structElementsOf<int64_t>(f.convert<int64_t>())[3], std::numeric_limits<int64_t>::max());
}

// convert() answers an unknown target type with a default tensor instead of raising. The id and
// name are not carried over either, so callers should check the type of the result.
TEST(BasicTensorConvert, TypeOutsideTableGivesDefaultTensor) {
  BasicTensor t(1, "x", {2}, QV_FLT, QuantParams());
  for (int v : {10, -1, 99}) {
    BasicTensor c = t.convert(static_cast<QVType>(v));
    expectDefaultState(c);
  }
}

TEST(BasicTensorReshape, SameBytesNewShapeAndType) {
  BasicTensor t(0, "", {16}, QV_UINT8, perChannel());
  for (int i = 0; i < 16; ++i) t.dataGet<uint8_t>()[i] = static_cast<uint8_t>(i * 3);
  void* const buffer = t.data;
  // Only the description changes: 16 elements of 1 byte and 4 of 4 bytes both make 16 bytes. The
  // bytes stay where they are and are read as another type, so byte 15 is still 15 * 3 = 45.
  t.reshapeTo({4}, QV_FLT);
  EXPECT_EQ(t.shape, std::vector<size_t>{4});
  EXPECT_EQ(t.linearSize, 4u);
  EXPECT_EQ(t.elementSize, 4u);
  EXPECT_EQ(t.typeGet(), QV_FLT);
  EXPECT_EQ(t.data, buffer);
  EXPECT_FALSE(t.dataNotOwned);
  EXPECT_EQ(t.quantization.entries.size(), 3u);
  EXPECT_EQ(static_cast<uint8_t*>(t.data)[15], 45);

  t.reshapeTo({2, 2});  // keeps the element type
  EXPECT_EQ(t.shape, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(t.typeGet(), QV_FLT);
  // The argument is the tensor's own shape member, so reshapeTo must not empty that member before
  // it has read the new dimensions.
  t.reshapeTo(t.shape, QV_INT32);  // its own shape as the argument
  EXPECT_EQ(t.shape, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(t.typeGet(), QV_INT32);
}

TEST(BasicTensorReshape, IncompatibleSizesRaise) {
  const size_t half = size_t(1) << 63;
  struct Case {
    QVType type;
    std::vector<size_t> oldShape;
    std::vector<size_t> newShape;
    QVType newType;
    std::string message;
  };
  // QV_UNDEFINED as the new type means keep the old one, as the messages show. The value 12 is not
  // treated that way: its element size is the largest size_t, and 4 times that wraps to 2^64 - 4,
  // the 18446744073709551612 in the text. In the last row (2^63 + 1) * 4 wraps to exactly 4, so
  // equal byte counts alone must not be accepted.
  const Case cases[] = {
      {QV_UINT8, {1, 3}, {2, 2}, QV_UNDEFINED,
       "Cannot reshape the tensor: incompatible linear sizes. Original linear size of shape 1x3 of type QV_UINT8 "
       "is 3, while the linear size after reshaping to shape 2x2 of type QV_UINT8 is 4"},
      {QV_FLT, {2, 2}, {2, 2}, QV_DBL,
       "Cannot reshape the tensor: incompatible linear sizes. Original linear size of shape 2x2 of type QV_FLT is "
       "16, while the linear size after reshaping to shape 2x2 of type QV_DBL is 32"},
      {QV_INT32, {3}, {}, QV_UNDEFINED,
       "Cannot reshape the tensor: incompatible linear sizes. Original linear size of shape 3 of type QV_INT32 is "
       "12, while the linear size after reshaping to shape  of type QV_INT32 is 4"},
      {QV_UINT8, {4}, {4}, static_cast<QVType>(12),
       "Cannot reshape the tensor: incompatible linear sizes. Original linear size of shape 4 of type QV_UINT8 is "
       "4, while the linear size after reshaping to shape 4 of type QV_UNDEFINED is 18446744073709551612"},
      // A product that wraps around to the old size still describes far more bytes than there are.
      {QV_UINT8, {4}, {half + 1, 4}, QV_UNDEFINED,
       "Cannot reshape the tensor: incompatible linear sizes. Original linear size of shape 4 of type QV_UINT8 is "
       "4, while the linear size after reshaping to shape 9223372036854775809x4 of type QV_UINT8 is 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    BasicTensor t(1, "r", c.oldShape, c.type, QuantParams());
    void* const buffer = t.data;
    const auto r =
        QVTest::expectRaise([&] { t.reshapeTo(c.newShape, c.newType); }, ErrorCode::IncorrectParameter, c.message);
    ASSERT_TRUE(r.raised);
    EXPECT_EQ(r.severity, static_cast<int>(ErrorSeverity::Error));
    EXPECT_EQ(r.head, "[ERROR]Incorrect value of parameter");
    EXPECT_TRUE(QVTest::locationIsIn(r, "qv_tensor_structs.cpp", "QV::BasicTensor::reshapeTo"));
    // A refused reshape leaves shape, type and buffer as they were, so the tensor can still be
    // used after the error is caught.
    EXPECT_EQ(t.shape, c.oldShape);
    EXPECT_EQ(t.typeGet(), c.type);
    EXPECT_EQ(t.data, buffer);
  }
}

// A tensor of none of the ten types, reshaped: only a zero-byte one gets past the size test,
// and then its type cannot be set.
TEST(BasicTensorReshape, UnknownElementType) {
  char bytes[4] = {};
  BasicTensor t;
  t.data = bytes;
  t.dataNotOwned = true;
  t.elementSize = 1;
  t.linearSize = 4;
  t.shape = {4};
  t.elementType = &typeid(char);
  QVTest::expectRaise([&] { t.reshapeTo({4}); }, ErrorCode::IncorrectParameter,
                      "Cannot reshape the tensor: incompatible linear sizes. Original linear size of shape 4 of type "
                      "QV_UNDEFINED is 4, while the linear size after reshaping to shape 4 of type QV_UNDEFINED is "
                      "18446744073709551612");

  BasicTensor empty;
  // The default tensor has 0 bytes, and 0 elements times any element size is 0 as well, so the
  // size test passes and the error comes from the type.
  QVTest::expectRaise([&] { empty.reshapeTo({3, 0}); }, ErrorCode::IncorrectParameter, "Unsupported data type");

  // Unlike a size mismatch, this error comes after the new shape, element count and element size
  // have been stored. Only the type record is still null, so the tensor does not keep its former
  // state here.
  EXPECT_EQ(empty.shape, (std::vector<size_t>{3, 0}));
  EXPECT_EQ(empty.linearSize, 0u);
  EXPECT_EQ(empty.elementSize, std::numeric_limits<size_t>::max());
  EXPECT_EQ(empty.elementType, nullptr);
}
