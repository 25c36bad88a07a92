#include "qv_server_discovery.h"

#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>

#include "qv_client.h"

namespace QV {

namespace {

// The probe's client: connecting is bounded by the connection time-out (per attempt, in whole
// seconds); the inference time-out bounds nothing a ping does.
constexpr size_t kProbeConnectionTimeoutMs = 3000;
constexpr size_t kProbeInferenceTimeoutMs = 180000;

// "text" or "text:port" split at the first ':'.
std::pair<std::string, std::string> portSplit(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, std::string()};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

uint32_t ipv4Parse(const std::string& text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(text, error);
  if (error) throw std::invalid_argument(error.message());
  return address.to_uint();
}

// Bits of the mask counted from the most significant byte; the mask must be contiguous.
int prefixLengthGet(uint32_t mask) {
  int length = 0;
  bool ended = false;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned byte = (mask >> shift) & 0xFFu;
    if (ended) {
      if (byte != 0) throw std::invalid_argument("non-contiguous netmask");
      continue;
    }
    switch (byte) {
      case 255: length += 8; break;
      case 254: length += 7; ended = true; break;
      case 252: length += 6; ended = true; break;
      case 248: length += 5; ended = true; break;
      case 240: length += 4; ended = true; break;
      case 224: length += 3; ended = true; break;
      case 192: length += 2; ended = true; break;
      case 128: length += 1; ended = true; break;
      case 0: ended = true; break;
      default: throw std::out_of_range("non-contiguous netmask");
    }
  }
  return length;
}

std::string portAppend(std::string host, const std::string& port) {
  if (!port.empty()) host += ":" + port;
  return host;
}

// A probe that fails to answer counts as a host that did not answer.
std::optional<DetectionStatus> probeGuarded(const DetectionProbe& probe, const std::string& host) {
  try {
    return probe(host);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

DetectionHostSet subnetHostSetBuild(const std::string& address, const std::string& netmask) {
  const auto [addressText, port] = portSplit(address);
  const uint32_t host = ipv4Parse(addressText);
  const uint32_t mask = ipv4Parse(netmask);
  const int prefix = prefixLengthGet(mask);
  if (prefix < kDetectionPrefixMin)
    throw std::invalid_argument("netmask " + netmask + " selects a /" + std::to_string(prefix) +
                                " subnet, too large to scan: the prefix must be /" +
                                std::to_string(kDetectionPrefixMin) + " or longer");

  DetectionHostSet hosts;
  if (prefix == 32) {
    hosts.insert(portAppend(boost::asio::ip::address_v4(host).to_string(), port));
    return hosts;
  }
  const uint64_t network = host & mask;
  const uint64_t broadcast = network | (~mask & 0xFFFFFFFFu);
  for (uint64_t at = network + 1; at < broadcast; ++at)
    hosts.insert(portAppend(boost::asio::ip::address_v4(static_cast<uint32_t>(at)).to_string(), port));
  return hosts;
}

DetectionHostSet hostnameHostSetBuild(const std::string& pattern, int rangeStart, int rangeEnd, int numeralWidth) {
  DetectionHostSet hosts;
  if (numeralWidth == 0) {
    hosts.insert(pattern);
    return hosts;
  }
  const auto [prefix, port] = portSplit(pattern);
  if (static_cast<int64_t>(rangeEnd) - rangeStart + 1 > kDetectionRangeMax)
    throw std::invalid_argument("host-name range " + std::to_string(rangeStart) + " to " + std::to_string(rangeEnd) +
                                " is too large to scan: at most " + std::to_string(kDetectionRangeMax) +
                                " numbers");
  for (int64_t n = rangeStart; n <= rangeEnd; ++n) {
    const int number = static_cast<int>(n);
    hosts.insert(portAppend(prefix + std::to_string(number), port));
    if (numeralWidth > 0) {
      // Sized for the widest case: the width, or an int's digits and sign when those are longer.
      std::string padded(static_cast<size_t>(numeralWidth) + 16, '\0');
      const int length = std::snprintf(padded.data(), padded.size(), "%0*d", numeralWidth, number);
      padded.resize(static_cast<size_t>(length));
      hosts.insert(portAppend(prefix + padded, port));
    }
  }
  return hosts;
}

std::optional<DetectionStatus> serverProbe(const std::string& host) {
  try {
    const auto client = clientCreate(host, kProbeConnectionTimeoutMs, kProbeInferenceTimeoutMs);
    if (!client) return std::nullopt;
    return client->ping(0, true) ? DetectionStatus::OK : DetectionStatus::ProtocolMismatch;
  } catch (...) {
    // Not reached (refused, silent, or a name that does not resolve): not a server.
    return std::nullopt;
  }
}

DetectionResult serversProbe(const DetectionHostSet& hosts, const DetectionProbe& probe) {
  DetectionResult result;
  std::mutex resultMutex;
  auto next = hosts.begin();
  while (next != hosts.end()) {
    // Each future waits for its task when destroyed, so no task outlives the batch, also when
    // launching one fails.
    std::vector<std::future<void>> batch;
    batch.reserve(kDetectionBatchSize);
    for (; next != hosts.end() && batch.size() < kDetectionBatchSize; ++next) {
      // The task takes its own copy: the loop moves on while the task may not have started.
      batch.push_back(std::async(std::launch::async, [&probe, host = *next, &result, &resultMutex] {
        const std::optional<DetectionStatus> status = probeGuarded(probe, host);
        if (!status) return;
        std::lock_guard<std::mutex> lock(resultMutex);
        result.emplace_back(host, *status);
      }));
    }
    for (auto& task : batch) task.wait();
  }
  return result;
}

DetectionResult subnetServersDetect(const std::string& address, const std::string& netmask) {
  return serversProbe(subnetHostSetBuild(address, netmask));
}

DetectionResult hostnameServersDetect(const std::string& pattern, int rangeStart, int rangeEnd, int numeralWidth) {
  return serversProbe(hostnameHostSetBuild(pattern, rangeStart, rangeEnd, numeralWidth));
}

}  // namespace QV
