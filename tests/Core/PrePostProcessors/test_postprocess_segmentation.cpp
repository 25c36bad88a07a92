// The segmentation post-processor: integer maps narrowed to the smallest type that holds their
// values, other tensors passed on as records in order, and empty and untyped inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "postprocess_test_support.h"
#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_postprocess_factory.h"
#include "qv_postprocess_segmentation.h"

using nlohmann::json;
using PostprocessTest::tensorMake;
using QV::BasicTensor;

namespace {

// Runs the segmentation post-processor on hand-built tensors and checks the JSON records it
// returns. segmentationCreate builds the processor from parameters, integerTensor makes the
// integer inputs, and recordValues turns a record's bytes back into numbers, so a narrowing case
// is judged by its type and by its unchanged values. The other tests cover floating-point tensors
// mixed with an integer one, and the results for no tensors, for an empty tensor and for one
// without a type.
std::unique_ptr<QV::Postprocess> segmentationCreate() {
  const json params = {{"ConfigVersion", 11},
                       {"POST_PROCESS", json::array({{{"OutputPostprocessType", "Segmentation"}}})}};
  const QV::ModelParamsReadAccess access(params);
  return QV::postprocessorCreate(access);
}

// The elements of a record's data as int64, read in its element type.
std::vector<int64_t> recordValues(const json& record) {
  // The payload is read as nlohmann's binary value, so get_binary throws if data was stored as
  // text or as an array.
  const std::vector<uint8_t>& bytes = record["data"].get_binary();
  const std::string type = record["type"];
  std::vector<int64_t> out;
  // The argument only carries the element type; its value is not used. Bytes are copied with
  // memcpy because the buffer has no alignment guarantee for T, and a tail shorter than one
  // element is skipped.
  auto read = [&](auto sample) {
    using T = decltype(sample);
    for (size_t i = 0; i + sizeof(T) <= bytes.size(); i += sizeof(T)) {
      T v;
      std::memcpy(&v, bytes.data() + i, sizeof(T));
      out.push_back(static_cast<int64_t>(v));
    }
  };
  if (type == QV::qvType2String(QV::QV_UINT8)) read(uint8_t{});
  else if (type == QV::qvType2String(QV::QV_INT8)) read(int8_t{});
  else if (type == QV::qvType2String(QV::QV_UINT16)) read(uint16_t{});
  else if (type == QV::qvType2String(QV::QV_INT16)) read(int16_t{});
  else if (type == QV::qvType2String(QV::QV_UINT32)) read(uint32_t{});
  else if (type == QV::qvType2String(QV::QV_INT32)) read(int32_t{});
  else if (type == QV::qvType2String(QV::QV_UINT64)) read(uint64_t{});
  else if (type == QV::qvType2String(QV::QV_INT64)) read(int64_t{});
  // A type outside the eight integer ones leaves the result empty, which makes the comparison with
  // a case's values fail.
  return out;
}

// T must be the C++ type that matches type, and the values must fit in it, since the copy into
// typed converts them silently. The id 7 and the name are fixed because the test looks for them in
// the record.
template <typename T>
BasicTensor integerTensor(QV::QVType type, const std::vector<int64_t>& values) {
  std::vector<T> typed(values.begin(), values.end());
  return tensorMake(type, {1, values.size()}, typed, {}, 7, "classes");
}

}  // namespace

