// The TCP client against a real TCP task server on loopback serving DUMMY models, and against
// stand-ins that never answer or answer what a script says.
#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client_test_servers.h"
#include "qv_client.h"
#include "qv_client_asio.h"
#include "qv_error_handling.h"
#include "qv_test_errors.h"
#include "qv_test_wait.h"

namespace QV {
namespace {

using nlohmann::json;
using QVTest::conditionAwait;
using QVTest::expectRaise;
using QVTest::ScriptedServer;
using QVTest::SilentListener;
using QVTest::TaskServerRunning;

// Both bounds are far above what a working loopback server needs. Tests that are about a time-out
// pass their own short values, such as 300 ms, so these two only limit how long a broken test can
// take.
constexpr size_t kConnectionTimeoutMs = 10000;
constexpr size_t kInferenceTimeoutMs = 20000;
// The test server's refusal of an unknown model.
const std::string kNoSuchModel =
    "AI server model zoo: Cannot find the model in the model zoo with name = no-such-model; the zoo serves 3 "
    "models: dummy, dummy2, labelled";

// The outer braces make a prediction of one input, whose bytes are the text without a terminator:
// "[2]" becomes one frame of three bytes. Models with two inputs need a ClientFrames with two
// entries, which tests write out by hand.
ClientFrames framesOf(const std::string& text) { return {std::vector<char>(text.begin(), text.end())}; }

// Results as the observer saw them, in arrival order.
struct Observed {
  // Guards results between the client's receiving thread, which runs the observer, and the test
  // thread. Tests index results without the lock only after the expected count has been seen or
  // dataEnd has returned, when nothing more is appended.
  std::mutex mutex;
  std::vector<std::pair<json, std::string>> results;
  // The returned function keeps a plain pointer to this object, so the object must live until the
  // last result has been delivered. Tests that declare it after the client call dataEnd before the
  // scope closes.
  ClientResultObserver observerGet() {
    return [this](const json& result, const std::string& info) {
      std::lock_guard<std::mutex> lock(mutex);
      results.emplace_back(result, info);
    };
  }
  size_t countGet() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  }
};

// Tests of this fixture share one real server with three DUMMY models. A test that stops the
// server, or that needs scripted answers, is a plain TEST with a server of its own, so that it
// cannot disturb the others.
class ClientAsioTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the start of the server is paid for once and
  // not for every test.
  static void SetUpTestSuite() { s_server = std::make_unique<TaskServerRunning>(); }
  // Ends the server while the program is still fully alive, instead of leaving it to the
  // destruction of static objects after main.
  static void TearDownTestSuite() { s_server.reset(); }

  // Each call makes a new client with its own connection, so a stored error, an open stream or an
  // observer from one test cannot reach the next.
  static std::shared_ptr<Client> clientGet(size_t inferenceTimeoutMs = kInferenceTimeoutMs) {
    return clientCreate(s_server->urlGet(), kConnectionTimeoutMs, inferenceTimeoutMs);
  }
  // The address with no scheme in front, which is the second spelling that clientCreate has to
  // accept.
  static std::string peerGet() { return "127.0.0.1:" + std::to_string(s_server->portGet()); }

  static std::unique_ptr<TaskServerRunning> s_server;
};

// A static member that is not inline needs this one definition outside the class. It is null until
// SetUpTestSuite has run.
std::unique_ptr<TaskServerRunning> ClientAsioTest::s_server;

TEST_F(ClientAsioTest, FactoryMakesATcpClientForBothSpellings) {
  for (const std::string& url : {s_server->urlGet(), peerGet()}) {
    SCOPED_TRACE(url);
    const std::shared_ptr<Client> client = clientCreate(url, kConnectionTimeoutMs, kInferenceTimeoutMs);
    ASSERT_NE(client, nullptr);
    // The factory hands out the base class, so only the cast shows which transport it chose. The
    // ping after it shows that the chosen client really reached the server.
    EXPECT_NE(dynamic_cast<ClientAsio*>(client.get()), nullptr);
    // The second argument decides what a failure does: with false the error is raised, with true
    // ping swallows it and returns false.
    EXPECT_TRUE(client->ping(0, false));
  }
}

