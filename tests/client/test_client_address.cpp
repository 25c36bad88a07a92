// Server URLs parsed into protocol, host and port and written back, schemes the clients do not
// speak refused, and the default and copied ModelInfo.
#include <gtest/gtest.h>

#include "qv_client.h"
#include "qv_error_handling.h"
#include "qv_string_utilities.h"
#include "qv_test_errors.h"

namespace QV {
namespace {

TEST(ServerUrlParse, ProtocolHostAndPortFollowThePrefixAndTheFirstColon) {
  const struct {
    std::string url;
    ServerProtocol protocol;
    std::string host;
    int port;
  } cases[] = {
      {"asio://10.0.0.7", ServerProtocol::Asio, "10.0.0.7", 8778},
      {"10.0.0.7", ServerProtocol::Asio, "10.0.0.7", 8778},
      {"http://srv:8779", ServerProtocol::Http, "srv", 8779},
      // "http://" is looked for first, anywhere in the text.
      {"asio://http://h:1", ServerProtocol::Http, "h", 1},
      {"http://srv:8779/anything", ServerProtocol::Http, "srv", 8779},
      // The address ends at the first '/': "srv/" was the host, and the HTTP client's library
      // then read port 80 from "http://srv/:8778/v1/...".
      {"http://srv/", ServerProtocol::Http, "srv", 8778},
      {"http://127.0.0.2/v1?x", ServerProtocol::Http, "127.0.0.2", 8778},
      {"srv:8779/", ServerProtocol::Asio, "srv", 8779},
      {"HTTP://srv:8779", ServerProtocol::Http, "srv", 8779},
      {"Asio://srv:1", ServerProtocol::Asio, "srv", 1},
      {"srv:65535", ServerProtocol::Asio, "srv", 65535},
      {"junk asio://127.0.0.1:12", ServerProtocol::Asio, "127.0.0.1", 12},
      // A scheme in the path names no other server: these went to "other" on port 80 over HTTP.
      {"asio://127.0.0.1:9/http://other:80", ServerProtocol::Asio, "127.0.0.1", 9},
      {"srv:1/x?to=http://other:80", ServerProtocol::Asio, "srv", 1},
      {"http://srv:2/https://other", ServerProtocol::Http, "srv", 2},
      {std::string(253, 'h'), ServerProtocol::Asio, std::string(253, 'h'), 8778},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    const ServerAddress address = serverUrlParse(c.url);
    EXPECT_EQ(address.protocol, c.protocol);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

// Read as a host name, such a scheme failed only when connecting, with a text about a host
// "https" and retries that never happened.
TEST(ServerUrlParse, ASchemeTheClientsDoNotSpeakIsRefusedNamingTheTwoTheyDo) {
  const struct {
    const char* url;
    const char* scheme;
  } cases[] = {
      {"https://127.0.0.1:8778", "https://"},
      {"ws://127.0.0.1:8778", "ws://"},
      {"wss://srv", "wss://"},
      {"HTTPS://srv:1", "HTTPS://"},
      {"tcp://srv:1", "tcp://"},
      {"://srv:1", "://"},
      // Also one behind a scheme they speak, which would otherwise take the rest as its host.
      {"asio://ws://srv:1", "ws://"},
      {"git+ssh://srv", "git+ssh://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    QVTest::expectRaise([&] { serverUrlParse(c.url); }, ErrorCode::IncorrectParameter,
                        std::string("Server URL '") + c.url + "': the scheme '" + c.scheme +
                            "' is not one the clients speak; use asio:// or http://, or none for TCP");
  }
  // The text quotes the URL escaped: it is the caller's, and may hold a line break.
  QVTest::expectRaise([] { serverUrlParse("ws://a\nCritical: b"); }, ErrorCode::IncorrectParameter,
                      "Server URL 'ws://a\\nCritical: b': the scheme 'ws://' is not one the clients speak; "
                      "use asio:// or http://, or none for TCP");
}

// The resolver cuts a port to 16 bits: 99345 reached the server on 33809.
TEST(ServerUrlParse, APortOutsideTheRangeAndAnIpv6LiteralAreRefusedByName) {
  const struct {
    const char* url;
    const char* port;
  } ports[] = {
      {"asio://127.0.0.1:99345", "99345"},
      {"http://127.0.0.1:65536/v1", "65536"},
      {"http://127.0.0.1:80000x/v1", "80000x"},
      {"srv:0", "0"},
      {"srv:x", "x"},
      {"srv:-1", "-1"},
      {"srv:", ""},
      {"srv:99999999999999999999999", "99999999999999999999999"},
  };
  for (const auto& c : ports) {
    SCOPED_TRACE(c.url);
    QVTest::expectRaise([&] { serverUrlParse(c.url); }, ErrorCode::IncorrectParameter,
                        std::string("Server URL '") + c.url + "': the port '" + c.port +
                            "' is not a number from 1 to 65535");
  }
  for (const char* url : {"http://[::1]:8778", "[::1]", "asio://[fe80::1%eth0]:1"}) {
    SCOPED_TRACE(url);
    QVTest::expectRaise([&] { serverUrlParse(url); }, ErrorCode::IncorrectParameter,
                        std::string("Server URL '") + url +
                            "': IPv6 addresses are not supported; use an IPv4 address or a host name");
  }
}

// The host went to the HTTP client's library inside a URL again: "127.0.0.2?x" and
// "127.0.0.2#frag" reached port 80, and an empty TCP host reached 127.0.0.1.
TEST(ServerUrlParse, AHostThatIsEmptyTooLongOrHoldsWhatNoHostHasIsRefused) {
  const std::string long254(254, 'h');
  const struct {
    std::string url;
    std::string text;
  } cases[] = {
      {"http://127.0.0.2?x", "the host '127.0.0.2?x' holds '?', which no host name or address has"},
      {"http://127.0.0.2#frag", "the host '127.0.0.2#frag' holds '#', which no host name or address has"},
      {"http://user@127.0.0.2:1", "the host 'user@127.0.0.2' holds '@', which no host name or address has"},
      {"asio://a b:1", "the host 'a b' holds ' ', which no host name or address has"},
      {"http://a\rb:1", "the host 'a\\rb' holds '\\r', which no host name or address has"},
      {"a\x7f:1", "the host 'a\\u007f' holds '\\u007f', which no host name or address has"},
      {"asio://:8778", "no host; name one, as in asio://127.0.0.1:8778"},
      {":8778", "no host; name one, as in asio://127.0.0.1:8778"},
      {"http://:8778", "no host; name one, as in asio://127.0.0.1:8778"},
      {"http:///v1", "no host; name one, as in asio://127.0.0.1:8778"},
      {"", "no host; name one, as in asio://127.0.0.1:8778"},
      {long254, "the host has 254 characters; a host name has at most 253"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 30));
    // The raiser shows a DEL that the quoting leaves as it is as \u007f.
    std::string text = "Server URL '" + textQuote(c.url) + "': " + c.text;
    for (size_t at = text.find('\x7f'); at != std::string::npos; at = text.find('\x7f', at))
      text.replace(at, 1, "\\u007f");
    QVTest::expectRaise([&] { serverUrlParse(c.url); }, ErrorCode::IncorrectParameter, text);
  }
  // A port is digits alone, up to the path.
  for (const char* url : {"http://127.0.0.1:80?x", "srv:8778#a", "srv:1 2"}) {
    SCOPED_TRACE(url);
    const std::string text = url;
    QVTest::expectRaise([&] { serverUrlParse(url); }, ErrorCode::IncorrectParameter,
                        "Server URL '" + text + "': the port '" + text.substr(text.rfind(':') + 1) +
                            "' is not a number from 1 to 65535");
  }
}

TEST(ServerUrlParse, UrlTextNamesTheSchemeOnlyForHttp) {
  EXPECT_EQ((ServerAddress{"srv", 8778, ServerProtocol::Http}.urlGet()), "http://srv:8778");
  EXPECT_EQ((ServerAddress{"srv", 8778, ServerProtocol::Asio}.urlGet()), "srv:8778");
}

TEST(ModelInfo, TheDefaultRecordIsEmptyAndACopyHasAClearDirtyFlag) {
  const ModelInfo none;
  EXPECT_EQ(none.name, "");
  EXPECT_EQ(none.extended_params.jsonGet(), nlohmann::json::object());

  ModelInfo info{"m", ModelParams<ModelParamsWriteAccess, 0>(nlohmann::json::object())};
  info.extended_params.DeviceType_set("GPU");
  ASSERT_TRUE(info.extended_params.dirtyGet());
  const ModelInfo copy = info;
  EXPECT_EQ(copy.name, "m");
  EXPECT_EQ(copy.extended_params.jsonGet(), info.extended_params.jsonGet());
  EXPECT_FALSE(copy.extended_params.dirtyGet());
}

}  // namespace
}  // namespace QV
