// The client module's view of one AI server: an abstract client with a TCP implementation
// (ClientAsio) and an HTTP one that streams over the server's WebSocket (ClientHttp). The Python
// layer only turns a URL into a client through clientCreate and uses the operations below.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_model_parameters.h"
#include "qv_socket.h"

namespace QV {

// The most the clients take from a server in one piece: the body of a reply to a request (a REST
// reply, a TCP command reply) and one stream result. A larger one is refused as soon as it is
// announced or its bytes pass the limit, so what a server sends cannot grow the process.
inline constexpr size_t kReplySizeMax = size_t{64} << 20;
inline constexpr size_t kStreamResultSizeMax = size_t{128} << 20;
// A bound on bytes is no bound on what they build ("{}," is 3 bytes and one object of about 80):
// the most JSON values (scalars, strings, arrays, objects, member names) the clients build from
// one reply, the parameter texts of a model list included. About 40 MB in the worst case, and as
// much again once Python holds it; a zoo of thousands of models needs a fraction of it.
inline constexpr size_t kReplyValuesMax = size_t{1} << 19;
// The most a reply small by nature may weigh (a ping's or a shutdown's, some 30 bytes), as the
// protocol probe takes at most 4 KiB: a discovery pings hundreds of hosts at once.
inline constexpr size_t kReplySmallSizeMax = 4096;

// Kind of a server address.
enum class ServerProtocol : int { Asio = 1, Http = 2 };

// Where a server listens. The host is kept as written (a name or an IPv4 address).
struct ServerAddress {
  std::string host;
  int port = 0;
  ServerProtocol protocol = ServerProtocol::Asio;

  // "http://host:port" for HTTP, "host:port" for TCP.
  std::string urlGet() const;
};

// Port a server address has when its text names none.
inline constexpr int kDefaultServerPort = 8778;

// The longest host name (a name of the domain name system has at most 253 characters).
inline constexpr size_t kHostNameSizeMax = 253;

// Splits a server URL: "http://" (looked for first) or "asio://" anywhere in the text, in any
// case, selects the protocol and drops what precedes it; without either the protocol is TCP.
// The address ends at the first '/' (a path after it is ignored); the host is the text before its
// first ':', the port the digits after it, kDefaultServerPort without a ':'. Refused
// (IncorrectParameter, naming what is wrong): any other scheme ("https://", "ws://": the letters
// before a "://"), naming the two the clients speak; an empty host, one of more than
// kHostNameSizeMax characters, or one holding '?', '#', '@', a space or a control character; a
// port that is not a number from 1 to 65535 (none at all after the ':' included); a bracketed
// IPv6 literal, as both clients connect over IPv4. An unusable host fails when connecting.
ServerAddress serverUrlParse(const std::string& url);
// A port's text as the clients take it (a server URL's, a discovery host's): digits only, never
// wrapped, since a port the resolver would cut to 16 bits reaches another server; 0 for any text
// that is no number from 1 to 65535.
int portParse(const std::string& text);

// One input of a prediction, sent as one message; it owns its bytes, so a caller's buffer is
// copied once when the frame is made and never read again while the frame is on its way.
class ClientFrame {
 public:
  ClientFrame(std::vector<char> bytes) : m_bytes(std::move(bytes)) {}
  ClientFrame(std::initializer_list<char> bytes) : m_bytes(bytes) {}

  const char* data() const { return m_bytes.data(); }
  size_t size() const { return m_bytes.size(); }