TEST_F(ClientAsioTest, ModelZooListHasEveryModelInNameOrder) {
  const auto client = clientGet();
  std::vector<ModelInfo> models;
  client->modelzooListGet(models);
  std::vector<std::string> names;
  for (const ModelInfo& model : models)
    names.push_back(model.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dummy", "dummy2", "labelled"}));
  // An ASSERT, because the lines below index the list: a shorter list must end the test here and
  // not read past the end.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].extended_params.jsonGet()["DEVICE"][0]["DeviceType"], "DUMMY");
  // One PRE_PROCESS entry for each input: dummy2 takes two frames in a prediction, which the
  // synchronous test below relies on.
  EXPECT_EQ(models[1].extended_params.jsonGet()["PRE_PROCESS"].size(), 2u);
  // Checked after jsonGet was called on the same object, so it also shows that reading parameters
  // does not mark them as changed.
  EXPECT_FALSE(models[0].extended_params.dirtyGet());
}

TEST_F(ClientAsioTest, RequestReplyOperations) {
  const auto client = clientGet();
  EXPECT_TRUE(client->systemInfo().is_object());
  // The parentheses around the json value are needed: the preprocessor does not treat braces as
  // grouping, so the commas inside would split the macro's arguments. Pairs that begin with a
  // string make nlohmann build an object here and not an array.
  EXPECT_EQ(client->labelDictionary("labelled"), (json{{"0", "cat"}, {"1", "dog"}}));
  EXPECT_EQ(client->devCtrl({{"req_type", "info"}}), (json{{"status", "device not found"}}));
  EXPECT_EQ(client->traceManage({{"config_get", 1}})["config_get"]["AIServer"], "None");
  EXPECT_EQ(client->modelZooManage({{"rescan", true}}), nullptr);
  // The server holds its reply for the 50 ms asked for, so the round trip cannot be shorter. Only
  // a lower bound is checked, because a loaded machine may take any time longer.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->ping(50, false));
  EXPECT_GE(QVTest::msSince(began), 50.0);
  // One command connection carries every exchange, also after an error reply.
  QVTest::expectRaise([&] { client->labelDictionary("no-such-model"); }, QV::ErrorCode::OperationFailed,
                      "labelDictionary: [ERROR]Incorrect value of parameter\nAI server model zoo: Cannot find the "
                      "model in the model zoo with name = no-such-model; the zoo serves 3 models: dummy, dummy2, "
                      "labelled\nqv_model_zoo_local.cpp: {line} [QV::ModelZooLocal::modelInfoGet]\n");
  EXPECT_TRUE(client->ping(0, false));
}

TEST_F(ClientAsioTest, ErrorRepliesRaiseWithTheirContext) {
  const auto client = clientGet();
  // The server's error text whole, behind the command's name.
  expectRaise([&] { client->labelDictionary("no-such-model"); }, ErrorCode::OperationFailed,
              "labelDictionary: [ERROR]Incorrect value of parameter\n" + kNoSuchModel +
                  "\nqv_model_zoo_local.cpp: {line} [QV::ModelZooLocal::modelInfoGet]\n");

  const std::string refusal = R"({"VERSION":4,"success":false,"msg":"no sleep"})";
  // Two equal refusals, one for each ping below: the same reply has to raise in the first call and
  // turn into false in the second.
  ScriptedServer refusing({{ScriptedServer::Step::Reply, refusal}, {ScriptedServer::Step::Reply, refusal}});
  const auto refused = clientCreate(refusing.urlGet(), kConnectionTimeoutMs, kInferenceTimeoutMs);
  // The msg field of the reply becomes the error text, behind the name of the command that failed.
  expectRaise([&] { refused->ping(0, false); }, ErrorCode::OperationFailed, "ping: no sleep");
  EXPECT_FALSE(refused->ping(0, true));
}

TEST_F(ClientAsioTest, StreamDeliversResultsInOrderWithTheirFrameInfo) {
  const auto client = clientGet();
  Observed observed;
  client->openStream("dummy", 4, json::object());
  client->resultObserve(observed.observerGet());
  // Ten times the queue depth of 4, so dataSend has to wait for room many times and the order of
  // results is tested under load.
  constexpr int kFrames = 40;
  for (int round = 0; round < 2; ++round) {
    // A second round after dataEnd starts a new receiving thread on the same stream.
    for (int i = 0; i < kFrames; ++i) {
      // The DUMMY model parses the frame as JSON and gives the value back as its result. Numbers
      // for frame and round in the payload therefore show which send each result belongs to.
      client->dataSend(framesOf(json{{"i", i}, {"round", round}}.dump()), "info " + std::to_string(i));
      EXPECT_LE(client->outstandingResultsCountGet(), 4);
    }
    client->dataEnd();
    // dataEnd returns only when the results of the round are in, so the count must be exactly zero
    // here and needs no polling.
    EXPECT_EQ(client->outstandingResultsCountGet(), 0);
    EXPECT_EQ(client->lastErrorGet(), "");
    // Between two rounds the observer may change.
    client->resultObserve(observed.observerGet());
  }
  ASSERT_EQ(observed.results.size(), 2u * kFrames);
  for (size_t k = 0; k < observed.results.size(); ++k) {
    // Position k splits into round and frame: with 40 frames a round, k = 53 is round 53 / 40 = 1
    // and frame 53 % 40 = 13, expected with the info "info 13".
    const int i = static_cast<int>(k % kFrames);
    EXPECT_EQ(observed.results[k].first, (json{{"i", i}, {"round", static_cast<int>(k / kFrames)}}));
    EXPECT_EQ(observed.results[k].second, "info " + std::to_string(i));
  }
}

TEST_F(ClientAsioTest, AnErrorResultIsStoredAndLaterPredictionsAreDropped) {
  const auto client = clientGet();
  Observed observed;
  client->openStream("dummy", 8, json::object());
  client->resultObserve(observed.observerGet());
  // The third frame is not JSON: the DUMMY model's parse of it fails.
  const std::vector<std::string> frames = {"1", "2", "not json", "4", "5"};
  for (size_t i = 0; i < 3; ++i)
    client->dataSend(framesOf(frames[i]), std::to_string(i));
  // The error must have been handled before more frames are sent. Without this wait, frames four
  // and five could go out before the client knew of the failure, and the count of three below
  // would not be certain.
  ASSERT_TRUE(conditionAwait([&] { return observed.countGet() == 3; }));
  EXPECT_EQ(client->outstandingResultsCountGet(), 0);
  const std::string error = client->lastErrorGet();
  EXPECT_NE(error.find("Parsing error"), std::string::npos) << error;
  // The observer gets the failing result too, with the frame info of its own prediction, and its
  // msg is the very text that lastErrorGet returns.
  EXPECT_EQ(observed.results[2].first, (json{{"success", false}, {"msg", error}}));
  EXPECT_EQ(observed.results[2].second, "2");

  // These sends do not raise. They leave the outstanding count at zero, no result for them reaches
  // the observer, and the first error stays the stored one, also after dataEnd.
  for (size_t i = 3; i < frames.size(); ++i)
    client->dataSend(framesOf(frames[i]), std::to_string(i));
  EXPECT_EQ(client->outstandingResultsCountGet(), 0);
  client->dataEnd();
  EXPECT_EQ(observed.countGet(), 3u);
  EXPECT_EQ(client->lastErrorGet(), error);
}

TEST_F(ClientAsioTest, PredictOnTheSynchronousPath) {
  const auto client = clientGet();
  json result;
  expectRaise(
      [&] {
        ClientFrames frames = framesOf("1");
        client->predict(frames, result);
      },
      ErrorCode::IncorrectApiUsage, "predict: socket was not opened");

  client->openStream("dummy2", 0, json::object());
  // One prediction with two inputs, "1" and "[2]". dummy2 answers with an array of both parsed
  // values, so the expected result is [1, [2]].
  ClientFrames frames = {{'1'}, {'[', '2', ']'}};
  client->predict(frames, result);
  EXPECT_EQ(result, (json{1, {2}}));

  // An error result is raised as the server's message alone, and stored.
  ClientFrames broken = {{'x'}, {'2'}};
  // expectRaise returns the error it caught. The expected text has {line} in place of a number, so
  // the real text is kept here to be compared word for word with the result and the stored error.
  const std::string message =
      expectRaise([&] { client->predict(broken, result); }, ErrorCode::OperationFailed,
                  "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
                  "value - invalid literal; last read: 'x'\nqv_pipeline_processor_dummy.cpp: {line} "
                  "[QV::CorePipelineProcessorDummy::resultMake]")
          .text;
  // predict fills in result before it raises, so a caller can still read the server's whole error
  // object after the exception.
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(message, result["msg"].get<std::string>());
  EXPECT_EQ(client->lastErrorGet(), message);
}

TEST_F(ClientAsioTest, StreamParametersCarryTheInferenceTimeout) {
  // A value that differs from the fixture's default, so that finding it in the result proves it
  // came from this client's argument.
  const auto client = clientGet(12345);
  // The nested braces give {"DEVICE": [{"SimulateParams": true}]}: the inner pair is an object,
  // the brace around it an array of one. With that setting the model answers with the parameters
  // it was given, and the client's time-out has been added to the same DEVICE entry.
  client->openStream("dummy", 0, {{"DEVICE", {{{"SimulateParams", true}}}}});
  ClientFrames frames = framesOf("1");
  json result;
  client->predict(frames, result);
  EXPECT_EQ(result["DEVICE"][0]["DeviceTimeout_ms"], 12345.0);
  EXPECT_EQ(result["DEVICE"][0]["SimulateParams"], true);
}

TEST_F(ClientAsioTest, StreamMisuseIsRefused) {
  const auto client = clientGet();
  // The cases run in this order on one client. The first needs a client with no stream; the second
  // opens one that has no observer, and that stream stays open for the steps after the loop.
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { client->dataSend(framesOf("1"), ""); }, "dataSend: socket was not opened"},
      {[&] {
         client->openStream("dummy", 2, json::object());
         client->dataSend(framesOf("1"), "");
       },
       "dataSend: observation callback is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expectRaise(c.call, ErrorCode::IncorrectApiUsage, c.message);
  }

  // While the receiving thread runs, the observer stays.
  Observed observed;
  client->resultObserve(observed.observerGet());
  client->dataSend(framesOf("1"), "");
  expectRaise([&] { client->resultObserve(observed.observerGet()); }, ErrorCode::IncorrectApiUsage,
              "resultObserve: cannot install observation callback while result receiving thread is running");
  // Ends the receiving thread, after which the same resultObserve call that was just refused is
  // accepted.
  client->dataEnd();
  EXPECT_NO_THROW(client->resultObserve(observed.observerGet()));
}

