/*
 * Wraps Linux socket, poll, eventfd and random-source calls behind plain handles and return codes.
 * Connecting tries each resolved address against one deadline, while the other waits go through
 * poll loops that restart after a signal with only the time left. A wake event is a counter
 * descriptor polled beside a socket, so another thread can end the wait. Listening sockets are
 * kept in a mutex-guarded set whose fork hooks let a child drop its copies; a caller adds a socket
 * once it listens and takes it out before closing it.
 */
#include "qv_platform_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>

#include "qv_platform.h"

namespace QV {
namespace Platform {

size_t unixSocketPathMaxGet() {
  // The address holds the path and its terminating NUL.
  return sizeof(sockaddr_un::sun_path) - 1;
}

namespace {

// One connect that ends by the deadline (none: blocking, unless a wait check must run between
// slices of its wait); the socket connected, or the failure.
SocketConnectOutcome connectWithin(SocketHandle s, const addrinfo& a, bool bounded,
                                   std::chrono::steady_clock::time_point deadline,
                                   const std::function<void()>& waitCheck, int sliceMs) {
  // Only a time limit or a wait check needs non-blocking mode; without either, the connect simply
  // blocks in the kernel.
  const bool waits = bounded || waitCheck;
  if (waits) {
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return SocketConnectOutcome::Failed;
  }
  int rc;
  do {
    rc = ::connect(s, a.ai_addr, a.ai_addrlen);
  } while (rc != 0 && errno == EINTR && !waits);
  // An interrupted non-blocking connect goes on in the background just as one in progress does, so
  // both are waited for here instead of being called again.
  if (rc != 0 && waits && (errno == EINPROGRESS || errno == EINTR)) {
    int waited = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The deadline counts only when bounded. With 250 ms left, a wait check and slices of 100
      // ms, the waits are about 100, 100 and 50 ms, the check running after each slice that ends
      // before the deadline.
      int wait = bounded ? static_cast<int>(std::max<int64_t>(0, left.count())) : sliceMs;
      if (waitCheck) wait = std::min(wait, sliceMs);
      waited = socketWritableWait(s, wait);
      if (waited != 0 || (bounded && std::chrono::steady_clock::now() >= deadline)) break;
      if (waitCheck) waitCheck();
    }
    if (waited == 0) return SocketConnectOutcome::TimedOut;
    // A socket also turns writable when its connect fails, so the pending error has to be read to
    // tell success from refusal.
    int error = 0;
    socklen_t length = sizeof(error);
    if (waited < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      return SocketConnectOutcome::Failed;
    rc = 0;
  }
  if (rc != 0) return SocketConnectOutcome::Failed;
  // The caller is promised a blocking socket, so the mode set above is undone. Failed and
  // timed-out sockets skip this because the caller closes them.
  if (waits) {
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0) return SocketConnectOutcome::Failed;
  }
  return SocketConnectOutcome::Connected;
}

}  // namespace

SocketHandle socketTcpConnect(const std::string& host, int port, int timeoutMs, SocketConnectOutcome* outcome,
                              const std::function<void()>& waitCheck, int sliceMs) {
  const bool bounded = timeoutMs >= 0;
  // Taken before name resolution, so time spent resolving uses up the budget of the attempts,
  // though it cannot be cut short itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bounded ? timeoutMs : 0);
  SocketConnectOutcome last = SocketConnectOutcome::Unresolved;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    if (outcome != nullptr) *outcome = last;
    return kSocketInvalid;
  }
  last = SocketConnectOutcome::Failed;
  SocketHandle result = kSocketInvalid;
  // A time-out ends the loop, as the shared deadline leaves nothing for later addresses; a plain
  // failure moves on to the next. The reported outcome is that of the last address tried.
  for (addrinfo* a = list; a != nullptr && last != SocketConnectOutcome::TimedOut; a = a->ai_next) {
    const SocketHandle s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    // The wait check may throw out of the attempt; the socket and the address list are plain
    // resources that must be released before the exception goes on.
    try {
      last = connectWithin(s, *a, bounded, deadline, waitCheck, sliceMs);
    } catch (...) {
      ::close(s);
      freeaddrinfo(list);
      throw;
    }
    if (last == SocketConnectOutcome::Connected) {
      result = s;
      break;
    }
    ::close(s);
  }
  freeaddrinfo(list);
  if (outcome != nullptr) *outcome = last;
  return result;
}

