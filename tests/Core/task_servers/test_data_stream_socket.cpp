// The TCP stream's result sink (CoreDataStreamSocket): its framing over a real loopback
// connection, and whole jobs the task runner runs on it with the DUMMY device type.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "../core_job_support.h"
#include "../core_test_support.h"
#include "qv_core_system.h"
#include "qv_data_stream_socket.h"
#include "qv_error_handling.h"
#include "qv_socket.h"
#include "qv_test_errors.h"

using nlohmann::json;
using QV::CoreSystem;

namespace {

namespace asio = boost::asio;

// A loopback connection: the stream owns one end, the test plays the client at the other.
struct SocketPair {
  asio::io_context io;
  QV::main_protocol::Socket client{io};
  std::shared_ptr<QV::CoreDataStreamSocket> stream;

  SocketPair() {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    QV::main_protocol::Socket server(io);
    acceptor.accept(server);
    stream = std::make_shared<QV::CoreDataStreamSocket>(std::move(server));
  }

  void send(const std::string& payload) { QV::main_protocol::write(client, payload.data(), payload.size(), false); }
  std::string receive() {
    std::vector<char> payload;
    QV::main_protocol::read(client, payload, false);
    return std::string(payload.begin(), payload.end());
  }
};

TEST(CoreDataStreamSocket, EachInputIsOneSocketFrameAndAnEmptyFrameEndsTheStream) {
  SocketPair pair;
  pair.send("first");
  pair.send("second");
  pair.send("");
  pair.send("never read");

  std::vector<QV::BasicTensor> frame(2);
  int number = -5;
  ASSERT_TRUE(pair.stream->frameRead(frame, &number));
  EXPECT_EQ(number, 0);
  EXPECT_EQ(std::string(static_cast<const char*>(frame[0].data), frame[0].byteSizeGet()), "first");
  EXPECT_EQ(frame[1].shape, std::vector<size_t>{6});
  EXPECT_EQ(frame[1].id, 0);
  // The zero-length frame in place of the first input ends the stream.
  EXPECT_FALSE(pair.stream->frameRead(frame, &number));
  EXPECT_EQ(number, 1);
  EXPECT_EQ(frame[0].shape, std::vector<size_t>{0});
}

TEST(CoreDataStreamSocket, AFrameArrivingInPiecesComesWholeAndAShortFrameAfterItIsSeen) {
  // The stream waits for a payload's missing bytes as one low-water mark: the mark must follow
  // them down and be gone afterwards, or a short frame after a large one would wake nobody.
  for (const size_t size : {size_t{602112}, size_t{9} * 1024 * 1024 + 5}) {
    SCOPED_TRACE("payload of " + std::to_string(size) + " bytes");
    SocketPair pair;
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i)
      payload[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    std::thread client([&] {
      const std::string length{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                               static_cast<char>(size >> 8), static_cast<char>(size)};
      asio::write(pair.client, asio::buffer(length));
      const size_t piece = size / 5 + 1;
      for (size_t at = 0; at < size; at += piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        asio::write(pair.client, asio::buffer(payload.data() + at, std::min(piece, size - at)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pair.send("abc");
      pair.send("");
    });
    auto reads = std::async(std::launch::async, [&] {
      std::vector<QV::BasicTensor> frame(1);
      std::vector<std::string> got;
      while (pair.stream->frameRead(frame, nullptr))
        got.emplace_back(static_cast<const char*>(frame[0].data), frame[0].byteSizeGet());
      return got;
    });
    const bool finished = reads.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!finished)
      pair.stream->receiveShutdown();  // ends a read that would wait for ever
    client.join();
    EXPECT_TRUE(finished) << "a read waited past the frames";
    const std::vector<std::string> got = reads.get();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == payload);
    EXPECT_EQ(got[1], "abc");
  }
}

TEST(CoreDataStreamSocket, ResultsLeaveAsMessagePackFrames) {
  SocketPair pair;
  const json results[] = {
      {{"a", 1}},
      {{"success", false}, {"msg", "failed"}},
      json::array({{{"bbox", {1.5, 2, 3, 4}}, {"score", 0.25}, {"data", json::binary({1, 2, 3})}}}),
  };
  for (const json& result : results) {
    json sent = result;
    pair.stream->resultWrite(sent, 0);
    // Queued by the writer (a pool worker), sent by the thread that drives the stream.
    pair.stream->resultsFlush();
    const std::string payload = pair.receive();
    const std::vector<uint8_t> expected = json::to_msgpack(result);
    EXPECT_EQ(payload, std::string(expected.begin(), expected.end())) << result;
    EXPECT_EQ(json::from_msgpack(payload), result);
  }
  // {"a": 1} is a map of one entry: 0x81, the text "a", the integer 1.
  json small = {{"a", 1}};
  pair.stream->resultWrite(small, 1);
  pair.stream->resultsFlush();
  EXPECT_EQ(pair.receive(), std::string("\x81\xA1" "a" "\x01"));
}

TEST(CoreDataStreamSocket, APeerThatLeavesEndsTheStreamAndABrokenFrameRaises) {
  {
    SocketPair pair;
    pair.client.close();
    std::vector<QV::BasicTensor> frame(1);
    EXPECT_FALSE(pair.stream->frameRead(frame, nullptr));
  }
  {
    SocketPair pair;
    asio::write(pair.client, asio::buffer(std::string("\0\0", 2)));
    pair.client.shutdown(QV::main_protocol::Socket::shutdown_send);
    std::vector<QV::BasicTensor> frame(1);
    QVTest::expectRaise([&] { pair.stream->frameRead(frame, nullptr); }, QV::ErrorCode::OperationFailed,
                        "Fail to read incoming packet length from socket 127.0.0.1");
  }
}

class TaskRunner : public ::testing::Test {
 protected:
  QVTest::PluginsExcluded m_noPlugins;
  std::shared_ptr<CoreSystem> m_system = CoreSystem::instance();
};

// The server side of one loopback connection runs the job; the test is the client.
class SocketJob {
  asio::io_context m_io;

 public:
  SocketJob(CoreSystem& system, const json& model) {
    asio::ip::tcp::acceptor acceptor(m_io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    QV::main_protocol::Socket server(m_io);
    acceptor.accept(server);
    // The deleter tells when the stream, and with it the socket, is gone.
    auto streamGone = std::make_shared<std::promise<void>>();
    m_streamGone = streamGone->get_future();
    std::shared_ptr<QV::CoreDataStreamSocket> stream(new QV::CoreDataStreamSocket(std::move(server)),
                                                     [streamGone](QV::CoreDataStreamSocket* gone) {
                                                       delete gone;
                                                       streamGone->set_value();
                                                     });
    std::shared_ptr<QV::CorePipelineProcessorIf> processor =
        system.taskRunner.processorCreate(stream, QV::ModelParamsReadAccess(model));
    // The connection closes with the last reference to the job's stream.
    m_done = std::async(std::launch::async, [&system, processor]() mutable {
      system.taskRunner.run(processor);
      processor.reset();
    });
  }
  ~SocketJob() {
    boost::system::error_code ec;
    client.shutdown(QV::main_protocol::Socket::shutdown_send, ec);
    if (m_done.valid())
      m_done.wait();
    // A pool worker may drop the job's last reference, and with it the stream's socket, only
    // after run returned: the socket must be gone before the context it was made in.
    EXPECT_EQ(m_streamGone.wait_for(std::chrono::milliseconds(static_cast<int>(QVTest::kJobWaitMs))),
              std::future_status::ready)
        << "the job's stream outlived the job";
  }

  void send(const std::string& payload) { QV::main_protocol::write(client, payload.data(), payload.size(), false); }
  void sendRaw(const std::string& bytes) { asio::write(client, asio::buffer(bytes)); }

  // The next result frame, decoded; null at the end of the connection.
  json receive() {
    std::vector<char> payload;
    if (QV::main_protocol::read(client, payload, false) == 0)
      return nullptr;
    return json::from_msgpack(payload);
  }

  // True once run has returned.
  bool finished() {
    return m_done.wait_for(std::chrono::milliseconds(static_cast<int>(QVTest::kJobWaitMs))) ==
           std::future_status::ready;
  }

  QV::main_protocol::Socket client{m_io};

 private:
  std::future<void> m_streamGone;
  std::future<void> m_done;
};

TEST_F(TaskRunner, RunReadsFramesAndWritesTheirResultsInOrderUntilAnEmptyFrame) {
  // Frames overlap outside the device lock, so they may finish out of order.
  SocketJob job(*m_system, QVTest::dummyModelMake({{"SimulateTime_ms", 1}}));
  const int frames = 20;
  for (int i = 0; i < frames; ++i)
    job.send(json({{"frame", i}}).dump());
  job.send("");
  for (int i = 0; i < frames; ++i)
    EXPECT_EQ(job.receive(), json({{"frame", i}})) << i;
  EXPECT_TRUE(job.finished());
  EXPECT_TRUE(job.receive().is_null()) << "the stream closed its connection and sent nothing more";
}

TEST_F(TaskRunner, AClientThatLeavesAfterItsEndFrameCutsTheFinishingJobOff) {
  // Frames of a minute each: the job's finish would wait them out for a client that has gone.
  SocketJob job(*m_system, QVTest::dummyModelMake({{"SimulateTime_ms", 60000}, {"FrameQueueDepth", 4}}));
  job.send(json({{"frame", 0}}).dump());
  job.send(json({{"frame", 1}}).dump());
  job.send("");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  job.client.close();
  EXPECT_TRUE(job.finished()) << "the job's finish did not notice its client leaving";
}

TEST_F(TaskRunner, AFrameOfAModelWithTwoInputsIsTwoSocketFrames) {
  json model = QVTest::dummyModelMake();
  model["PRE_PROCESS"] = json::array({json::object(), json::object()});
  SocketJob job(*m_system, model);
  job.send("1");
  job.send("\"two\"");
  job.send("3");
  job.send("");  // in place of the second input: the half frame is not processed
  EXPECT_EQ(job.receive(), json::array({1, "two"}));
  EXPECT_TRUE(job.finished());
  EXPECT_TRUE(job.receive().is_null());
}

TEST_F(TaskRunner, FailuresBecomeErrorResultsOrOneErrorReport) {
  SocketJob job(*m_system, QVTest::dummyModelMake(json::object(), "/zoo/mobilenet.onnx"));
  job.send("{\"ok\": true}");
  job.send("not json");
  EXPECT_EQ(job.receive(), json({{"ok", true}}));
  const json frameError = job.receive();
  EXPECT_EQ(frameError.value("success", true), false);
  EXPECT_EQ(frameError.at("msg").get<std::string>().rfind("[ERROR]Parsing error\n", 0), 0u) << frameError;

  job.sendRaw(std::string("\0\0", 2));  // a cut length: the stream is broken
  job.client.shutdown(QV::main_protocol::Socket::shutdown_send);
  const json report = job.receive();
  ASSERT_TRUE(report.is_object()) << report;
  EXPECT_EQ(report.size(), 2u) << "stream results carry no version";
  const std::string msg = report.at("msg");
  EXPECT_EQ(msg.rfind("[ERROR]Operation failed\nFail to read incoming packet length from socket 127.0.0.1\n", 0), 0u)
      << msg;
  EXPECT_EQ(msg.substr(msg.rfind('\n') + 1), "When running model 'mobilenet'");
  EXPECT_TRUE(job.finished());
}

TEST_F(TaskRunner, AModelWithoutInputsIsReportedInsteadOfRunForEver) {
  json model = QVTest::dummyModelMake();
  model["PRE_PROCESS"] = json::array();
  SocketJob job(*m_system, model);
  const json report = job.receive();
  EXPECT_EQ(QVTest::errorMessageOf(report).find("The model has no inputs: its PRE_PROCESS section is empty"),
            std::string("[ERROR]Incorrect value of parameter\n").size())
      << report;
  EXPECT_TRUE(job.finished());
}

}  // namespace
