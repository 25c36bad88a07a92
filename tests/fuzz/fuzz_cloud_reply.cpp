// The cloud zoo's reading of the service's replies, on any bytes a service sends. The input's
// first byte picks the reply and its setting; the rest is what the service sent:
// - a check's body: read as UpToDate or Outdated exactly when it is a JSON object whose
//   "status" is a boolean, which it then gives; else refused (a "status" of another kind with
//   the JSON library's type error, as the session documents);
// - a failed reply's body (any status of 300 to 599: a redirect is not followed): always
//   refused, naming the status;
// - a download's head, line by line as the transfer hands it over (status lines of redirects
//   and interim replies among them), for an archive of a limit of 0 to 255 bytes or none: a head
//   the session lets through never announces, in a Content-Length that a count of bytes can be
//   read from, more than the limit; the length read is a header the last head holds.
// Every other refusal is the framework's error; anything else (another exception, a crash, a
// sanitizer report) is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_cloud_session.h"
#include "qv_error_handling.h"

namespace {

using QV::CloudResponse;
using QV::CloudSession;

void check(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "cloud reply fault: %s\n", what.c_str());
    std::abort();
  }
}

void refusalCheck(const QVException& e) {
  check(e.code() == static_cast<int>(QV::ErrorCode::OperationFailed) ||
            e.code() == static_cast<int>(QV::ErrorCode::ParseError),
        std::string("unexpected error: ") + e.what());
}

void checkReply(const CloudSession& session, const std::string& body) {
  CloudSession::check_result result = CloudSession::NoResponse;
  try {
    result = session.checkReplyRead(body, "org/zoo/model");
  } catch (const QVException& e) {
    refusalCheck(e);
    return;
  } catch (const nlohmann::json::type_error& e) {
    // A "status" that is no boolean, as the session says it raises.
    check(e.id == 302, std::string("a check's reply refused with another type error: ") + e.what());
    return;
  } catch (const std::exception& e) {
    check(false, std::string("a check's reply refused with another error: ") + e.what());
  }
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  check(!reply.is_discarded() && reply.is_object() && reply.contains("status") && reply["status"].is_boolean(),
        "a check's reply read without a boolean status");
  check(result == (reply["status"].get<bool>() ? CloudSession::UpToDate : CloudSession::Outdated),
        "a check's reply read otherwise than its status says");
}

void failedReply(const CloudSession& session, long status, const std::string& body) {
  CloudResponse response;
  response.status = status;
  response.statusLine = "HTTP/1.1 " + std::to_string(status) + " Something";
  response.body = body;
  try {
    session.failureRaise(response, "Error downloading cloud model");
  } catch (const QVException& e) {
    check(e.code() == static_cast<int>(QV::ErrorCode::OperationFailed), std::string("unexpected error: ") + e.what());
    check(std::string(e.what()).find("(status " + std::to_string(status) + ")") != std::string::npos,
          "a failure that names no status");
    return;
  } catch (const std::exception& e) {
    check(false, std::string("a failed reply refused with another error: ") + e.what());
  }
  check(false, "a failed reply not refused");
}

void downloadHead(const CloudSession& session, bool limited, uint64_t bytesMax, const std::string& bytes) {
  CloudResponse response;
  bool ended = false;
  size_t lastHead = 0;  // where the last status line began
  for (size_t at = 0; at < bytes.size() && !ended;) {
    const size_t end = bytes.find('\n', at);
    const std::string line = bytes.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    if (line.rfind("HTTP/", 0) == 0)
      lastHead = at;
    ended = !QV::cloudHeadLineTake(response, line, true, bytesMax);
    at = end == std::string::npos ? bytes.size() : end + 1;
  }
  check(ended == !response.oversize.empty(), "a transfer ended without saying why, or the reverse");
  check(response.statusLine.empty() || response.statusLine.rfind("HTTP/", 0) == 0, "status line " + response.statusLine);
  for (const auto& header : response.headers) {
    check(header.first.find(':') == std::string::npos, "a header name with a colon");
    check(header.second.empty() || (header.second.back() != '\n' && header.second.back() != '\r' &&
                                    header.second.front() != ' ' && header.second.front() != '\t'),
          "a header value with its blanks or line break");
  }
  if (ended)
    return;
  uintmax_t length = 0;
  try {
    length = session.downloadLengthGet(response);
  } catch (const QVException& e) {
    refusalCheck(e);
    return;
  } catch (const std::exception& e) {
    check(false, std::string("a download's length refused with another error: ") + e.what());
  }
  check(!limited || length <= bytesMax, "a head let through that announces " + std::to_string(length) +
                                            " bytes, past the limit of " + std::to_string(bytesMax));
  check(length <= static_cast<uintmax_t>(std::numeric_limits<int64_t>::max()), "a length past a file's largest size");
  check(bytes.find(std::to_string(length), lastHead) != std::string::npos || length == 0,
        "a length the last head does not hold");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const CloudSession* session = new CloudSession("token", "http://127.0.0.1:9", 1000);
  if (size < 2)
    return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 3) {
    case 0:
      checkReply(*session, rest);
      break;
    case 1:
      failedReply(*session, 300 + data[1] % 300, rest);
      break;
    default: {
      const bool limited = (data[0] & 0x80) != 0;
      downloadHead(*session, limited, limited ? data[1] : std::numeric_limits<uint64_t>::max(), rest);
      break;
    }
  }
  return 0;
}
