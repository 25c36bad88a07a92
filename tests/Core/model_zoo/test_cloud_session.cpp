// The cloud zoo's HTTP session against the loopback stand-in: request form (headers, escaped
// names and query), check answers, download failures and retries, and the cache folder names.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_stand_in.h"
#include "qv_cloud_session.h"
#include "qv_test_errors.h"
#include "qv_zip_helpers.h"

namespace fs = std::filesystem;
using nlohmann::json;
using QV::CloudSession;
using QV::ErrorCode;

namespace {

constexpr int kTimeoutMs = 10000;
const std::string kName = "o/z/m";

class CloudSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_service.scriptSet({{"models", {{kName, {{"checksum", "v1"}, {"archive", QVTest::dummyArchiveMake("m", "v1")}}}}}});
  }

  // Sets the rules (the model stays) and returns how many requests came so far.
  size_t rulesSet(const json& rules) {
    m_service.scriptSet(
        {{"models", {{kName, {{"checksum", "v1"}, {"archive", QVTest::dummyArchiveMake("m", "v1")}}}}}, {"rules", rules}});
    return m_service.requestsGet().size();
  }

  QVTest::CloudStandIn m_service;
  std::string m_dir = QVTest::scratchDirectoryMake();
};

TEST_F(CloudSessionTest, CheckSendsTheSessionHeadersAndTheEscapedChecksum) {
  CloudSession session("secret token", m_service.urlGet(), kTimeoutMs);
  EXPECT_EQ(session.modelCheck(kName, "v1"), CloudSession::UpToDate);
  EXPECT_EQ(session.modelCheck(kName, "a b&checksum=v1"), CloudSession::Outdated);
  const std::vector<json> requests = m_service.requestsGet();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/zoo/v1/public/models/o/z/m/check");
  EXPECT_EQ(requests[1]["query"], json({{"checksum", "a b&checksum=v1"}}));
  const json& headers = requests[1]["headers"];
  EXPECT_EQ(headers["token"], "secret token");
  EXPECT_EQ(headers["qv_version"], "1.4.0");
  EXPECT_EQ(headers["accept"], "application/json");

  EXPECT_NO_THROW(session.modelDownload(kName, m_dir + "/m.zip"));
  EXPECT_EQ(m_service.requestsGet().back()["headers"]["accept"], "application/octet-stream");
  EXPECT_TRUE(m_service.requestsGet().back()["query"].empty());
}

TEST_F(CloudSessionTest, CheckAnswers) {
  struct Case {
    std::string name;
    json rule;
    int result;  // -1: raises
    ErrorCode code;
    std::string message;
    size_t requests;
  };
  const std::string from = " from " + m_service.urlGet();
  const Case cases[] = {
      {"current", {{"json", {{"status", true}}}}, CloudSession::UpToDate, ErrorCode::Ok, "", 1},
      {"not current", {{"json", {{"status", false}}}}, CloudSession::Outdated, ErrorCode::Ok, "", 1},
      {"a server failure five times", {{"status", 503}}, CloudSession::NoResponse, ErrorCode::Ok, "", 5},
      {"no status", {{"json", json::object()}}, -1, ErrorCode::OperationFailed,
       "AI server model zoo: Ill-formed response when querying checksum of cloud model o/z/m" + from, 1},
      {"not JSON", {{"body", "yes"}}, -1, ErrorCode::ParseError,
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: 'y'",
       1},
      {"refused with a detail", {{"status", 403}, {"json", {{"detail", "Bad token"}}}}, -1, ErrorCode::OperationFailed,
       "AI server model zoo: Error querying checksum of cloud model o/z/m" + from + ": Bad token (status 403)", 1},
  };
  CloudSession session("", m_service.urlGet(), kTimeoutMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = c.rule;
    rule["route"] = "check";
    const size_t before = rulesSet(json::array({rule}));
    if (c.result >= 0) {
      EXPECT_EQ(session.modelCheck(kName, "v1"), c.result);
    } else {
      QVTest::expectRaise([&] { session.modelCheck(kName, "v1"); }, c.code, c.message);
    }
    EXPECT_EQ(m_service.requestsGet().size() - before, c.requests);
  }
  rulesSet(json::array({{{"route", "check"}, {"json", {{"status", "yes"}}}}}));
  QVTest::expectRaise<json::type_error>([&] { session.modelCheck(kName, "v1"); },
                                        "[json.exception.type_error.302] type must be boolean, but is string");
}

