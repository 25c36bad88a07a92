// The PROXY header reader (both versions: what it takes, what it refuses, that it never reads past
// the header) and the trusted-proxy list's matching of addresses and networks.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_error_handling.h"
#include "qv_error_log.h"
#include "qv_proxy_header.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"

namespace {

using QV::ProxyHeaderReader;
using State = ProxyHeaderReader::State;

// Builds a binary header: a 12-byte signature, one byte of version and command, one of family and
// transport, a two-byte length, then the addresses. With announced left at -1 the length field
// tells the true count. Any other value is written as it is, so a case can announce 4000 bytes
// while only 12 follow.
std::string proxyVersion2(uint8_t versionCommand, uint8_t family, const std::vector<uint8_t>& addresses,
                     int announced = -1) {
  // The explicit 12 is needed because the signature has a NUL as its fifth byte. Built from the
  // bare literal, the string would end after four bytes.
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  const size_t length = announced < 0 ? addresses.size() : static_cast<size_t>(announced);
  header += static_cast<char>(versionCommand);
  header += static_cast<char>(family);
  // The length goes high byte first: 4000 is 0x0FA0, so 0x0F is written before 0xA0.
  header += static_cast<char>(length >> 8);
  header += static_cast<char>(length & 0xFF);
  header.append(addresses.begin(), addresses.end());
  return header;
}

const std::vector<uint8_t> kProxyInet = {192, 0, 2, 7, 127, 0, 0, 1, 0x30, 0x39, 0x1F, 0x90};

// Lays out the 36 bytes of an IPv6 pair: 16 of source, 16 of destination, then two ports of two
// bytes each. The ports stay zero, and the reader is still expected to take such a header.
std::vector<uint8_t> proxyInet6() {
  std::vector<uint8_t> bytes(36, 0);
  bytes[0] = 0x20;  // 2001:db8::5
  bytes[1] = 0x01;
  bytes[2] = 0x0d;
  bytes[3] = 0xb8;
  bytes[15] = 5;
  bytes[31] = 1;  // ::1
  return bytes;
}

std::vector<uint8_t> proxyMapped() {
  std::vector<uint8_t> bytes = proxyInet6();
  // The whole source is cleared first. Leftover bytes of 2001:db8 would keep the address out of
  // the ::ffff:0:0/96 range, and it would no longer be an IPv4-mapped one.
  std::fill(bytes.begin(), bytes.begin() + 16, 0);
  bytes[10] = bytes[11] = 0xFF;
  bytes[12] = 127;
  bytes[15] = 3;  // ::ffff:127.0.0.3
  return bytes;
}

// One input with its whole expected outcome. A case in state Reading leaves source empty, since
// neither an address nor an error is known yet.
struct ProxyCase {
  const char* what;
  std::string bytes;
  State state;
  std::string source;  // Done: the address; Invalid: the error text
  size_t consumed;     // how far the reader took the bytes
};

TEST(ProxyHeader, EachFormIsTakenOrRefusedWithoutReadingPastIt) {
  const std::string after = "\x00\x00\x00\x05hello";
  const std::string v1 = "PROXY TCP4 192.0.2.7 127.0.0.1 51000 8778\r\n";
  // 0x21 is version 2 with command 1 (PROXY), and 0x11 is family 1 (IPv4) with transport 1
  // (stream). The header is 16 fixed bytes plus 12 of addresses, 28 in all; the truncated case
  // cuts it at 20.
  const std::string v2 = proxyVersion2(0x21, 0x11, kProxyInet);
  // The consumed counts show when a refusal falls. Twelve bytes are enough to refuse a connection
  // without a header. A version 2 length above 2048 is refused at byte 16, before any address is
  // taken. A wrong version, command, family or transport is refused only after the announced bytes
  // are taken too, such as 16 + 12 = 28 or, for a UNIX socket, 16 + 216 = 232. A version 1 line
  // without an end is given up at byte 107.
  const std::vector<ProxyCase> cases = {
      {"v1 TCP4", v1 + after, State::Done, "192.0.2.7", v1.size()},
      {"v1 TCP6", "PROXY TCP6 2001:db8::5 ::1 1 65535\r\n" + after, State::Done, "2001:db8::5", 36},
      {"v1 UNKNOWN keeps the socket's address", "PROXY UNKNOWN whatever\r\n" + after, State::Done, "", 24},
      {"v1 a loopback client", "PROXY TCP4 127.0.0.1 127.0.0.1 1 2\r\n", State::Done, "127.0.0.1", 36},
      {"v2 PROXY over IPv4", v2 + after, State::Done, "192.0.2.7", v2.size()},
      {"v2 PROXY over IPv6", proxyVersion2(0x21, 0x21, proxyInet6()), State::Done, "2001:db8::5", 52},
      {"v2 an IPv4-mapped client is named as IPv4", proxyVersion2(0x21, 0x21, proxyMapped()), State::Done, "127.0.0.3", 52},
      {"v2 LOCAL (a health check) names nobody", proxyVersion2(0x20, 0x00, {}) + after, State::Done, "", 16},
      {"v2 extensions after the addresses are skipped",
       proxyVersion2(0x21, 0x11, [] { auto b = kProxyInet; b.insert(b.end(), {0x04, 0x00, 0x01, 0x00}); return b; }()),
       State::Done, "192.0.2.7", 32},
      {"no header", "GET / HTTP/1.1\r\n\r\n", State::Invalid, "the connection does not begin with a PROXY header", 12},
      {"v1 cut before its fields", "PROXY TCP\r\n\r\nx", State::Invalid, "a version 1 header ends before its fields", 12},
      {"v1 without CR", "PROXY TCP4 192.0.2.7 127.0.0.1 1 2\n", State::Invalid,
       "a version 1 header ends its line without CR LF", 35},
      {"v1 without an end", "PROXY TCP4 " + std::string(200, '1'), State::Invalid,
       "a version 1 header has no CR LF within 107 bytes", 107},
      {"v1 an IPv6 address as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", State::Invalid,
       "a version 1 header has an address or port that is not of a TCP4 connection: \"TCP4 ::1 ::1 1 2\"", 24},
      {"v1 a port beyond 65535", "PROXY TCP4 192.0.2.7 127.0.0.1 65536 2\r\n", State::Invalid,
       "a version 1 header has an address or port that is not of a TCP4 connection: "
       "\"TCP4 192.0.2.7 127.0.0.1 65536 2\"",
       40},
      {"v1 a scoped address", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", State::Invalid,
       "a version 1 header has an address or port that is not of a TCP6 connection: "
       "\"TCP6 fe80::1%eth0 ::1 1 2\"",
       33},
      {"v1 two blanks", "PROXY TCP4  192.0.2.7 127.0.0.1 1 2\r\n", State::Invalid,
       "a version 1 header names no TCP4, TCP6 or UNKNOWN connection with its two addresses and ports: "
       "\"TCP4  192.0.2.7 127.0.0.1 1 2\"",
       37},
      {"v2 version 1 in its version bits", proxyVersion2(0x11, 0x11, kProxyInet), State::Invalid,
       "a version 2 header has the version 1", 28},
      {"v2 command 2", proxyVersion2(0x22, 0x11, kProxyInet), State::Invalid,
       "a version 2 header has the command 2, neither LOCAL nor PROXY", 28},
      {"v2 IPv4 with too few address bytes", proxyVersion2(0x21, 0x11, {192, 0, 2, 7}), State::Invalid,
       "a version 2 header of an IPv4 connection holds 4 bytes, not 12", 20},
      {"v2 IPv6 with IPv4's bytes", proxyVersion2(0x21, 0x21, kProxyInet), State::Invalid,
       "a version 2 header of an IPv6 connection holds 12 bytes, not 36", 28},
      {"v2 announcing more than it may", proxyVersion2(0x21, 0x11, kProxyInet, 4000), State::Invalid,
       "a version 2 header announces 4000 bytes of addresses, more than 2048", 16},
      {"v2 family 5", proxyVersion2(0x21, 0x51, kProxyInet), State::Invalid, "a version 2 header has the address family 5", 28},
      {"v2 UDP over IPv4", proxyVersion2(0x21, 0x12, kProxyInet), State::Invalid,
       "a version 2 header has the transport 2 with the address family 1, not a stream's", 28},
      {"v2 UDP over IPv6", proxyVersion2(0x21, 0x22, proxyInet6()), State::Invalid,
       "a version 2 header has the transport 2 with the address family 2, not a stream's", 52},
      {"v2 transport 3", proxyVersion2(0x21, 0x13, kProxyInet), State::Invalid,
       "a version 2 header has the transport 3 with the address family 1, not a stream's", 28},
      {"v2 transport 15", proxyVersion2(0x21, 0x1F, kProxyInet), State::Invalid,
       "a version 2 header has the transport 15 with the address family 1, not a stream's", 28},
      {"v2 UNSPEC with a transport", proxyVersion2(0x21, 0x01, {}), State::Invalid,
       "a version 2 header has the transport 1 with the address family 0, not a stream's", 16},
      {"v2 UNSPEC names nobody", proxyVersion2(0x21, 0x00, {}) + after, State::Done, "", 16},
      {"v2 LOCAL whatever its family", proxyVersion2(0x20, 0x12, kProxyInet) + after, State::Done, "", 28},
      {"v2 UNIX without its addresses", proxyVersion2(0x21, 0x31, {}), State::Invalid,
       "a version 2 header of a UNIX socket connection names no client address", 16},
      {"v2 UNIX with its 216 address bytes", proxyVersion2(0x21, 0x31, std::vector<uint8_t>(216, 'a')), State::Invalid,
       "a version 2 header of a UNIX socket connection names no client address", 232},
      {"v1 an address cut by a NUL", std::string("PROXY TCP4 192.0.2.7\0junk 127.0.0.1 1 2\r\n", 41), State::Invalid,
       "a version 1 header holds a byte that is not printable ASCII: \"TCP4 192.0.2.7\\u0000junk 127.0.0.1 1 2\"", 41},
      {"v1 a tab", "PROXY TCP4\t192.0.2.7 127.0.0.1 1 2\r\n", State::Invalid,
       "a version 1 header holds a byte that is not printable ASCII: \"TCP4\\t192.0.2.7 127.0.0.1 1 2\"", 36},
      {"v2 truncated", v2.substr(0, 20), State::Reading, "", 20},
      {"v1 truncated", v1.substr(0, 30), State::Reading, "", 30},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.what);
    size_t consumed = 0;
    std::string source;
    std::string error;
    // The size is passed beside the pointer because the bytes may hold NULs, as the version 2
    // signature does; nothing may treat them as a C string.
    const State state =
        QV::proxyHeaderParse(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &consumed, &source, &error);
    EXPECT_EQ(state, c.state);
    // The state that came back, not the expected one, picks the text to compare. If a good header
    // is refused by mistake, the failure output therefore shows the reader's reason.
    EXPECT_EQ(state == State::Invalid ? error : source, c.source);
    EXPECT_EQ(consumed, c.consumed);
  }
}

