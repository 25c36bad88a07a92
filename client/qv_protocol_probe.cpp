/*
 * Finds out which kind of server listens at an address by speaking one protocol to it and checking
 * the form of the reply. Both probes build a raw request and hand it to a shared exchange, which
 * connects, sends, and collects bytes until a caller-supplied test says there are enough. Each
 * exchange has its own connection and io_context, so nothing is shared between probes or with a
 * client. Connection and read failures become an empty or partial answer, which the probes then
 * judge. The last function turns a verdict into error text and does no I/O.
 */
#include "qv_protocol_probe.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "qv_protocol_envelope.h"
#include "qv_socket.h"

namespace QV {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what arrives until complete(answer) says it is all, the peer ends or the deadline passes.
template <class Complete>
std::string answerRead(boost::asio::io_context& context, main_protocol::Socket& socket, const Complete& complete,
                       Clock::time_point deadline) {
  std::string answer;
  std::array<char, 512> piece{};
  bool ended = false;
  // The completeness test also runs on the still empty answer, so it must check the size before it
  // indexes.
  while (!ended && !complete(answer) && Clock::now() < deadline) {
    bool done = false;
    socket.async_read_some(boost::asio::buffer(piece), [&](const boost::system::error_code& ec, size_t count) {
      // Appended before the error is looked at: bytes delivered together with the end of the
      // stream still count.
      answer.append(piece.data(), count);
      ended = static_cast<bool>(ec);
      done = true;
    });
    // A context that ran out of work stays stopped, and without the restart the next run would
    // return 0 at once.
    context.restart();
    while (!done && context.run_one_until(deadline) > 0) {
    }
    if (!done) {
      boost::system::error_code ignored;
      socket.close(ignored);
      context.restart();
      context.run();  // lets the cancelled read finish before its buffer goes
      break;
    }
  }
  return answer;
}

// Sends the request on a fresh connection and returns what came back; empty when nothing did.
template <class Complete>
std::string probeExchange(const ServerAddress& address, const std::string& request, const Complete& complete,
                          size_t timeoutMs) {
  // Taken before connecting, so time spent on the connection is taken off the wait for the answer.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  try {
    boost::asio::io_context context;
    main_protocol::Socket socket = main_protocol::socket_connect(
        context, address.host, address.port, std::max<size_t>(1, timeoutMs), 1);
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string answer = answerRead(context, socket, complete, deadline);
    boost::system::error_code ignored;
    socket.close(ignored);
    return answer;
  } catch (const std::exception&) {
    // A refused connection and a failed write look the same to the callers: no answer.
    return std::string();
  }
}

}  // namespace

bool tcpTaskServerAnswers(const ServerAddress& address, size_t timeoutMs) {
  const std::string command = messagePrepareJson({{"op", "sleep"}, {"sleep_time_ms", 0.0}}).dump();
  std::string request(4, '\0');
  const auto size = static_cast<uint32_t>(command.size());
  // The length goes first, most significant byte first: a command of 300 bytes is announced as 00
  // 00 01 2C.
  for (int i = 0; i < 4; ++i)
    request[static_cast<size_t>(i)] = static_cast<char>(size >> (8 * (3 - i)));
  request += command;
  // The answer to a sleep command is a short JSON frame; a longer announcement is not one.
  constexpr size_t kAnswerLimit = 4096;
  const auto lengthGet = [](const std::string& answer) {
    // Through unsigned char, because a plain char may be signed and a byte from 0x80 up would
    // extend its sign into the higher bits.
    return (size_t{static_cast<unsigned char>(answer[0])} << 24) | (size_t{static_cast<unsigned char>(answer[1])} << 16) |
           (size_t{static_cast<unsigned char>(answer[2])} << 8) | static_cast<unsigned char>(answer[3]);
  };
  // An oversized announcement ends the read after four bytes. An HTTP reply starting "HTTP" reads
  // as length 0x48545450, far over the limit, so the probe need not wait for the deadline.
  const std::string answer = probeExchange(
      address, request,
      [&](const std::string& got) { return got.size() >= 4 && (lengthGet(got) > kAnswerLimit || got.size() >= 4 + lengthGet(got)); },
      timeoutMs);
  if (answer.size() < 4)
    return false;
  const size_t length = lengthGet(answer);
  // Checked again because the read also ends at the deadline or when the peer closes, possibly in
  // the middle of a frame.
  if (length == 0 || length > kAnswerLimit || answer.size() < 4 + length)
    return false;
  // With exceptions off, malformed JSON gives a discarded value, which is no object and so counts
  // as no task server.
  const nlohmann::json reply = nlohmann::json::parse(answer.begin() + 4, answer.begin() + 4 + static_cast<long>(length),
                                                     nullptr, false);
  return reply.is_object() && reply.contains(kProtocolVersionKey);
}

HttpAnswer httpServerAnswerGet(const ServerAddress& address, size_t timeoutMs) {
  const std::string hostPort = address.host + ":" + std::to_string(address.port);
  const auto ask = [&](const std::string& head) {
    const std::string request = head + " HTTP/1.1\r\nHost: " + hostPort +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The status line up to its code: "HTTP/1.1 200".
    constexpr size_t kStatusCodeEnd = 12;
    return probeExchange(
        address, request, [&](const std::string& got) { return got.size() >= kStatusCodeEnd; }, timeoutMs);
  };
  // Empty means not HTTP; "?" means HTTP cut off before its code. "HTTP/1.1 200" gives "200", the
  // three characters from index 9.
  const auto status = [](const std::string& answer) {
    constexpr std::string_view kStatusStart = "HTTP/1.";
    if (answer.rfind(kStatusStart, 0) != 0)
      return std::string();
    return answer.size() >= 12 ? answer.substr(9, 3) : std::string("?");
  };
  const std::string task = status(ask("POST /v1/sleep/0"));
  if (task.empty())
    return HttpAnswer::None;
  // A TCP server's metrics port has no task routes, only /metrics and /v1/ready.
  if (task == "404" && status(ask("GET /metrics")) == "200")
    return HttpAnswer::MetricsPort;
  // Other statuses land here too, "?" included, as does a 404 whose /metrics request did not give
  // 200.
  return HttpAnswer::TaskServer;
}

std::string protocolMismatchText(const ServerAddress& address, HttpAnswer answer) {
  const std::string hostPort = address.host + ":" + std::to_string(address.port);
  // The protocol is the one the client used, so the advice names the opposite scheme; the answer
  // argument matters only for a TCP client.
  if (address.protocol == ServerProtocol::Http)
    return "AI server '" + hostPort + "' answered as a TCP task server, not HTTP: use asio://" + hostPort;
  if (answer == HttpAnswer::MetricsPort)
    return "'" + hostPort + "' is the metrics port of a TCP task server, which answers /metrics and /v1/ready only: "
           "use the server's own port";
  return "AI server '" + hostPort + "' answered as an HTTP task server, not TCP: use http://" + hostPort;
}

}  // namespace QV
