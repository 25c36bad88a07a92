// The XOR mask of a WebSocket payload, the one routine of both sides (the server's unmasking of
// what clients send, the client's masked copy of what it sends): every byte XORed with the key
// byte of its offset in the payload modulo 4. Every byte of every masked frame passes through it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QV {

// Writes size bytes to out, each byte of in XORed with key[(offset + i) % 4], where offset is the
// position of in[0] in the payload; out may be in (in place).
void xorMaskApply(uint8_t* out, const uint8_t* in, size_t size, const uint8_t* key, size_t offset = 0);

}  // namespace QV
