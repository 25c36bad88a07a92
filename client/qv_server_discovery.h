// Finding AI servers on the network: every host of an IPv4 subnet, or host names made of a
// prefix and a numbered range, probed in parallel with the TCP client's ping.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace QV {

// How a probed host answered. HostAlive exists for the Python face only and is never reported.
enum class DetectionStatus : int32_t { OK = 0, ProtocolMismatch = 1, HostAlive = 2 };

// Hosts that answered at all, in the order their probes finished.
using DetectionResult = std::vector<std::pair<std::string, DetectionStatus>>;

// Host texts to probe ("host" or "host:port"), sorted as text, each once.
using DetectionHostSet = std::set<std::string>;

// One host's answer; nothing when it could not be reached.
using DetectionProbe = std::function<std::optional<DetectionStatus>(const std::string& host)>;

// Probes running at once; a batch ends before the next one starts, which bounds the threads and
// connections of a detection.
inline constexpr size_t kDetectionBatchSize = 255;

// Shortest subnet prefix scanned: a /16 already holds 65534 hosts, a /8 would hold millions.
inline constexpr int kDetectionPrefixMin = 16;

// Most numbers a host-name range may span, matching the hosts of the widest subnet scanned.
inline constexpr int64_t kDetectionRangeMax = 65536;

// Every host address of the subnet of "address[:port]" and the netmask, network and broadcast
// address left out (a /32 gives the address itself), each followed by ":port" when a port text
// is given; the port text is not checked. A text that is not a dotted IPv4 address raises
// std::invalid_argument with the system's message; a netmask byte that is no mask byte raises
// std::out_of_range "non-contiguous netmask", a set bit after a partial or zero byte
// std::invalid_argument "non-contiguous netmask"; a prefix shorter than kDetectionPrefixMin
// raises std::invalid_argument.
DetectionHostSet subnetHostSetBuild(const std::string& address, const std::string& netmask);

// "prefix[:port]" with each number of rangeStart..rangeEnd in decimal and zero-filled to
// numeralWidth characters (a minus sign counting, nothing cut), ":port" after each when given.
// Width 0 gives the pattern itself; a negative width gives the plain decimal only. A range of
// more than kDetectionRangeMax numbers raises std::invalid_argument.
DetectionHostSet hostnameHostSetBuild(const std::string& pattern, int rangeStart, int rangeEnd, int numeralWidth);

// The two detections: the host set above, then serversProbe.
DetectionResult subnetServersDetect(const std::string& address, const std::string& netmask);
DetectionResult hostnameServersDetect(const std::string& pattern, int rangeStart, int rangeEnd, int numeralWidth);

// One host through a TCP client with a 3000 ms connection time-out: OK when it answers the ping,
// ProtocolMismatch when it was reached but the ping failed, nothing when it was not reached.
std::optional<DetectionStatus> serverProbe(const std::string& host);

// Runs the probe for every host, kDetectionBatchSize at a time on threads of their own, and
// collects the hosts that answered. The probe is replaceable so that the batching can be watched.
DetectionResult serversProbe(const DetectionHostSet& hosts, const DetectionProbe& probe = serverProbe);

}  // namespace QV
