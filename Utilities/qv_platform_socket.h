// Platform layer: IPv4 TCP sockets for the hand-written protocol clients and their test peers,
// with gathered sends, the receive low-water mark (also of the servers' frame reads) and waits
// that a wake-up event ends, the peer's end seen without reading, the bytes a peer has
// acknowledged (also of the servers' streams); the loopback test of an address text; the longest
// path of a Unix-domain socket; and the secure random source. Sends never raise SIGPIPE: a peer
// that went away shows as a failed send, not a dead process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace QV {
namespace Platform {

using SocketHandle = int;
constexpr SocketHandle kSocketInvalid = -1;

// The longest path a Unix-domain socket can be bound or reached at, in bytes.
size_t unixSocketPathMaxGet();

// How a connect ended.
enum class SocketConnectOutcome { Connected, Unresolved, Failed, TimedOut };

// Resolves host and port for IPv4 TCP and tries the addresses in the order the resolver gives;
// the first connected socket is returned (blocking, as made), failed ones are closed. All the
// attempts together end within timeoutMs (negative: no bound; the resolution itself is not
// bounded), so a listener whose accept queue is full, which drops the request unanswered, holds
// the caller no longer. kSocketInvalid when resolution fails or no address connects; *outcome
// tells which. A wait check, when given, runs between slices of sliceMs of the wait for a
// connect; what it throws ends the attempt (its socket closed) and leaves here.
SocketHandle socketTcpConnect(const std::string& host, int port, int timeoutMs = -1,
                              SocketConnectOutcome* outcome = nullptr,
                              const std::function<void()>& waitCheck = std::function<void()>(), int sliceMs = 100);

// A listening socket bound to the IPv4 address (port 0 picks a free one); *boundPort receives
// the port. kSocketInvalid on failure.
SocketHandle socketTcpListen(const std::string& address, int port, int* boundPort);

// The listening sockets of the process: a forked child closes its copies of them at once, as
// it serves none of them (the parent's accept loops are not there) and a copy would keep a
// stopped server's port taken and accept connections nobody answers. A listener is added once
// it listens and removed before it is closed.
void listeningSocketAdd(SocketHandle socket);
void listeningSocketRemove(SocketHandle socket);

// Accepts one connection, waiting at most timeoutMs; kSocketInvalid on time-out or failure.
SocketHandle socketAccept(SocketHandle listener, int timeoutMs);

void socketClose(SocketHandle socket);

// Bytes sent or received, or -1 with the cause in osErrorLast(); a receive of 0 is the peer's end.
ssize_t socketSend(SocketHandle socket, const void* data, size_t size);
ssize_t socketReceive(SocketHandle socket, void* buffer, size_t size);

// One piece of a gathered send.
struct SocketPiece {
  const void* data;
  size_t size;
};
// Sends the pieces in order as one write, as far as the socket takes them (at most
// kSocketPiecesMax pieces; more are not looked at): bytes sent, or -1 as socketSend.
constexpr size_t kSocketPiecesMax = 64;
ssize_t socketSendGathered(SocketHandle socket, const SocketPiece* pieces, size_t count);

// True when the last failure of a non-blocking socket call only means "try again later".
bool socketWouldBlock(int errorNumber);

bool socketNoDelaySet(SocketHandle socket);
// Bytes that must be waiting before the socket counts as readable (at least 1): a reader that
// waits for a large payload is woken once it is there, not once per arriving segment. Data short
// of the mark wakes nobody, so it must never exceed the bytes still to come. The system caps it
// at half its largest receive buffer, and grows the receive buffer to hold it.
bool socketReceiveLowWaterSet(SocketHandle socket, size_t bytes);
bool socketNonBlockingSet(SocketHandle socket);

// Waits at most timeoutMs (negative: for ever) until the socket is readable, or writable when
// wantWrite; 1 ready, 0 time-out, -1 failure. Interrupted waits resume with the time left.
int socketWait(SocketHandle socket, bool wantWrite, int timeoutMs);

// A wake-up that one thread gives another's socketWaitOrWake: it stays given until cleared.
// kSocketInvalid when the system has none to give; close it with socketClose.
SocketHandle wakeEventCreate();
void wakeEventSignal(SocketHandle wake);
void wakeEventClear(SocketHandle wake);

// socketWait that also ends when the wake-up (unless kSocketInvalid) is given: 1 socket ready,
// 2 woken (the socket may be ready too), 0 time-out, -1 failure.
int socketWaitOrWake(SocketHandle socket, bool wantWrite, SocketHandle wake, int timeoutMs);

// Waits at most timeoutMs (negative: for ever) until the socket takes more bytes to send, or has
// failed (the next send tells why); 1 ready, 0 time-out, -1 failure.
int socketWritableWait(SocketHandle socket, int timeoutMs);

// True when the peer has closed or reset the connection, also while bytes it sent before are
// still unread (its end waits behind them); never waits.
bool socketPeerEnded(SocketHandle socket);

// The bytes of a TCP connection's sending side that its peer has acknowledged so far, which a
// peer that does not read stops once its receive buffer is full; false when the system cannot
// tell (*acked unchanged). Never waits.
bool socketBytesAckedGet(SocketHandle socket, uint64_t* acked);

// True when text is an IP address of this machine's loopback: IPv4 127.0.0.0/8, IPv6 ::1, or an
// IPv4-mapped IPv6 address of 127.0.0.0/8 (::ffff:127.x.y.z). Anything else, a host name or an
// address with a port among it, is not.
bool addressIsLoopback(const std::string& text);

// Fills the buffer from the system's cryptographically secure random source.
void randomBytesSecure(void* buffer, size_t size);

}  // namespace Platform
}  // namespace QV