SocketHandle socketTcpListen(const std::string& address, int port, int* boundPort) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Takes only a dotted IPv4 address; a host name fails here, before a socket exists.
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return kSocketInvalid;
  const SocketHandle s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return kSocketInvalid;
  // Lets a restarted server bind its port while old connections from it still linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  socklen_t len = sizeof(sa);
  // getsockname overwrites sa with the address really bound, which is how a request for port 0
  // yields the port the system picked.
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(s);
    return kSocketInvalid;
  }
  if (boundPort != nullptr) *boundPort = ntohs(sa.sin_port);
  return s;
}

SocketHandle socketAccept(SocketHandle listener, int timeoutMs) {
  if (socketWait(listener, false, timeoutMs) != 1) return kSocketInvalid;
  int s;
  do {
    // Close-on-exec is not inherited from the listener, so it is asked for on each accepted
    // socket.
    s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  return s < 0 ? kSocketInvalid : s;
}

void socketClose(SocketHandle socket) {
  if (socket != kSocketInvalid) ::close(socket);
}

// May send fewer bytes than asked; the count returned tells the caller where to go on. Only
// interruption is retried, so a full non-blocking socket returns -1.
ssize_t socketSend(SocketHandle socket, const void* data, size_t size) {
  ssize_t n;
  do {
    n = ::send(socket, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t socketSendGathered(SocketHandle socket, const SocketPiece* pieces, size_t count) {
  iovec vectors[kSocketPiecesMax];
  // Keeps the fixed array from overrunning: of 70 pieces the first 64 are offered, and the byte
  // count returned shows what is left.
  count = std::min(count, kSocketPiecesMax);
  for (size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<void*>(pieces[i].data);
    vectors[i].iov_len = pieces[i].size;
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t socketReceive(SocketHandle socket, void* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(socket, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool socketWouldBlock(int errorNumber) {
  return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK || errorNumber == EINPROGRESS;
}

bool socketNoDelaySet(SocketHandle socket) {
  const int on = 1;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

bool socketReceiveLowWaterSet(SocketHandle socket, size_t bytes) {
  // Clamped to 1..2^30 before the cast, so 0 becomes 1 and a huge size_t cannot turn into a
  // negative int.
  const int value = static_cast<int>(std::min<size_t>(std::max<size_t>(bytes, 1), size_t{1} << 30));
  return ::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof(value)) == 0;
}

bool socketNonBlockingSet(SocketHandle socket) {
  const int flags = ::fcntl(socket, F_GETFL, 0);
  return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

namespace {

// Returns 1 for any event poll reports, including errors and hang-ups that were not asked for; the
// following socket call then reveals the cause.
int socketEventsWait(SocketHandle socket, short events, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  pollfd p{};
  p.fd = socket;
  p.events = events;
  int wait = timeoutMs;
  for (;;) {
    p.revents = 0;
    const int rc = ::poll(&p, 1, wait);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Shrinks the wait to what remains, so repeated signals cannot stretch it: interrupted after
      // 30 of 100 ms, it polls again for about 70.
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

}  // namespace

int socketWait(SocketHandle socket, bool wantWrite, int timeoutMs) {
  // Wanting to write adds to the read interest and does not replace it, so incoming data also ends
  // such a wait.
  return socketEventsWait(socket, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), timeoutMs);
}

int socketWritableWait(SocketHandle socket, int timeoutMs) { return socketEventsWait(socket, POLLOUT, timeoutMs); }

SocketHandle wakeEventCreate() {
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wake < 0 ? kSocketInvalid : wake;
}

void wakeEventSignal(SocketHandle wake) {
  if (wake == kSocketInvalid) return;
  const uint64_t one = 1;
  ssize_t n;
  do {
    // Adds one to the event's counter. Should the counter be full, the write fails without
    // blocking, but the event is already readable and the wake-up stands.
    n = ::write(wake, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

void wakeEventClear(SocketHandle wake) {
  if (wake == kSocketInvalid) return;
  uint64_t count;
  ssize_t n;
  do {
    // One read takes the whole count and resets it to zero, so three signals need a single clear.
    // With none given, the read fails at once instead of blocking.
    n = ::read(wake, &count, sizeof(count));
  } while (n < 0 && errno == EINTR);
}

int socketWaitOrWake(SocketHandle socket, bool wantWrite, SocketHandle wake, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  pollfd p[2] = {};
  p[0].fd = socket;
  p[0].events = static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0));
  p[1].fd = wake;
  p[1].events = POLLIN;
  const nfds_t count = wake == kSocketInvalid ? 1 : 2;
  int wait = timeoutMs;
  for (;;) {
    p[0].revents = p[1].revents = 0;
    const int rc = ::poll(p, count, wait);
    // The wake-up wins when both are ready, so a caller given 2 cannot conclude that the socket is
    // idle.
    if (rc > 0) return count == 2 && p[1].revents != 0 ? 2 : 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

bool socketPeerEnded(SocketHandle socket) {
  pollfd entry{};
  entry.fd = socket;
  entry.events = POLLRDHUP;
  int rc;
  do {
    rc = ::poll(&entry, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool addressIsLoopback(const std::string& text) {
  // The parser would stop at a NUL and pass what stands before it.
  if (text.find('\0') != std::string::npos)
    return false;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1)
    return false;
  // In a mapped address the IPv4 part fills bytes 12 to 15, so byte 12 is its first octet.
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

void randomBytesSecure(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // May deliver fewer bytes than asked, hence the loop, which leaves only with the buffer full
    // or by throwing.
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("secure random source unavailable");
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
}

namespace {

// Never destroyed: a server may stop while the process's statics go.
struct Listeners {
  std::mutex guard;
  std::set<SocketHandle> sockets;
};

Listeners& listenersGet();

// Holding the lock across the fork means the child copies a set that no other thread is halfway
// through changing.
void listenersForkPrepare() { listenersGet().guard.lock(); }
void listenersForkParent() { listenersGet().guard.unlock(); }
void listenersForkChild() {
  Listeners& listeners = listenersGet();
  // Closes only the child's descriptors; the parent's listeners stay open.
  for (const SocketHandle socket : listeners.sockets)
    ::close(socket);
  listeners.sockets.clear();
  new (&listeners.guard) std::mutex();  // the parent's thread took it
}

Listeners& listenersGet() {
  // The first use creates the set and registers the fork hooks, exactly once even with several
  // threads, as a function-local static is initialised under a lock.
  static Listeners* listeners = [] {
    auto* made = new Listeners();
    forkHandlersAdd(&listenersForkPrepare, &listenersForkParent, &listenersForkChild);
    return made;
  }();
  return *listeners;
}

}  // namespace

void listeningSocketAdd(SocketHandle socket) {
  if (socket == kSocketInvalid)
    return;
  Listeners& listeners = listenersGet();
  std::lock_guard<std::mutex> lock(listeners.guard);
  listeners.sockets.insert(socket);
}

void listeningSocketRemove(SocketHandle socket) {
  Listeners& listeners = listenersGet();
  std::lock_guard<std::mutex> lock(listeners.guard);
  // If a closed socket stayed listed, its number could be reused and a forked child would close an
  // unrelated descriptor. Removing one that is not listed does nothing.
  listeners.sockets.erase(socket);
}

}  // namespace Platform
}  // namespace QV
