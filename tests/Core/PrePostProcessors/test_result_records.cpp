// The JSON form of results: tensor records of every element type with their quantisation,
// binary data as MessagePack bin, and the detection object's key order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "postprocess_test_support.h"
#include "qv_result_records.h"

using PostprocessTest::tensorMake;

namespace {

// Builds tensors, turns each into a record with QV::tensorToJson and checks its fields, payload
// bytes and serialised text; the last test checks the text of a detection object. bytesOf copies
// the payload out of "data" and throws if the key is missing or its value is not binary, which
// ends that test. The tests share no state and can run in any order.
std::vector<uint8_t> bytesOf(const nlohmann::json& record) { return record.at("data").get_binary(); }

}  // namespace

TEST(TensorToJson, FloatTensorRecordInKeyOrder) {
  QV::BasicTensor tensor = tensorMake<float>(QV::QV_FLT, {1, 2}, {1.5f, -2.0f}, QV::QuantParams(), 3, "out");
  const nlohmann::json record = QV::tensorToJson(tensor);

  const std::vector<uint8_t> data = bytesOf(record);
  EXPECT_EQ(PostprocessTest::floatsOf(data), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_FALSE(record.at("data").get_binary().has_subtype());
  // The serialised form fixes the key order and the number kinds (integers stay integers).
  nlohmann::json withoutData = record;
  // dump() would write the binary value out as a list of its bytes, so it is dropped from a copy;
  // record stays whole for the key check below.
  withoutData.erase("data");
  // "size" counts elements, here 1 * 2 = 2, not the 8 bytes of the two floats.
  EXPECT_EQ(withoutData.dump(),
            R"({"id":3,"name":"out","quantization":{"axis":-1,"scale":[1.0],"zero":[0]},"shape":[1,2],)"
            R"("size":2,"type":"QV_FLT"})");
  std::vector<std::string> keys;
  for (const auto& item : record.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "id", "name", "quantization", "shape", "size", "type"}));
  // JSON numbers of different kinds compare equal by value, so the kind has to be asked for
  // separately.
  EXPECT_TRUE(record.at("shape").at(0).is_number_unsigned());
  EXPECT_TRUE(record.at("size").is_number_unsigned());
  EXPECT_TRUE(record.at("id").is_number_integer());
  // The tensor is left as it was.
  EXPECT_EQ(tensor.dataGet<float>()[1], -2.0f);
  EXPECT_EQ(tensor.name, "out");
}

TEST(TensorToJson, PerChannelQuantisationInPairOrder) {
  QV::QuantParams quant;
  quant.axis = 3;
  // Each entry pairs a scale with its zero point. The record splits them into two arrays, where
  // index k still belongs to entry k.
  quant.entries = {{0.5, 7}, {0.25, -3}, {2.0, 255}};
  QV::BasicTensor tensor = tensorMake<uint8_t>(QV::QV_UINT8, {1, 1, 2, 3}, {1, 2, 3, 4, 5, 250}, quant, 0, "q");
  const nlohmann::json record = QV::tensorToJson(tensor);

  EXPECT_EQ(record.at("quantization"), nlohmann::json({{"axis", 3}, {"scale", {0.5, 0.25, 2.0}}, {"zero", {7, -3, 255}}}));
  EXPECT_EQ(record.at("type"), "QV_UINT8");
  EXPECT_EQ(record.at("size"), 6u);
  EXPECT_EQ(bytesOf(record), (std::vector<uint8_t>{1, 2, 3, 4, 5, 250}));
}

TEST(TensorToJson, EveryElementTypeByItsNameAndByteCount) {
  struct Case {
    QV::QVType type;
    const char* name;
    size_t elementBytes;
  };
  const Case cases[] = {
      {QV::QV_FLT, "QV_FLT", 4},       {QV::QV_UINT8, "QV_UINT8", 1},   {QV::QV_INT8, "QV_INT8", 1},
      {QV::QV_UINT16, "QV_UINT16", 2}, {QV::QV_INT16, "QV_INT16", 2},   {QV::QV_INT32, "QV_INT32", 4},
      {QV::QV_INT64, "QV_INT64", 8},   {QV::QV_DBL, "QV_DBL", 8},       {QV::QV_UINT32, "QV_UINT32", 4},
      {QV::QV_UINT64, "QV_UINT64", 8},
  };
  for (const Case& c : cases) {
    QV::BasicTensor tensor(1, "t", {2, 3}, c.type, QV::QuantParams());
    auto* bytes = static_cast<uint8_t*>(tensor.data);
    // Multiples of 7 plus 1 do not repeat within 256 bytes, so a lost or swapped byte shows. The
    // longest case has 48 bytes and ends in 47 * 7 + 1 = 330, cut to 74.
    for (size_t k = 0; k < tensor.byteSizeGet(); ++k)
      bytes[k] = static_cast<uint8_t>(k * 7 + 1);
    const nlohmann::json record = QV::tensorToJson(tensor);
    EXPECT_EQ(record.at("type"), c.name);
    EXPECT_EQ(record.at("size"), 6u) << c.name;
    // The expected length comes from the table, not from byteSizeGet(), so a wrong element size
    // fails here: QV_INT64 needs 6 * 8 = 48 bytes.
    EXPECT_EQ(bytesOf(record), std::vector<uint8_t>(bytes, bytes + 6 * c.elementBytes)) << c.name;
  }
}

TEST(TensorToJson, EmptyTensor) {
  const nlohmann::json record = QV::tensorToJson(QV::BasicTensor());
  EXPECT_EQ(record.at("id"), -1);
  EXPECT_EQ(record.at("name"), "");
  EXPECT_EQ(record.at("shape"), nlohmann::json::array());
  EXPECT_EQ(record.at("type"), "QV_UNDEFINED");
  EXPECT_EQ(record.at("size"), 0u);
  EXPECT_TRUE(record.at("data").is_binary());
  EXPECT_TRUE(bytesOf(record).empty());
  EXPECT_EQ(record.at("quantization"), nlohmann::json({{"axis", -1}, {"scale", {1.0}}, {"zero", {0}}}));
}

TEST(TensorToJson, BinaryTravelsAsMessagePackBin) {
  QV::BasicTensor tensor = tensorMake<uint8_t>(QV::QV_UINT8, {3}, {9, 8, 7});
  const std::vector<uint8_t> packed = nlohmann::json::to_msgpack(QV::tensorToJson(tensor));
  // bin 8 marker, length 3, then the bytes.
  const std::vector<uint8_t> bin = {0xc4, 0x03, 9, 8, 7};
  // The sequence is searched for because its offset depends on the other fields packed around it.
  EXPECT_NE(std::search(packed.begin(), packed.end(), bin.begin(), bin.end()), packed.end());
}

TEST(DetectionObject, KeysInSortedOrder) {
  const nlohmann::json object = QV::detectionObjectMake(1.0, 2.5, 30.0, 40.25, 7, "person", 0.875);
  EXPECT_EQ(object.dump(), R"({"bbox":[1.0,2.5,30.0,40.25],"category_id":7,"label":"person","score":0.875})");
}
