/*
 * Takes in a PROXY header piece by piece and tells whether a peer address lies in a listed
 * network. The first 12 bytes decide the version: version 2 goes on in counted blocks, version 1 a
 * byte at a time, until the header is Done, with or without a client address, or Invalid with a
 * text. State and wanted count change together, so a caller can loop on bytesWantedGet until it is
 * 0. TrustedProxies keeps entries as raw bytes with a prefix and compares leading bits. On both
 * sides an IPv4-mapped peer address is reduced to plain IPv4, so the texts of one peer agree.
 */
#include "qv_proxy_header.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "qv_error_handling.h"
#include "qv_string_utilities.h"

namespace QV {

namespace {

namespace ip = boost::asio::ip;

constexpr uint8_t kSignature2[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kVersion1Max = 107;  // "PROXY", the longest TCP6 addresses and ports, CR LF

// The text of an address as the servers name peers: an IPv4-mapped IPv6 address as the IPv4 one.
std::string addressText(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

// A decimal port of version 1: 1 to 5 digits, at most 65535, no sign.
bool portValid(const std::string& text) {
  // The length and digit tests come before std::stoul, which throws on text without digits and on
  // overflow. Leading zeros pass: "00080" counts as 80, while "65536" fails only at the comparison
  // below.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoul(text) <= 65535;
}

// Splits at each single space and keeps empty fields, so a doubled space adds a field and the
// count of 5 in version1Parse refuses the line. The result has at least one field, even for empty
// text, which makes fields[0] valid there.
std::vector<std::string> fieldsSplit(const std::string& text) {
  std::vector<std::string> fields;
  size_t begin = 0;
  for (;;) {
    const size_t end = text.find(' ', begin);
    fields.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos)
      return fields;
    begin = end + 1;
  }
}

// Bits set past the network's prefix ("198.51.100.7/24"): the entry is the whole network all the same.
bool hostBitsSet(const TrustedProxies::Network& network) {
  const unsigned width = network.v6 ? 128 : 32;
  for (unsigned bit = network.prefix; bit < width; ++bit)
    if ((network.bytes[bit / 8] >> (7 - bit % 8)) & 1)
      return true;
  return false;
}

// The network an entry stands for, its host bits cleared: "198.51.100.0/24".
std::string networkText(const TrustedProxies::Network& network) {
  uint8_t bytes[16] = {};
  for (unsigned bit = 0; bit < network.prefix; ++bit)
    bytes[bit / 8] |= network.bytes[bit / 8] & (0x80 >> (bit % 8));
  std::string address;
  if (network.v6) {
    ip::address_v6::bytes_type v6;
    std::copy(bytes, bytes + 16, v6.begin());
    address = ip::make_address_v6(v6).to_string();
  } else {
    ip::address_v4::bytes_type v4;
    std::copy(bytes, bytes + 4, v4.begin());
    address = ip::make_address_v4(v4).to_string();
  }
  return address + "/" + std::to_string(network.prefix);
}

}  // namespace

// The state is asked first, so a reader that has ended wants nothing whatever m_wanted holds.
size_t ProxyHeaderReader::bytesWantedGet() const { return m_state == State::Reading ? m_wanted : 0; }

// Also overrides a Done set earlier in the same parse, as version2Parse relies on.
void ProxyHeaderReader::invalidSet(std::string error) {
  m_state = State::Invalid;
  m_wanted = 0;
  m_error = std::move(error);
}

void ProxyHeaderReader::bytesAdd(const uint8_t* data, size_t size) {
  // Bytes beyond the wanted count are dropped, not kept for later; the caller must hand over no
  // more than was asked for.
  size = std::min(size, bytesWantedGet());
  if (size == 0)
    return;
  // Holds for the shared first 12 bytes and for all of version 2; version 1 leaves this branch
  // once its 12 bytes are in.
  if (m_version2 || m_bytes.size() < 12) {
    m_bytes.insert(m_bytes.end(), data, data + size);
    m_wanted -= size;
    if (m_wanted > 0)
      return;
    // Each block ends at a fixed total, 12 then 16, and a version 2 payload makes the total larger
    // than 16, so neither test can match twice.
    if (m_bytes.size() == 12) {
      if (std::memcmp(m_bytes.data(), kSignature2, sizeof kSignature2) == 0) {
        m_version2 = true;
        m_wanted = 4;
      } else if (std::memcmp(m_bytes.data(), "PROXY ", 6) == 0) {
        // The shortest version 1 line, "PROXY UNKNOWN" with CR LF, has 15 bytes, so a line feed
        // among the first 12 comes too early. Without this test the reader would take the bytes
        // after that line for more of the header.
        if (std::find(m_bytes.begin(), m_bytes.end(), '\n') != m_bytes.end())
          invalidSet("a version 1 header ends before its fields");
        else
          m_wanted = 1;
      } else {
        invalidSet("the connection does not begin with a PROXY header");
      }
      // Version 2 still lacks its 4 fixed bytes here; falling through would let version2Parse read
      // m_bytes[12] past the end.
      return;
    }
    if (m_bytes.size() == 16) {
      // The length is in network byte order: 0x01 0x02 gives 1 * 256 + 2 = 258.
      const size_t length = (size_t{m_bytes[14]} << 8) | m_bytes[15];
      if (length > kVersion2PayloadMax) {
        invalidSet("a version 2 header announces " + std::to_string(length) + " bytes of addresses, more than " +
                   std::to_string(kVersion2PayloadMax));
        return;
      }
      // With a length of 0 no further bytes will come to trigger the parse, so it runs at once on
      // the 16 bytes alone.
      m_wanted = length;
      if (m_wanted > 0)
        return;
    }
    version2Parse();
    return;
  }
  // Version 1 wants one byte at a time, so the clamp above leaves a single byte for this loop.
  for (size_t i = 0; i < size && m_state == State::Reading; ++i)
    version1Add(data[i]);
}

void ProxyHeaderReader::version1Add(uint8_t byte) {
  m_bytes.push_back(byte);
  if (byte == '\n') {
    // At least 13 bytes are held here, so the index before the last one exists.
    if (m_bytes[m_bytes.size() - 2] != '\r')
      invalidSet("a version 1 header ends its line without CR LF");
    else
      version1Parse();
    return;
  }
  // Tested after the line feed, so a line whose LF is byte 107 is still taken; a 107th byte other
  // than LF ends the read.
  if (m_bytes.size() >= kVersion1Max)
    invalidSet("a version 1 header has no CR LF within " + std::to_string(kVersion1Max) + " bytes");
}

void ProxyHeaderReader::version1Parse() {
  // Cuts off "PROXY " in front and CR LF behind; version1Add calls this only once both are known
  // to be there.
  const std::string line(m_bytes.begin() + 6, m_bytes.end() - 2);
  // A NUL or another control byte would cut the address where a parser of C strings stops
  // ("192.0.2.7\0junk"): the line is printable US-ASCII or nothing.
  if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
    invalidSet("a version 1 header holds a byte that is not printable ASCII: \"" + utf8Repair(textQuote(line)) + "\"");
    return;
  }
  const std::vector<std::string> fields = fieldsSplit(line);
  // Whatever follows UNKNOWN on the line is ignored, and m_source stays empty.
  if (fields[0] == "UNKNOWN") {
    m_state = State::Done;
    m_wanted = 0;
    return;
  }
  if ((fields[0] != "TCP4" && fields[0] != "TCP6") || fields.size() != 5) {
    invalidSet("a version 1 header names no TCP4, TCP6 or UNKNOWN connection with its two addresses and ports: \"" +
               utf8Repair(textQuote(line)) + "\"");
    return;
  }
  const bool v6 = fields[0] == "TCP6";
  boost::system::error_code source;
  boost::system::error_code destination;
  const ip::address from = ip::make_address(fields[1], source);
  const ip::address to = ip::make_address(fields[2], destination);
  // A scope ("%eth0") names an interface of the proxy's machine, no client.
  const bool scoped = line.find('%') != std::string::npos;
  if (source || destination || scoped || from.is_v6() != v6 || to.is_v6() != v6 || !portValid(fields[3]) ||
      !portValid(fields[4])) {
    invalidSet("a version 1 header has an address or port that is not of a " + fields[0] + " connection: \"" +
               utf8Repair(textQuote(line)) + "\"");
    return;
  }
  m_source = addressText(from);
  m_state = State::Done;
  m_wanted = 0;
}

void ProxyHeaderReader::version2Parse() {
  const uint8_t versionCommand = m_bytes[12];
  const uint8_t family = m_bytes[13];
  // The high four bits are the version, the low four the command: 0x21 is version 2 with PROXY,
  // 0x20 version 2 with LOCAL.
  if ((versionCommand >> 4) != 2) {
    invalidSet("a version 2 header has the version " + std::to_string(versionCommand >> 4));
    return;
  }
  const uint8_t command = versionCommand & 0x0F;
  if (command > 1) {
    invalidSet("a version 2 header has the command " + std::to_string(command) + ", neither LOCAL nor PROXY");
    return;
  }
  const size_t length = m_bytes.size() - 16;
  const uint8_t* addresses = m_bytes.data() + 16;
  // Done is set ahead of the checks so that LOCAL and UNSPEC can end without an address; each
  // refusal below replaces it through invalidSet.
  m_state = State::Done;
  m_wanted = 0;
  // LOCAL: the proxy's own connection (a health check), whatever its family says.
  if (command == 0)
    return;
  const uint8_t addressFamily = family >> 4;
  const uint8_t transport = family & 0x0F;
  if (addressFamily > 3) {
    invalidSet("a version 2 header has the address family " + std::to_string(addressFamily));
    return;
  }
  // UNSPEC (0x00) names no client: the connection's own address stands. Otherwise these servers
  // relay streams only (0x1): a datagram (0x2) or an undefined transport is no connection of theirs.
  if (addressFamily == 0 ? transport != 0 : transport != 1) {
    invalidSet("a version 2 header has the transport " + std::to_string(transport) + " with the address family " +
               std::to_string(addressFamily) + ", not a stream's");
    return;
  }
  // A UNIX socket's path names no address a server can hold a client to; taken, its connection
  // would keep the proxy's own address and so its rights.
  if (addressFamily == 3) {
    invalidSet("a version 2 header of a UNIX socket connection names no client address");
    return;
  }
  if (addressFamily == 1) {
    // Two 4-byte addresses and two 2-byte ports make 12. More is accepted, since extensions may
    // follow the addresses; only the source, which comes first, is read.
    if (length < 12) {
      invalidSet("a version 2 header of an IPv4 connection holds " + std::to_string(length) + " bytes, not 12");
      return;
    }
    ip::address_v4::bytes_type bytes;
    std::copy(addresses, addresses + 4, bytes.begin());
    m_source = addressText(ip::address(ip::make_address_v4(bytes)));
  } else if (addressFamily == 2) {
    // Two 16-byte addresses and two 2-byte ports make 36.
    if (length < 36) {
      invalidSet("a version 2 header of an IPv6 connection holds " + std::to_string(length) + " bytes, not 36");
      return;
    }
    ip::address_v6::bytes_type bytes;
    std::copy(addresses, addresses + 16, bytes.begin());
    m_source = addressText(ip::address(ip::make_address_v6(bytes)));
  }
}

void ProxyHeaderReader::readEnded(bool timedOut) {
  if (m_state != State::Reading)
    return;
  invalidSet(timedOut ? m_deadline.wholeLateTextGet("PROXY header") : std::string("the connection ended within its PROXY header"));
}

ProxyHeaderReader::State proxyHeaderParse(const uint8_t* data, size_t size, size_t* consumed, std::string* source,
                                          std::string* error) {
  ProxyHeaderReader reader;
  size_t at = 0;
  // While Reading the wanted count is above 0, so each turn advances. Data that runs out early
  // leaves the state at Reading, not Invalid.
  while (reader.stateGet() == ProxyHeaderReader::State::Reading && at < size) {
    const size_t piece = std::min(reader.bytesWantedGet(), size - at);
    reader.bytesAdd(data + at, piece);
    at += piece;
  }
  if (consumed != nullptr)
    *consumed = at;
  if (source != nullptr)
    *source = reader.sourceGet();
  if (error != nullptr)
    *error = reader.errorGet();
  return reader.stateGet();
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& entries, bool warnHostBits) {
  for (const std::string& entry : entries) {
    const size_t slash = entry.find('/');
    const std::string addressPart = entry.substr(0, slash);
    boost::system::error_code ec;
    const ip::address address = ip::make_address(addressPart, ec);
    Network network;
    bool valid = !ec && addressPart.find('%') == std::string::npos;
    if (valid) {
      network.v6 = address.is_v6();
      const unsigned width = network.v6 ? 128 : 32;
      network.prefix = width;
      if (slash != std::string::npos) {
        const std::string prefix = entry.substr(slash + 1);
        // At most 3 digits keep std::stoul in range. "/33" fails for IPv4 but passes for IPv6, and
        // "/0" stands for all addresses of its family.
        valid = !prefix.empty() && prefix.size() <= 3 &&
                std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                std::stoul(prefix) <= width;
        if (valid)
          network.prefix = static_cast<unsigned>(std::stoul(prefix));
      }
      if (network.v6) {
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), network.bytes);
      } else {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), network.bytes);
      }
    }
    if (!valid)
      QV_ERROR(ErrorCode::IncorrectParameter, "trusted_proxies: '" + utf8Repair(textQuote(entry)) +
                                                  "' is neither an IPv4 or IPv6 address nor a network of one");
    // The network is stored with its host bits as written; contains masks both sides, so they do
    // not affect a match.
    if (warnHostBits && hostBitsSet(network))
      QV_WARNING(ErrorCode::IncorrectParameter, "trusted_proxies: '" + entry + "' has host bits set: it stands for the whole network " +
                                                    networkText(network));
    m_networks.push_back(network);
  }
}

bool TrustedProxies::contains(const std::string& text) const {
  if (m_networks.empty())
    return false;
  boost::system::error_code ec;
  ip::address address = ip::make_address(text, ec);
  if (ec)
    return false;
  // A dual-stack socket reports IPv4 peers in mapped form; without this step they would be skipped
  // as IPv6 by the family test below.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  uint8_t bytes[16] = {};
  if (address.is_v6()) {
    const auto v6 = address.to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), bytes);
  } else {
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes);
  }
  for (const Network& network : m_networks) {
    if (network.v6 != address.is_v6())
      continue;
    const unsigned whole = network.prefix / 8;
    const unsigned rest = network.prefix % 8;
    if (std::memcmp(bytes, network.bytes, whole) != 0)
      continue;
    // With a /128 prefix whole is 16, one past the array, so the byte may be read only when bits
    // are left over.
    if (rest != 0) {
      const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
      if ((bytes[whole] & mask) != (network.bytes[whole] & mask))
        continue;
    }
    return true;
  }
  return false;
}

}  // namespace QV
