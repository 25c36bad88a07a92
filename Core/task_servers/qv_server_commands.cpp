#include "qv_server_commands.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_model_request.h"
#include "qv_string_utilities.h"
#include "qv_server_guards.h"
#include "qv_server_limits.h"

namespace QV {

namespace {

// The library's own type error, as its typed conversion of a number raises it.
double numberGet(const nlohmann::json& value) {
  if (!value.is_number())
    throw nlohmann::json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()),
                                             &value);
  return value.get<double>();
}

// An operation kept to local clients: the address first, then what the server checks besides.
void localOnlyCheck(const ServerCommandCall& call, const char* operation) {
  localClientCheck(call.peer, operation);
  if (call.localCheck)
    call.localCheck();
}

// {"sleep_time_ms": ms}: the reply held back by ms, at most ServerLimits::kSleepMax_ms, in whole
// microseconds; none for a count that is not positive, or without one.
ServerCommandResult sleepRun(ServerCommandContextIf&, const ServerCommandCall& call) {
  const nlohmann::json input = call.inputRead();
  ServerCommandResult result;
  const auto value = input.find("sleep_time_ms");
  if (value != input.end()) {
    const double milliseconds = std::min(numberGet(*value), ServerLimits::kSleepMax_ms);
    if (milliseconds > 0)
      result.delay = std::chrono::microseconds(static_cast<int64_t>(milliseconds * 1000.0));
  }
  return result;
}

// Every loaded model with its parameters as a JSON object, as they may leave the server.
ServerCommandResult modelzooRun(ServerCommandContextIf& context, const ServerCommandCall&) {
  nlohmann::json models = nlohmann::json::array();
  for (nlohmann::json& entry : context.modelListGet()) {
    entry["ModelParams"] = modelParamsPublicGet(QV_JSON_PARSE(entry["ModelParams"].get<std::string>()));
    models.push_back(std::move(entry));
  }
  return {std::move(models)};
}

ServerCommandResult labelDictionaryRun(ServerCommandContextIf& context, const ServerCommandCall& call) {
  return {context.labelDictionaryGet(call.inputRead(), call.bounds)};
}

ServerCommandResult systemInfoRun(ServerCommandContextIf& context, const ServerCommandCall&) {
  return {context.systemInfoGet()};
}

ServerCommandResult devCtrlRun(ServerCommandContextIf& context, const ServerCommandCall& call) {
  return {context.deviceCtrl(call.inputRead())};
}

ServerCommandResult traceManageRun(ServerCommandContextIf& context, const ServerCommandCall& call) {
  const nlohmann::json request = call.inputRead();
  // Reading the trace file (access records, peer addresses, error texts) and changing its levels
  // are a local client's business; the other requests read only the levels.
  if (request.is_object() && (request.contains("config_set") || request.contains("trace_read")))
    localOnlyCheck(call, "trace management");
  return {context.traceManage(request)};
}

ServerCommandResult zooManageRun(ServerCommandContextIf& context, const ServerCommandCall& call) {
  localOnlyCheck(call, "model zoo management");
  return {context.zooManage(call.inputRead())};
}

// Stops the server, or with force_shutdown ends the process at once with exit_code.
ServerCommandResult shutdownRun(ServerCommandContextIf& context, const ServerCommandCall& call) {
  localOnlyCheck(call, "shutdown");
  const nlohmann::json input = call.inputRead();
  bool forced = false;
  int exitCode = 0;
  if (input.is_object()) {
    const auto force = input.find("force_shutdown");
    forced = force != input.end() && force->get<bool>();
    const auto code = input.find("exit_code");
    if (code != input.end())
      exitCode = jsonIntegerGet<int>(*code);
  }
  if (forced)
    context.processExit(exitCode);
  else
    context.serverStop();
  return {};
}

constexpr ServerCommand kCommands[] = {
    {"dev_ctrl", true, false, &devCtrlRun},
    {"label_dictionary", true, false, &labelDictionaryRun},
    {"modelzoo", true, false, &modelzooRun},
    {"shutdown", false, false, &shutdownRun},
    {"sleep", false, false, &sleepRun},
    {"system_info", true, false, &systemInfoRun},
    {"trace_manage", true, true, &traceManageRun},
    {"zoo_manage", true, true, &zooManageRun},
};

}  // namespace

const ServerCommand* serverCommandFind(const std::string& name) {
  for (const ServerCommand& command : kCommands)
    if (name == command.name)
      return &command;
  return nullptr;
}

ServerCommandResult serverCommandRun(const char* name, ServerCommandContextIf& context, const ServerCommandCall& call) {
  const ServerCommand* command = serverCommandFind(name);
  if (command == nullptr)
    QV_ERROR(ErrorCode::NotSupported, "AI server: no server command is named '" + textQuote(name) + "'");
  return command->run(context, call);
}

}  // namespace QV
