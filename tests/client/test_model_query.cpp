// Finding a model by its attributes in the zoo of a real TCP task server on loopback, and the
// query's text form.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qv_model_query.h"
#include "query_test_support.h"

namespace QV {
namespace {

using TriState = ModelQuery::TriState;

TEST(ModelQuery, TextFormNamesEveryCriterion) {
  EXPECT_EQ(ModelQuery().textGet(),
            "ModelQuery: {'model_name': '', 'device_type': '', 'runtime_agent': '', "
            "'model_quantized': 'Don`t Care', 'model_pruned': 'Don`t Care'}");
  const ModelQuery query{"yolo", "CPU", "OPENVINO", TriState::No, TriState::Yes};
  EXPECT_EQ(query.textGet(),
            "ModelQuery: {'model_name': 'yolo', 'device_type': 'CPU', 'runtime_agent': 'OPENVINO', "
            "'model_quantized': 'No', 'model_pruned': 'Yes'}");
  // A value outside the three is kept and shown as the Dont_care word.
  EXPECT_STREQ(triStateWordGet(static_cast<TriState>(7)), "Don`t Care");
  EXPECT_STREQ(triStateWordGet(static_cast<TriState>(-1)), "Don`t Care");
}

// The server lists its zoo in ascending name order ('Y' before 'y'), which decides "first".
class ModelFindTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_zoo = std::filesystem::path(QVTest::testRootGet()) / "query_zoo";
    std::filesystem::create_directories(s_zoo);
    const nlohmann::json dummy = {{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}};
    // No DeviceType or RuntimeAgent of its own (CPU and K7R apply); listed by the server
    // through its supported types. Quantised through ModelQuantEn alone.
    QVTest::zooModelWrite(s_zoo, "Yolo_v8n_coco",
                          {{"DEVICE", {{{"SupportedDeviceTypes", "DUMMY/DUMMY"}}}},
                           {"MODEL_PARAMETERS", {{{"ModelQuantEn", true}}}}});
    QVTest::zooModelWrite(s_zoo, "yolo_dummy", {{"DEVICE", {dummy}}});
    // InputQuantEn comes before ModelQuantEn.
    QVTest::zooModelWrite(s_zoo, "resnet_pruned_int8",
                          {{"DEVICE", {dummy}},
                           {"PRE_PROCESS", {{{"InputQuantEn", false}}}},
                           {"MODEL_PARAMETERS", {{{"ModelQuantEn", true}}}}});
    QVTest::zooModelWrite(s_zoo, "resnet_Pruned", {{"DEVICE", {dummy}}, {"PRE_PROCESS", {{{"InputQuantEn", true}}}}});
    s_servers[0] = new QVTest::ZooServer(s_zoo, CoreTaskServer::kTypeAsio);
    s_servers[1] = new QVTest::ZooServer(s_zoo, CoreTaskServer::kTypeHttp);
  }
  static void TearDownTestSuite() {
    for (QVTest::ZooServer*& server : s_servers) {
      delete server;
      server = nullptr;
    }
  }

  static std::filesystem::path s_zoo;
  // The TCP server lists the zoo as an array, the HTTP one as an object; both in name order.
  static QVTest::ZooServer* s_servers[2];
};

std::filesystem::path ModelFindTest::s_zoo;
QVTest::ZooServer* ModelFindTest::s_servers[2] = {nullptr, nullptr};

ModelQuery q(const std::string& name = "", const std::string& device = "", const std::string& agent = "",
             TriState quantized = TriState::Dont_care, TriState pruned = TriState::Dont_care) {
  return ModelQuery{name, device, agent, quantized, pruned};
}

