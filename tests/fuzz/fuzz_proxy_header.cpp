// The PROXY header reader on any first bytes of a connection: it ends in one of its states, never
// takes more than it was given nor more than the longest header, and names a source only once done.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qv_proxy_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t consumed = 0;
  std::string source;
  std::string error;
  const QV::ProxyHeaderReader::State state = QV::proxyHeaderParse(data, size, &consumed, &source, &error);
  if (consumed > size || consumed > 16 + QV::ProxyHeaderReader::kVersion2PayloadMax)
    std::abort();
  if (state != QV::ProxyHeaderReader::State::Done && !source.empty())
    std::abort();
  if ((state == QV::ProxyHeaderReader::State::Invalid) == error.empty())
    std::abort();
  return 0;
}