// A refusal comes at once, whatever the time-out: the text says what happened.
TEST(ClientAsio, ConnectionRefusedSaysSoWithTheAttempts) {
  const int port = QVTest::closedPortGet();
  // Two quite different time-outs must give the same text with three attempts, so the number of
  // attempts does not depend on the time allowed.
  for (const size_t timeoutMs : {2500, 999}) {
    // The TCP client connects while it is being created, so clientCreate itself raises and there
    // is no client to call afterwards.
    expectRaise([&] { clientCreate("127.0.0.1:" + std::to_string(port), timeoutMs, 1000); }, ErrorCode::OsError,
                "Error connecting to 127.0.0.1:" + std::to_string(port) +
                    ": connection refused (3 attempts; nothing listens on that port)");
  }
}

// A port the resolver refuses makes no attempt at all: the text claims neither attempts nor a
// time-out.
// (A URL cannot give such a port: it is refused when the URL is read.)
TEST(ClientAsio, AnAddressThatDoesNotResolveSaysNoConnectionWasAttempted) {
  expectRaise(
      [&] {
        boost::asio::io_context context;
        main_protocol::socket_connect(context, "127.0.0.1", -1, 2500, 3);
      },
      ErrorCode::OsError, "Error connecting to 127.0.0.1:-1: Service not found (no connection attempted)");
}

