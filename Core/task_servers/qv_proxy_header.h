// The PROXY protocol header (versions 1 and 2) that a load balancer in front of a task server
// writes at the start of each connection it relays, naming the client it relays for; and the
// list of proxies a server reads such a header from (trusted_proxies). A header is read only on a
// connection from a listed address, and such a connection must begin with a valid one; from any
// other address the bytes are the client's own and no header is looked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv_read_deadline.h"

namespace QV {

// Reads one header from the first bytes of a connection, never a byte past it: the reader asks
// for the exact count it can take next (bytesWantedGet), so that what follows the header stays
// unread in the socket for the session. A version 1 header is taken a byte at a time after its
// first 12, since only its end (CR LF) tells its length.
class ProxyHeaderReader {
 public:
  enum class State { Reading, Done, Invalid };

  // The longest header taken: version 1's 107 bytes, version 2's 16 and what its length field
  // announces, at most this (addresses and extensions; a relay writes far less).
  static constexpr size_t kVersion2PayloadMax = 2048;

  // timeout_ms: the whole header must come within it from now (the server's read time-out);
  // <= 0: no limit.
  explicit ProxyHeaderReader(double timeout_ms = -1.0) : m_deadline(timeout_ms) { m_deadline.begin(0); }
  ProxyHeaderReader(const ProxyHeaderReader&) = delete;
  ProxyHeaderReader& operator=(const ProxyHeaderReader&) = delete;

  // How many bytes to read and hand to bytesAdd next; 0 once Done or Invalid.
  size_t bytesWantedGet() const;
  // Takes the bytes read, at most bytesWantedGet of them.
  void bytesAdd(const uint8_t* data, size_t size);
  // The one wait of the header's read: when the whole header is due, none without a limit; what is
  // left of it in milliseconds (-1: no limit).
  std::optional<ReadDeadline::Clock::time_point> dueGet() const { return m_deadline.dueGet(); }
  int msLeftGet() const { return m_deadline.msLeftGet(); }
  // A read of the header found the connection's end, or with timedOut the deadline: Invalid, with
  // the text that says which. Nothing once Done or Invalid.
  void readEnded(bool timedOut);

  State stateGet() const { return m_state; }
  // Once Done: the client's address text the header carries; empty when the header names none (a
  // version 2 LOCAL command, which a balancer's health check sends, or a family other than TCP over
  // IPv4 or IPv6, version 1's UNKNOWN): the connection's own address stands then.
  const std::string& sourceGet() const { return m_source; }
  // Once Invalid: what is wrong, for the refusal's log line.
  const std::string& errorGet() const { return m_error; }

 private:
  void version1Add(uint8_t byte);
  void version1Parse();
  void version2Parse();
  void invalidSet(std::string error);

  ReadDeadline m_deadline;
  State m_state = State::Reading;
  std::vector<uint8_t> m_bytes;
  size_t m_wanted = 12;  // the signature of version 2, and more than version 1 has before its end
  bool m_version2 = false;
  std::string m_source;
  std::string m_error;
};

// The whole of text read as one connection's first bytes: the state the reader ends in, with
// *consumed the header's bytes and *source its address. For the tests and the fuzz target.
ProxyHeaderReader::State proxyHeaderParse(const uint8_t* data, size_t size, size_t* consumed, std::string* source,
                                          std::string* error);

// The addresses a server reads PROXY headers from: each entry an IPv4 or IPv6 address or a
// network in CIDR notation ("127.0.0.10", "198.51.100.0/24", "::1"). An IPv4 address seen as an
// IPv6-mapped one matches an IPv4 entry.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Raises (IncorrectParameter, naming the entry) for an entry that is no address or network. With
  // warnHostBits an entry with bits set past its prefix ("198.51.100.7/24", which stands for the
  // /24) is warned about.
  explicit TrustedProxies(const std::vector<std::string>& entries, bool warnHostBits = true);

  bool empty() const { return m_networks.empty(); }
  bool contains(const std::string& address) const;

  struct Network {
    bool v6 = false;
    uint8_t bytes[16] = {};
    unsigned prefix = 0;
  };

 private:
  std::vector<Network> m_networks;
};

}  // namespace QV
