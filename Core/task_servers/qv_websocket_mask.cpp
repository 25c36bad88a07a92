// Boost.Beast's compiled part for the HTTP server (the target builds Beast as a separately
// compiled library), with the masking of WebSocket payloads done by the foundation's routine
// (qv_xor_mask.h): Beast's own works a byte at a time, which for a client's 600 KB frame cost the
// server's reading thread as much as the kernel's copy of the bytes. Every client frame is masked,
// so every byte a client sends passes through it.
#include <boost/version.hpp>

// Beast's file of these definitions is left out: the two below stand for it. They are written
// against the declarations of Boost 1.74's Beast, the one the project builds with; another Boost
// is refused here rather than met with definitions that may no longer be what it declares.
#if BOOST_VERSION / 100 != 1074
#error "the WebSocket masking routines below are written against Boost 1.74's Beast"
#endif
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP
#include <boost/beast/src.hpp>
#include <boost/beast/websocket/detail/mask.hpp>

#include "qv_xor_mask.h"

namespace boost {
namespace beast {
namespace websocket {
namespace detail {

void prepare_key(prepared_key& prepared, std::uint32_t key) {
  prepared[0] = static_cast<unsigned char>(key & 0xff);
  prepared[1] = static_cast<unsigned char>((key >> 8) & 0xff);
  prepared[2] = static_cast<unsigned char>((key >> 16) & 0xff);
  prepared[3] = static_cast<unsigned char>((key >> 24) & 0xff);
}

// Unmasks b in place (xorMaskApply), the key's first byte at b's first; the key is then turned by
// b's size modulo 4, so that the next buffer of the same frame goes on where this one ended.
void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
  auto* p = static_cast<unsigned char*>(b.data());
  const std::size_t n = b.size();
  QV::xorMaskApply(p, p, n, key.data());
  const prepared_key turned = key;
  for (std::size_t i = 0; i < 4; ++i)
    key[i] = turned[(i + n) % 4];
}

}  // namespace detail
}  // namespace websocket
}  // namespace beast
}  // namespace boost
