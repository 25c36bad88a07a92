// The client's reading of the server's reply to a WebSocket upgrade on any bytes a server sends,
// in any pieces. Where the bytes come whole and where they are cut in two at any point, a head
// read whole is the same head (status, status line, announced length) with the same bytes after
// it, and an error is the same error; the only difference allowed is when a broken head is seen:
// at once, or once its end has come (the parser looks at header lines only whole). Errors are
// OperationFailed, nothing else; a whole head has a status of 100 to 599 and leaves every byte
// after it for the caller. Anything else (another exception, a crash, a sanitizer report) is a
// fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "qv_error_handling.h"
#include "qv_websocket_reply.h"

namespace {

void check(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "upgrade reply fault: %s\n", what.c_str());
    std::abort();
  }
}

struct Outcome {
  std::string error;
  bool whole = false;
  int status = 0;
  std::string statusLine;
  std::optional<uint64_t> length;
  std::string rest;

  bool operator==(const Outcome& o) const {
    return error == o.error && whole == o.whole && status == o.status && statusLine == o.statusLine &&
           length == o.length && rest == o.rest;
  }
};

Outcome read(const char* data, size_t size, size_t cut) {
  easywsclient::UpgradeReplyReader reader("ws://fuzz/");
  Outcome outcome;
  try {
    outcome.whole = reader.bytesTake(data, cut);
    outcome.whole = reader.bytesTake(data + cut, size - cut);
  } catch (const QVException& e) {
    check(e.code() == static_cast<int>(QV::ErrorCode::OperationFailed), std::string("unexpected error: ") + e.what());
    outcome.error = e.what();
    return outcome;
  }
  if (outcome.whole) {
    outcome.status = reader.statusGet();
    outcome.statusLine = reader.statusLineGet();
    outcome.length = reader.contentLengthGet();
    outcome.rest = reader.restTake();
    check(outcome.status >= 100 && outcome.status <= 599, "status " + std::to_string(outcome.status));
    check(outcome.rest.size() < size, "a whole head left no byte of itself");
    check(std::string(data + size - outcome.rest.size(), outcome.rest.size()) == outcome.rest,
          "the bytes after the head are not the input's last ones");
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto* bytes = reinterpret_cast<const char*>(data);
  const Outcome whole = read(bytes + 1, size - 1, 0);
  const Outcome cut = read(bytes + 1, size - 1, data[0] % size);
  const auto undecided = [](const Outcome& o) { return !o.whole && o.error.empty(); };
  const bool errorSeenLater = (undecided(whole) && !cut.error.empty()) || (undecided(cut) && !whole.error.empty());
  check(whole == cut || errorSeenLater, "the outcome depends on where the bytes were cut");
  return 0;
}