TEST(ClientAsio, SilentServerTimesOutCommandsAndPredict) {
  // Connecting works, as clientCreate below succeeds, but no reply ever comes, so each wait ends
  // by its time-out.
  SilentListener silent;
  // The two time-outs differ on purpose: the predict below must take at least 400 ms, which it
  // could not if it used the 300 ms meant for commands.
  const auto client = clientCreate(silent.urlGet(), 300, 400);
  // Commands wait the connection time-out.
  auto began = std::chrono::steady_clock::now();
  expectRaise([&] { client->ping(0, false); }, ErrorCode::OperationFailed,
              "Timeout reading packet header from socket 127.0.0.1");
  EXPECT_GE(QVTest::msSince(began), 300.0);
  EXPECT_FALSE(client->ping(0, true));

  // predict waits the inference time-out instead of for ever, then gives the stream up.
  client->openStream("dummy", 0, json::object());
  ClientFrames frames = framesOf("1");
  json result;
  began = std::chrono::steady_clock::now();
  expectRaise([&] { client->predict(frames, result); }, ErrorCode::OperationFailed,
              "Timeout reading packet header from socket 127.0.0.1");
  EXPECT_GE(QVTest::msSince(began), 400.0);
  // After the time-out the stream is closed, so that a late result cannot be taken for the answer
  // to a later frame. A new openStream is needed before the next predict.
  expectRaise([&] { client->predict(frames, result); }, ErrorCode::IncorrectApiUsage, "predict: socket was not opened");
}