// A caller that reads no more than bytesWantedGet() leaves what follows the header in the socket
// for the request's own reader. This holds the reader to that bound at every byte of a header.
TEST(ProxyHeader, ReaderAsksForNoMoreThanTheHeaderHolds) {
  // Fed a byte at a time, as a slow proxy sends it, it ends on the header's last byte.
  const std::string header = "PROXY TCP4 192.0.2.7 127.0.0.1 51000 8778\r\n";
  ProxyHeaderReader reader;
  size_t fed = 0;
  while (reader.stateGet() == State::Reading) {
    // Must come before the next check and the feed: it keeps the subtraction there from wrapping
    // and the pointer within the string, and it ends the loop if the reader still wants more after
    // the last byte.
    ASSERT_LT(fed, header.size());
    ASSERT_LE(reader.bytesWantedGet(), header.size() - fed);
    // One byte is given even if the reader asks for more, so it has to keep what it got between
    // calls.
    reader.bytesAdd(reinterpret_cast<const uint8_t*>(header.data()) + fed, 1);
    ++fed;
  }
  EXPECT_EQ(fed, header.size());
  EXPECT_EQ(reader.sourceGet(), "192.0.2.7");
  EXPECT_EQ(reader.bytesWantedGet(), 0u);
}

// Covers the deadline the reader is built with and how readEnded() closes a header that is still
// incomplete. A reader built without a time-out has no due time, and it reports -1 as the
// milliseconds left.
TEST(ProxyHeader, TheReaderOwnsItsWaitAndItsEndings) {
  ProxyHeaderReader unbounded;
  EXPECT_FALSE(unbounded.dueGet().has_value());
  EXPECT_EQ(unbounded.msLeftGet(), -1);
  const struct {
    bool timedOut;
    const char* error;
  } cases[] = {
      {true, "no whole PROXY header came within 1500 ms (the server's read time-out)"},
      {false, "the connection ended within its PROXY header"},
  };
  for (const auto& c : cases) {
    ProxyHeaderReader reader(1500.0);
    ASSERT_TRUE(reader.dueGet().has_value());
    // Above zero holds only while less than 1500 ms pass between construction and this line, so a
    // much shorter time-out could make the test fail on a slow machine.
    EXPECT_GT(reader.msLeftGet(), 0);
    EXPECT_LE(reader.msLeftGet(), 1500);
    // Twelve bytes that do begin a header but do not end it, so the reader is still waiting when
    // the read ends.
    reader.bytesAdd(reinterpret_cast<const uint8_t*>("PROXY TCP4 1"), 12);
    reader.readEnded(c.timedOut);
    EXPECT_EQ(reader.stateGet(), State::Invalid);
    EXPECT_EQ(reader.errorGet(), c.error);
    // A refused reader wants nothing more, so a loop driven by the wanted count stops.
    EXPECT_EQ(reader.bytesWantedGet(), 0u);
  }
  // A header already whole stays taken.
  ProxyHeaderReader done(1500.0);
  const std::string header = "PROXY UNKNOWN\r\n";
  for (char c : header)
    done.bytesAdd(reinterpret_cast<const uint8_t*>(&c), 1);
  // The time-out is reported after the last byte was taken, and it must not turn a finished header
  // into a refused one.
  done.readEnded(true);
  EXPECT_EQ(done.stateGet(), State::Done);
}

