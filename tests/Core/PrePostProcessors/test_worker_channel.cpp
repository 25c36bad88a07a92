// The worker channel as Kestrum speaks it, against the worker's own Channel of pproc_worker.py:
// the transports and their endpoints, requests that the worker takes or refuses, and replies
// whose tags Kestrum believes or not.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_error_handling.h"
#include "qv_platform_file.h"
#include "qv_platform_process.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"
#include "qv_worker_channel.h"

namespace {

using json = nlohmann::json;
using QV::WorkerChannel;
using QV::WorkerTransport;

// Seals requests in C++, passes them as hex text in a JSON file to one Python child, and reads
// back which ones the worker accepted and how it tagged the replies. The C++ side then recomputes
// those tags and tries them against changed inputs. Transport names, nonces and the missing secret
// are tested without the child. hexGet writes two lowercase digits per byte, as Python's
// bytes.hex() does, so tags from both sides can be compared as text.
std::string hexGet(const void* data, size_t size) {
  std::string text;
  // Two digits and the terminating zero that snprintf writes.
  char digits[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<const uint8_t*>(data)[i]);
    text += digits;
  }
  return text;
}

// Reverses hexGet by reading digits in pairs, so "616263" gives 0x61, 0x62, 0x63. An unpaired last
// digit is ignored.
std::vector<uint8_t> bytesGet(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Adding to i instead of subtracting from size() keeps an empty text from wrapping round to a
  // huge bound.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Hands every case to the worker's Channel, started with the case's secret, process id and
// nonce floor, as the worker itself meets the frames: one message on a socket of its kind; for an
// accepted request, its reply's frames as the worker seals them.
const char kWorkerSide[] = R"(
import json, sys
sys.path.insert(0, sys.argv[1])
import zmq
import pproc_worker
results = []
context = zmq.Context()
for number, case in enumerate(json.load(open(sys.argv[2]))):
    channel = pproc_worker.Channel(case["secret"], case["pid"], case["floor"])
    worker, kestrum = context.socket(zmq.REP), context.socket(zmq.REQ)
    worker.bind("inproc://case%d" % number)
    kestrum.connect("inproc://case%d" % number)
    kestrum.send_multipart([bytes.fromhex(case["header"]), bytes.fromhex(case["tag"])] +
                           [bytes.fromhex(t) for t in case["tensors"]])
    request, tensors = channel.receive(worker)
    worker.close()
    kestrum.close()
    result = {"accepted": request is not None}
    if request is not None:
        result["nonce"] = request["nonce"]
        result["tensors"] = [bytes(t).hex() for t in tensors]
        result["reply_tag"] = channel.seal(request, bytes.fromhex(case["reply"]))[1].hex()
    results.append(result)
json.dump(results, open(sys.argv[3], "w"))
)";

// Runs all cases in one child and returns its results in the order of the cases. If the child left
// no results file, the array is empty, so the caller has to check its size before indexing. The
// checks are EXPECT ones because ASSERT cannot be used in a function that returns a value.
json workerSideRun(const json& cases) {
  QV::Platform::PrivateDirectory directory;
  EXPECT_TRUE(directory.create(std::filesystem::temp_directory_path().string(), "qv-test-channel-"));
  const std::string casesPath = directory.pathGet() + "/cases.json";
  const std::string resultsPath = directory.pathGet() + "/results.json";
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // child opens it.
  std::ofstream(casesPath) << cases.dump();
  // With -c, Python's sys.argv[0] is "-c" itself, so the three values after the script arrive as
  // argv[1] to argv[3]: the import directory, the cases and the results.
  QV::Platform::ChildProcess python(QV_TEST_PYTHON, {"-c", kWorkerSide, QVTest::binDirGet(), casesPath, resultsPath});
  EXPECT_TRUE(python.wait(60000)) << "the worker's side did not end";
  EXPECT_FALSE(python.exitGet().signalled);
  EXPECT_EQ(python.exitGet().code, 0);
  std::ifstream results(resultsPath);
  return results ? json::parse(results) : json::array();
}

}  // namespace

TEST(WorkerChannel, TransportsAreParsedOnceAndTheirEndpointsMadeInOnePlace) {
  struct Case {
    const char* protocol;
    WorkerTransport transport;
    const char* endpoint;  // of port 6123 with the directory /run/qv
  };
  const Case cases[] = {
      {"ipc", WorkerTransport::Ipc, "ipc:///run/qv/6123"},
      {"tcp", WorkerTransport::Tcp, "tcp://localhost:6123"},
  };
  for (const Case& c : cases) {
    const WorkerTransport transport = QV::workerTransportParse(c.protocol);
    EXPECT_EQ(transport, c.transport) << c.protocol;
    EXPECT_EQ(QV::workerEndpointGet(transport, "/run/qv", 6123), c.endpoint);
  }
  // Names must match exactly, including their case, and the message quotes the refused name.
  for (const char* protocol : {"IPC", "udp", ""})
    QVTest::expectRaise([&] { QV::workerTransportParse(protocol); }, QV::ErrorCode::IncorrectParameter,
                        std::string("Python postprocessor: protocol '") + protocol + "' is not supported");
}

// nonceNext is static, so the test needs no channel or secret. Each value must be strictly greater
// than the last, because the worker refuses a nonce that is equal to its floor.
TEST(WorkerChannel, NoncesOnlyRise) {
  uint64_t last = WorkerChannel::nonceNext();
  for (int i = 0; i < 100; ++i) {
    const uint64_t next = WorkerChannel::nonceNext();
    ASSERT_GT(next, last);
    last = next;
  }
}