 private:
  std::vector<char> m_bytes;
};

// One model of a server's zoo as a client sees it: its name and its parameter collection with
// the defaults of the overridable parameters filled in. A copy has a clear dirty flag. The
// default record (empty name, empty collection) stands for "no model".
struct ModelInfo {
  std::string name;
  ModelParams<ModelParamsWriteAccess, 0> extended_params{nlohmann::json::object()};
};

// Frames of one prediction: one element per model input, each sent as its own message.
using ClientFrames = std::vector<ClientFrame>;

// Receives each stream result (decoded from MessagePack) with the frame-info text given to
// dataSend; runs on the client's receiving thread.
using ClientResultObserver = std::function<void(const nlohmann::json& result, const std::string& frameInfo)>;

// One stream result as both clients take it off the wire: the value decoded from MessagePack
// and the error text it carries (empty unless it is an error result). A TCP server's JSON error
// reply (its refusal of a connection or a stream command) is taken as an error result with the
// reply's text. Other bytes that hold no MessagePack value raise the JSON library's parse error, a
// value nested deeper than kJsonNestingMax ParseError (msgpackParse).
struct StreamResult {
  nlohmann::json value;
  std::string error;
};
StreamResult streamResultDecode(const unsigned char* data, size_t size);

// The stream error of a result that came with no frame outstanding: a replayed or broken stream,
// whose later results cannot be paired with their frames.
std::string surplusResultText(const std::string& server);

// One AI server. A client serves one caller thread at a time (pelorin's models serialise their
// calls), except that dataSend may also come from an observer beside a caller's call: each
// frame's info is queued together with its write. The stream's own receiving thread and the
// state it shares with the caller are the implementation's.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends any open stream and closes every connection; never throws.
  virtual ~Client() = default;

  // Fills the (empty) list with the models of the server's zoo.
  virtual void modelzooListGet(std::vector<ModelInfo>& list) = 0;
  virtual nlohmann::json systemInfo() = 0;
  virtual nlohmann::json devCtrl(const nlohmann::json& request) = 0;
  virtual nlohmann::json traceManage(const nlohmann::json& request) = 0;
  virtual nlohmann::json modelZooManage(const nlohmann::json& request) = 0;
  // Asks the server to sleep sleepMs milliseconds and answer: true on success; a failure gives
  // false with noThrow set and propagates otherwise.
  virtual bool ping(double sleepMs, bool noThrow) = 0;
  // Opens the streaming session of one model with the caller's parameter overrides.
  // Name kept as callers know it; not to be renamed.
  virtual void openStream(const std::string& modelName, size_t frameQueueDepth, const nlohmann::json& modelParams) = 0;
  virtual void shutdown() = 0;
  virtual nlohmann::json labelDictionary(const std::string& modelName) = 0;
  // One synchronous inference on the open stream; an error result is raised, not returned.
  virtual void predict(ClientFrames& frames, nlohmann::json& result) = 0;
  virtual void resultObserve(ClientResultObserver observer) = 0;
  // Submits one prediction, waiting for room while frameQueueDepth results are outstanding.
  virtual void dataSend(const ClientFrames& frames, const std::string& frameInfo) = 0;
  // Waits until every outstanding result has arrived.
  virtual void dataEnd() = 0;
  virtual int outstandingResultsCountGet() = 0;
  // The stored stream error; empty when there is none.
  virtual std::string lastErrorGet() = 0;

  // Runs between slices of main_protocol::kWaitSlice of every long wait of the caller's thread
  // (a result of predict, room in the queue, the end of a stream); what it throws ends the wait
  // and leaves the call. An interrupted predict gives its stream up; an interrupted wait for
  // room or for the end changes nothing. Empty: waits are not interrupted.
  void waitCheckSet(main_protocol::WaitCheck check) { m_waitCheck = std::move(check); }

 protected:
  const main_protocol::WaitCheck& waitCheckGet() const { return m_waitCheck; }
  // Runs the wait check when there is one.
  void waitCheckRun() const {
    if (m_waitCheck)
      m_waitCheck();
  }

 private:
  main_protocol::WaitCheck m_waitCheck;
};

// The threads of the clients that run result observers (the TCP receiving thread, the WebSocket
// worker) mark themselves, and so may other threads that must never wait for a client's end. A
// client whose last owner lets go on a marked thread may be the one that thread runs for: its
// teardown belongs on another thread.
void clientThreadMark();
bool clientThreadIsMarked();

// A client of the server at the URL: TCP clients connect at once (and raise the connection
// error), HTTP clients at their first request. Both time-outs are in milliseconds: the
// connection time-out bounds connecting and each request-reply exchange, the inference time-out
// each wait for stream progress. Empty for a protocol without an implementation.
std::shared_ptr<Client> clientCreate(const std::string& url, size_t connectionTimeoutMs, size_t inferenceTimeoutMs);

}  // namespace QV