TEST(TrustedProxies, AddressesAndNetworks) {
  const QV::TrustedProxies proxies({"127.0.0.10", "198.51.100.0/24", "2001:db8::/32", "::1"});
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.10", true},    {"127.0.0.1", false},       {"198.51.100.200", true}, {"198.51.101.1", false},
      {"2001:db8::9", true},   {"2001:db9::9", false},     {"::1", true},            {"::ffff:127.0.0.10", true},
      {"not an address", false}, {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxies.contains(c.first), c.second) << c.first;
  // An empty list trusts nobody, not even loopback.
  EXPECT_FALSE(QV::TrustedProxies().contains("127.0.0.1"));
  EXPECT_TRUE(QV::TrustedProxies({"0.0.0.0/0"}).contains("203.0.113.5"));
  // Each entry breaks one rule: an octet above 255, a prefix above 32, a missing prefix, a scope,
  // a host name, a prefix above 128. The constructor itself raises, so a bad list is never there
  // to be asked.
  for (const char* bad : {"127.0.0.300", "198.51.100.0/33", "198.51.100.0/", "fe80::1%eth0", "host.example", "::1/129"})
    QVTest::expectRaise([&] { QV::TrustedProxies({bad}); }, QV::ErrorCode::IncorrectParameter,
                        std::string("trusted_proxies: '") + bad +
                            "' is neither an IPv4 or IPv6 address nor a network of one");
}