TEST(WorkerChannel, TheWorkerTakesExactlyTheRequestsSealedForItAndKestrumItsReplies) {
  const std::string secret = "5be0fa7c0040a5bdc452924b2af2fa45";
  // The id does not fit in 32 bits. If one side cut it down, it would work with 4242 and the tags
  // would no longer agree.
  const int64_t pid = (int64_t{1} << 40) + 4242;  // all eight bytes of the id count
  struct Case {
    const char* what;
    json request;
    std::string sealSecret;  // what Kestrum tags with
    int64_t sealPid;         // the process Kestrum tags for
    bool floorAtNonce;       // else just below it
    std::vector<std::string> tensors;
    bool accepted;
  };
  // The "data" numbers are the byte lengths of the tensor frames that follow: 3 matches "616263"
  // and 0 matches the empty frame.
  const json forward = {{"action", "forward"},
                        {"pp_id", "p"},
                        {"tensor_list", json::array({{{"data", 3}}, {{"data", 0}}})},
                        {"details_list", json::array()}};
  // Each refused case differs from an accepted one in a single point, so its refusal can be traced
  // to that point.
  const std::vector<Case> cases = {
      {"get_info", {{"action", "get_info"}}, secret, pid, false, {}, true},
      {"forward with the frames it names", forward, secret, pid, false, {"616263", ""}, true},
      {"forward short of a byte", forward, secret, pid, false, {"6162", ""}, false},
      {"forward with a frame more", forward, secret, pid, false, {"616263", "", "00"}, false},
      {"meant for another process", {{"action", "get_info"}}, secret, pid + 1, false, {}, false},
      {"under another secret", {{"action", "get_info"}}, secret + "0", pid, false, {}, false},
      {"a nonce at the floor", {{"action", "get_info"}}, secret, pid, true, {}, false},
  };
  const std::string replyText = "a reply \x01\x02";
  json sides = json::array();
  std::vector<uint64_t> nonces;
  for (const Case& c : cases) {
    // Sealing works on a copy, so the check below can compare it with the untouched original.
    json request = c.request;
    const QV::WorkerRequestFrames frames = WorkerChannel(c.sealSecret).requestSeal(request, c.sealPid);
    EXPECT_EQ(request, c.request) << c.what << ": the caller's request is handed back unchanged";
    EXPECT_EQ(json::from_msgpack(frames.header)["nonce"], frames.nonce) << c.what;
    nonces.push_back(frames.nonce);
    // The worker is given the right secret and process id in every case; only the sealing side
    // uses the wrong ones. With nonce N the floor is N - 1, which lets the request through by one,
    // or N, which refuses it.
    sides.push_back({{"secret", secret},
                     {"pid", pid},
                     {"floor", c.floorAtNonce ? frames.nonce : frames.nonce - 1},
                     {"header", hexGet(frames.header.data(), frames.header.size())},
                     {"tag", hexGet(frames.tag.data(), frames.tag.size())},
                     {"tensors", c.tensors},
                     {"reply", hexGet(replyText.data(), replyText.size())}});
  }
  const json results = workerSideRun(sides);
  // This has to stop the test, since indexing a const JSON array past its end is undefined.
  ASSERT_EQ(results.size(), cases.size()) << results.dump();

  const WorkerChannel channel(secret);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Stops on a mismatch because a refused request's result holds nothing but "accepted", and the
    // lines below read further keys.
    ASSERT_EQ(results[i]["accepted"], c.accepted);
    if (!c.accepted)
      continue;
    EXPECT_EQ(results[i]["nonce"], nonces[i]);
    EXPECT_EQ(results[i]["tensors"], json(c.tensors));
    const std::vector<uint8_t> tag = bytesGet(results[i]["reply_tag"]);
    // The tag is computed here from the same nonce and reply bytes that the worker used, so equal
    // text shows that both implementations agree, not just that one accepts its own work.
    const QV::WorkerTag ours = channel.replyTagGet(nonces[i], replyText.data(), replyText.size());
    EXPECT_EQ(hexGet(ours.data(), ours.size()), results[i]["reply_tag"].get<std::string>());
    EXPECT_TRUE(channel.replyAuthentic(nonces[i], replyText.data(), replyText.size(), tag.data(), tag.size()));
    // Believed for no other request, no other reply, no other secret and no cut tag.
    const std::string altered = replyText + "!";
    EXPECT_FALSE(channel.replyAuthentic(nonces[i] + 1, replyText.data(), replyText.size(), tag.data(), tag.size()));
    EXPECT_FALSE(channel.replyAuthentic(nonces[i], altered.data(), altered.size(), tag.data(), tag.size()));
    EXPECT_FALSE(WorkerChannel(secret + "0")
                     .replyAuthentic(nonces[i], replyText.data(), replyText.size(), tag.data(), tag.size()));
    // The bytes passed are all correct and only the length is one short, so a comparison over just
    // the given length would wrongly succeed.
    EXPECT_FALSE(channel.replyAuthentic(nonces[i], replyText.data(), replyText.size(), tag.data(), tag.size() - 1));
  }
}

TEST(WorkerChannel, NothingIsTaggedWithoutASecret) {
  json request = {{"action", "get_info"}};
  // Construction and sealing both happen inside the lambda, so an error raised by either step is
  // caught.
  QVTest::expectRaise([&] { WorkerChannel(std::string()).requestSeal(request, 1); }, QV::ErrorCode::OperationFailed,
                      "Python postprocessor: cannot tag a worker message");
}
