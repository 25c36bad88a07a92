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

// Probes running at once at most; a batch ends before the next one starts, which bounds the
// threads and connections of a detection. A process with fewer descriptors runs smaller batches
// (detectionBatchSizeGet).
inline constexpr size_t kDetectionBatchSize = 255;

// Descriptors one probe may hold at once: the TCP client's two event loops (a poller, its wake-up
// and a timer each) and its socket, and after a failed ping the protocol check's loop and socket.
inline constexpr size_t kProbeDescriptorsMax = 12;
// Descriptors a detection leaves to the rest of the process.
inline constexpr size_t kDetectionDescriptorsSpare = 64;

// Probes per batch in a process whose descriptor limit is limit, of which open are in use (0 for
// either: not known): what the free ones hold at kProbeDescriptorsMax each, from 1 to
// kDetectionBatchSize. At 1024 descriptors that is some 75.
size_t detectionBatchSizeGet(uint64_t limit, uint64_t open);

// Run on the calling thread between batches; what it throws ends the detection there (a
// signal's KeyboardInterrupt).
using DetectionCheck = std::function<void()>;

// Shortest subnet prefix scanned: a /16 already holds 65534 hosts, a /8 would hold millions.
inline constexpr int kDetectionPrefixMin = 16;

// Most numbers a host-name range may span, matching the hosts of the widest subnet scanned.
inline constexpr int64_t kDetectionRangeMax = 65536;

// Every host address of the subnet of "address[:port]" and the netmask, network and broadcast
// address left out (a /32 gives the address itself), each followed by ":port" when a port text
// is given. A port that is not a number from 1 to 65535 raises std::invalid_argument naming it;
// a text that is not a dotted IPv4 address raises
// std::invalid_argument with the system's message; a netmask byte that is no mask byte raises
// std::out_of_range "non-contiguous netmask", a set bit after a partial or zero byte
// std::invalid_argument "non-contiguous netmask"; a prefix shorter than kDetectionPrefixMin
// raises std::invalid_argument.
DetectionHostSet subnetHostSetBuild(const std::string& address, const std::string& netmask);

// "prefix[:port]" with each number of rangeStart..rangeEnd in decimal and zero-filled to
// numeralWidth characters (a minus sign counting, nothing cut), ":port" after each when given.
// Width 0 gives the pattern itself; a negative width gives the plain decimal only. Raises
// std::invalid_argument for a range of more than kDetectionRangeMax numbers, for host names that
// would be longer than kHostNameSizeMax characters (a wide numeral_width), and for a port that
// is not a number from 1 to 65535.
DetectionHostSet hostnameHostSetBuild(const std::string& pattern, int rangeStart, int rangeEnd, int numeralWidth);

// The two detections: the host set above, then serversProbe.
DetectionResult subnetServersDetect(const std::string& address, const std::string& netmask,
                                    const DetectionCheck& check = nullptr);
DetectionResult hostnameServersDetect(const std::string& pattern, int rangeStart, int rangeEnd, int numeralWidth,
                                      const DetectionCheck& check = nullptr);

// One host through a TCP client with a 3000 ms connection time-out: OK when it answers the ping,
// ProtocolMismatch when it was reached but the ping failed, nothing when it was not reached (an
// expected answer: traced in the group PelorinAsio, not written to the error log). A failure of
// this process (descriptors, memory) is no answer of the host: it propagates.
std::optional<DetectionStatus> serverProbe(const std::string& host);

// Runs the probe for every host, batchSize at a time on threads of their own (0: the
// detectionBatchSizeGet of this process now), running the check between batches, and collects
// the hosts that answered. A probe that threw leaves hosts unknown: once its batch has ended,
// the detection raises ResourceAccess naming the host, after the probe's own text. The probe is
// replaceable so that the batching can be watched.
DetectionResult serversProbe(const DetectionHostSet& hosts, const DetectionProbe& probe = serverProbe,
                             const DetectionCheck& check = nullptr, size_t batchSize = 0);

}  // namespace QV