TEST_F(ClientAsioTest, QueueDepthBoundsThePredictionsInFlight) {
  // Each result takes 40 ms, much longer than a send, so predictions pile up as far as the queue
  // depth lets them.
  const json slow = {{"DEVICE", {{{"SimulateTime_ms", 40}}}}};
  const struct {
    size_t depth;
    int bound;  // the most results that may be outstanding after a dataSend returned
  } cases[] = {{1, 1}, {3, 3}, {0, 12}};  // 0: no bound
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const auto client = clientGet();
    Observed observed;
    client->openStream("dummy", c.depth, slow);
    client->resultObserve(observed.observerGet());
    // The highest count seen right after a send returned. It is a sample and not the true peak,
    // which is enough because a send that breaks the bound would show it at that moment.
    int highest = 0;
    for (int i = 0; i < 12; ++i) {
      client->dataSend(framesOf(std::to_string(i)), std::to_string(i));
      highest = std::max(highest, client->outstandingResultsCountGet());
    }
    EXPECT_LE(highest, c.bound);
    if (c.depth == 0) {
      // Shows that depth 0 really lifts the bound, and does not just act like the depth of 3 in
      // the case before.
      EXPECT_GT(highest, 3);
    }  // twelve sends take far less than one result's 40 ms each
    client->dataEnd();
    EXPECT_EQ(client->lastErrorGet(), "");
    ASSERT_EQ(observed.results.size(), 12u);
    for (int i = 0; i < 12; ++i)
      EXPECT_EQ(observed.results[i].second, std::to_string(i));
  }
}

TEST_F(ClientAsioTest, ObserverFailuresNeitherStopTheStreamNorAreStored) {
  const auto client = clientGet();
  // Both variables are written on the receiving thread and read only after dataEnd has joined it,
  // so they need no lock.
  int calls = 0;
  std::string joinError;
  client->openStream("dummy", 4, json::object());
  client->resultObserve([&](const json&, const std::string&) {
    // Only the second call tries to end the stream from inside the observer. dataEnd would have to
    // join the thread it runs on, which the standard library reports as
    // resource_deadlock_would_occur.
    if (++calls == 2) {
      // The receiving thread cannot wait for itself.
      try {
        client->dataEnd();
      } catch (const std::system_error& e) {
        joinError = e.code() == std::errc::resource_deadlock_would_occur ? "deadlock" : e.what();
      }
    }
    // Thrown in every call, the second included. All six results must still be delivered and the
    // stored error must stay empty.
    throw std::runtime_error("observer failed");
  });
  for (int i = 0; i < 6; ++i)
    client->dataSend(framesOf("1"), "");
  client->dataEnd();
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(joinError, "deadlock");
  EXPECT_EQ(client->lastErrorGet(), "");
}

TEST_F(ClientAsioTest, DestructionWaitsForTheOutstandingResults) {
  // Declared outside the block so that it outlives the client, whose destructor still delivers
  // results to it.
  Observed observed;
  {
    const auto client = clientGet();
    client->openStream("dummy", 0, {{"DEVICE", {{{"SimulateTime_ms", 20}}}}});
    client->resultObserve(observed.observerGet());
    // No dataEnd follows. At 20 ms for each result, some are still outstanding when the block
    // ends, and the destructor has to wait for them.
    for (int i = 0; i < 5; ++i)
      client->dataSend(framesOf("1"), "");
  }
  EXPECT_EQ(observed.countGet(), 5u);
}

TEST_F(ClientAsioTest, UnknownModelArrivesAsTheFirstResult) {
  const auto client = clientGet();
  // Over TCP openStream does not wait for an answer, so an unknown model raises nothing here. The
  // refusal is read by the predict below in place of a result.
  client->openStream("no-such-model", 2, json::object());
  ClientFrames frames = framesOf("1");
  json result;
  const QVTest::RaisedError raised =
      expectRaise([&] { client->predict(frames, result); }, ErrorCode::OperationFailed, kNoSuchModel);
  EXPECT_EQ(raised.text, result["msg"].get<std::string>());
}

TEST(ClientAsio, ShutdownStopsATestOwnedServer) {
  // A server of its own, because shutdown would take the shared one away from the other tests.
  TaskServerRunning server;
  {
    const auto client = clientCreate(server.urlGet(), kConnectionTimeoutMs, kInferenceTimeoutMs);
    client->shutdown();
  }
  // The command returns before the server has come to its end, so the test polls for it instead of
  // checking once.
  EXPECT_TRUE(conditionAwait([&] { return server.ended(); }));
}

