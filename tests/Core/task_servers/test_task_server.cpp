// The shared parts of the task servers: the factory, the local-client check, the host name, the
// safe resolution of a network client's model request, and the status reporter with a loopback
// collector.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qv_env_override.h"
#include "qv_error_handling.h"
#include "qv_model_request.h"
#include "qv_platform.h"
#include "qv_server_context.h"
#include "qv_server_guards.h"
#include "qv_server_status_reporter.h"
#include "qv_task_server.h"
#include "qv_task_server_asio.h"
#include "qv_test_errors.h"
#include "qv_trace_test_support.h"

namespace {

using QVTest::EnvOverride;
using boost::asio::ip::tcp;

// An unknown type, here 0 or 3, gives a null pointer and not an exception, so a caller has to test
// the result. Creating a server does not start it: port 8778 was asked for, yet portGet still
// gives 0.
TEST(TaskServer, FactoryKinds) {
  EXPECT_EQ(QV::CoreTaskServer::serverCreate(0, 0, false, ""), nullptr);
  EXPECT_EQ(QV::CoreTaskServer::serverCreate(3, 0, false, ""), nullptr);
  const auto server = QV::CoreTaskServer::serverCreate(QV::CoreTaskServer::kTypeAsio, 8778, false, "");
  ASSERT_NE(server, nullptr);
  EXPECT_FALSE(server->isRunning());
  EXPECT_EQ(server->portGet(), 0);
}

// The TCP server's replies to command texts, without a connection. Every reply, also to bytes
// that are not UTF-8, must be one the connection can send as JSON text.
TEST(TaskServer, TcpCommandReplies) {
  QV::CoreTaskServerAsio server(0, false, "");
  const struct {
    std::string text;
    std::string peer;
    bool success;
    // Looked for inside the reply's msg, and only in the rows that expect a failure, so the
    // successful row leaves it empty.
    std::string msgPart;
  } cases[] = {
      {R"({"op": "sleep", "VERSION": 4})", "192.0.2.7", true, ""},
      // A parse error quotes the last bytes read, here not UTF-8.
      {"{\"op\": \"shutdown\", \"VER\xA3\xB6\xB0\", \"exit_code\": 3}", "127.0.0.1", false,
       "last read: '\"VER\xEF\xBF\xBD'"},
      {"{\"op\": \"x\xFF\"}", "127.0.0.1", false, "ill-formed UTF-8 byte"},
      {R"({"op": "nope", "VERSION": 4})", "127.0.0.1", false, "Unsupported op 'nope'"},
      {R"({"op": "sleep"})", "127.0.0.1", false, "Protocol version data is missing"},
      {R"({"op": "stream", "VERSION": 4, "name": "m"})", "127.0.0.1", false, "a stream needs the client's connection"},
      {R"({"op": "zoo_manage", "VERSION": 4, "args": {}})", "192.0.2.7", false, "prohibited"},
      {R"([1, 2])", "127.0.0.1", false, "does not contain op"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const nlohmann::json reply = server.commandReply(c.text, c.peer);
    // The default is the opposite of what is expected, so a reply without a success field fails
    // the check in either direction. The failure message dumps with replacement because a strict
    // dump could itself throw on the bytes under test.
    EXPECT_EQ(reply.value("success", !c.success), c.success)
        << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string text;
    // dump without arguments is strict and throws on ill-formed UTF-8, so reaching the next line
    // proves that the reply can be sent.
    ASSERT_NO_THROW(text = reply.dump());
    if (!c.success) {
      EXPECT_NE(reply.value("msg", std::string()).find(c.msgPart), std::string::npos) << text;
    }
  }
}

// Each bad byte is replaced on its own: \xA3\xB6 gives two U+FFFD, not one for the pair.
TEST(TaskServer, ErrorRepliesAreValidUtf8) {
  // Valid multi-byte text is kept; other bytes become U+FFFD.
  EXPECT_EQ(QV::errorReplyCreate("last read: 'VER\xA3\xB6'; \xC3\xA9").dump(),
            "{\"msg\":\"last read: 'VER\xEF\xBF\xBD\xEF\xBF\xBD'; \xC3\xA9\",\"success\":false}");
  EXPECT_EQ(QV::errorReplyCreate("m"), nlohmann::json({{"success", false}, {"msg", "m"}}));
}

// The whole 127.x range counts as local, as do ::1 and a loopback address mapped into IPv6. The
// refused rows hold a loopback address inside a longer text: "1127.0.0.1" would pass a substring
// search and "127.0.0.1.example" a prefix test. An empty address counts as remote.
TEST(TaskServer, CheckRemote) {
  const struct {
    const char* peer;
    bool allowed;
  } cases[] = {{"127.0.0.1", true},       {"127.0.0.2", true},        {"127.0.0.10", true},
               {"::1", true},             {"::ffff:127.0.0.1", true}, {"192.0.2.7", false},
               {"", false},               {"20.127.0.0.1", false},    {"1127.0.0.1", false},
               {"127.0.0.1.example", false}, {"::ffff:192.0.2.7", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    if (c.allowed) {
      EXPECT_NO_THROW(QV::localClientCheck(c.peer, "shutdown"));
      continue;
    }
    // The operation's name passed in becomes part of the message, which is why "shutdown" appears
    // in both.
    QVTest::expectRaise([&] { QV::localClientCheck(c.peer, "shutdown"); }, QV::ErrorCode::NotSupported,
                        "Server shutdown from remote client is prohibited");
  }
}

TEST(TaskServer, HostName) {
  {
    EnvOverride host("QV_SERVER_HOSTNAME", "edge-box");
    EXPECT_EQ(QV::hostNameGet(false), "edge-box");
    EXPECT_EQ(QV::hostNameGet(true), "edge-box");
  }
  {
    // Set but empty is not the same as unset: the empty name is returned as it is, without falling
    // back to the platform's name.
    EnvOverride host("QV_SERVER_HOSTNAME", "");
    EXPECT_EQ(QV::hostNameGet(false), "");
  }
  // The argument makes a difference only from here on, with the variable unset: true gives an
  // empty name, false the platform's.
  EnvOverride unset("QV_SERVER_HOSTNAME");
  EXPECT_EQ(QV::hostNameGet(true), "");
  EXPECT_EQ(QV::hostNameGet(false), QV::Platform::hostNameGet());
}

// Without a list of its own the setting falls back to the one configured cloud URL.
TEST(TaskServer, CloudUrlsAllowed) {
  {
    EnvOverride unset("QV_CLOUD_URLS_ALLOWED");
    EnvOverride configured("QV_CLOUD_URL", "http://127.0.0.1:7");
    EXPECT_EQ(QV::cloudUrlsAllowedGet(), std::vector<std::string>{"http://127.0.0.1:7"});
  }
  // Entries are split at commas, trimmed, and dropped when empty: the text between the two commas
  // gives no entry, so two URLs remain.
  EnvOverride list("QV_CLOUD_URLS_ALLOWED", " http://a:1 ,,http://b ");
  EXPECT_EQ(QV::cloudUrlsAllowedGet(), (std::vector<std::string>{"http://a:1", "http://b"}));
  // An empty list allows nothing; it does not bring back the fallback that an unset one has.
  EnvOverride none("QV_CLOUD_URLS_ALLOWED", "");
  EXPECT_TRUE(QV::cloudUrlsAllowedGet().empty());
}

TEST(TaskServer, PublicModelParamsHaveNoToken) {
  const nlohmann::json params = {{"CloudToken", "t"}, {"CloudURL", "u"}, {"DEVICE", nlohmann::json::array()}};
  // CloudToken is removed as a key, not blanked, and the other parameters stay as they were. Null
  // parameters come back as null, so a caller need not test for them first.
  EXPECT_EQ(QV::modelParamsPublicGet(params), (nlohmann::json{{"CloudURL", "u"}, {"DEVICE", nlohmann::json::array()}}));
  EXPECT_EQ(QV::modelParamsPublicGet(nullptr), nullptr);
}

TEST(StatusReporter, ServerUrl) {
  const struct {
    const char* host;
    const char* scheme;
    const char* port;
    const char* url;
  } cases[] = {
      {"box", "http://", "8080", "http://box:8080"},
      {"box:9", "http://", "8080", "http://box:9"},
      {"asio://box", "http://", "8080", "asio://box"},
      {"https://box:1", "http://", "8080", "https://box:1"},
      {"box", "asio://", "", "asio://box"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QV::CoreServerStatusReporter::serverUrlMake(c.host, c.scheme, c.port), c.url) << c.host;
}

// A loopback collector: answers each POST with the given status and hands over the bodies.
class Collector {
 public:
  // Port 0 lets the system pick a free one, which urlGet then reads back. The acceptor listens
  // from construction on, so a ping sent before pingWait is called waits in the queue and is not
  // refused.
  explicit Collector(int status, std::string replyBody = std::string())
      : m_acceptor(m_context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        m_replyBody(std::move(replyBody)) {
    m_status = status;
  }
  std::string urlGet() const { return "http://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()) + "/ping"; }

  // The body of the next ping, or "" when none came within the wait.
  std::string pingWait(std::chrono::milliseconds wait) {
    // The socket calls here block without a time limit, so they run on a thread of their own and
    // the caller waits on the future instead.
    auto body = std::async(std::launch::async, [this] {
      tcp::socket socket(m_context);
      m_acceptor.accept(socket);
      boost::asio::streambuf buffer;
      // read_until may take in more than the delimiter, so the buffer can already hold part or all
      // of the body.
      boost::asio::read_until(socket, buffer, "\r\n\r\n");
      std::string head(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
      // The 4 counts the blank line's \r\n\r\n, so the head ends after it and the body starts
      // there.
      const size_t headEnd = head.find("\r\n\r\n") + 4;
      const size_t at = head.find("Content-Length: ");
      // 16 is the length of "Content-Length: "; stoul stops at the line break after the digits.
      const size_t length = std::stoul(head.substr(at + 16));
      std::string content = head.substr(headEnd);
      // Only what is still missing is read: with a length of 100 and 30 bytes already in the
      // buffer, 70 more. Asking for the full length would block, as the client sends no more.
      if (content.size() < length) {
        std::string rest(length - content.size(), '\0');
        boost::asio::read(socket, boost::asio::buffer(rest));
        content += rest;
      }
      m_lastHead = head.substr(0, headEnd);
      const std::string reply = "HTTP/1.1 " + std::to_string(m_status) + " X\r\nContent-Length: " +
                                std::to_string(m_replyBody.size()) + "\r\nConnection: close\r\n\r\n" + m_replyBody;
      boost::asio::write(socket, boost::asio::buffer(reply));
      return content;
    });
    if (body.wait_for(wait) != std::future_status::ready) {
      // A request of our own ends the wait of the accepting thread.
      tcp::socket waker(m_context);
      // Without this connection accept would never return, and the future of std::async would
      // block in its destructor.
      waker.connect(m_acceptor.local_endpoint());
      // The accepting thread parses this like a ping, so it needs the blank line and a length; 0
      // keeps it from waiting for a body.
      boost::asio::write(waker, boost::asio::buffer(std::string("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")));
      // The thread uses this object and its acceptor, so it must have ended before the caller can
      // go on or destroy them.
      body.wait();
      return std::string();
    }
    return body.get();
  }
  // The head of the last request, written by the accepting thread. Read it only after pingWait has
  // returned, since waiting on the future is what orders the two threads.
  std::string m_lastHead;

 private:
  // Must stay declared before the acceptor, which is built from it and has to be destroyed first.
  // It is never run, because the collector uses blocking calls only.
  boost::asio::io_context m_context;
  tcp::acceptor m_acceptor;
  int m_status;
  std::string m_replyBody;
};

TEST(StatusReporter, PingsWithTheirBody) {
  Collector collector(200);
  // The settings are in place before the first setup, which is when pings can begin. Being
  // declared earlier, the collector and the overrides also outlive the reporter.
  EnvOverride url("QV_SERVER_PING_URL", collector.urlGet());
  EnvOverride interval("QV_SERVER_PING_INTERVAL", "0.05");
  QV::CoreServerStatusReporter reporter([] { return nlohmann::json{{"Devices", "d"}}; });
  reporter.setup("box", "asio://", "1");
  reporter.setup("box", "asio://", "1");
  reporter.setup("box", "http://", "2");
  // An empty host registers nothing, and the repeated asio URL above is kept once, so two URLs
  // remain in the order they were registered.
  reporter.setup("", "http://", "3");
  EXPECT_EQ(reporter.serverUrlsGet(), (std::vector<std::string>{"asio://box:1", "http://box:2"}));

  // The hostname list of this ping is not compared below: the worker may have sent it before the
  // second URL was registered.
  const nlohmann::json first = nlohmann::json::parse(collector.pingWait(std::chrono::seconds(20)));
  EXPECT_NE(collector.m_lastHead.find("POST /ping "), std::string::npos);
  EXPECT_NE(collector.m_lastHead.find("Content-Type: application/json"), std::string::npos);
  const nlohmann::json second = nlohmann::json::parse(collector.pingWait(std::chrono::seconds(20)));
  std::vector<std::string> keys;
  // The library's objects iterate in key order, so the expected list is alphabetical whatever
  // order the reporter filled it in.
  for (const auto& item : first.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"do_not_disturb", "hostname", "ping_interval", "start_time", "sysinfo"}));
  EXPECT_EQ(first["do_not_disturb"], false);
  // Only the first ping of a reporter carries false; the next one already says true.
  EXPECT_EQ(second["do_not_disturb"], true);
  EXPECT_EQ(first["ping_interval"], 0.05);
  EXPECT_EQ(first["sysinfo"], (nlohmann::json{{"Devices", "d"}}));
  const std::string start = first["start_time"];
  // A UTC time such as 2000-01-31T12:00:00Z: 10 characters of date, the T at index 10, 8 of time
  // and the Z make 20.
  ASSERT_EQ(start.size(), 20u) << start;
  EXPECT_EQ(start[10], 'T');
  EXPECT_EQ(start.back(), 'Z');
  // The start time is fixed once and is not the time of the ping.
  EXPECT_EQ(second["start_time"], first["start_time"]);
  // Every ping sends every URL, the second one registered meanwhile included.
  EXPECT_EQ(second["hostname"], (nlohmann::json{"asio://box:1", "http://box:2"}));
  reporter.stop();
}

TEST(StatusReporter, StopDoesNotWaitForTheInterval) {
  Collector collector(500);  // a refusing collector is traced, and the worker goes on
  EnvOverride url("QV_SERVER_PING_URL", collector.urlGet());
  EnvOverride interval("QV_SERVER_PING_INTERVAL", "3600");
  QV::CoreServerStatusReporter reporter;
  reporter.setup("box", "http://", "1");
  // Once a ping has come, the worker exists and has an hour to wait before the next, so stop has
  // to interrupt that wait.
  EXPECT_FALSE(collector.pingWait(std::chrono::seconds(20)).empty());
  const auto began = std::chrono::steady_clock::now();
  reporter.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

// The collector's reply goes into the trace quoted: a line break in it writes no record of its own.
TEST(StatusReporter, ACollectorsReplyIsTracedQuotedAndForgesNoRecord) {
  // The text after the line break imitates the start of a trace record.
  Collector collector(500, "down\n[  1.000000.0 : FORGED record");
  EnvOverride url("QV_SERVER_PING_URL", collector.urlGet());
  EnvOverride interval("QV_SERVER_PING_INTERVAL", "0.05");
  // The trace may already hold records of other tests, so only what is added after this size is
  // searched.
  const size_t start = QVTest::traceTextGet().size();
  QV::CoreServerStatusReporter reporter;
  reporter.setup("box", "http://", "1");
  EXPECT_NE(collector.pingWait(std::chrono::seconds(10)), "");
  // The record is written once the reply is in, a moment after the ping.
  std::string text;
  // Up to 500 looks of 20 ms, about 10 s, ending as soon as the text appears.
  for (int look = 0; look < 500 && text.find("FORGED") == std::string::npos; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string file = QVTest::traceTextGet();
    text = file.size() >= start ? file.substr(start) : file;  // a new file after rotation
  }
  reporter.stop();
  // Without this the loop below would pass on a trace that never got the reply.
  ASSERT_NE(text.find("FORGED"), std::string::npos) << text;
  for (const std::string& line : QVTest::linesSplit(text)) {
    if (line.find("FORGED") != std::string::npos) {
      // The expected text has a backslash and an n as two characters. Had the break been written
      // raw, FORGED would stand on a line without "server response".
      EXPECT_NE(line.find("server response = down\\n[  1.000000.0 : FORGED record"), std::string::npos) << line;
    }
  }
}

TEST(StatusReporter, NoWorkerWithoutAPositiveIntervalOrUrl) {
  for (const char* value : {"0", "-3", "abc"}) {
    Collector collector(200);
    EnvOverride url("QV_SERVER_PING_URL", collector.urlGet());
    EnvOverride interval("QV_SERVER_PING_INTERVAL", value);
    QV::CoreServerStatusReporter reporter;
    reporter.setup("box", "http://", "1");
    // No ping within 300 ms counts as no worker; at a running worker the first one comes without
    // waiting for the interval.
    EXPECT_EQ(collector.pingWait(std::chrono::milliseconds(300)), "") << value;
  }
  Collector collector(200);
  EnvOverride url("QV_SERVER_PING_URL", "");
  QV::CoreServerStatusReporter reporter;
  reporter.setup("box", "http://", "1");
  EXPECT_EQ(collector.pingWait(std::chrono::milliseconds(300)), "");
}

// "inf" passed the check for a positive interval, the deadline overflowed and the worker spun,
// starving stop on the mutex it kept taking.
TEST(StatusReporter, AnIntervalNoDeadlineHoldsIsRefusedNamingTheSettingAndSendsNothing) {
  // The last value is just over the limit of a day. "-inf" is refused although "-3" is accepted
  // further down as a way to send no pings.
  for (const char* value : {"inf", "-inf", "1e19", "nan", "86400.5"}) {
    SCOPED_TRACE(value);
    Collector collector(200);
    EnvOverride url("QV_SERVER_PING_URL", collector.urlGet());
    EnvOverride interval("QV_SERVER_PING_INTERVAL", value);
    QV::CoreServerStatusReporter reporter;
    QVTest::expectRaise([&] { reporter.settingsCheck(); }, QV::ErrorCode::IncorrectParameter,
                        std::string("QV_SERVER_PING_INTERVAL '") + value +
                            "' is not a number of seconds up to 86400 (a day); set 0 to send no pings");
    // announce does not raise on the bad setting, it just starts no pings. The result is kept in a
    // variable because the registration ends with it.
    const auto announced = reporter.announce("box", "http://", "1");
    EXPECT_EQ(collector.pingWait(std::chrono::milliseconds(300)), "");
  }
  // Over a thousand pings a second, and an hour's count beyond an int.
  for (const char* value : {"1e-6", "0.049", "1e-300"}) {
    SCOPED_TRACE(value);
    Collector collector(200);
    EnvOverride url("QV_SERVER_PING_URL", collector.urlGet());
    EnvOverride interval("QV_SERVER_PING_INTERVAL", value);
    QV::CoreServerStatusReporter reporter;
    // 0.049 s is 49 ms, just below the limit of 50 ms. The message quotes the setting as it was
    // written, not as a parsed number.
    QVTest::expectRaise([&] { reporter.settingsCheck(); }, QV::ErrorCode::IncorrectParameter,
                        std::string("QV_SERVER_PING_INTERVAL '") + value +
                            "' is shorter than the shortest interval, 50 ms; set 0 to send no pings");
    const auto announced = reporter.announce("box", "http://", "1");
    EXPECT_EQ(collector.pingWait(std::chrono::milliseconds(300)), "");
  }
  // Both limits are themselves allowed, 86400 s and 0.05 s. Zero, a negative number and text that
  // is no number pass the check too, and mean no pings.
  for (const char* value : {"86400", "0.05", "0", "-3", "abc"}) {
    EnvOverride url("QV_SERVER_PING_URL", "");
    EnvOverride interval("QV_SERVER_PING_INTERVAL", value);
    EXPECT_NO_THROW(QV::CoreServerStatusReporter().settingsCheck()) << value;
  }
}

// Servers started and stopped in one process were all announced until it ended.
TEST(StatusReporter, AServerLeavesThePingsWhenItsRegistrationEnds) {
  // With no collector URL nothing is sent, which leaves the list of registered URLs to be tested
  // alone.
  EnvOverride url("QV_SERVER_PING_URL", "");
  QV::CoreServerStatusReporter reporter;
  reporter.setup("box", "asio://", "1");
  {
    const auto first = reporter.announce("box", "http://", "2");
    {
      // The same URL as the first registration: it is listed once but held twice, so it stays when
      // this one ends.
      const auto second = reporter.announce("box", "http://", "2");
      const auto kept = reporter.announce("box", "asio://", "1");
      const auto third = reporter.announce("box", "asio://", "3");
      // An empty host still returns a registration, but one that adds no URL.
      const auto none = reporter.announce("", "asio://", "4");
      EXPECT_EQ(reporter.serverUrlsGet(), (std::vector<std::string>{"asio://box:1", "http://box:2", "asio://box:3"}));
    }
    // Another registration of the same URL holds it; setup's registrations are for good.
    EXPECT_EQ(reporter.serverUrlsGet(), (std::vector<std::string>{"asio://box:1", "http://box:2"}));
  }
  EXPECT_EQ(reporter.serverUrlsGet(), (std::vector<std::string>{"asio://box:1"}));
}

// The collector's reply was kept whole, even on status 200: an endless body grew the server by
// gigabytes within the time-out of every ping.
TEST(StatusReporter, AnEndlessReplyIsCutAtTheFewKiBATraceQuotes) {
  boost::asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  EnvOverride url("QV_SERVER_PING_URL", "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  EnvOverride interval("QV_SERVER_PING_INTERVAL", "3600");
  auto collector = std::async(std::launch::async, [&] {
    tcp::socket socket(context);
    acceptor.accept(socket);
    boost::asio::streambuf buffer;
    boost::asio::read_until(socket, buffer, "\r\n\r\n");
    boost::system::error_code ec;
    // The head gives no Content-Length, so the client cannot tell where the body ends and has to
    // set a limit itself. Passing ec makes a closed connection end the loop below instead of
    // throwing.
    boost::asio::write(socket, boost::asio::buffer(std::string("HTTP/1.1 500 X\r\n\r\n")), ec);
    const std::string piece(1 << 20, 'x');
    size_t sent = 0;
    // Until the reporter ends the transfer, at most 4 GiB.
    while (!ec && sent < (size_t{4} << 30))
      sent += boost::asio::write(socket, boost::asio::buffer(piece), ec);
    // Counts what the local socket accepted, which can be more than the reporter read; the bound
    // of 64 MiB below leaves room for that.
    return sent;
  });
  QV::CoreServerStatusReporter reporter;
  reporter.setup("box", "http://", "1");
  ASSERT_EQ(collector.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Ended once the kept bytes were in, not at the 5 s time-out: what the socket buffers held.
  EXPECT_LT(collector.get(), size_t{64} << 20);
  reporter.stop();
}

}  // namespace
