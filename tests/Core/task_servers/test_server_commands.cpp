// The commands both task servers serve, on a fake context: what each makes of its input and what it
// asks of the context, which of them only a local caller may run, that such a command reads its
// input only once the caller passed every check (so that a refused caller learns nothing of how
// its input reads, and a refused shutdown never ends the process), and the wait a sleep asks for.
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qv_error_handling.h"
#include "qv_server_commands.h"
#include "qv_test_errors.h"

namespace {

using nlohmann::json;

// Answers every request with a fixed result and keeps, in order, what it was asked.
class CommandContextFake : public QV::ServerCommandContextIf {
 public:
  std::vector<json> models;
  std::vector<std::string> calls;

  std::vector<json> modelListGet() override {
    calls.push_back("modelListGet");
    return models;
  }
  json labelDictionaryGet(const json& request, const QV::CloudFetchBounds& bounds) override {
    calls.push_back("labelDictionaryGet " + request.dump() + " attempts " + std::to_string(bounds.attempts));
    return {{"0", "cat"}};
  }
  json systemInfoGet() override {
    calls.push_back("systemInfoGet");
    return {{"Devices", json::object()}};
  }
  json deviceCtrl(const json& request) override {
    calls.push_back("deviceCtrl " + request.dump());
    return {{"status", "device not found"}};
  }
  json traceManage(const json& request) override {
    calls.push_back("traceManage " + request.dump());
    return {{"config_get", json::object()}};
  }
  json zooManage(const json& request) override {
    calls.push_back("zooManage " + request.dump());
    return nullptr;
  }
  void serverStop() override { calls.push_back("serverStop"); }
  void processExit(int code) override { calls.push_back("processExit " + std::to_string(code)); }
};

const char* const kLocal = "127.0.0.1";
const char* const kRemote = "192.0.2.7";

// A call from peer whose input is input; its reading and the server's own check are written to
// calls as "input" and "localCheck", and the check refuses (as the HTTP server refuses another
// site's page) when refuses.
QV::ServerCommandCall callMake(const std::string& peer, const json& input, bool refuses,
                               std::vector<std::string>& calls) {
  QV::ServerCommandCall call;
  call.peer = peer;
  call.localCheck = [&calls, refuses] {
    calls.push_back("localCheck");
    if (refuses)
      throw std::runtime_error("refused by the server");
  };
  call.inputRead = [&calls, input] {
    calls.push_back("input");
    return input;
  };
  call.bounds.attempts = 2;
  return call;
}

// What a command's run raises: the framework's refusal of a remote peer, the server's own check's
// error, or the JSON library's for an input of the wrong kind.
enum class Raised { Nothing, Refusal, ServerCheck, InputKind };

TEST(ServerCommands, ResultsChecksAndWhatTheContextIsAsked) {
  const std::string token = R"({"CloudToken":"t","DEVICE":[{"CloudToken":"t","DeviceType":"CPU"}],"Checksum":"c"})";
  const struct {
    const char* name;
    const char* peer;
    json input;
    bool serverRefuses;  // the server's own check of a local-only operation refuses
    json result;
    std::vector<std::string> calls;
    Raised raised;
    std::string failure;
  } cases[] = {
      // The model list leaves without the token, also without its copy in a section entry.
      {"modelzoo", kRemote, nullptr, false,
       json::array({{{"name", "m"}, {"ModelParams", {{"DEVICE", {{{"DeviceType", "CPU"}}}}, {"Checksum", "c"}}}}}),
       {"modelListGet"}, Raised::Nothing, ""},
      {"label_dictionary", kRemote, {{"name", "m"}}, false, {{"0", "cat"}},
       {"input", R"(labelDictionaryGet {"name":"m"} attempts 2)"}, Raised::Nothing, ""},
      {"system_info", kRemote, nullptr, false, {{"Devices", json::object()}}, {"systemInfoGet"}, Raised::Nothing, ""},
      {"dev_ctrl", kRemote, {{"args", {{"req_type", "info"}}}}, false, {{"status", "device not found"}},
       {"input", R"(deviceCtrl {"args":{"req_type":"info"}})"}, Raised::Nothing, ""},
      // Reading the levels is anybody's; reading the trace file or setting levels is local.
      {"trace_manage", kRemote, {{"config_get", 1}}, false, {{"config_get", json::object()}},
       {"input", R"(traceManage {"config_get":1})"}, Raised::Nothing, ""},
      {"trace_manage", kRemote, {{"trace_read", true}}, false, nullptr, {"input"},
       Raised::Refusal, "Server trace management from remote client is prohibited"},
      {"trace_manage", kRemote, {{"config_set", json::object()}}, false, nullptr, {"input"},
       Raised::Refusal, "Server trace management from remote client is prohibited"},
      {"trace_manage", kLocal, {{"trace_read", true}}, true, nullptr, {"input", "localCheck"},
       Raised::ServerCheck, "refused by the server"},
      {"trace_manage", kLocal, {{"trace_read", true}}, false, {{"config_get", json::object()}},
       {"input", "localCheck", R"(traceManage {"trace_read":true})"}, Raised::Nothing, ""},
      // Zoo management and shutdown read their input only after every check.
      {"zoo_manage", kRemote, {{"rescan", true}}, false, nullptr, {},
       Raised::Refusal, "Server model zoo management from remote client is prohibited"},
      {"zoo_manage", kLocal, {{"rescan", true}}, true, nullptr, {"localCheck"},
       Raised::ServerCheck, "refused by the server"},
      {"zoo_manage", kLocal, {{"rescan", true}}, false, nullptr,
       {"localCheck", "input", R"(zooManage {"rescan":true})"}, Raised::Nothing, ""},
      {"shutdown", kRemote, {{"force_shutdown", true}}, false, nullptr, {},
       Raised::Refusal, "Server shutdown from remote client is prohibited"},
      {"shutdown", kLocal, {{"force_shutdown", true}}, true, nullptr, {"localCheck"},
       Raised::ServerCheck, "refused by the server"},
      {"shutdown", kLocal, json::object(), false, nullptr, {"localCheck", "input", "serverStop"}, Raised::Nothing, ""},
      // An HTTP shutdown without a body.
      {"shutdown", kLocal, nullptr, false, nullptr, {"localCheck", "input", "serverStop"}, Raised::Nothing, ""},
      {"shutdown", kLocal, {{"force_shutdown", false}, {"exit_code", 3}}, false, nullptr,
       {"localCheck", "input", "serverStop"}, Raised::Nothing, ""},
      {"shutdown", kLocal, {{"force_shutdown", true}, {"exit_code", 3}}, false, nullptr,
       {"localCheck", "input", "processExit 3"}, Raised::Nothing, ""},
      {"shutdown", kLocal, {{"force_shutdown", true}}, false, nullptr, {"localCheck", "input", "processExit 0"},
       Raised::Nothing, ""},
      {"shutdown", kLocal, {{"force_shutdown", 1}}, false, nullptr, {"localCheck", "input"},
       Raised::InputKind, "[json.exception.type_error.302] type must be boolean, but is number"},
      {"sleep", kRemote, {{"sleep_time_ms", "1"}}, false, nullptr, {"input"},
       Raised::InputKind, "[json.exception.type_error.302] type must be number, but is string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.peer + ": " + c.input.dump());
    CommandContextFake context;
    context.models = {{{"name", "m"}, {"ModelParams", token}}};
    const QV::ServerCommandCall call = callMake(c.peer, c.input, c.serverRefuses, context.calls);
    QV::ServerCommandResult result;
    const auto run = [&] { result = QV::serverCommandRun(c.name, context, call); };
    switch (c.raised) {
      case Raised::Nothing:
        EXPECT_NO_THROW(run());
        break;
      case Raised::Refusal:
        QVTest::expectRaise(run, QV::ErrorCode::NotSupported, c.failure);
        break;
      case Raised::ServerCheck:
        QVTest::expectRaise<std::runtime_error>(run, c.failure);
        break;
      case Raised::InputKind:
        QVTest::expectRaise<json::type_error>(run, c.failure);
        break;
    }
    EXPECT_EQ(result.value, c.result);
    EXPECT_EQ(context.calls, c.calls);
  }
}

TEST(ServerCommands, SleepHoldsTheReplyBackInWholeMicrosecondsUpToTheLimit) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const struct {
    json input;
    int64_t delay_us;
  } cases[] = {
      {{{"sleep_time_ms", 1.5}}, 1500},
      {{{"sleep_time_ms", 120}}, 120000},
      {{{"sleep_time_ms", 0.0004}}, 0},
      {{{"sleep_time_ms", 0}}, 0},
      {{{"sleep_time_ms", -5}}, 0},
      {{{"sleep_time_ms", kNaN}}, 0},
      {{{"sleep_time_ms", -kInfinity}}, 0},
      {{{"sleep_time_ms", kInfinity}}, 60000000},
      {{{"sleep_time_ms", 1e12}}, 60000000},
      {json::object(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    CommandContextFake context;
    const QV::ServerCommandResult result =
        QV::serverCommandRun("sleep", context, callMake(kLocal, c.input, false, context.calls));
    EXPECT_EQ(result.delay, std::chrono::microseconds(c.delay_us));
    EXPECT_EQ(result.value, nullptr);
    EXPECT_EQ(context.calls, std::vector<std::string>{"input"});
  }
}

}  // namespace
