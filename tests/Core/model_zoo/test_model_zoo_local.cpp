// Local model zoos and the zoo holder: directory scans by their rules, name resolution with the
// request's overrides and paths placed in the model's directory, the model list records, rescans,
// and the management command.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../core_test_support.h"
#include "qv_error_log.h"
#include "qv_model_zoo_cloud.h"
#include "qv_model_zoo_local.h"
#include "qv_server_zoo.h"
#include "qv_test_errors.h"
#include "qv_trace.h"
#include "qv_trace_test_support.h"
#include "zoo_test_support.h"

QV_TRACE_GROUP_DECLARE(CoreModelZoo);

namespace fs = std::filesystem;
using nlohmann::json;
using QV::ErrorCode;
using QV::ModelZooKeeper;
using QV::ModelZooLocal;

namespace {

// A zoo model of the DUMMY device type, which the fake core runs.
json zooModelMake(const std::string& modelPath = "model.bin") {
  return {{"ConfigVersion", 11},
          {"Checksum", "c0ffee"},
          {"DEVICE", {{{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}}}},
          {"MODEL_PARAMETERS", {{{"ModelPath", modelPath}}}}};
}

void fileWrite(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void modelWrite(const fs::path& path, const json& model) { fileWrite(path, model.dump(2)); }

std::vector<std::string> namesGet(ModelZooLocal& zoo) {
  std::vector<std::string> names;
  for (const json& record : zoo.modelListGet())
    names.push_back(record.at("name").get<std::string>());
  return names;
}

class ModelZooLocalTest : public ::testing::Test {
 protected:
  // The zoos ask it which devices exist.
  QVTest::FakeCore m_core;
  fs::path m_root = QVTest::scratchDirectoryMake();
};

TEST_F(ModelZooLocalTest, ScanKeepsLoadableJsonFilesFirstOneWinning) {
  // Of one name, the path that sorts first folder by folder wins, whatever order the file
  // system lists them in; a file that does not load leaves the name to the next one.
  modelWrite(m_root / "detector.json", zooModelMake("detector.bin"));
  modelWrite(m_root / "sub" / "detector.json", zooModelMake("other.bin"));
  modelWrite(m_root / "a-b" / "detector.json", zooModelMake("dash.bin"));  // "a-b/" < "a/" as text
  modelWrite(m_root / "a" / "detector.json", zooModelMake("first.bin"));
  fileWrite(m_root / "0" / "detector.json", "{\"ConfigVersion\": ");
  modelWrite(m_root / "deep" / "er" / "classifier.json", zooModelMake());
  modelWrite(m_root / "upper.JSON", zooModelMake());
  modelWrite(m_root / "backup.json.bak", zooModelMake());
  json noChecksum = zooModelMake();
  noChecksum.erase("Checksum");
  modelWrite(m_root / "no_checksum.json", noChecksum);
  json noVersion = zooModelMake();
  noVersion.erase("ConfigVersion");
  modelWrite(m_root / "no_version.json", noVersion);
  json noDevice = zooModelMake();
  noDevice["DEVICE"][0] = {{"RuntimeAgent", "NONE"}, {"DeviceType", "NPU"}};
  modelWrite(m_root / "no_device.json", noDevice);
  json badType = zooModelMake();
  badType["DEVICE"][0]["DeviceType"] = 5;
  modelWrite(m_root / "bad_type.json", badType);
  fileWrite(m_root / "not_json.json", "{\"ConfigVersion\": ");
  fileWrite(m_root / "array.json", "[1, 2]");
  fs::create_directories(m_root / "as_dir.json");
  // A linked directory is not walked into.
  const fs::path outside = QVTest::scratchDirectoryMake();
  modelWrite(outside / "linked.json", zooModelMake());
  fs::create_directory_symlink(outside, m_root / "link");

  ModelZooLocal zoo(m_root.string(), m_core.supportCheckGet());
  EXPECT_TRUE(zoo.modelListGet().empty());  // nothing before the first scan
  zoo.rescanModelZooDir();
  EXPECT_EQ(namesGet(zoo), (std::vector<std::string>{"classifier", "detector"}));

  // The winner's files are looked up beside the winner's own file.
  const auto detector = zoo.modelInfoGet("detector", QV::ModelParamsReadAccess(json::object()));
  EXPECT_EQ(detector->ModelPath_get(0), (m_root / "a" / "first.bin").string());
}

TEST_F(ModelZooLocalTest, LookupMergesOverridesAndPlacesFilesInTheModelDirectory) {
  json model = zooModelMake("sub/dir/model.onnx");
  model["POST_PROCESS"] = {{{"LabelsPath", "C:\\labels\\labels.json"}, {"OutputConfThreshold", 0.5}}};
  modelWrite(m_root / "m1" / "m1.json", model);
  fileWrite(m_root / "m1" / "labels.json", "{}");  // a model whose labels are not there is not served
  json emptyLabels = zooModelMake("/abs/model.bin");
  emptyLabels["POST_PROCESS"] = {{{"LabelsPath", ""}}};
  modelWrite(m_root / "m2" / "m2.json", emptyLabels);
  const auto zoo = std::make_shared<ModelZooLocal>(m_root.string(), m_core.supportCheckGet());
  zoo->rescanModelZooDir();

  struct Case {
    std::string name;
    std::string model;
    json config;
    std::string modelPath;
    json postProcess;  // expected POST_PROCESS[0]
  };
  const std::string m1 = (m_root / "m1").string();
  const std::string m2 = (m_root / "m2").string();
  const json m1Post = {{"LabelsPath", m1 + "/labels.json"}, {"OutputConfThreshold", 0.5}};
  const Case cases[] = {
      {"no overrides", "m1", json::object(), m1 + "/model.onnx", m1Post},
      {"an overridable parameter", "m1", {{"POST_PROCESS", {{{"OutputConfThreshold", 0.25}}}}}, m1 + "/model.onnx",
       {{"LabelsPath", m1 + "/labels.json"}, {"OutputConfThreshold", 0.25}}},
      {"a fixed parameter is not overridden", "m1", {{"MODEL_PARAMETERS", {{{"ModelPath", "/elsewhere/x.bin"}}}}},
       m1 + "/model.onnx", m1Post},
      {"a Python file from the request lands in the model directory", "m1",
       {{"POST_PROCESS", {{{"PythonFile", "../../tmp/evil.py"}}}}}, m1 + "/model.onnx",
       {{"LabelsPath", m1 + "/labels.json"}, {"OutputConfThreshold", 0.5}, {"PythonFile", m1 + "/evil.py"}}},
      {"a string config changes nothing", "m1", "text", m1 + "/model.onnx", m1Post},
      {"an array config changes nothing", "m1", json::array({1}), m1 + "/model.onnx", m1Post},
      {"an empty labels path stays empty", "m2", json::object(), m2 + "/model.bin", {{"LabelsPath", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto params = ModelZooKeeper::modelInfoGet({{"name", c.model}, {"config", c.config}}, zoo, nullptr);
    EXPECT_EQ(params->ModelPath_get(0), c.modelPath);
    EXPECT_EQ(params->jsonGet().at("POST_PROCESS").at(0), c.postProcess);
  }
  // Without "config" nothing is overridden either; each lookup is a copy of its own.
  const auto first = ModelZooKeeper::modelInfoGet({{"name", "m1"}}, zoo, nullptr);
  EXPECT_EQ(first->ModelPath_get(0), m1 + "/model.onnx");
  first->OutputConfThreshold_set(0.9f, 0);
  EXPECT_EQ(zoo->modelInfoGet("m1", QV::ModelParamsReadAccess(json::object()))->OutputConfThreshold_get(0), 0.5f);
}

TEST_F(ModelZooLocalTest, RequestsThatNameNoModelRaise) {
  modelWrite(m_root / "present.json", zooModelMake());
  json noChecksum = zooModelMake();
  noChecksum.erase("Checksum");
  modelWrite(m_root / "no_checksum.json", noChecksum);
  const auto zoo = std::make_shared<ModelZooLocal>(m_root.string(), m_core.supportCheckGet());
  zoo->rescanModelZooDir();
  struct Case {
    json request;
    ErrorCode code;
    std::string message;
  };
  const std::string ill = "Ill-formed model name (neither local, nor cloud): ";
  const std::string missing = "AI server model zoo: Cannot find the model in the model zoo with name = ";
  const std::string served = "; the zoo serves 1 model: present";
  const Case cases[] = {
      {json::array({"present"}), ErrorCode::IncorrectParameter, "Model name in not specified"},
      {{{"config", json::object()}}, ErrorCode::IncorrectParameter, "Model name in not specified"},
      {{{"name", ""}}, ErrorCode::IncorrectParameter, ill},
      {{{"name", "a/b"}}, ErrorCode::IncorrectParameter, ill + "a/b"},
      {{{"name", "a/b/c/d"}}, ErrorCode::IncorrectParameter, ill + "a/b/c/d"},
      {{{"name", "absent"}}, ErrorCode::IncorrectParameter, missing + "absent" + served},
      {{{"name", "no_checksum"}}, ErrorCode::IncorrectParameter, missing + "no_checksum" + served},
      {{{"name", "present.json"}}, ErrorCode::IncorrectParameter, missing + "present.json" + served},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    QVTest::expectRaise([&] { ModelZooKeeper::modelInfoGet(c.request, zoo, nullptr); }, c.code, c.message);
  }
  QVTest::expectRaise<nlohmann::json::type_error>([&] { ModelZooKeeper::modelInfoGet({{"name", 7}}, zoo, nullptr); },
                                                  "[json.exception.type_error.302] type must be string, but is number");
}

// A client's model name goes into the trace quoted, in the local and the cloud zoo: a line break
// in it writes no record of its own.
TEST_F(ModelZooLocalTest, AClientsModelNameIsTracedQuotedAndForgesNoRecord) {
  const QVTest::EnvOverride noCloudAddress("QV_CLOUD_URL");
  const auto zoo = std::make_shared<ModelZooLocal>(m_root.string(), m_core.supportCheckGet());
  zoo->rescanModelZooDir();
  ModelZooKeeper keeper(m_core.supportCheckGet(), m_core.agentCacheCommandsGet());
  const int level = qvTraceGroup_CoreModelZoo;
  qvTraceGroup_CoreModelZoo = 2;
  const size_t start = QVTest::traceTextGet().size();
  for (const std::string name : {"x\n[  1.000000.0 : FORGED local", "a/b/x\n[  1.000000.0 : FORGED cloud"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(ModelZooKeeper::modelInfoGet({{"name", name}}, zoo, keeper.cloudZooGet()), QVException);
  }
  const std::string file = QVTest::traceTextGet();
  qvTraceGroup_CoreModelZoo = level;
  const std::string text = file.size() >= start ? file.substr(start) : file;  // a new file after rotation
  // Every line that holds the name holds it whole, the line break escaped; the zoos' own records
  // of the request are among them.
  size_t traced = 0;
  for (const std::string& line : QVTest::linesSplit(text)) {
    if (line.find("FORGED") == std::string::npos)
      continue;
    EXPECT_NE(line.find("x\\n[  1.000000.0 : FORGED"), std::string::npos) << line;
    traced += line.find("modelInfoGet") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(traced, 2u) << text;
}

// A name the zoo has not is answered with the first ten names it has, enough to spot a typo.
TEST_F(ModelZooLocalTest, AMissingNameListsSomeOfTheNamesServed) {
  const auto empty = std::make_shared<ModelZooLocal>(m_root.string(), m_core.supportCheckGet());
  empty->rescanModelZooDir();
  const std::string missing = "AI server model zoo: Cannot find the model in the model zoo with name = ";
  QVTest::expectRaise([&] { ModelZooKeeper::modelInfoGet({{"name", "x"}}, empty, nullptr); },
                      ErrorCode::IncorrectParameter, missing + "x; the zoo '" + m_root.string() + "' serves no model");
  for (int i = 11; i >= 0; --i)
    modelWrite(m_root / ("m" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".json"), zooModelMake());
  const auto zoo = std::make_shared<ModelZooLocal>(m_root.string(), m_core.supportCheckGet());
  zoo->rescanModelZooDir();
  QVTest::expectRaise([&] { ModelZooKeeper::modelInfoGet({{"name", "m1"}}, zoo, nullptr); },
                      ErrorCode::IncorrectParameter,
                      missing + "m1; the zoo serves 12 models: m00, m01, m02, m03, m04, m05, m06, m07, m08, m09, ...");
}

TEST_F(ModelZooLocalTest, NamesWithTwoSlashesGoToTheCloudZoo) {
  const QVTest::EnvOverride noCloudAddress("QV_CLOUD_URL");
  ModelZooKeeper keeper(m_core.supportCheckGet(), m_core.agentCacheCommandsGet());
  const auto local = keeper.localZooGet(m_root.string());
  // The cloud zoo's own refusal shows the request reached it.
  for (const std::string name : {"/x/", "org/zoo/model"})
    QVTest::expectRaise([&] { ModelZooKeeper::modelInfoGet({{"name", name}}, local, keeper.cloudZooGet()); },
                        ErrorCode::IncorrectParameter,
                        "AI server model zoo: no cloud zoo address is configured for cloud model " + name +
                            ": set the environment variable QV_CLOUD_URL or \"cloud_url\" in qv.json");
}

TEST_F(ModelZooLocalTest, DirectoryTextsNameZoos) {
  ModelZooKeeper keeper(m_core.supportCheckGet(), m_core.agentCacheCommandsGet());
  EXPECT_EQ(keeper.localZooGet(""), keeper.localZooGet("."));
  EXPECT_EQ(keeper.localZooGet("")->directoryGet(), fs::path("."));
  EXPECT_NE(keeper.localZooGet("models"), keeper.localZooGet("./models"));
  EXPECT_EQ(keeper.localZooGet("models"), keeper.localZooGet("models"));
  EXPECT_EQ(keeper.cloudZooGet(), keeper.cloudZooGet());
  EXPECT_EQ(keeper.cloudZooGet()->cacheDirectoryGet(), fs::path(QV::appDataDirGet()) / "cloud_zoo_cache");
  EXPECT_TRUE(fs::is_directory(keeper.cloudZooGet()->cacheDirectoryGet()));
}

TEST_F(ModelZooLocalTest, ListRecordsCarryTheDefaultsFilledCollectionAsCompactText) {
  ModelZooLocal empty(m_root.string(), m_core.supportCheckGet());
  empty.rescanModelZooDir();
  EXPECT_TRUE(empty.modelListGet().empty());

  json model = zooModelMake("dir/b.bin");
  model["Note"] = "d\u00e9tecteur";
  modelWrite(m_root / "b.json", model);
  modelWrite(m_root / "A.json", zooModelMake("a.bin"));
  modelWrite(m_root / "a.json", zooModelMake("a.bin"));
  ModelZooLocal zoo(m_root.string(), m_core.supportCheckGet());
  zoo.rescanModelZooDir();
  const std::vector<json> list = zoo.modelListGet();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(namesGet(zoo), (std::vector<std::string>{"A", "a", "b"}));
  const json& record = list[2];
  EXPECT_EQ(record.size(), 2u);
  const std::string text = record.at("ModelParams").get<std::string>();
  // The stored collection, not a finalised one: paths as the file has them.
  EXPECT_EQ(text, QV::ModelParamsReadAccess(model).defaultsFill().dump());
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(text.find("d\xc3\xa9tecteur"), std::string::npos) << text;
  EXPECT_EQ(json::parse(text).at("DEVICE").at(0).at("DeviceTimeout_ms"),
            QV::ModelParamsReadAccess(model).defaultsFill().at("DEVICE").at(0).at("DeviceTimeout_ms"));
}

TEST_F(ModelZooLocalTest, RescanReplacesTheTableAndKeepsItWhenTheDirectoryVanished) {
  const fs::path dir = m_root / "zoo";
  modelWrite(dir / "old.json", zooModelMake());
  ModelZooLocal zoo(dir.string(), m_core.supportCheckGet());
  zoo.rescanModelZooDir();
  const auto handedOut = zoo.modelInfoGet("old", QV::ModelParamsReadAccess(json::object()));

  fs::remove(dir / "old.json");
  modelWrite(dir / "new.json", zooModelMake());
  EXPECT_EQ(namesGet(zoo), std::vector<std::string>{"old"});  // the disk is read only by a rescan
  zoo.rescanModelZooDir();
  EXPECT_EQ(namesGet(zoo), std::vector<std::string>{"new"});
  EXPECT_EQ(handedOut->ModelPath_get(0), (dir / "model.bin").string());

  fs::remove_all(dir);
  QVTest::expectRaise<fs::filesystem_error>(
      [&] { zoo.rescanModelZooDir(); },
      "filesystem error: recursive directory iterator cannot open directory: No such file or directory [" +
          dir.string() + "]");
  EXPECT_EQ(namesGet(zoo), std::vector<std::string>{"new"});
  EXPECT_NO_THROW(zoo.modelInfoGet("new", QV::ModelParamsReadAccess(json::object())));
}

TEST_F(ModelZooLocalTest, ManagementRescansEachHeldZooOnItsOwnAndReportsTheAgentCache) {
  ModelZooKeeper keeper(m_core.supportCheckGet(), m_core.agentCacheCommandsGet());
  const fs::path a = m_root / "a", b = m_root / "b", c = m_root / "c";
  // The servers' part: each holds its zoo.
  std::vector<std::shared_ptr<QV::ModelZooLocal>> held;
  for (const fs::path& dir : {a, b, c}) {
    modelWrite(dir / "first.json", zooModelMake());
    held.push_back(keeper.localZooGet(dir.string()));
    held.back()->rescanModelZooDir();
  }
  for (const fs::path& dir : {a, b, c})
    modelWrite(dir / "second.json", zooModelMake());

  EXPECT_TRUE(QV::zooManage(keeper, json::object()).is_null());
  EXPECT_TRUE(QV::zooManage(keeper, "rescan").is_null());
  EXPECT_EQ(namesGet(*keeper.localZooGet(a.string())), std::vector<std::string>{"first"});

  EXPECT_EQ(m_core.cacheCallsTake(), std::vector<std::string>{});
  m_core.agentsCached = 2;
  // The cache's own report, as it stands.
  EXPECT_EQ(QV::zooManage(keeper, {{"cache_dump", nullptr}}), m_core.reportGet());
  EXPECT_EQ(m_core.cacheCallsTake(), std::vector<std::string>{"cacheDump"});

  // b vanished: a and c get their new files all the same, the caches are cleared, b is named.
  fs::remove_all(b);
  QVTest::expectRaise([&] { QV::zooManage(keeper, {{"rescan", false}}); }, ErrorCode::OperationFailed,
                      "Model zoo rescan failed for 1 of 3 zoos: '" + b.string() +
                          "': filesystem error: recursive directory iterator cannot open directory: No such file or "
                          "directory [" + b.string() + "]");
  EXPECT_EQ(m_core.cacheCallsTake(), (std::vector<std::string>{"cacheClear", "labelsClear"}));
  EXPECT_EQ(namesGet(*held[0]), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(namesGet(*held[1]), std::vector<std::string>{"first"});
  EXPECT_EQ(namesGet(*held[2]), (std::vector<std::string>{"first", "second"}));

  // Once no server holds b, it is no zoo of the keeper's: the rescan goes through.
  held[1].reset();
  modelWrite(c / "third.json", zooModelMake());
  // The agents left in the cache go with the rescan, before the report.
  m_core.agentsCached = 1;
  EXPECT_EQ(QV::zooManage(keeper, {{"cache_dump", true}}).at("AgentCacheSize"), 1);
  const json both = QV::zooManage(keeper, {{"rescan", nullptr}, {"cache_dump", 0}});
  EXPECT_EQ(both.at("AgentCacheSize"), 0);
  EXPECT_EQ(m_core.cacheCallsTake(), (std::vector<std::string>{"cacheDump", "cacheClear", "labelsClear", "cacheDump"}));
  EXPECT_EQ(namesGet(*held[2]), (std::vector<std::string>{"first", "second", "third"}));
  // A directory asked for anew is a new, empty zoo.
  EXPECT_TRUE(namesGet(*keeper.localZooGet(b.string())).empty());
}

}  // namespace