TEST(ClientAsio, RepliesThatAreNotEnvelopesAreRefused) {
  // The cases are an object without VERSION, a reply that is no object, and a failure without msg,
  // for which the client puts in "unspecified error".
  const struct {
    const char* reply;
    ErrorCode code;
    const char* message;  // with {peer} for the command connection's peer
  } cases[] = {
      {R"({"success":true})", ErrorCode::VersionNotSupported,
       "AI server protocol version data is missing in response from server '{peer}'. Please upgrade AI server "
       "instance to newer one."},
      {R"([1,2])", ErrorCode::VersionNotSupported, "Response from server '{peer}' is incorrect."},
      {R"({"VERSION":4,"success":false})", ErrorCode::OperationFailed, "systemInfo: unspecified error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server({{ScriptedServer::Step::Reply, c.reply}});
    const auto client = clientCreate(server.urlGet(), kConnectionTimeoutMs, kInferenceTimeoutMs);
    std::string message = c.message;
    // The port is known only once the server runs, so the table holds {peer}, six characters long,
    // to be replaced here. substr(7) drops the scheme from the URL and leaves address and port.
    // The third message has no such mark and stays as it is.
    const size_t at = message.find("{peer}");
    if (at != std::string::npos)
      message.replace(at, 6, server.urlGet().substr(7));
    expectRaise([&] { client->systemInfo(); }, c.code, message);
  }
}

TEST(ClientAsio, CommandConnectionClosedWithoutAReply) {
  ScriptedServer server({{ScriptedServer::Step::Close, ""}});
  const auto client = clientCreate(server.urlGet(), kConnectionTimeoutMs, kInferenceTimeoutMs);
  expectRaise([&] { client->ping(0, false); }, ErrorCode::OperationFailed,
              "ping: AI server '" + server.urlGet().substr(7) + "' closed the connection without a reply");
  // The connection is gone for good, yet the quiet form of ping still answers false and does not
  // raise.
  EXPECT_FALSE(client->ping(0, true));
}

TEST(ClientAsio, ATimedOutCommandClosesTheCommandConnection) {
  using Step = ScriptedServer::Step;
  // The first reply comes after the client gave up; the second would come at once.
  ScriptedServer server({{Step::Reply, R"({"VERSION":4,"system_info":"late"})", 700},
                         {Step::Reply, R"({"VERSION":4,"system_info":"second"})"}});
  // The client waits 300 ms, the first reply comes after 700 ms. With the sleep of 900 ms that
  // follows the time-out, about 1200 ms have passed, so the late reply has been sent by then.
  const auto client = clientCreate(server.urlGet(), 300, kInferenceTimeoutMs);
  expectRaise([&] { client->systemInfo(); }, ErrorCode::OperationFailed,
              "Timeout reading packet header from socket 127.0.0.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  // The late reply never answers the next command.
  expectRaise([&] { client->systemInfo(); }, ErrorCode::OperationFailed,
              "systemInfo: the command connection to AI server '" + server.urlGet().substr(7) +
                  "' was closed after a failed exchange");
  EXPECT_FALSE(client->ping(0, true));
  // Only the first command was sent. The second systemInfo and the ping failed on the client's
  // side, without a new connection or another frame.
  EXPECT_EQ(server.framesGet().size(), 1u);
}

TEST(ClientAsio, PredictRefusesAResultThatAnswersNothingItSent) {
  using Step = ScriptedServer::Step;
  // Results on a stream are MessagePack, while the replies to commands in the tests above are JSON
  // text, so the scripted bytes have to be packed first.
  const std::vector<uint8_t> bytes = json::to_msgpack(json{{"r", 1}});
  const std::string result(bytes.begin(), bytes.end());
  // The stream request, then one frame answered twice.
  ScriptedServer server({{Step::Silent, ""}, {Step::Reply, result, 0, 2}});
  const auto client = clientCreate(server.urlGet(), kConnectionTimeoutMs, kInferenceTimeoutMs);
  client->openStream("m", 0, json::object());
  ClientFrames frames = framesOf("1");
  json value;
  client->predict(frames, value);
  EXPECT_EQ(value, (json{{"r", 1}}));
  // The second answer is on its way; once in, it would pass for the next frame's result.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expectRaise([&] { client->predict(frames, value); }, ErrorCode::OperationFailed,
              "AI server '" + server.urlGet().substr(7) + "' sent a result with no frame outstanding");
  expectRaise([&] { client->predict(frames, value); }, ErrorCode::IncorrectApiUsage, "predict: socket was not opened");
}

// A refused stream (an unknown model) is answered by the server before any frame: the reason is
// predict's error, whenever the refusal arrived.
TEST(ClientAsio, PredictRaisesTheRefusalThatCameBeforeTheFrame) {
  using Step = ScriptedServer::Step;
  const std::vector<uint8_t> bytes = json::to_msgpack(json{{"success", false}, {"msg", "no such model"}});
  // One step is enough: the stream request is itself the first frame the server sees, and the
  // refusal answers it.
  ScriptedServer server({{Step::Reply, std::string(bytes.begin(), bytes.end())}});
  const auto client = clientCreate(server.urlGet(), kConnectionTimeoutMs, kInferenceTimeoutMs);
  client->openStream("m", 0, json::object());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the refusal is in
  ClientFrames frames = framesOf("1");
  json value;
  const QVTest::RaisedError raised =
      expectRaise([&] { client->predict(frames, value); }, ErrorCode::OperationFailed, "no such model");
  EXPECT_EQ(raised.text, "no such model");  // the server's text as it stands
}

TEST(ClientAsio, AResultThatAnswersNoFrameIsAStreamError) {
  using Step = ScriptedServer::Step;
  const std::vector<uint8_t> bytes = json::to_msgpack(json{{"r", 1}});
  const std::string result(bytes.begin(), bytes.end());
  const struct {
    const char* name;
    bool endBetween;  // the first stream ends before the second answer comes
  } cases[] = {{"while streaming", false}, {"between two streams", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream request, then one frame answered twice.
    ScriptedServer server({{Step::Silent, ""}, {Step::Reply, result, c.endBetween ? 300 : 0, 2}, {Step::Reply, result}});
    const auto client = clientCreate(server.urlGet(), kConnectionTimeoutMs, kInferenceTimeoutMs);
    Observed observed;
    client->openStream("m", 4, json::object());
    client->resultObserve(observed.observerGet());
    client->dataSend(framesOf("1"), "a");
    // The first answer must be in before the stream is ended or the next frame is sent, so that
    // the surplus answer is the only open question in both cases.
    ASSERT_TRUE(conditionAwait([&] { return observed.countGet() == 1; }));
    if (c.endBetween)
      client->dataEnd();
    // The second answer is in by now (300 ms after the first when the stream ended between).
    std::this_thread::sleep_for(std::chrono::milliseconds(c.endBetween ? 600 : 200));
    client->dataSend(framesOf("2"), "b");  // dropped: the stream failed
    client->dataEnd();
    EXPECT_EQ(client->lastErrorGet().find("AI server '" + server.urlGet().substr(7) +
                                          "' sent a result with no frame outstanding") != std::string::npos,
              true)
        << client->lastErrorGet();
    // The surplus answer is not given to the observer, and frame "2" was never sent: the server
    // saw just the stream request and frame "1".
    ASSERT_EQ(observed.countGet(), 1u);
    EXPECT_EQ(observed.results[0], (std::pair<json, std::string>{{{"r", 1}}, "a"}));
    EXPECT_EQ(server.framesGet().size(), 2u);
  }
}

TEST(ClientAsio, StreamRequestCarriesConfigOnlyWithParameters) {
  // An empty object and null both leave config out, even though a time-out is set. With
  // parameters, the 777 ms time-out joins an existing DEVICE entry, or a DEVICE array of one is
  // made for it.
  const struct {
    json params;
    json request;
  } cases[] = {
      {json::object(), {{"VERSION", 4}, {"name", "m"}, {"op", "stream"}}},
      {nullptr, {{"VERSION", 4}, {"name", "m"}, {"op", "stream"}}},
      {{{"DEVICE", {{{"SimulateFail", 1}}}}},
       {{"VERSION", 4},
        {"name", "m"},
        {"op", "stream"},
        {"config", {{"DEVICE", {{{"SimulateFail", 1}, {"DeviceTimeout_ms", 777.0}}}}}}}},
      {{{"MODEL_PARAMETERS", {{{"ModelPath", "x"}}}}},
       {{"VERSION", 4},
        {"name", "m"},
        {"op", "stream"},
        {"config", {{"MODEL_PARAMETERS", {{{"ModelPath", "x"}}}}, {"DEVICE", {{{"DeviceTimeout_ms", 777.0}}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // An empty script answers nothing but still records what arrives, which is all this test
    // needs.
    ScriptedServer server({});
    {
      const auto client = clientCreate(server.urlGet(), kConnectionTimeoutMs, 777);
      client->openStream("m", 1, c.params);
    }
    // The client is already gone, but its request may still be on the way through the socket, so
    // the test waits until the server has recorded it.
    ASSERT_TRUE(conditionAwait([&] { return !server.framesGet().empty(); }));
    const std::vector<std::string> frames = server.framesGet();
    ASSERT_EQ(frames.size(), 1u);
    // Compared as parsed values, so the order of keys does not matter.
    EXPECT_EQ(json::parse(frames[0]), c.request);
  }
}

// Stream failures on the server's side: each ends with a stored error, nothing outstanding and
// later predictions dropped.
TEST(ClientAsio, StreamFailuresAreStored) {
  using Step = ScriptedServer::Step;
  // The cases are no answer at all, a closed connection, bytes that are not MessagePack, and an
  // empty reply, which counts as the server's end of the stream. Only the first has to wait for
  // its time-out, so only it gets 300 ms.
  const struct {
    const char* name;
    std::vector<Step> script;  // the first frame is the stream request
    size_t inferenceTimeoutMs;
    std::string error;         // a part of the stored error text; {peer} for the server's address
  } cases[] = {
      {"silent", {}, 300, "Timeout 300 ms waiting for response from AI server '{peer}'"},
      {"closed", {{Step::Silent, ""}, {Step::Close, ""}}, 20000,
       "AI server '{peer}' closed the stream connection before sending all results"},
      {"not MessagePack", {{Step::Silent, ""}, {Step::Reply, "\xc1"}}, 20000, "MessagePack"},
      {"end of stream", {{Step::Silent, ""}, {Step::Reply, ""}}, 20000, "closed the stream connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<ScriptedServer>(c.script);
    std::string error = c.error;
    const size_t at = error.find("{peer}");
    if (at != std::string::npos)
      error.replace(at, 6, server->urlGet().substr(7));
    const auto client = clientCreate(server->urlGet(), kConnectionTimeoutMs, c.inferenceTimeoutMs);
    Observed observed;
    client->openStream("m", 2, json::object());
    client->resultObserve(observed.observerGet());
    const auto began = std::chrono::steady_clock::now();
    client->dataSend(framesOf("1"), "a");
    client->dataSend(framesOf("2"), "b");
    // The queue is full: this waits until the stream failed, then drops the prediction. Its
    // wait starts well after the receiving thread's, so the stream fails first.
    if (c.inferenceTimeoutMs == 300)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client->dataSend(framesOf("3"), "c");
    if (c.inferenceTimeoutMs == 300) {
      EXPECT_GE(QVTest::msSince(began), 300.0);
    }
    EXPECT_NE(client->lastErrorGet().find(error), std::string::npos) << client->lastErrorGet();
    // A failed stream gives up what was outstanding: "a" and "b" no longer count, although neither
    // got a result.
    EXPECT_EQ(client->outstandingResultsCountGet(), 0);
    client->dataSend(framesOf("4"), "d");
    client->dataEnd();
    EXPECT_EQ(observed.countGet(), 0u);
    // An upper bound and not an exact count, since a server that closes early may not have read
    // the second frame. "c" and "d" must never show up.
    EXPECT_LE(server->framesGet().size(), 3u);  // the stream request and the first two frames
  }
}

TEST(ClientAsio, NoRoomWithoutAnInferenceTimeoutFailsAtOnce) {
  auto server = std::make_unique<ScriptedServer>(std::vector<ScriptedServer::Step>{});
  // An inference time-out of 0 has two meanings here: a send that finds no room fails at once, and
  // the receiving thread waits for results with no limit.
  const auto client = clientCreate(server->urlGet(), kConnectionTimeoutMs, 0);
  Observed observed;
  client->openStream("m", 1, json::object());
  client->resultObserve(observed.observerGet());
  client->dataSend(framesOf("1"), "");
  // The first frame fills the queue of depth 1. The second send raises a Timeout to the caller and
  // does not quietly drop the prediction.
  const QVTest::RaisedError raised =
      expectRaise([&] { client->dataSend(framesOf("2"), ""); }, ErrorCode::Timeout,
                  "Timeout 0 ms waiting for space in queue on AI server '" + server->urlGet().substr(7) +
                      "' (queue depth is 1)");
  EXPECT_EQ(raised.severity, static_cast<int>(ErrorSeverity::Critical));

  // Without a time-out the receiving thread waits until the server goes away.
  server.reset();
  client->dataEnd();
  // The lost connection is stored as the stream's error and not raised by dataEnd, as with the
  // other failures of a TCP stream.
  EXPECT_NE(client->lastErrorGet(), "");
}

}  // namespace
}  // namespace QV
