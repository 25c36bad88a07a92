// The message envelope: the version stamp and the version check.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "qv_protocol_envelope.h"
#include "qv_test_errors.h"

namespace {

using QV::ErrorCode;
using json = nlohmann::json;

TEST(MessagePrepareJson, AddsTheVersionOnlyWhenAbsent) {
  struct Case {
    json in;
    json out;
  };
  // The presence of the key decides, not its value: a string, a null and the number 3 are all kept
  // as they came.
  const Case cases[] = {
      {json::object(), {{"VERSION", 4}}},
      {{{"op", "sleep"}}, {{"op", "sleep"}, {"VERSION", 4}}},
      {{{"VERSION", "x"}}, {{"VERSION", "x"}}},
      {{{"VERSION", nullptr}, {"a", 1}}, {{"VERSION", nullptr}, {"a", 1}}},
      {{{"VERSION", 3}}, {{"VERSION", 3}}},
  };
  for (const Case& c : cases) {
    const json out = QV::messagePrepareJson(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // The JSON library treats 4 and 4.0 as equal, so the comparison above would accept a
    // floating-point stamp. The dumped texts "4" and "4.0" differ.
    EXPECT_EQ(out.dump(), c.out.dump()) << "the stamp must be an integer";
  }
}

TEST(MessagePrepareJson, RefusesWhatIsNotAnObject) {
  // A null is refused here like an array, a number or a string, even a string that equals the key.
  for (const json& in : {json::array({1, 2}), json(), json(4), json("VERSION")}) {
    SCOPED_TRACE(in.dump());
    QVTest::expectRaise([&] { QV::messagePrepareJson(in); }, ErrorCode::ExecutionFailed,
                        "Condition 'in.is_object() is true' is not met: in.is_object() is false");
  }
}

TEST(VersionCheck, AcceptsOnlyTheSupportedVersion) {
  // These endings begin with the quote that closes the version number, so each case joins prefix,
  // number and ending.
  const std::string older =
      "' is older than server-supported version range [4, 4]. Please upgrade your client software to the most "
      "recent version.";
  const std::string newer =
      "' is newer than server-supported version range [4, 4]. Please upgrade your server software to the most "
      "recent version.";
  const std::string missing =
      "ASIO AI server: Protocol version data is missing in the client message header. Please upgrade your client "
      "software to the most recent version.";
  struct Case {
    json message;
    std::string error;  // empty: accepted
  };
  // The version is read as an int: 4.9 loses its fraction and passes as 4, and true counts as 1.
  // An array is reported as having no version even when an object inside it carries a valid one.
  const Case cases[] = {
      {{{"VERSION", 4}, {"op", "x"}}, ""},
      {{{"VERSION", 4.9}}, ""},
      {{{"VERSION", 3}}, "ASIO AI server: Client protocol version '3" + older},
      {{{"VERSION", -1}}, "ASIO AI server: Client protocol version '-1" + older},
      {{{"VERSION", true}}, "ASIO AI server: Client protocol version '1" + older},
      {{{"VERSION", 5}}, "ASIO AI server: Client protocol version '5" + newer},
      // A peer's number beyond the int range reads as the nearest int.
      {{{"VERSION", 1e30}}, "ASIO AI server: Client protocol version '2147483647" + newer},
      {{{"VERSION", -1e30}}, "ASIO AI server: Client protocol version '-2147483648" + older},
      {{{"op", "x"}}, missing},
      {json::object(), missing},
      {json(), missing},
      {json::array({{{"VERSION", 4}}}), missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    if (c.error.empty())
      EXPECT_NO_THROW(QV::versionCheck(c.message));
    else
      QVTest::expectRaise([&] { QV::versionCheck(c.message); }, ErrorCode::VersionNotSupported, c.error);
  }
}

// A key that is present with an unusable value is told apart from a missing key. A null version
// raises the JSON library's type error, while a message without the key gets VersionNotSupported.
// The string "4" is not converted to a number.
TEST(VersionCheck, AVersionThatIsNoNumberRaisesTheTypeError) {
  for (const json& version : {json("4"), json::array({4}), json()}) {
    SCOPED_TRACE(version.dump());
    QVTest::expectRaise<json::type_error>(
        [&] { QV::versionCheck({{"VERSION", version}}); },
        "[json.exception.type_error.302] type must be number, but is " + std::string(version.type_name()));
  }
}

}  // namespace