TEST(SegmentationPostprocess, IntegerTensorsAreNarrowed) {
  struct Case {
    QV::QVType source;
    std::vector<int64_t> values;
    QV::QVType expected;
  };
  // 2^32 is one more than uint32 can hold, so big needs 64 bits while big - 1 still fits in 32.
  const int64_t big = int64_t{1} << 32;
  // The rows sit on the limits of the types. A range without negatives takes an unsigned type, so
  // 0..127 from int8 becomes uint8; a negative minimum forces a signed one, so -129 misses int8 by
  // one and needs int16, and -1..40000 exceeds int16's 32767 and needs int32.
  const std::vector<Case> cases = {
      {QV::QV_INT32, {0, 7, 20}, QV::QV_UINT8},
      {QV::QV_INT32, {-1, 20}, QV::QV_INT8},
      {QV::QV_INT32, {0, 300}, QV::QV_UINT16},
      {QV::QV_INT32, {0, 70000}, QV::QV_UINT32},
      {QV::QV_INT32, {-40000, 5}, QV::QV_INT32},
      {QV::QV_INT32, {-129, 127}, QV::QV_INT16},
      {QV::QV_INT64, {0, big}, QV::QV_UINT64},
      {QV::QV_INT64, {-1, 40000}, QV::QV_INT32},
      {QV::QV_INT64, {-big, 0}, QV::QV_INT64},
      {QV::QV_UINT8, {0, 255}, QV::QV_UINT8},
      {QV::QV_INT8, {-128, 127}, QV::QV_INT8},
      {QV::QV_INT8, {0, 127}, QV::QV_UINT8},
      {QV::QV_UINT16, {0, 256}, QV::QV_UINT16},
      {QV::QV_INT16, {0, 255}, QV::QV_UINT8},
      {QV::QV_UINT32, {1, 65535}, QV::QV_UINT16},
      {QV::QV_UINT64, {0, big - 1}, QV::QV_UINT32},
  };
  // One processor serves all the cases, so a result that depended on an earlier call would show up
  // here.
  std::unique_ptr<QV::Postprocess> pp = segmentationCreate();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(QV::qvType2String(c.source)) + " " + std::to_string(c.values.front()) + ".." +
                 std::to_string(c.values.back()));
    std::vector<BasicTensor> t;
    // The element type is a template argument, so the run-time type has to be mapped to it by
    // hand; default stands for int64.
    switch (c.source) {
      case QV::QV_UINT8: t.push_back(integerTensor<uint8_t>(c.source, c.values)); break;
      case QV::QV_INT8: t.push_back(integerTensor<int8_t>(c.source, c.values)); break;
      case QV::QV_UINT16: t.push_back(integerTensor<uint16_t>(c.source, c.values)); break;
      case QV::QV_INT16: t.push_back(integerTensor<int16_t>(c.source, c.values)); break;
      case QV::QV_UINT32: t.push_back(integerTensor<uint32_t>(c.source, c.values)); break;
      case QV::QV_INT32: t.push_back(integerTensor<int32_t>(c.source, c.values)); break;
      case QV::QV_UINT64: t.push_back(integerTensor<uint64_t>(c.source, c.values)); break;
      default: t.push_back(integerTensor<int64_t>(c.source, c.values)); break;
    }
    const json r = pp->forward(t);
    ASSERT_TRUE(r.is_array());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["type"], QV::qvType2String(c.expected));
    EXPECT_EQ(r[0]["shape"], json::array({1, c.values.size()}));
    EXPECT_EQ(r[0]["id"], 7);
    EXPECT_EQ(r[0]["name"], "classes");
    EXPECT_EQ(recordValues(r[0]), c.values);
    // The output itself is left as it was.
    EXPECT_EQ(t[0].typeGet(), c.source);
  }
}

TEST(SegmentationPostprocess, FloatsPassOnAndRecordsKeepTheirOrder) {
  std::vector<BasicTensor> t;
  t.push_back(tensorMake(QV::QV_FLT, {1, 2}, std::vector<float>{0.25f, -1.5f}, {}, 0, "logits"));
  t.push_back(tensorMake(QV::QV_DBL, {2}, std::vector<double>{1e300, -2.0}, {}, 1, "scores"));
  t.push_back(tensorMake(QV::QV_INT32, {1}, std::vector<int32_t>{3}, {}, 2, "map"));
  const json r = segmentationCreate()->forward(t);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["type"], QV::qvType2String(QV::QV_FLT));
  // Two floats take 8 bytes, and the record must hold them bit for bit.
  EXPECT_EQ(r[0]["data"].get_binary(),
            std::vector<uint8_t>(static_cast<uint8_t*>(t[0].data), static_cast<uint8_t*>(t[0].data) + 8));
  EXPECT_EQ(r[1]["type"], QV::qvType2String(QV::QV_DBL));
  EXPECT_EQ(r[1]["name"], "scores");
  // The int32 value 3 is narrowed although floating-point tensors come before it, so the choice is
  // made per tensor.
  EXPECT_EQ(r[2]["type"], QV::qvType2String(QV::QV_UINT8));
  EXPECT_EQ(r[2]["id"], 2);
}

TEST(SegmentationPostprocess, EdgeInputs) {
  std::unique_ptr<QV::Postprocess> pp = segmentationCreate();
  std::vector<BasicTensor> none;
  // No tensors give a JSON null, not an empty array.
  EXPECT_TRUE(pp->forward(none).is_null());

  // An empty integer tensor has no range to narrow to: its own type stays.
  std::vector<BasicTensor> empty;
  empty.push_back(tensorMake(QV::QV_INT32, {1, 0}, std::vector<int32_t>{}));
  const json r = pp->forward(empty);
  EXPECT_EQ(r[0]["type"], QV::qvType2String(QV::QV_INT32));
  EXPECT_EQ(r[0]["size"], 0);

  // A default-constructed tensor has the type QV_UNDEFINED, which is refused with an error instead
  // of being passed on.
  std::vector<BasicTensor> untyped(1);
  QVTest::expectRaise(
      [&] { pp->forward(untyped); }, QV::ErrorCode::ExecutionFailed,
      "Condition '0 is true' is not met: 0 is false. The type of tensor is not supported: QV_UNDEFINED");
}
