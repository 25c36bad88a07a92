/*
 * Tags outgoing worker requests and believes replies only by their tag. The constructor keys one
 * HMAC context from the secret, and each tag is then computed on a duplicate of it. requestSeal
 * draws a nonce, encodes the request and tags the bytes together with the process id; replyOpen
 * recomputes the tag from that same nonce and decodes the reply only if it matches. The caller
 * must therefore keep the nonce of the sealed request until its reply has come.
 */
#include "qv_worker_channel.h"

#include <atomic>
#include <initializer_list>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "qv_error_handling.h"

namespace QV {

namespace {

using BigEndian = std::array<uint8_t, 8>;

constexpr char kRequestLabel[] = "request";  // both labels are tagged with their NUL
constexpr char kReplyLabel[] = "reply";

struct TagPart {
  const void* data;
  size_t size;
};

using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// Fills the array from its last byte backwards, taking the lowest eight bits each time: 258 gives
// 1 in bytes[6], 2 in bytes[7] and 0 elsewhere. The result does not depend on the machine's byte
// order.
BigEndian bigEndian(uint64_t value) {
  BigEndian bytes;
  for (size_t i = bytes.size(); i-- > 0; value >>= 8)
    bytes[i] = static_cast<uint8_t>(value & 0xFF);
  return bytes;
}

}  // namespace

struct WorkerChannel::Keyed {
  MacContext context{nullptr, &EVP_MAC_CTX_free};

  // The keyed context of a secret; null when there is no secret or it cannot be set up.
  static std::unique_ptr<Keyed> make(const std::string& secret) {
    // Fetched once per process and kept for its whole life, as the contexts of every channel are
    // made from it.
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (secret.empty() || hmac == nullptr)
      return nullptr;
    auto keyed = std::make_unique<Keyed>();
    keyed->context.reset(EVP_MAC_CTX_new(hmac));
    // A writable array because the parameter constructor takes a plain char pointer; the length 0
    // makes it measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM settings[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                   OSSL_PARAM_construct_end()};
    if (keyed->context == nullptr ||
        EVP_MAC_init(keyed->context.get(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     settings) != 1)
      return nullptr;
    return keyed;
  }

  // HMAC-SHA256 under the secret over the parts, one after the other, from a copy of the keyed
  // context (copies are made side by side from any thread: the original is only read).
  WorkerTag tagGet(std::initializer_list<TagPart> parts) const {
    const MacContext copy(EVP_MAC_CTX_dup(context.get()), &EVP_MAC_CTX_free);
    WorkerTag tag{};
    size_t size = 0;
    // Carries the first failure through the chain: once false, no further OpenSSL call is made, so
    // a null copy is never used and an incomplete tag is never returned.
    bool done = copy != nullptr;
    for (const TagPart& part : parts)
      done = done && EVP_MAC_update(copy.get(), static_cast<const unsigned char*>(part.data), part.size) == 1;
    done = done && EVP_MAC_final(copy.get(), tag.data(), &size, tag.size()) == 1 && size == tag.size();
    if (!done)
      QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: cannot tag a worker message");
    return tag;
  }
};

// A failed key set-up does not raise here; it shows at the first tag, when m_keyed is found null.
WorkerChannel::WorkerChannel(std::string secret) : m_keyed(Keyed::make(secret)) {}

// Defined here because the unique_ptr needs the complete Keyed to delete it, and the header only
// declares that type.
WorkerChannel::~WorkerChannel() = default;

WorkerTransport workerTransportParse(const std::string& protocol) {
  if (protocol == "ipc")
    return WorkerTransport::Ipc;
  if (protocol == "tcp")
    return WorkerTransport::Tcp;
  QV_ERROR(ErrorCode::IncorrectParameter, "Python postprocessor: protocol '" + protocol + "' is not supported");
}

std::string workerEndpointGet(WorkerTransport transport, const std::string& ipcDirectory, int32_t port) {
  return transport == WorkerTransport::Ipc ? "ipc://" + ipcDirectory + "/" + std::to_string(port)
                                           : "tcp://localhost:" + std::to_string(port);
}

uint64_t WorkerChannel::nonceNext() {
  // One counter for all channels of the process; the atomic increment gives concurrent callers
  // different values, starting at 1.
  static std::atomic<uint64_t> last{0};
  return ++last;
}

WorkerRequestFrames WorkerChannel::requestSeal(nlohmann::json& request, int64_t pid) const {
  WorkerRequestFrames frames;
  frames.nonce = nonceNext();
  // Added for the encoding only: the caller's request names its action, not this one send.
  request["nonce"] = frames.nonce;
  frames.header = nlohmann::json::to_msgpack(request);
  request.erase("nonce");
  frames.tag = requestTagGet(pid, frames.header.data(), frames.header.size());
  return frames;
}

WorkerRequestFrames WorkerChannel::requestSeal(uint64_t nonce, std::vector<uint8_t> header, int64_t pid) const {
  WorkerRequestFrames frames;
  frames.nonce = nonce;
  frames.header = std::move(header);
  // Tags frames.header, since the parameter has been moved from by now.
  frames.tag = requestTagGet(pid, frames.header.data(), frames.header.size());
  return frames;
}

WorkerTag WorkerChannel::requestTagGet(int64_t pid, const void* header, size_t size) const {
  const BigEndian process = bigEndian(static_cast<uint64_t>(pid));
  if (!m_keyed)
    QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: cannot tag a worker message");
  // sizeof counts the NUL, so 8 label bytes and 8 id bytes precede the header. The different
  // labels keep a request's tag from passing as a reply's.
  return m_keyed->tagGet({{kRequestLabel, sizeof kRequestLabel}, {process.data(), process.size()}, {header, size}});
}

WorkerTag WorkerChannel::replyTagGet(uint64_t nonce, const void* reply, size_t size) const {
  const BigEndian sent = bigEndian(nonce);
  if (!m_keyed)
    QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: cannot tag a worker message");
  return m_keyed->tagGet({{kReplyLabel, sizeof kReplyLabel}, {sent.data(), sent.size()}, {reply, size}});
}

bool WorkerChannel::replyAuthentic(uint64_t nonce, const void* reply, size_t replySize, const void* tag,
                                   size_t tagSize) const {
  const WorkerTag expected = replyTagGet(nonce, reply, replySize);
  // The size is compared first, so that a short tag is not read past its end.
  return tagSize == expected.size() && CRYPTO_memcmp(tag, expected.data(), expected.size()) == 0;
}

bool WorkerChannel::replyOpen(uint64_t nonce, size_t frames, const void* reply, size_t replySize, const void* tag,
                              size_t tagSize, nlohmann::json* decoded) const {
  // Only a process that holds the secret can have made the tag: nothing else is read.
  if (frames != 2 || !replyAuthentic(nonce, reply, replySize, tag, tagSize))
    return false;
  const auto* bytes = static_cast<const uint8_t*>(reply);
  *decoded = nlohmann::json::from_msgpack(bytes, bytes + replySize, true);
  return true;
}

}  // namespace QV