// Counts in the whole log file, which may already hold warnings from before, so callers compare a
// count taken before with one taken after.
size_t warningsCount(const std::string& part) {
  const std::string text = QVTest::fileRead(QV::ErrorLog::instance().fileNameGet());
  size_t count = 0;
  // The search goes on behind each match, so part must not be empty: it would be found at the same
  // place again and again.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

TEST(TrustedProxies, AnEntryWithHostBitsIsWarnedOfAndMeansItsNetwork) {
  const struct {
    const char* entry;
    const char* network;  // what the warning names; none: no warning
  } cases[] = {
      {"198.51.100.7/24", "198.51.100.0/24"}, {"2001:db8::1/32", "2001:db8::/32"}, {"10.1.2.3/9", "10.0.0.0/9"},
      {"198.51.100.0/24", nullptr},           {"127.0.0.10", nullptr},             {"0.0.0.0/0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The quotes around the entry are part of the text, so the warning of another entry is not
    // counted.
    const std::string warning = std::string("trusted_proxies: '") + c.entry + "' has host bits set";
    const size_t before = warningsCount(warning);
    const QV::TrustedProxies proxies({c.entry});
    EXPECT_EQ(warningsCount(warning), before + (c.network ? 1 : 0));
    if (c.network) {
      EXPECT_EQ(warningsCount(warning + ": it stands for the whole network " + c.network), before + 1);
    }
    (void)QV::TrustedProxies({c.entry}, false);
    // The false passed just above silences the warning, so the count must be the same as after the
    // first construction.
    EXPECT_EQ(warningsCount(warning), before + (c.network ? 1 : 0));
  }
  // Silencing the warning does not change the meaning: the entry still covers its whole /24.
  EXPECT_TRUE(QV::TrustedProxies({"198.51.100.7/24"}, false).contains("198.51.100.200"));
}

}  // namespace