TEST_F(CloudSessionTest, DownloadFailures) {
  struct Case {
    std::string name;
    json rule;
    std::string message;
    size_t requests;
  };
  const std::string url = m_service.urlGet();
  const std::string prefix = "AI server model zoo: Error downloading cloud model o/z/m from " + url + ": ";
  const Case cases[] = {
      {"not found, with a detail", {{"status", 404}, {"json", {{"detail", "Model not found"}}}},
       prefix + "Model not found (status 404)", 1},
      {"not found, without JSON", {{"status", 404}, {"body", "nope"}}, prefix + "HTTP/1.1 404 Not Found (status 404)", 1},
      {"a server failure five times", {{"status", 503}}, prefix + "HTTP/1.1 503 Service Unavailable (status 503)", 5},
      // A redirect is not followed: the token would go along to wherever it points.
      {"a redirect", {{"status", 302}, {"body", "elsewhere"}}, prefix + "HTTP/1.1 302 Found (status 302)", 1},
      {"no Content-Length", {{"content_length", "omit"}},
       "AI server model zoo: `Content-Length` field is missing in the header response from " + url, 1},
      // A length that is no count of bytes, or one past a file's largest size, is named as such.
      {"a length that is no number", {{"content_length", "ten"}, {"body", "0123456789"}},
       "AI server model zoo: the reply from " + url + " has a `Content-Length` header that is no count of bytes "
       "(Invalid Content-Length: value)", 1},
      {"a length past 64 bits", {{"content_length", "99999999999999999999"}, {"body", "0123456789"}},
       "AI server model zoo: the reply from " + url + " has the `Content-Length` header '99999999999999999999', "
       "past the largest size a file can have, 9223372036854775807 bytes", 1},
      {"always short", {{"content_length", 100}, {"body", "0123456789"}, {"truncate", 10}},
       "AI server model zoo: Downloaded file size (10 bytes) does not match the Content-Length header value (100 "
       "bytes) for cloud model o/z/m from " + url, 5},
  };
  CloudSession session("", url, kTimeoutMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = c.rule;
    rule["route"] = "download";
    const size_t before = rulesSet(json::array({rule}));
    QVTest::expectRaise([&] { session.modelDownload(kName, m_dir + "/m.zip"); }, ErrorCode::OperationFailed,
                        c.message);
    EXPECT_EQ(m_service.requestsGet().size() - before, c.requests);
  }
  CloudSession unwritable("", url, kTimeoutMs);
  rulesSet(json::array());
  QVTest::expectRaise([&] { unwritable.modelDownload(kName, m_dir + "/missing/m.zip"); }, ErrorCode::FileWrite,
                      "AI server model zoo: Error writing file "
                      "" + m_dir + "/missing/m.zip: No such file or directory(2)");
}

// An archive longer than the limit is refused on its announced length before its body, or
// stopped once its bytes pass the limit; never retried, and its file is gone.
TEST_F(CloudSessionTest, DownloadsPastTheLimitAreRefusedOrStopped) {
  struct Case {
    std::string name;
    json rule;
    uint64_t limit;
    std::string outcome;  // empty: downloaded
  };
  const std::string prefix = "AI server model zoo: the archive of cloud model o/z/m from " + m_service.urlGet() + " ";
  const std::string setting = " bytes (setting zip_extract_limit_bytes in qv.json): the download was ";
  const std::string padding(400000, 'p');
  const Case cases[] = {
      {"announced 64 GiB", {{"content_length", 68719476736LL}, {"body", padding}}, 1 << 20,
       prefix + "announces 68719476736 bytes, past the limit of 1048576" + setting + "refused"},
      {"announced one byte too many", {{"body", padding}}, 399999,
       prefix + "announces 400000 bytes, past the limit of 399999" + setting + "refused"},
      {"no length announced", {{"content_length", "omit"}, {"body", padding}}, 100000,
       prefix + "sent more than 100000 bytes, past the limit of 100000" + setting + "stopped"},
      {"exactly the limit", {{"body", padding}}, 400000, ""},
  };
  CloudSession session("", m_service.urlGet(), kTimeoutMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = c.rule;
    rule["route"] = "download";
    const size_t before = rulesSet(json::array({rule}));
    const std::string archive = m_dir + "/big.zip";
    if (c.outcome.empty()) {
      session.modelDownload(kName, archive, c.limit);
      EXPECT_EQ(fs::file_size(archive), c.limit);
      continue;
    }
    QVTest::expectRaise([&] { session.modelDownload(kName, archive, c.limit); }, ErrorCode::OperationFailed,
                        c.outcome);
    EXPECT_EQ(m_service.requestsGet().size() - before, 1u);
    EXPECT_FALSE(fs::exists(archive));
  }
}

