#include "qv_server_discovery.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>

#include "qv_client.h"
#include "qv_error_handling.h"
#include "qv_error_log.h"
#include "qv_platform.h"
#include "qv_trace.h"

QV_TRACE_GROUP_DECLARE(PelorinAsio);

namespace QV {

namespace {

// The probe's client: connecting is bounded by the connection time-out (per attempt, in whole
// seconds); the inference time-out bounds nothing a ping does.
constexpr size_t kProbeConnectionTimeoutMs = 3000;
constexpr size_t kProbeInferenceTimeoutMs = 180000;

// "text" or "text:port" split at the first ':'. A port given must be a number from 1 to 65535:
// any other would make every probe fail, and the detection find nothing without a word.
std::pair<std::string, std::string> portSplit(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, std::string()};
  const std::string port = text.substr(colon + 1);
  if (portParse(port) == 0)
    throw std::invalid_argument("port '" + port + "' of '" + text + "' is not a number from 1 to 65535");
  return {text.substr(0, colon), port};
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

// Whether a failure is this process's (it ran out of descriptors or memory), not the host's.
bool failureIsLocal(const std::exception& failure) {
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr)
    return true;
  if (const auto* qv = dynamic_cast<const QVException*>(&failure))
    return qv->code() == static_cast<int>(ErrorCode::ResourceAccess);
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&failure))
    return Platform::isResourceExhaustion(system->code().value());
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure))
    return Platform::isResourceExhaustion(system->code().value());
  return false;
}

}  // namespace

size_t detectionBatchSizeGet(uint64_t limit, uint64_t open) {
  if (limit == 0 || limit == UINT64_MAX)
    return kDetectionBatchSize;
  const uint64_t used = open + kDetectionDescriptorsSpare;
  const uint64_t free = limit > used ? limit - used : 0;
  return static_cast<size_t>(std::clamp<uint64_t>(free / kProbeDescriptorsMax, 1, kDetectionBatchSize));
}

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
  const auto [prefix, port] = portSplit(pattern);
  if (numeralWidth == 0) {
    if (prefix.size() > kHostNameSizeMax)
      throw std::invalid_argument("host name of " + std::to_string(prefix.size()) +
                                  " characters: a host name has at most " + std::to_string(kHostNameSizeMax));
    hosts.insert(pattern);
    return hosts;
  }
  if (static_cast<int64_t>(rangeEnd) - rangeStart + 1 > kDetectionRangeMax)
    throw std::invalid_argument("host-name range " + std::to_string(rangeStart) + " to " + std::to_string(rangeEnd) +
                                " is too large to scan: at most " + std::to_string(kDetectionRangeMax) +
                                " numbers");
  // Checked before any name is made: a width of 2^25 made 787 MB of names no resolver takes.
  if (rangeStart <= rangeEnd) {
    const size_t digits = std::max(std::to_string(rangeStart).size(), std::to_string(rangeEnd).size());
    const size_t longest = prefix.size() + std::max<size_t>(digits, numeralWidth > 0 ? numeralWidth : 0);
    if (longest > kHostNameSizeMax)
      throw std::invalid_argument("host names of up to " + std::to_string(longest) + " characters (prefix of " +
                                  std::to_string(prefix.size()) + ", numeral width " + std::to_string(numeralWidth) +
                                  "): a host name has at most " + std::to_string(kHostNameSizeMax));
  }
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
  // A host that is not there is what a detection expects of most: traced, not logged.
  const ErrorExpectedScope expected;
  std::shared_ptr<Client> client;
  try {
    client = clientCreate(host, kProbeConnectionTimeoutMs, kProbeInferenceTimeoutMs);
  } catch (const std::exception& e) {
    if (failureIsLocal(e))
      throw;
    // Not reached (refused, silent, or a name that does not resolve): not a server.
    QV_TRACE_POINT(PelorinAsio, "PelorinAsio::serverProbe : not reached", Basic, "%s: %s", host.c_str(), e.what());
    return std::nullopt;
  }
  if (!client) return std::nullopt;
  return client->ping(0, true) ? DetectionStatus::OK : DetectionStatus::ProtocolMismatch;
}

DetectionResult serversProbe(const DetectionHostSet& hosts, const DetectionProbe& probe, const DetectionCheck& check,
                             size_t batchSize) {
  if (batchSize == 0)
    batchSize = detectionBatchSizeGet(Platform::descriptorLimitGet(), Platform::descriptorsOpenGet());
  DetectionResult result;
  std::mutex resultMutex;
  // The first probe that failed in this process, and its host.
  std::exception_ptr failure;
  std::string failedHost;
  auto next = hosts.begin();
  while (next != hosts.end()) {
    {
      // Each future waits for its task when destroyed, so no task outlives the batch, also when
      // launching one fails.
      std::vector<std::future<void>> batch;
      batch.reserve(batchSize);
      for (; next != hosts.end() && batch.size() < batchSize; ++next) {
        // The task takes its own copy: the loop moves on while the task may not have started.
        batch.push_back(std::async(std::launch::async, [&, host = *next] {
          std::optional<DetectionStatus> status;
          try {
            status = probe(host);
          } catch (...) {
            std::lock_guard<std::mutex> lock(resultMutex);
            if (!failure) {
              failure = std::current_exception();
              failedHost = host;
            }
            return;
          }
          if (!status) return;
          std::lock_guard<std::mutex> lock(resultMutex);
          result.emplace_back(host, *status);
        }));
      }
      for (auto& task : batch) task.wait();
    }
    if (failure) {
      const std::string context = "Server discovery stopped: probing " + failedHost +
                                  " failed in this process, not at the host, so hosts would be missing from the result";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        errorRaise(__FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__, static_cast<int>(ErrorSeverity::Error),
                   static_cast<int>(ErrorCode::ResourceAccess), context, e.what());
      } catch (...) {
        QV_ERROR(ErrorCode::ResourceAccess, context);
      }
    }
    if (check && next != hosts.end()) check();
  }
  return result;
}

DetectionResult subnetServersDetect(const std::string& address, const std::string& netmask,
                                    const DetectionCheck& check) {
  return serversProbe(subnetHostSetBuild(address, netmask), serverProbe, check);
}

DetectionResult hostnameServersDetect(const std::string& pattern, int rangeStart, int rangeEnd, int numeralWidth,
                                      const DetectionCheck& check) {
  return serversProbe(hostnameHostSetBuild(pattern, rangeStart, rangeEnd, numeralWidth), serverProbe, check);
}

}  // namespace QV
