// The management commands of both task servers, written once: each takes the JSON that its server
// made of the client's request and gives the JSON of its result, acting on a context
// (ServerCommandContextIf). A server adds only its framing, its own checks of the caller and its
// reply shape: the TCP server finds a command by its op and wraps the result in its reply
// envelope; the HTTP server maps routes onto the commands and the result onto a status and body.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_model_zoo_base.h"

namespace QV {

// What the commands act on: for a server, its core system, its zoos and its stop (ServerContext);
// for a test, a fake.
class ServerCommandContextIf {
 public:
  virtual ~ServerCommandContextIf() = default;

  // The loaded models of the local zoo, each {"name", "ModelParams": its parameters as JSON text}.
  virtual std::vector<nlohmann::json> modelListGet() = 0;
  // The label dictionary of the model a request names ({"name", "config"}), null for a model
  // without one; bounds: what a cloud model's request may take of the cloud.
  virtual nlohmann::json labelDictionaryGet(const nlohmann::json& request, const CloudFetchBounds& bounds) = 0;
  virtual nlohmann::json systemInfoGet() = 0;
  // The device-control request {"args": {...}} of the resource allocator.
  virtual nlohmann::json deviceCtrl(const nlohmann::json& request) = 0;
  virtual nlohmann::json traceManage(const nlohmann::json& request) = 0;
  virtual nlohmann::json zooManage(const nlohmann::json& request) = 0;
  // Asks the server to stop and returns at once.
  virtual void serverStop() = 0;
  // Ends the process at once with code.
  virtual void processExit(int code) = 0;
};

// One command as a server hands it over.
struct ServerCommandCall {
  // The client's address text (the socket's peer, or the client a trusted proxy's PROXY header
  // names): a local-only operation runs only for a loopback address.
  std::string peer;
  // What the server checks beyond the address before a local-only operation (the HTTP server:
  // that no other site's page sent the request); raises to refuse. May be empty.
  std::function<void()> localCheck;
  // The command's input, read when the command needs it: a local-only command reads it only once
  // its caller passed the checks, so that a refused caller learns nothing of how its input reads.
  std::function<nlohmann::json()> inputRead;
  // What a cloud model's request may take of the cloud.
  CloudFetchBounds bounds;
};

struct ServerCommandResult {
  nlohmann::json value;  // null for a command without a result
  // How long the reply is to be held back (a client's sleep): the server waits in its own way,
  // and a stopping server does not wait for it.
  std::chrono::microseconds delay{0};
};

struct ServerCommand {
  // The command's op in the TCP protocol; its result goes under this key of the TCP reply.
  const char* name;
  // False for a command that only succeeds or fails (sleep, shutdown): no key in the TCP reply.
  bool hasResult;
  // Over TCP, its input is the command's "args" rather than the command itself.
  bool inputIsArgs;
  ServerCommandResult (*run)(ServerCommandContextIf& context, const ServerCommandCall& call);
};

// The command of a name, nullptr for a name that names none.
const ServerCommand* serverCommandFind(const std::string& name);

// Runs the command of name (one that serverCommandFind finds); raises what the command raises.
ServerCommandResult serverCommandRun(const char* name, ServerCommandContextIf& context, const ServerCommandCall& call);

}  // namespace QV
