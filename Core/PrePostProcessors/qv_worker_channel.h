// The channel between Kestrum and one Python post-processor worker, as Kestrum speaks it: how a
// worker is reached (the transport and its endpoint) and how its messages are tagged, so that
// neither side believes a process without the pool's secret. The worker's side of the same
// channel is the `Channel` of pproc_worker.py; the two must agree byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace QV {

// How the workers of a pool are reached. Ipc: a Unix-domain socket in the pool's private
// directory, which only this user may enter; Tcp: a loopback port.
enum class WorkerTransport { Tcp, Ipc };

// The transport a protocol text names: "ipc" or "tcp"; any other text is refused.
WorkerTransport workerTransportParse(const std::string& protocol);

// Where the worker of a port is reached: over Ipc the port only names its socket file in
// ipcDirectory.
std::string workerEndpointGet(WorkerTransport transport, const std::string& ipcDirectory, int32_t port);

constexpr size_t kWorkerTagSize = 32;
using WorkerTag = std::array<uint8_t, kWorkerTagSize>;

// A request as it leaves: the MessagePack request (with its "nonce") and the tag of that
// header, the first two frames; for "forward" one frame per tensor follows, of as many bytes as
// its record's "data" says. The tag covers the header, not the tensors, so its cost does not
// grow with them: nobody but the sender can put frames into its connection, and the worker
// takes exactly the frames the tagged header names.
struct WorkerRequestFrames {
  uint64_t nonce = 0;
  std::vector<uint8_t> header;
  WorkerTag tag{};
};

// The secret never travels: a request is tagged with HMAC-SHA256 under it over "request\0", the
// id of the process it is meant for (8 bytes, big-endian) and the header; a reply over
// "reply\0", the request's nonce (8 bytes, big-endian) and the reply. So a process that squats
// an endpoint learns nothing it could use, what it answers is not believed, and a recorded
// request is refused by every worker when played again (each worker takes only nonces above
// every one before it).
class WorkerChannel {
 public:
  // An empty secret tags nothing: every seal and every check then fails.
  explicit WorkerChannel(std::string secret);
  ~WorkerChannel();
  WorkerChannel(const WorkerChannel&) = delete;
  WorkerChannel& operator=(const WorkerChannel&) = delete;

  // Above every nonce handed out before in this process, so no two requests of any worker are
  // ever tagged alike; a worker is started with the next one as its floor.
  static uint64_t nonceNext();

  // The request with the next nonce, encoded and tagged for the process pid; the request
  // itself is handed back unchanged.
  WorkerRequestFrames requestSeal(nlohmann::json& request, int64_t pid) const;
  // The header the caller encoded, with the nonce it took from nonceNext() inside, tagged for
  // the process pid.
  WorkerRequestFrames requestSeal(uint64_t nonce, std::vector<uint8_t> header, int64_t pid) const;
  WorkerTag requestTagGet(int64_t pid, const void* header, size_t size) const;
  WorkerTag replyTagGet(uint64_t nonce, const void* reply, size_t size) const;
  // Whether tag is the one a holder of the secret gave the reply to the request of nonce;
  // compared in constant time.
  bool replyAuthentic(uint64_t nonce, const void* reply, size_t replySize, const void* tag, size_t tagSize) const;
  // The reply to the request of nonce from the frames of one message (frames: how many it had;
  // reply and tag: its first two): believed only when it came as exactly those two frames with a
  // tag replyAuthentic accepts, then decoded from MessagePack into *decoded (bytes that hold no
  // one whole value raise the JSON library's parse error). False when it is not believed,
  // *decoded untouched.
  bool replyOpen(uint64_t nonce, size_t frames, const void* reply, size_t replySize, const void* tag, size_t tagSize,
                 nlohmann::json* decoded) const;

 private:
  // HMAC-SHA256 set up with the secret once: each tag starts from a copy of it rather than from
  // the digest's look-up and the key's set-up. Null without a secret (or when it cannot be set up).
  struct Keyed;
  std::unique_ptr<Keyed> m_keyed;
};

}  // namespace QV