// The head of an archive's reply, line by line as libcurl hands it over: only a count of bytes
// past the limit refuses the archive at once; a length that is no count of bytes (which libcurl
// may let through) is named with the header once the reply has ended, not read as a huge one.
TEST_F(CloudSessionTest, AnAnnouncedLengthRefusesOnlyWhenItIsACountPastTheLimit) {
  struct Case {
    std::string value;
    std::string oversize;  // empty: not refused at the head
    std::string ended;     // what the reply's end raises; empty: the length
  };
  const std::string named = "AI server model zoo: the reply from " + m_service.urlGet() + " has the `Content-Length` header ";
  const Case cases[] = {
      {"2000000", "announces 2000000 bytes", ""},
      {"1048576", "", ""},
      {"-1", "", named + "'-1', which is no count of bytes"},
      {"+5", "", named + "'+5', which is no count of bytes"},
      {"99999999999999999999", "", named + "'99999999999999999999', past the largest size a file can have, "
                                           "9223372036854775807 bytes"},
  };
  CloudSession session("", m_service.urlGet(), kTimeoutMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    QV::CloudResponse response;
    EXPECT_TRUE(QV::cloudHeadLineTake(response, "HTTP/1.1 200 OK\r\n", true, 1 << 20));
    EXPECT_EQ(QV::cloudHeadLineTake(response, "Content-Length: " + c.value + "\r\n", true, 1 << 20),
              c.oversize.empty());
    EXPECT_EQ(response.oversize, c.oversize);
    if (!c.oversize.empty())
      continue;
    if (c.ended.empty())
      EXPECT_EQ(session.downloadLengthGet(response), std::stoull(c.value));
    else
      QVTest::expectRaise([&] { session.downloadLengthGet(response); }, ErrorCode::OperationFailed, c.ended);
  }
}

// The bytes of a failed answer never stay in the file: a repeated call and a new attempt both
// write the archive from its start.
TEST_F(CloudSessionTest, RetriedDownloadsWriteTheFileAfresh) {
  struct Case {
    std::string name;
    json rules;
    size_t requests;
  };
  const Case cases[] = {
      {"after server failures", {{{"route", "download"}, {"status", 500}, {"body", "garbage garbage"}, {"times", 2}}}, 3},
      {"after a short body", {{{"route", "download"}, {"truncate", 7}, {"times", 1}}}, 2},
  };
  CloudSession session("", m_service.urlGet(), kTimeoutMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = rulesSet(c.rules);
    const std::string archive = m_dir + "/m.zip";
    session.modelDownload(kName, archive);
    EXPECT_EQ(m_service.requestsGet().size() - before, c.requests);
    const std::string target = QVTest::scratchDirectoryMake();
    QV::ZipReadHelper(archive).extractAllTo(target, 1 << 20, 100);
    EXPECT_EQ(QVTest::fileRead(target + "/m/dummy.model"), "v1");
  }
}

