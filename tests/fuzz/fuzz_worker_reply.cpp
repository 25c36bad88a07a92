// The Python post-processor client's reading of a worker's reply on any bytes and any tag. The
// input's first byte says how the message came (the reply with its right tag, with a tag one
// bit off, the tag of another request, a tag cut short, or in one or three frames), the rest is
// the reply. A reply is believed exactly when it came as two frames with the tag a holder of the
// secret gives it for that request; a reply not believed is not read at all. A believed reply is
// one whole MessagePack value, decoded, or refused with the JSON library's parse error; what it
// decodes to encodes and decodes again to itself. Anything else (another exception, a crash, a
// sanitizer report) is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_worker_channel.h"

namespace {

using nlohmann::json;

void check(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "worker reply fault: %s\n", what.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const QV::WorkerChannel* channel = new QV::WorkerChannel("the pool's secret");
  static const QV::WorkerChannel* stranger = new QV::WorkerChannel("another secret");
  if (size < 2)
    return 0;
  constexpr uint64_t kNonce = 41;
  const uint8_t* reply = data + 2;
  const size_t replySize = size - 2;
  QV::WorkerTag tag = channel->replyTagGet(kNonce, reply, replySize);
  size_t tagSize = tag.size();
  size_t frames = 2;
  bool authentic = true;
  switch (data[0] % 7) {
    case 0:
      break;
    case 1:  // one bit off
      tag[data[1] % tag.size()] ^= static_cast<uint8_t>(1u << (data[1] % 8));
      authentic = false;
      break;
    case 2:  // the tag of another request
      tag = channel->replyTagGet(kNonce + 1 + data[1], reply, replySize);
      authentic = false;
      break;
    case 3:  // a tag cut short
      tagSize = data[1] % tag.size();
      authentic = false;
      break;
    case 4:  // the tag made under another secret
      tag = stranger->replyTagGet(kNonce, reply, replySize);
      authentic = false;
      break;
    default:  // the right tag, but one frame or three
      frames = data[0] % 7 == 5 ? 1 : 3;
      authentic = false;
      break;
  }
  json decoded = "untouched";
  bool believed = false;
  try {
    believed = channel->replyOpen(kNonce, frames, reply, replySize, tag.data(), tagSize, &decoded);
  } catch (const json::parse_error&) {
    check(authentic, "a reply not believed was read");
    return 0;
  } catch (const std::exception& e) {
    check(false, std::string("unexpected error: ") + e.what());
  }
  check(believed == authentic, believed ? "a reply believed without its tag" : "an authentic reply not believed");
  if (!believed) {
    check(decoded == "untouched", "a reply not believed was read");
    return 0;
  }
  // Compared as encodings: a NaN is no JSON value equal to itself.
  const std::vector<uint8_t> again = json::to_msgpack(decoded);
  check(json::to_msgpack(json::from_msgpack(again)) == again, "the decoded reply does not encode to itself");
  return 0;
}
