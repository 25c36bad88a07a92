// The TCP task server's command handling on any command text: the reply a connection would
// send, for a client on this computer and for a remote one (the input's first byte picks). The
// server is made once, over a small zoo of its own, and never listens. Every reply must be an
// object with a "success" flag that goes out as JSON text.
//
// The tests' own application data folder (qv_test_env.cpp) keeps the run away from the user's
// files; the cloud zoo points at a closed loopback port, so no request leaves the computer.
// Commands that would stop the process or wait (a forced shutdown, a long sleep) are left out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_platform.h"
#include "qv_task_server_asio.h"
#include "qv_test_env.h"

namespace {

namespace fs = std::filesystem;

void zooWrite(const fs::path& zoo) {
  fs::create_directories(zoo);
  const nlohmann::json model = {{"ConfigVersion", 11},
                                {"Checksum", "c0"},
                                {"DEVICE", {{{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}}}},
                                {"MODEL_PARAMETERS", {{{"ModelPath", "dummy.model"}}}},
                                {"POST_PROCESS", {{{"LabelsPath", "labels.json"}, {"PythonFile", "own.py"}}}}};
  std::ofstream(zoo / "dummy.json") << model.dump();
  std::ofstream(zoo / "labels.json") << R"({"0": "cat", "1": "dog"})";
  std::ofstream(zoo / "broken.json") << "{not json";
}

QV::CoreTaskServerAsio& serverGet() {
  static QV::CoreTaskServerAsio* server = [] {
    QV::Platform::envSet("QV_CLOUD_URL", "http://127.0.0.1:9");
    const fs::path zoo = fs::path(QVTest::testRootGet()) / "zoo";
    zooWrite(zoo);
    return new QV::CoreTaskServerAsio(0, false, zoo.string());
  }();
  return *server;
}

// Whether running the command could end the process or hold the run up.
bool isLeftOut(const std::string& text) {
  const nlohmann::json command = nlohmann::json::parse(text, nullptr, false);
  if (!command.is_object() || !command.contains("op") || !command["op"].is_string())
    return false;
  const std::string op = command["op"].get<std::string>();
  if (op == "shutdown")
    return command.contains("force_shutdown");
  if (op == "sleep") {
    const auto wait = command.find("sleep_time_ms");
    return wait != command.end() && wait->is_number() && wait->get<double>() > 5.0;
  }
  return false;
}

void check(bool condition, const char* what, const nlohmann::json& reply) {
  if (!condition) {
    std::fprintf(stderr, "task command fault: %s: %s\n", what,
                 reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const std::string peer = (data[0] & 1) != 0 ? "127.0.0.1" : "192.0.2.7";
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (isLeftOut(text))
    return 0;
  const nlohmann::json reply = serverGet().commandReply(text, peer);
  check(reply.is_object() && reply.contains("success") && reply["success"].is_boolean(), "reply without success",
        reply);
  // The connection sends the reply as JSON text: a reply that cannot be written as JSON text
  // leaves the client without an answer.
  try {
    (void)reply.dump();
  } catch (const nlohmann::json::exception& e) {
    check(false, e.what(), reply);
  }
  return 0;
}