TEST_F(CloudSessionTest, NoServiceMeansNoResponseOrATransportError) {
  const std::string url = m_service.urlGet();
  m_service.stop();
  CloudSession session("", url, kTimeoutMs);
  EXPECT_EQ(session.modelCheck(kName, "v1"), CloudSession::NoResponse);
  // The transport's own text follows; it names the time the attempt took.
  const QVTest::RaisedError raised = QVTest::expectRaise(
      [&] { session.modelDownload(kName, m_dir + "/m.zip"); }, ErrorCode::OperationFailed,
      "AI server model zoo: Error downloading cloud model o/z/m from "
      "" + url + ": Failed to connect to 127.0.0.1 port " +
          url.substr(url.rfind(':') + 1) + " after {ms} ms: Couldn't connect to server");
}

// Each part of a name is escaped on its own, so no name reaches another route of the service.
TEST_F(CloudSessionTest, NamePartsAreEscapedInRequestPaths) {
  struct Case {
    std::string name;
    std::string path;
  };
  const Case cases[] = {
      {"o/z/my model", "/zoo/v1/public/models/o/z/my%20model/check"},
      {"o/z/m?checksum=x#y", "/zoo/v1/public/models/o/z/m%3Fchecksum%3Dx%23y/check"},
      {"../z/m", "/zoo/v1/public/models/%2E%2E/z/m/check"},
      {"o/./m", "/zoo/v1/public/models/o/%2E/m/check"},
      {"o/z/a.b", "/zoo/v1/public/models/o/z/a.b/check"},
      {"o/z/%41", "/zoo/v1/public/models/o/z/%2541/check"},
      {"//", "/zoo/v1/public/models////check"},
  };
  CloudSession session("", m_service.urlGet(), kTimeoutMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      session.modelCheck(c.name, "v1");
    } catch (const QVException&) {
      // An unknown model is refused with 404; only the request matters here.
    }
    const json last = m_service.requestsGet().back();
    EXPECT_EQ(last["path"], c.path);
    EXPECT_EQ(last["name"], c.name);
  }
}

TEST(CloudNames, CacheFolderNamesEscapeEachPart) {
  struct Case {
    std::string url;
    std::string name;
    std::string folder;
    std::string model;
  };
  // The separator is escaped in every part; the model part as the archive names its folder is not.
  const Case cases[] = {
      {"https://zoo.example.com", "organization/zoo/my model", "zoo%2Eexample%2Ecom.organization.zoo.my%20model",
       "my%20model"},
      {"http://host:8080", "o/z/m", "host%3A8080.o.z.m", "m"},
      {"host/path", "o/z/m", "host%2Fpath.o.z.m", "m"},
      {"http://h", "//", "h...", ""},
      {"http://h", "a~b/-_/\xc3\xa9", "h.a~b.-_.%C3%A9", "%C3%A9"},
      {"http://h", "team.a/zoo/det", "h.team%2Ea.zoo.det", "det"},
      {"http://h", "team/a.zoo/det", "h.team.a%2Ezoo.det", "det"},
      {"http://h", "o/z/m.lock", "h.o.z.m%2Elock", "m.lock"},
      {"http://h", "o/z/%2E", "h.o.z.%252E", "%252E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.name);
    std::string model;
    EXPECT_EQ(QV::cacheNameGet(c.name, c.url, ".", &model), c.folder);
    EXPECT_EQ(model, c.model);
  }
  // One folder per model, and no folder is another model's lock file (its name and ".lock").
  std::set<std::string> names;
  const std::string modelNames[] = {"team.a/zoo/det", "team/a.zoo/det", "team/a/zoo.det", "o/z/m", "o/z/m.lock",
                                "o.z/m/", "o/z.m/", "o/z/.m", "./z/m", "/./z.m"};
  for (const std::string& name : modelNames) {
    const std::string folder = QV::cacheNameGet(name, "http://h.example:1", ".");
    EXPECT_TRUE(names.insert(folder).second) << name;
    EXPECT_TRUE(names.insert(folder + ".lock").second) << name;
  }
  EXPECT_EQ(QV::cloudModelNameSplit("a/b/c"), (std::array<std::string, 3>{"a", "b", "c"}));
}

TEST(CloudNames, ATokenWithALineBreakIsRefused) {
  QVTest::expectRaise([] { CloudSession("a\r\nhost: elsewhere", "http://127.0.0.1:1", 1000); },
                      ErrorCode::IncorrectParameter, "AI server model zoo: the cloud token holds a line break");
}

}  // namespace