TEST_F(ModelFindTest, FirstRecordMatchingEveryCriterion) {
  const struct {
    ModelQuery query;
    const char* found;  // "" for none
  } cases[] = {
      // Names: a substring regardless of case; the empty name matches the first record.
      {q("yolo"), "Yolo_v8n_coco"},
      {q("V8N_COCO"), "Yolo_v8n_coco"},
      {q(), "Yolo_v8n_coco"},
      {q("mobilenet"), ""},
      // Device type and runtime agent compare whole texts regardless of case; a record without
      // them has CPU and K7R.
      {q("yolo", "cpu"), "Yolo_v8n_coco"},
      {q("yolo", "CP"), ""},
      {q("yolo", "dummy"), "yolo_dummy"},
      {q("", "", "k7r"), "Yolo_v8n_coco"},
      {q("", "", "DUMMY"), "resnet_Pruned"},
      {q("", "", "DUMM"), ""},
      // Quantised: InputQuantEn, falling back to ModelQuantEn, then false.
      {q("yolo", "", "", TriState::Yes), "Yolo_v8n_coco"},
      {q("yolo", "", "", TriState::No), "yolo_dummy"},
      {q("resnet", "", "", TriState::No), "resnet_pruned_int8"},
      {q("resnet", "", "", TriState::Yes), "resnet_Pruned"},
      // Any value but Yes and Dont_care asks for "not quantised".
      {q("resnet", "", "", static_cast<TriState>(5)), "resnet_pruned_int8"},
      // Pruned: "pruned" in the name as written.
      {q("resnet", "", "", TriState::Dont_care, TriState::Yes), "resnet_pruned_int8"},
      {q("resnet", "", "", TriState::Dont_care, TriState::No), "resnet_Pruned"},
      {q("", "", "", TriState::Dont_care, TriState::No), "Yolo_v8n_coco"},
      {q("yolo", "", "", TriState::Dont_care, TriState::Yes), ""},
      // All criteria together.
      {q("RESNET", "dummy", "dummy", TriState::Yes, TriState::No), "resnet_Pruned"},
      {q("RESNET", "dummy", "dummy", TriState::Yes, TriState::Yes), ""},
  };
  for (const QVTest::ZooServer* server : s_servers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(server->urlGet() + " " + c.query.textGet());
      const ModelInfo found = modelFind(server->urlGet(), c.query);
      EXPECT_EQ(found.name, c.found);
      if (found.name.empty()) {
        EXPECT_EQ(found.extended_params.jsonGet(), nlohmann::json::object());
      } else {
        // The record is the server's, parameters and all.
        EXPECT_EQ(found.extended_params.ConfigVersion_get(), 11);
        EXPECT_FALSE(found.extended_params.dirtyGet());
      }
    }
  }
}

TEST_F(ModelFindTest, UrlFormsReachTheSameServer) {
  EXPECT_EQ(modelFind("asio://" + s_servers[0]->urlGet(), q("dummy")).name, "yolo_dummy");
}

TEST(ModelFind, NoServerOrABadReplyGivesTheDefaultRecord) {
  // A port nothing listens on: the listener is closed before the query.
  int freePort = 0;
  {
    QVTest::FakePeer peer("127.0.0.1", 0, [](Platform::SocketHandle) {});
    ASSERT_TRUE(peer.listening());
    freePort = peer.portGet();
  }
  for (const std::string scheme : {"", "http://"}) {
    const ModelInfo none = modelFind(scheme + "127.0.0.1:" + std::to_string(freePort), q());
    EXPECT_EQ(none.name, "") << scheme;
    EXPECT_EQ(none.extended_params.jsonGet(), nlohmann::json::object()) << scheme;
  }

  // Replies the client cannot use: an error reply, a list that is not an array, a record whose
  // parameters are no JSON, a record whose device type is no text.
  const char* replies[] = {
      R"({"VERSION": 4, "success": false, "msg": "zoo is broken"})",
      R"({"VERSION": 4, "success": true, "modelzoo": {"a": 1}})",
      R"({"VERSION": 4, "success": true, "modelzoo": [{"name": "a", "ModelParams": "{not json"}]})",
      R"({"VERSION": 4, "success": true, "modelzoo": [{"name": "a", "ModelParams": "{\"DEVICE\": [{\"DeviceType\": 5}]}"}]})",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    QVTest::FakePeer peer("127.0.0.1", 0, [reply](Platform::SocketHandle connection) {
      std::string command;
      while (QVTest::FakePeer::frameRead(connection, command)) QVTest::FakePeer::frameWrite(connection, reply);
    });
    ASSERT_TRUE(peer.listening());
    EXPECT_EQ(modelFind("127.0.0.1:" + std::to_string(peer.portGet()), q("", "CPU")).name, "");
    EXPECT_GE(peer.acceptedGet(), 1);
  }
}

}  // namespace
}  // namespace QV
