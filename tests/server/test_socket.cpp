// The TCP framing and the sending of JSON messages, over real loopback connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "qv_error_log.h"
#include "qv_socket.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"
#include "qv_test_wait.h"

namespace {

namespace asio = boost::asio;
using QV::ErrorCode;
using QV::main_protocol::Socket;
using json = nlohmann::json;

// Both ends are on the loopback interface, so this is how messages name the peer; no port follows
// it.
const std::string kPeerAddress = "127.0.0.1";

// One loopback connection: `near` is the end under test, `far` the peer that sends or
// receives raw bytes.
struct Loopback {
  // The context stands before the sockets because they are built on it. Members are destroyed in
  // reverse order, so both sockets are gone before it is.
  asio::io_context io;
  Socket near{io};
  Socket far{io};

  // Port 0 lets the system pick a free port, which local_endpoint() then reports. Connecting
  // before accepting works on one thread, since the listening socket completes the connection in
  // its backlog. The acceptor closes at the end, but the accepted connection lives on.
  Loopback() {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    far.connect(acceptor.local_endpoint());
    acceptor.accept(near);
  }

  void farSend(const std::string& bytes) { asio::write(far, asio::buffer(bytes)); }
  // End of file for the near end.
  void farEnd() { far.shutdown(Socket::shutdown_send); }
  // A connection reset for the near end.
  void farReset() {
    // Lingering with a time of 0 makes close() drop the connection with a reset instead of the
    // usual orderly end.
    far.set_option(asio::socket_base::linger(true, 0));
    far.close();
  }
  // Everything the far end receives until the near end stops sending.
  std::string farReceiveAll() {
    // The read ends with an end-of-file error, which the error code takes up so that nothing is
    // thrown. It blocks until then, so the near end has to shut down its sending side before this
    // call or on another thread.
    std::string bytes;
    boost::system::error_code ec;
    asio::read(far, asio::dynamic_buffer(bytes), ec);
    return bytes;
  }
};

// Builds the length field with the most significant byte first: 0x010203 becomes 00 01 02 03.
std::string lengthBytes(uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

// Neighbouring bytes differ, so a lost or doubled byte shifts what follows and shows in a
// comparison. The values run 7, 38, 69 and so on; index 8 gives 255 and index 9 wraps round to 30.
std::string patternBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return bytes;
}

// Brings both vector types to std::string, so that one expected payload serves every reader form.
template <typename Byte>
std::string textOf(const std::vector<Byte>& buffer) {
  return std::string(buffer.begin(), buffer.end());
}

// Copies by byte size and not up to a terminator, so zero bytes in the payload are kept.
std::string textOf(const QV::BasicTensor& tensor) {
  return std::string(static_cast<const char*>(tensor.data), tensor.byteSizeGet());
}

// The byte tensor a frame of `size` bytes becomes.
void expectByteTensor(const QV::BasicTensor& tensor, size_t size) {
  // Checks the whole description, so nothing of an earlier tensor may remain. An empty frame gives
  // the shape {0}, not an empty shape.
  EXPECT_EQ(tensor.id, 0);
  EXPECT_EQ(tensor.name, "");
  EXPECT_EQ(tensor.shape, std::vector<size_t>{size});
  EXPECT_EQ(tensor.linearSize, size);
  EXPECT_EQ(tensor.elementSize, 1u);
  // Protects the dereference below. A failed assertion leaves only this helper; the calling test
  // goes on.
  ASSERT_NE(tensor.elementType, nullptr);
  EXPECT_EQ(*tensor.elementType, typeid(char));
  EXPECT_EQ(tensor.quantization.axis, -1);
  ASSERT_EQ(tensor.quantization.entries.size(), 1u);
  EXPECT_EQ(tensor.quantization.entries[0].scale, 1.0);
  EXPECT_EQ(tensor.quantization.entries[0].zero, 0);
}

// A tensor with content of its own, to see whether a read replaced or kept it.
QV::BasicTensor floatTensorMake() {
  // Id, name and element type all differ from those of a byte tensor, which has id 0 and no name,
  // so a replaced tensor cannot pass for a kept one.
  QV::BasicTensor tensor(7, "old", {2}, QV::QV_FLT, QV::QuantParams{});
  tensor.dataGet<float>()[0] = 1.5f;
  return tensor;
}

void expectFloatTensorKept(const QV::BasicTensor& tensor) {
  EXPECT_EQ(tensor.id, 7);
  EXPECT_EQ(tensor.name, "old");
  ASSERT_NE(tensor.dataGet<float>(), nullptr);
  EXPECT_EQ(tensor.dataGet<float>()[0], 1.5f);
}

// Takes the text from the system's own error table, so the tests do not depend on its wording.
std::string osText(std::errc error) { return std::make_error_code(error).message(); }

TEST(MainProtocol, FramesOfEverySizeRoundTripIntoEachReaderForm) {
  // Sizes around the piece size: payloads of several pieces must come out whole and in order.
  for (const size_t size : {size_t{1}, size_t{15}, size_t{16}, size_t{65535}, size_t{65536}, size_t{65537},
                            size_t{4 * 65536 + 3}}) {
    SCOPED_TRACE("payload of " + std::to_string(size) + " bytes");
    Loopback link;
    const std::string payload = patternBytes(size);
    std::vector<uint64_t> written;
    // Writing needs its own thread. The largest case sends three frames of 262147 bytes, and if
    // they overfill the socket buffers, a writer on the reading thread would wait for ever.
    std::thread writer([&] {
      for (int i = 0; i < 3; ++i)
        written.push_back(QV::main_protocol::write(link.far, payload.data(), payload.size(), false));
    });

    std::vector<char> chars;
    std::vector<unsigned char> bytes;
    QV::BasicTensor tensor = floatTensorMake();
    // Each of the three equal frames goes to another reader form on the same connection, so a
    // reader that took too few or too many bytes would upset the next one.
    EXPECT_EQ(QV::main_protocol::read(link.near, chars, false), size);
    EXPECT_EQ(QV::main_protocol::read(link.near, bytes, false), size);
    EXPECT_EQ(QV::main_protocol::read(link.near, &tensor, false), size);
    // The vector `written` is filled on the writer's thread and may be read only after the join.
    writer.join();

    EXPECT_EQ(written, std::vector<uint64_t>(3, size));
    // Compared inside EXPECT_TRUE so that a failure does not print the whole payload.
    EXPECT_TRUE(textOf(chars) == payload);
    EXPECT_TRUE(textOf(bytes) == payload);
    expectByteTensor(tensor, size);
    EXPECT_TRUE(textOf(tensor) == payload);
  }
}

TEST(MainProtocol, ASignalHandledWhileAReadWaitsDoesNotBreakTheFrame) {
  // A handler installed without SA_RESTART, as Python installs its own: the waiting read is
  // interrupted, once before the length and once inside the payload.
  struct sigaction action {};
  struct sigaction previous {};
  // The handler does nothing but has to exist: SIGUSR1 would end the process by default, and an
  // ignored signal would not interrupt the read.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  for (const bool noThrow : {false, true}) {
    SCOPED_TRACE(noThrow ? "noThrow" : "raising");
    Loopback link;
    const std::string payload = patternBytes(100000);
    std::vector<char> chars;
    std::atomic<bool> reading{false};
    uint64_t got = 0;
    std::thread reader([&] {
      reading = true;
      got = QV::main_protocol::read(link.near, chars, noThrow);
    });
    // The flag only tells that the thread is about to call read(). The pause after it gives the
    // call time to block.
    ASSERT_TRUE(QVTest::conditionAwait([&] { return reading.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Directed at the reader's thread; a signal sent to the process could be handled by another
    // thread and leave the read undisturbed.
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The whole length and 1000 of the 100000 bytes arrive, so the second signal meets a reader
    // waiting for the remaining 99000.
    link.farSend(lengthBytes(100000) + payload.substr(0, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    link.farSend(payload.substr(1000));
    reader.join();
    EXPECT_EQ(got, payload.size());
    EXPECT_TRUE(textOf(chars) == payload);
  }
  // Signal handlers belong to the whole process, so the former one is put back for later tests.
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(MainProtocol, WriteSendsTheBigEndianLengthThenThePayload) {
  Loopback link;
  // The size 0x010203, or 66051 bytes, makes all four length bytes different, so a wrong byte
  // order shows.
  const std::string payload = patternBytes(0x010203);
  // Sends from a thread while this one receives. The shutdown at the end is what lets
  // farReceiveAll() return.
  std::thread writer([&] {
    EXPECT_EQ(QV::main_protocol::write(link.near, nullptr, 0, false), 0u);
    EXPECT_EQ(QV::main_protocol::write(link.near, payload.data(), payload.size(), false), payload.size());
    link.near.shutdown(Socket::shutdown_send);
  });
  const std::string received = link.farReceiveAll();
  writer.join();
  // The empty payload goes out as four zero bytes and nothing more. The second literal needs its
  // explicit size of 4 because it starts with a zero byte.
  EXPECT_TRUE(received == std::string(4, '\0') + std::string("\x00\x01\x02\x03", 4) + payload);
}

TEST(MainProtocol, FramesFollowOneAnotherAndAZeroLengthFrameEmptiesTheBuffer) {
  Loopback link;
  // Of the two empty frames, the first is read into the vector and the second into the tensor.
  link.farSend(lengthBytes(5) + "hello" + lengthBytes(0) + lengthBytes(3) + "abc" + lengthBytes(0));
  link.farEnd();

  // Larger than the first frame, so the read has to shrink it from 100 bytes to 5 and not just
  // overwrite its start.
  std::vector<char> buffer(100, 'x');
  EXPECT_EQ(QV::main_protocol::read(link.near, buffer, false), 5u);
  EXPECT_EQ(textOf(buffer), "hello");
  EXPECT_EQ(QV::main_protocol::read(link.near, buffer, false), 0u);
  EXPECT_TRUE(buffer.empty());

  QV::BasicTensor tensor = floatTensorMake();
  EXPECT_EQ(QV::main_protocol::read(link.near, &tensor, false), 3u);
  EXPECT_EQ(textOf(tensor), "abc");
  EXPECT_EQ(QV::main_protocol::read(link.near, &tensor, false), 0u);
  expectByteTensor(tensor, 0);

  // The peer's end of file between frames is the end of the stream.
  EXPECT_EQ(QV::main_protocol::read(link.near, buffer, false), 0u);
}

// An empty frame and the end of the stream both return 0. They differ in the target: the empty
// frame clears it, while the end of the stream leaves it as it was.
TEST(MainProtocol, ThePeerEndingOrFailingBeforeAFrameIsTheEndOfTheStream) {
  for (const bool reset : {false, true}) {
    for (const bool noThrow : {false, true}) {
      SCOPED_TRACE(std::string(reset ? "reset" : "end of file") + (noThrow ? ", noThrow" : ""));
      Loopback link;
      reset ? link.farReset() : link.farEnd();
      std::vector<char> buffer{'k', 'e', 'p', 't'};
      QV::BasicTensor tensor = floatTensorMake();
      EXPECT_EQ(QV::main_protocol::read(link.near, buffer, noThrow), 0u);
      EXPECT_EQ(textOf(buffer), "kept");
      EXPECT_EQ(QV::main_protocol::read(link.near, &tensor, noThrow), 0u);
      expectFloatTensorKept(tensor);
    }
  }
}

TEST(MainProtocol, ALengthCutShortRaisesEvenWithNoThrow) {
  // With 0 bytes the stream would simply have ended, and 4 would be a whole length; 1 to 3 are the
  // counts in between.
  for (const size_t count : {1, 2, 3}) {
    for (const bool noThrow : {false, true}) {
      SCOPED_TRACE(std::to_string(count) + " length bytes" + (noThrow ? ", noThrow" : ""));
      const std::string message = "Fail to read incoming packet length from socket " + kPeerAddress;
      {
        Loopback link;
        link.farSend(lengthBytes(7).substr(0, count));
        link.farEnd();
        std::vector<char> buffer{'k', 'e', 'p', 't'};
        QVTest::expectRaise([&] { QV::main_protocol::read(link.near, buffer, noThrow); }, ErrorCode::OperationFailed,
                            message);
        // No length was known yet, so the buffer has not been touched.
        EXPECT_EQ(textOf(buffer), "kept");
      }
      {
        // A new connection for the tensor form, since the read above has used up the bytes of the
        // first.
        Loopback link;
        link.farSend(lengthBytes(7).substr(0, count));
        link.farEnd();
        QV::BasicTensor tensor = floatTensorMake();
        QVTest::expectRaise([&] { QV::main_protocol::read(link.near, &tensor, noThrow); },
                            ErrorCode::OperationFailed, message);
        expectFloatTensorKept(tensor);
      }
    }
  }
}

TEST(MainProtocol, APayloadCutShortRaisesAndCostsOnlyWhatArrived) {
  // `announced` goes into the length field, and `sent` is the number of payload bytes that really
  // follow before the end of file.
  struct Case {
    uint32_t announced;
    size_t sent;
  };
  // The largest announcement with nothing behind it must neither allocate its size nor wait.
  for (const Case c : {Case{10, 6}, Case{10, 0}, Case{0xFFFFFFFFu, 0}, Case{0xFFFFFFFFu, 3}, Case{200000, 70000}}) {
    for (const bool noThrow : {false, true}) {
      SCOPED_TRACE(std::to_string(c.sent) + " of " + std::to_string(c.announced) + (noThrow ? ", noThrow" : ""));
      // The count in the message covers the whole payload, not the last piece: in the case of
      // 70000 bytes it is 65536 + 4464.
      const std::string message = "Fail to read incoming packet payload from socket " + kPeerAddress +
                                  ": connection closed after " + std::to_string(c.sent) + " of " +
                                  std::to_string(c.announced) + " bytes";
      {
        Loopback link;
        link.farSend(lengthBytes(c.announced) + patternBytes(c.sent));
        link.farEnd();
        std::vector<char> buffer;
        QVTest::expectRaise([&] { QV::main_protocol::read(link.near, buffer, noThrow); }, ErrorCode::OperationFailed,
                            message);
        EXPECT_TRUE(buffer.empty());
        // The bound is 1048576 bytes, far below the 4294967295 that the largest case announces.
        EXPECT_LT(buffer.capacity(), size_t{1} << 20);
      }
      {
        Loopback link;
        link.farSend(lengthBytes(c.announced) + patternBytes(c.sent));
        link.farEnd();
        QV::BasicTensor tensor = floatTensorMake();
        QVTest::expectRaise([&] { QV::main_protocol::read(link.near, &tensor, noThrow); },
                            ErrorCode::OperationFailed, message);
        // Unlike after a length cut short, the old tensor is gone: it has become an empty byte
        // tensor.
        expectByteTensor(tensor, 0);
      }
    }
  }
}

TEST(MainProtocol, ASocketFailureInsideThePayloadRaisesUnlessNoThrow) {
  for (const bool noThrow : {false, true}) {
    SCOPED_TRACE(noThrow ? "noThrow" : "raising");
    Loopback link;
    link.farSend(lengthBytes(10) + "012345");
    // 4 length bytes and 6 payload bytes make 10. Waiting for all of them before the reader starts
    // means that a later count of 0 can only come from the reader having taken them.
    ASSERT_TRUE(QVTest::conditionAwait([&] { return link.near.available() == 10; }));

    std::vector<char> buffer{'o', 'l', 'd'};
    // A value that read() returns in neither mode here, so the 0 expected with noThrow must come
    // from the call.
    uint64_t result = 99;
    // The outcome is noted on the reader's thread and checked after the join, because an exception
    // leaving a thread's function would end the process.
    struct {
      bool raised = false;
      int code = -1;
      std::string message;
    } failure;
    std::thread reader([&] {
      try {
        result = QV::main_protocol::read(link.near, buffer, noThrow);
      } catch (const QVException& e) {
        failure.raised = true;
        failure.code = e.code();
        failure.message = QVTest::errorMessageGet(e);
      }
    });
    // Reset only once the reader holds the first 6 bytes.
    ASSERT_TRUE(QVTest::conditionAwait([&] { return link.near.available() == 0; }));
    // A reset is a socket error, which noThrow turns into a result of 0. An end of file at the
    // same place raises in both modes, as the test before this one shows.
    link.farReset();
    reader.join();

    // The old content is gone in both modes, and the 6 bytes that did arrive are not handed out.
    EXPECT_TRUE(buffer.empty());
    if (noThrow) {
      EXPECT_FALSE(failure.raised) << failure.message;
      EXPECT_EQ(result, 0u);
    } else {
      EXPECT_TRUE(failure.raised);
      EXPECT_EQ(failure.code, static_cast<int>(ErrorCode::OsError));
      EXPECT_EQ(failure.message, osText(std::errc::connection_reset));
    }
  }
}

TEST(MainProtocol, TheTensorKeepsItsPayloadWhenMoved) {
  // Short payloads live inside the holder object itself, so the view has to follow a move.
  for (const std::string& payload : {std::string("hello"), patternBytes(100)}) {
    Loopback link;
    link.farSend(lengthBytes(static_cast<uint32_t>(payload.size())) + payload);
    QV::BasicTensor tensor;
    ASSERT_EQ(QV::main_protocol::read(link.near, &tensor, false), payload.size());
    std::vector<QV::BasicTensor> moved;
    moved.push_back(std::move(tensor));
    // Growing the vector can relocate its elements, so the tensor may move again after the
    // push_back before its bytes are compared.
    moved.emplace_back();
    moved.emplace_back();
    EXPECT_TRUE(textOf(moved[0]) == payload);
  }
}

TEST(MainProtocol, WritingToAPeerThatIsGoneFailsAsTheSystemReportsIt) {
  const std::string payload = patternBytes(65536);
  for (const bool noThrow : {false, true}) {
    SCOPED_TRACE(noThrow ? "noThrow" : "raising");
    Loopback link;
    link.farReset();
    // The reset reaches the writer at once on loopback; the bound only keeps a fault from looping.
    bool failed = false;
    for (int attempt = 0; attempt < 100 && !failed; ++attempt) {
      try {
        const uint64_t written = QV::main_protocol::write(link.near, payload.data(), payload.size(), noThrow);
        // The payload is not empty, so a result of 0 can only mean failure.
        failed = written == 0;
        // A partial count must not be returned: the result is either nothing or the full size.
        EXPECT_TRUE(written == 0 || written == payload.size()) << written;
      } catch (const QVException& e) {
        failed = true;
        EXPECT_FALSE(noThrow) << e.what();
        EXPECT_EQ(e.code(), static_cast<int>(ErrorCode::OsError));
        const std::string message = QVTest::errorMessageGet(e);
        // Which error appears depends on the moment: a reset still pending gives connection_reset,
        // and a write after it has been reported gives broken_pipe.
        EXPECT_TRUE(message == osText(std::errc::broken_pipe) || message == osText(std::errc::connection_reset))
            << message;
      }
    }
    EXPECT_TRUE(failed);
  }
}

TEST(MainProtocol, APayloadBeyondTheLengthFieldIsRefusedBeforeSending) {
  // Only one byte stands behind the pointer while the call claims 4294967296, so the size has to
  // be refused before the data is read. With noThrow it raises as well.
  const char data[1] = {'x'};
  for (const bool noThrow : {false, true}) {
    Loopback link;
    QVTest::expectRaise([&] { QV::main_protocol::write(link.near, data, uint64_t{1} << 32, noThrow); },
                        ErrorCode::IncorrectParameter,
                        "Packet payload of 4294967296 bytes exceeds the largest packet payload of 4294967295 bytes");
    link.near.shutdown(Socket::shutdown_send);
    // Not even the length field may have gone out.
    EXPECT_EQ(link.farReceiveAll(), "");
  }
}

// ---- JSON messages ----

// Reads the frames the far end receives.
std::vector<std::string> farFramesRead(Loopback& link, size_t count) {
  std::vector<std::string> frames;
  for (size_t i = 0; i < count; ++i) {
    std::vector<char> buffer;
    // Blocks until a whole frame is there, so `count` must not exceed the number of frames sent
    // while the connection stays open.
    QV::main_protocol::read(link.far, buffer, false);
    frames.push_back(textOf(buffer));
  }
  return frames;
}

TEST(JsonSend, EmptyMessagesGoOutAsTheZeroLengthFrame) {
  Loopback link;
  // Null and the empty array count as empty messages here, although messagePrepareJson refuses
  // both, so emptiness has to be tested before the version is added.
  for (const json& message : {json(), json::object(), json::array()})
    EXPECT_EQ(QV::jsonSend(link.near, message, false), 0u) << message;
  EXPECT_EQ(QV::jsonSend(link.near, json::object(), true), 0u);
  link.near.shutdown(Socket::shutdown_send);
  // Four sends of four zero bytes each make 16. The binary form gives the same frame, and no
  // version is added to it.
  EXPECT_EQ(link.farReceiveAll(), std::string(16, '\0'));
}

TEST(JsonSend, MessagesAreStampedWithTheVersionAndSentAsTextOrMessagePack) {
  struct Case {
    json message;
    std::string text;  // the frame sent as text
  };
  // Keys come out sorted, with capitals before small letters, so VERSION leads in each text
  // wherever the message had it. A version already in the message is kept.
  const Case cases[] = {
      {{{"a", 1}}, R"({"VERSION":4,"a":1})"},
      {{{"VERSION", "x"}, {"b", "\xC3\xA9"}}, "{\"VERSION\":\"x\",\"b\":\"\xC3\xA9\"}"},
      {{{"op", "stream"}, {"VERSION", 3}}, R"({"VERSION":3,"op":"stream"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Loopback link;
    EXPECT_EQ(QV::jsonSend(link.near, c.message, false), c.text.size());
    const uint64_t binarySize = QV::jsonSend(link.near, c.message, true);
    const std::vector<std::string> frames = farFramesRead(link, 2);
    EXPECT_EQ(frames[0], c.text);
    EXPECT_EQ(frames[1].size(), binarySize);
    // The binary frame is decoded and compared by content with the text, so the test needs no
    // expected MessagePack bytes.
    EXPECT_EQ(json::from_msgpack(frames[1]), json::parse(c.text));
  }
}

TEST(JsonSend, NonObjectsAreRefusedAndNothingIsSent) {
  Loopback link;
  for (const json& message : {json::array({1, 2}), json(5), json("text")}) {
    SCOPED_TRACE(message.dump());
    QVTest::expectRaise([&] { QV::jsonSend(link.near, message, false); }, ErrorCode::ExecutionFailed,
                        "Condition 'in.is_object() is true' is not met: in.is_object() is false");
  }
  // Ends the stream so that the receiving call returns; an empty result proves that none of the
  // three attempts sent anything.
  link.near.shutdown(Socket::shutdown_send);
  EXPECT_EQ(link.farReceiveAll(), "");
}

TEST(JsonSend, InvalidUtf8InATextMessageRaisesTheSerialisationError) {
  Loopback link;
  // The byte 0xFF occurs nowhere in valid UTF-8, so turning the message into text fails.
  QVTest::expectRaise<json::type_error>([&] { QV::jsonSend(link.near, {{"a", "\xFF"}}, false); },
                                        "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF");
}

TEST(ResponseSend, ReturnsThePayloadSize) {
  Loopback link;
  // The size is that of the stamped text, 28 bytes, without the 4 bytes of the length field.
  EXPECT_EQ(QV::responseSend(link.near, {{"success", true}}, false), std::string(R"({"VERSION":4,"success":true})").size());
  EXPECT_EQ(farFramesRead(link, 1)[0], R"({"VERSION":4,"success":true})");
}

TEST(ResponseSend, AFailedSendIsAWarningNamingTheReplyAndTheClient) {
  struct Case {
    json reply;
    std::string replyText;  // as the warning quotes it
  };
  // The warning quotes the reply as the caller passed it, without the added version.
  const Case cases[] = {
      {{{"success", false}, {"msg", "m"}}, R"({"msg":"m","success":false})"},
      // The reply that cannot be serialised is quoted with the replacement character.
      {{{"a", "\xFF"}}, "{\"a\":\"\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replyText);
    Loopback link;
    // Our own end no longer sends, but the peer's address can still be had.
    link.near.shutdown(Socket::shutdown_send);
    // All bits set marks the failure. It cannot be mistaken for a size, since a payload has at
    // most 4294967295 bytes.
    EXPECT_EQ(QV::responseSend(link.near, c.reply, false), ~uint64_t{0});
    const std::string log = QVTest::fileRead(QV::ErrorLog::instance().fileNameGet());
    const std::string tail = "' while sending response '" + c.replyText + "' to client " + kPeerAddress;
    // The log may hold entries from earlier cases, so the search runs from the end.
    const size_t at = log.rfind(tail);
    ASSERT_NE(at, std::string::npos) << log;
    // From the quoted reply back to the nearest warning mark, then forward to the exception line,
    // so that both belong to the same entry.
    const size_t entry = log.rfind("[WARNING]", at);
    ASSERT_NE(entry, std::string::npos) << log;
    EXPECT_NE(log.find("\nException '", entry), std::string::npos) << log.substr(entry);
  }
}

TEST(ResponseSend, ASocketWithoutPeerRaises) {
  asio::io_context io;
  Socket socket(io);
  // Open but never connected, so the peer's address cannot be had. This raises, whereas a failed
  // send to a known peer only leaves a warning.
  socket.open(asio::ip::tcp::v4());
  QVTest::expectRaise([&] { QV::responseSend(socket, {{"success", true}}, false); }, ErrorCode::OsError,
                      osText(std::errc::not_connected));
}

}  // namespace
