// Server discovery: the host sets of subnets and host-name ranges (parse only: these may name any
// network), the batching of the probes, and detections on loopback against stand-in peers bound
// to single 127.0.0.x addresses and a real TCP task server.
#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_error_handling.h"
#include "qv_server_discovery.h"
#include "qv_test_errors.h"
#include "qv_test_wait.h"
#include "query_test_support.h"

namespace QV {
namespace {

std::vector<std::string> hostsList(const DetectionHostSet& hosts) { return {hosts.begin(), hosts.end()}; }

TEST(SubnetHostSet, HostsOfTheSubnetWithoutNetworkAndBroadcast) {
  const DetectionHostSet wide = subnetHostSetBuild("192.168.1.10", "255.255.255.0");
  EXPECT_EQ(wide.size(), 254u);
  EXPECT_EQ(wide.count("192.168.1.0") + wide.count("192.168.1.255"), 0u);
  EXPECT_EQ(wide.count("192.168.1.1") + wide.count("192.168.1.10") + wide.count("192.168.1.254"), 3u);
  // Sorted as text.
  EXPECT_EQ(hostsList(wide)[1], "192.168.1.10");

  const struct {
    const char* address;
    const char* netmask;
    std::vector<std::string> hosts;
  } cases[] = {
      {"10.0.0.7:9000", "255.255.255.255", {"10.0.0.7:9000"}},
      {"10.0.0.7", "255.255.255.254", {}},
      {"127.0.0.5", "255.255.255.252", {"127.0.0.5", "127.0.0.6"}},
      {"127.0.0.3:8800", "255.255.255.248",
       {"127.0.0.1:8800", "127.0.0.2:8800", "127.0.0.3:8800", "127.0.0.4:8800", "127.0.0.5:8800", "127.0.0.6:8800"}},
      {"255.255.255.255", "255.255.255.252", {"255.255.255.253", "255.255.255.254"}},
      {"0.0.0.1", "255.255.255.252", {"0.0.0.1", "0.0.0.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.netmask);
    EXPECT_EQ(hostsList(subnetHostSetBuild(c.address, c.netmask)), c.hosts);
  }
  // The widest subnet scanned.
  const DetectionHostSet widest = subnetHostSetBuild("172.16.3.4", "255.255.0.0");
  EXPECT_EQ(widest.size(), 65534u);
  EXPECT_EQ(*widest.begin(), "172.16.0.1");
}

TEST(SubnetHostSet, BadAddressesAndNetmasks) {
  enum Kind { Invalid, OutOfRange };
  const struct {
    const char* address;
    const char* netmask;
    Kind kind;
    const char* text;
  } cases[] = {
      {"192.168.1.10", "255.0.255.0", Invalid, "non-contiguous netmask"},
      {"192.168.1.10", "255.255.128.128", Invalid, "non-contiguous netmask"},
      {"192.168.1.10", "255.255.250.0", OutOfRange, "non-contiguous netmask"},
      {"192.168.1.10", "255.255.255.1", OutOfRange, "non-contiguous netmask"},
      {"10.0.0.7", "255.0.0.0", Invalid,
       "netmask 255.0.0.0 selects a /8 subnet, too large to scan: the prefix must be /16 or longer"},
      {"10.0.0.7", "255.254.0.0", Invalid,
       "netmask 255.254.0.0 selects a /15 subnet, too large to scan: the prefix must be /16 or longer"},
      {"10.0.0.7", "0.0.0.0", Invalid,
       "netmask 0.0.0.0 selects a /0 subnet, too large to scan: the prefix must be /16 or longer"},
      // The system's own texts.
      {"192.168.1.300", "255.255.255.0", Invalid, "Invalid argument"},
      {"node", "255.255.255.0", Invalid, "Invalid argument"},
      {"", "255.255.255.0", Invalid, "Invalid argument"},
      {"10.0.0.7", "255.255.255", Invalid, "Invalid argument"},
      {"10.0.0.7", "255.255.255.0:1", Invalid, "Invalid argument"},
      // A port no probe can reach made every probe fail, and the detection find nothing.
      {"10.0.0.7:99999", "255.255.255.0", Invalid, "port '99999' of '10.0.0.7:99999' is not a number from 1 to 65535"},
      {"10.0.0.7:http", "255.255.255.0", Invalid, "port 'http' of '10.0.0.7:http' is not a number from 1 to 65535"},
      {"10.0.0.7:", "255.255.255.0", Invalid, "port '' of '10.0.0.7:' is not a number from 1 to 65535"},
      {"10.0.0.7:0", "255.255.255.0", Invalid, "port '0' of '10.0.0.7:0' is not a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.netmask);
    if (c.kind == OutOfRange)
      QVTest::expectRaise<std::out_of_range>([&] { subnetHostSetBuild(c.address, c.netmask); }, c.text);
    else
      QVTest::expectRaise<std::invalid_argument>([&] { subnetHostSetBuild(c.address, c.netmask); }, c.text);
  }
}

TEST(HostnameHostSet, PrefixWithEachNumberPlainAndZeroFilled) {
  const struct {
    const char* pattern;
    int start;
    int end;
    int width;
    std::vector<std::string> hosts;
  } cases[] = {
      {"node", 1, 3, 3, {"node001", "node002", "node003", "node1", "node2", "node3"}},
      {"node", 1, 3, 1, {"node1", "node2", "node3"}},
      {"node:8800", 9, 10, 2, {"node09:8800", "node10:8800", "node9:8800"}},
      {"gateway", 5, 1, 0, {"gateway"}},
      {"gateway:1", 5, 1, 0, {"gateway:1"}},
      {"gateway", 5, 1, 3, {}},
      {"127.0.0.", 1, 3, 1, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
      // The minus sign counts in the width; longer numbers are not cut.
      {"n", -2, -1, 3, {"n-01", "n-02", "n-1", "n-2"}},
      {"n", 1234, 1234, 2, {"n1234"}},
      // A negative width gives the plain number only.
      {"n", 1, 2, -3, {"n1", "n2"}},
      // The prefix is copied literally; the port is everything after the first ':'.
      {"a%d*", 1, 1, 2, {"a%d*01", "a%d*1"}},
      {"h:12", 1, 1, 1, {"h1:12"}},
      {"", 7, 7, 2, {"07", "7"}},
      // Names of 253 characters, the longest a host name has.
      {"", 1, 1, 253, {std::string(252, '0') + "1", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + std::to_string(c.start) + ".." + std::to_string(c.end) + " width " +
                 std::to_string(c.width));
    EXPECT_EQ(hostsList(hostnameHostSetBuild(c.pattern, c.start, c.end, c.width)), c.hosts);
  }
  EXPECT_EQ(hostnameHostSetBuild("n", INT_MAX, INT_MAX, 12).size(), 2u);
  EXPECT_EQ(hostnameHostSetBuild("n", 1, static_cast<int>(kDetectionRangeMax), 1).size(), size_t(kDetectionRangeMax));
}

TEST(HostnameHostSet, RangesTooLargeToScanAreRefused) {
  const struct {
    int start;
    int end;
  } cases[] = {{0, static_cast<int>(kDetectionRangeMax)}, {INT_MIN, INT_MAX}, {-1, 70000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    QVTest::expectRaise<std::invalid_argument>([&] { hostnameHostSetBuild("node", c.start, c.end, 3); },
                                       "host-name range " + std::to_string(c.start) + " to " + std::to_string(c.end) +
                                           " is too large to scan: at most 65536 numbers");
  }
  // Width 0 does not use the range.
  EXPECT_EQ(hostsList(hostnameHostSetBuild("node", INT_MIN, INT_MAX, 0)), std::vector<std::string>{"node"});
}

// A width of 2^25 over 4 numbers made 787 MB of names; a port that is no number made every probe
// fail without a word.
TEST(HostnameHostSet, NamesLongerThanAHostNameAndMalformedPortsAreRefused) {
  const std::string long254(254, 'a');
  const struct {
    std::string pattern;
    int start;
    int end;
    int width;
    std::string text;
  } cases[] = {
      {"node", 1, 4, 1 << 25,
       "host names of up to 33554436 characters (prefix of 4, numeral width 33554432): a host name has at most 253"},
      {std::string(250, 'n'), 1, 1000, 1,
       "host names of up to 254 characters (prefix of 250, numeral width 1): a host name has at most 253"},
      {"", -1, 1, 254,
       "host names of up to 254 characters (prefix of 0, numeral width 254): a host name has at most 253"},
      {long254, 1, 1, 0, "host name of 254 characters: a host name has at most 253"},
      {"node:99999", 1, 2, 3, "port '99999' of 'node:99999' is not a number from 1 to 65535"},
      {"node:http", 1, 2, 3, "port 'http' of 'node:http' is not a number from 1 to 65535"},
      {"gateway:x", 5, 1, 0, "port 'x' of 'gateway:x' is not a number from 1 to 65535"},
      {"h:1:2", 1, 1, 1, "port '1:2' of 'h:1:2' is not a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 20) + " width " + std::to_string(c.width));
    QVTest::expectRaise<std::invalid_argument>([&] { hostnameHostSetBuild(c.pattern, c.start, c.end, c.width); },
                                               c.text);
  }
}

TEST(ServersProbe, BatchesAreSizedToTheDescriptorsTheProcessHasFree) {
  const struct {
    uint64_t limit;
    uint64_t open;
    size_t batch;
  } cases[] = {
      {1024, 20, (1024 - 20 - kDetectionDescriptorsSpare) / kProbeDescriptorsMax},
      {4096, 20, kDetectionBatchSize},
      {UINT64_MAX, 20, kDetectionBatchSize},
      // Not known: the full batch, as before.
      {0, 0, kDetectionBatchSize},
      // Nothing free: one at a time, whose failure then says why.
      {64, 60, 1},
      {100, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.open));
    EXPECT_EQ(detectionBatchSizeGet(c.limit, c.open), c.batch);
  }
}

TEST(ServersProbe, BatchesOf255RunTogetherAndEndBeforeTheNext) {
  DetectionHostSet hosts;
  for (int n = 0; n < 300; ++n) {
    const std::string digits = std::to_string(n);
    hosts.insert("h" + std::string(3 - digits.size(), '0') + digits);
  }
  ASSERT_EQ(hosts.size(), 300u);

  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, started = 0, finished = 0, mostRunning = 0;
  std::vector<int> finishedBeforeStart(300, -1);
  const DetectionProbe probe = [&](const std::string& host) -> std::optional<DetectionStatus> {
    const int n = std::stoi(host.substr(1));
    std::unique_lock<std::mutex> lock(mutex);
    finishedBeforeStart[n] = finished;
    ++started;
    mostRunning = std::max(mostRunning, ++running);
    changed.notify_all();
    // The first batch holds until all of it runs: launched at once, none deferred.
    if (n < 255) changed.wait_for(lock, std::chrono::seconds(20), [&] { return started >= 255; });
    --running;
    ++finished;
    if (n % 3 != 0) return std::nullopt;
    return n % 2 ? DetectionStatus::ProtocolMismatch : DetectionStatus::OK;
  };
  const DetectionResult result = serversProbe(hosts, probe, nullptr, kDetectionBatchSize);

  EXPECT_EQ(mostRunning, 255);
  for (int n = 255; n < 300; ++n) EXPECT_EQ(finishedBeforeStart[n] >= 255, true) << n;
  // Hosts without an answer are left out.
  ASSERT_EQ(result.size(), 100u);
  for (const auto& [host, status] : result) {
    const int n = std::stoi(host.substr(1));
    EXPECT_EQ(n % 3, 0) << host;
    EXPECT_EQ(status, n % 2 ? DetectionStatus::ProtocolMismatch : DetectionStatus::OK) << host;
  }
  EXPECT_TRUE(serversProbe({}, probe).empty());
}

// A probe that met EMFILE counted as a host not reached: a /24 at 1024 descriptors reported 151
// of 254 hosts, and real servers went missing without a word.
TEST(ServersProbe, AProbeThatFailedInThisProcessEndsTheDetectionNamingTheHost) {
  DetectionHostSet hosts;
  for (int n = 10; n < 40; ++n) hosts.insert("h" + std::to_string(n));
  std::atomic<int> probed{0};
  const DetectionProbe probe = [&](const std::string& host) -> std::optional<DetectionStatus> {
    ++probed;
    if (host == "h15")
      QV_ERROR(ErrorCode::ResourceAccess, "Error connecting to h15:8778: Too many open files");
    return DetectionStatus::OK;
  };
  try {
    serversProbe(hosts, probe, nullptr, 10);
    ADD_FAILURE() << "no error";
  } catch (const QVException& e) {
    EXPECT_EQ(e.code(), static_cast<int>(ErrorCode::ResourceAccess));
    const std::string text = e.what();
    EXPECT_NE(text.find("Error connecting to h15:8778: Too many open files"), std::string::npos) << text;
    EXPECT_NE(text.find("Server discovery stopped: probing h15 failed in this process, not at the host, so hosts "
                        "would be missing from the result"),
              std::string::npos)
        << text;
  }
  // Its batch ended; no later one began.
  EXPECT_EQ(probed.load(), 10);
}

TEST(ServersProbe, TheCheckRunsBetweenBatchesAndWhatItThrowsEndsTheDetection) {
  DetectionHostSet hosts;
  for (int n = 10; n < 40; ++n) hosts.insert("h" + std::to_string(n));
  std::atomic<int> probed{0};
  int checks = 0;
  const DetectionProbe probe = [&](const std::string&) -> std::optional<DetectionStatus> {
    ++probed;
    return std::nullopt;
  };
  struct Interrupted {};
  EXPECT_THROW(serversProbe(hosts, probe,
                            [&] {
                              if (++checks == 2) throw Interrupted();
                            },
                            10),
               Interrupted);
  EXPECT_EQ(probed.load(), 20);
  // None after the last batch.
  checks = 0;
  EXPECT_TRUE(serversProbe(hosts, probe, [&] { ++checks; }, 10).empty());
  EXPECT_EQ(checks, 2);
}

// Result pairs in the set's order, for comparing: the detection gives them as probes finish.
DetectionResult sorted(DetectionResult result) {
  std::sort(result.begin(), result.end());
  return result;
}

TEST(ServerDetection, StandInsOnSingleLoopbackAddresses) {
  // One answers with bytes of another protocol, one hangs up at once; the port is the first
  // one's, free on the other addresses of the subnet (127.0.0.9 to 127.0.0.14, addresses no
  // other test listens on).
  QVTest::FakePeer wrongProtocol("127.0.0.10", 0, [](Platform::SocketHandle connection) {
    std::string command;
    if (QVTest::FakePeer::frameRead(connection, command)) {
      const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      QVTest::FakePeer::frameWrite(connection, reply);
    }
  });
  ASSERT_TRUE(wrongProtocol.listening());
  const std::string port = std::to_string(wrongProtocol.portGet());
  QVTest::FakePeer hangingUp("127.0.0.11", wrongProtocol.portGet(), [](Platform::SocketHandle) {});
  ASSERT_TRUE(hangingUp.listening());

  const DetectionResult expected = {{"127.0.0.10:" + port, DetectionStatus::ProtocolMismatch},
                                    {"127.0.0.11:" + port, DetectionStatus::ProtocolMismatch}};
  EXPECT_EQ(sorted(subnetServersDetect("127.0.0.12:" + port, "255.255.255.248")), expected);
  EXPECT_EQ(sorted(hostnameServersDetect("127.0.0.:" + port, 9, 14, 1)), expected);
  EXPECT_GE(wrongProtocol.acceptedGet(), 2);
  EXPECT_GE(hangingUp.acceptedGet(), 2);
  // Nothing answers: an empty result, no error.
  EXPECT_TRUE(subnetServersDetect("127.0.0.12:" + port, "255.255.255.255").empty());
  EXPECT_TRUE(subnetServersDetect("127.0.0.10:" + port, "255.255.255.254").empty());
}

TEST(ServerDetection, RealServerAnswersThePing) {
  const std::filesystem::path zoo = std::filesystem::path(QVTest::testRootGet()) / "discovery_zoo";
  std::filesystem::create_directories(zoo);
  QVTest::ZooServer server(zoo);
  const std::string port = std::to_string(server.portGet());
  ASSERT_NE(port, "0");

  EXPECT_EQ(subnetServersDetect("127.0.0.1:" + port, "255.255.255.255"),
            (DetectionResult{{"127.0.0.1:" + port, DetectionStatus::OK}}));
  // The server listens on every address, so every host of the range answers.
  EXPECT_EQ(sorted(hostnameServersDetect("127.0.0.:" + port, 1, 2, 1)),
            (DetectionResult{{"127.0.0.1:" + port, DetectionStatus::OK}, {"127.0.0.2:" + port, DetectionStatus::OK}}));
  EXPECT_EQ(serverProbe("127.0.0.1:" + port), DetectionStatus::OK);
}

}  // namespace
}  // namespace QV
