// The HTTP task server's Origin and Host policy, pair by pair: which pages of which sites may
// reach the routes that act, and the exact refusal the others get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_http_origin_policy.h"
#include "qv_test_errors.h"

using QV::HttpOriginPolicy;
using QV::HttpRequest;
using QV::OriginRefusal;

namespace {

// One Origin and Host pair with the expected verdict. An empty string means that the header is
// absent, so a header present with an empty value cannot be written as a case.
struct OriginCase {
  const char* name;
  const char* origin;  // none when empty
  const char* host;    // none when empty
  bool allowed;
};

// Fills the header map directly under lower-case names, without any HTTP parsing; name and allowed
// are not read.
HttpRequest originRequestMake(const OriginCase& c) {
  HttpRequest request;
  request.method = "POST";
  request.path = "/v1/shutdown";
  if (*c.origin != '\0')
    request.headers["origin"] = c.origin;
  if (*c.host != '\0')
    request.headers["host"] = c.host;
  return request;
}

TEST(HttpOriginPolicy, AnswersAPageOnlyUnderAHostNameOfThisServer) {
  const std::vector<OriginCase> cases = {
      {"no Origin: not sent by a page", "", "evil.example:8778", true},
      {"no Origin and no Host", "", "", true},
      {"IPv4 loopback", "http://127.0.0.1:8778", "127.0.0.1:8778", true},
      {"another IPv4 literal", "http://203.0.113.20:8778", "203.0.113.20:8778", true},
      {"IPv4 literal without a port", "http://198.51.100.1", "198.51.100.1", true},
      {"a part of three digits with leading zeros", "http://010.0.0.1:1", "010.0.0.1:1", true},
      {"localhost", "http://localhost:8778", "localhost:8778", true},
      {"case aside", "HTTP://LocalHost:8778", "localhost:8778", true},
      {"own name given in another case", "http://myhost:8778", "MYHOST:8778", true},
      {"second own name", "http://box.example:8778", "box.example:8778", true},
      {"IPv6 loopback", "http://[::1]:8778", "[::1]:8778", true},
      {"IPv6 with an IPv4 tail", "http://[::ffff:127.0.0.1]:8778", "[::ffff:127.0.0.1]:8778", true},
      {"IPv6 literal without a port", "http://[fe80::1]", "[fe80::1]", true},
      // The scheme is not compared: no page of another scheme is served at this host and port.
      {"another scheme", "https://127.0.0.1:8778", "127.0.0.1:8778", true},
      {"an Origin without a scheme", "127.0.0.1:8778", "127.0.0.1:8778", true},

      {"a page of another site", "http://evil.example", "127.0.0.1:8778", false},
      {"DNS rebinding: another site's name resolving here", "http://evil.example:8778", "evil.example:8778", false},
      {"a name that only ends in localhost", "http://evil.localhost:8778", "evil.localhost:8778", false},
      {"localhost with a trailing dot", "http://localhost.:8778", "localhost.:8778", false},
      {"another port", "http://127.0.0.1:8778", "127.0.0.1:9999", false},
      {"a port on one side only", "http://127.0.0.1", "127.0.0.1:8778", false},
      {"an Origin with a path", "http://127.0.0.1:8778/", "127.0.0.1:8778", false},
      {"an Origin of a scheme alone", "http://", "", false},
      {"an opaque Origin", "null", "127.0.0.1:8778", false},
      {"an opaque Origin naming itself the Host", "null", "null", false},
      {"an Origin without a Host", "http://127.0.0.1:8778", "", false},
      {"an IPv4 part past 255", "http://256.0.0.1:8778", "256.0.0.1:8778", false},
      {"an IPv4 part of four digits", "http://0127.0.0.1:8778", "0127.0.0.1:8778", false},
      {"three IPv4 parts", "http://127.0.1:8778", "127.0.1:8778", false},
      {"five IPv4 parts", "http://127.0.0.0.1:8778", "127.0.0.0.1:8778", false},
      {"an empty IPv4 part", "http://127..0.1:8778", "127..0.1:8778", false},
      {"a name in IPv6 brackets", "http://[evil.example]:8778", "[evil.example]:8778", false},
      {"IPv6 brackets left open", "http://[::1", "[::1", false},
      {"empty IPv6 brackets", "http://[]:8778", "[]:8778", false},
  };
  const HttpOriginPolicy policy({"MyHost", "", "box.example"});
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpRequest request = originRequestMake(c);
    if (c.allowed)
      EXPECT_NO_THROW(policy.check(request));
    else
      QVTest::expectRaise<OriginRefusal>([&] { policy.check(request); },
                                         std::string("HTTP AI server: request from the web origin '") + c.origin +
                                             "' is refused");
  }
}

// A policy built without names refuses the same myhost pair that the table's policy accepts, so
// the acceptance there comes from the given list and not from the two headers agreeing.
TEST(HttpOriginPolicy, RefusesANameItWasNotGivenAndQuotesTheOrigin) {
  QVTest::expectRaise<OriginRefusal>(
      [] { HttpOriginPolicy().check(originRequestMake({"", "http://myhost:8778", "myhost:8778", false})); },
      "HTTP AI server: request from the web origin 'http://myhost:8778' is refused");
  // A page's Origin is client text: quoted, it cannot add lines to the error log.
  QVTest::expectRaise<OriginRefusal>(
      [] { HttpOriginPolicy().check(originRequestMake({"", "http://evil\n.example", "127.0.0.1", false})); },
      "HTTP AI server: request from the web origin 'http://evil\\n.example' is refused");
}

}  // namespace
