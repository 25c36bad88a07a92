/*
 * Queries a model service over HTTP and downloads model archives to disk. modelCheck and
 * modelDownload hand a closure around get to make_request, which repeats it while the service
 * gives no usable answer and turns final failures into errors. get runs one blocking libcurl
 * transfer, whose callbacks share a Transfer and fill a CloudResponse with headers, body or the
 * reason for a refusal. modelDownload then judges the file by comparing its size with the
 * announced length. All requests use the session's single curl handle, so they must not run at the
 * same time.
 */
#include "qv_cloud_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_model_zoo_base.h"
#include "qv_platform.h"
#include "qv_settings.h"
#include "qv_string_utilities.h"

namespace QV {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kClientVersion = "1.4.0";
// Replies other than archives are small; a larger one is not what the service sends.
constexpr size_t kBodyKeptMax = size_t{1} << 20;
// A download shows its progress once it has taken this long, then this often.
constexpr auto kProgressDelay = std::chrono::seconds(1);
constexpr auto kProgressInterval = std::chrono::milliseconds(500);

// What the callbacks of one transfer share.
struct Transfer {
  CURL* curl = nullptr;
  CloudResponse* response = nullptr;
  // Null when the reply's body is to be kept in memory.
  std::FILE* sink = nullptr;
  // The callback only notes the failed write; get throws once libcurl has returned, so no
  // exception passes through the C library.
  bool sinkFailed = false;
  int sinkErrno = 0;
  // Progress of a download; the name is empty for other requests.
  std::string progressName;
  Clock::time_point start = Clock::now();
  // Holds a report's time only once reported is true.
  Clock::time_point lastReport;
  bool reported = false;
  bool terminal = false;
  // The function pointed to may itself be empty, so both the pointer and the function are tested
  // before the call.
  const std::function<bool()>* cancelled = nullptr;
  // The most bytes the sink may receive, and those it received.
  uint64_t bytesMax = std::numeric_limits<uint64_t>::max();
  uint64_t bytesReceived = 0;
};

bool statusSuccessful(const Transfer& transfer) {
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

// libcurl hands over one whole header line per call, without a terminating NUL. Returning 0
// instead of the line's size makes it end the transfer.
size_t headerReceive(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const bool archive = transfer.sink != nullptr && statusSuccessful(transfer);
  return cloudHeadLineTake(*transfer.response, std::string(data, bytes), archive, transfer.bytesMax) ? bytes : 0;
}

size_t bodyReceive(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  // Only a successful reply is the archive: an error's body is kept for its "detail".
  if (transfer.sink != nullptr && status >= 200 && status < 300) {
    // Also without an announced length, or past it, nothing beyond the limit lands.
    if (bytes > transfer.bytesMax - transfer.bytesReceived) {
      transfer.response->oversize = "sent more than " + std::to_string(transfer.bytesMax) + " bytes";
      return 0;
    }
    // Counted only after the check, so bytesReceived never passes bytesMax and the subtraction
    // above cannot wrap. With a limit of 1000 and 900 received, a chunk of 100 is taken and one of
    // 101 ends the transfer.
    transfer.bytesReceived += bytes;
    if (std::fwrite(data, 1, bytes, transfer.sink) != bytes) {
      transfer.sinkFailed = true;
      transfer.sinkErrno = Platform::osErrorLast();
      return 0;  // ends the transfer
    }
    return bytes;
  }
  std::string& body = transfer.response->body;
  // Keeps what still fits and drops the rest, but reports the whole chunk as taken so that the
  // transfer goes on. With 1048000 bytes kept there is room for 576 more. The inner min stops the
  // subtraction from wrapping.
  body.append(data, std::min(bytes, kBodyKeptMax - std::min(kBodyKeptMax, body.size())));
  return bytes;
}

void progressShow(Transfer& transfer, curl_off_t total, curl_off_t done, bool last) {
  // An unknown size can arrive as -1, which would become a huge number when cast; clamped to 0, it
  // selects the form without a total.
  const unsigned long long doneBytes = static_cast<unsigned long long>(std::max<curl_off_t>(done, 0));
  const unsigned long long totalBytes = static_cast<unsigned long long>(std::max<curl_off_t>(total, 0));
  const double percent = totalBytes > 0 ? 100.0 * static_cast<double>(doneBytes) / static_cast<double>(totalBytes) : 0;
  if (transfer.terminal) {
    if (totalBytes > 0)
      std::fprintf(stderr, "\rDownloading %s: %llu of %llu bytes (%.0f%%)", transfer.progressName.c_str(), doneBytes,
                   totalBytes, percent);
    else
      std::fprintf(stderr, "\rDownloading %s: %llu bytes", transfer.progressName.c_str(), doneBytes);
    // Each report rewrites the same terminal line, so only the last one ends it; later output then
    // starts on a line of its own.
    if (last)
      std::fputc('\n', stderr);
    std::fflush(stderr);
  } else {
    QV_TRACE_POINT(CoreModelZoo, "CoreModelZoo::CloudSession::modelDownload::progress", Detailed,
                   "%s: %llu of %llu bytes (%.0f%%)", transfer.progressName.c_str(), doneBytes, totalBytes, percent);
  }
}

int progressReceive(void* user, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t, curl_off_t) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  // Non-zero aborts the transfer; the library calls this at least once a second, also while
  // the peer sends nothing.
  if (transfer.cancelled != nullptr && *transfer.cancelled && (*transfer.cancelled)())
    return 1;
  // Tested after the cancellation, which also has to work for requests that show no progress.
  if (transfer.progressName.empty())
    return 0;
  const Clock::time_point now = Clock::now();
  if (now - transfer.start < kProgressDelay || (transfer.reported && now - transfer.lastReport < kProgressInterval))
    return 0;
  transfer.reported = true;
  transfer.lastReport = now;
  progressShow(transfer, downloadTotal, downloaded, false);
  return 0;
}

// Drops the result of fclose, so it serves the error paths; modelDownload releases the file and
// closes it itself where a failed close matters.
struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != nullptr)
      std::fclose(file);
  }
};

std::string osErrorDescribe(int error) { return Platform::osErrorText(error) + "(" + std::to_string(error) + ")"; }

}  // namespace

// Files one header line into the response; false asks for the transfer to be ended, with the
// reason left in oversize. Lines without a colon, such as the empty one that closes the headers,
// are passed over.
bool cloudHeadLineTake(CloudResponse& response, std::string line, bool archive, uint64_t bytesMax) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  // A status line opens a new block of headers. One transfer can bring several, for example an
  // interim "100 Continue" before the real reply, and clearing the map keeps the earlier block's
  // fields out of the final one.
  if (line.rfind("HTTP/", 0) == 0) {
    response.statusLine = line;
    response.headers.clear();
    return true;
  }
  // Only the first colon separates, so "X: 10:20" gives the name "X" and the value "10:20".
  const size_t colon = line.find(':');
  if (colon == std::string::npos)
    return true;
  const size_t valueStart = line.find_first_not_of(" \t", colon + 1);
  const std::string value = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
  response.headers[line.substr(0, colon)] = value;
  // An archive announced larger than the limit is refused before its first byte.
  // A length that is no count of bytes ("-1", which strtoull would wrap) is named once the reply
  // has ended (downloadLengthGet).
  if (archive && HttpHeaderLess::equal(line.substr(0, colon), "Content-Length") && !value.empty() &&
      value.find_first_not_of("0123456789") == std::string::npos) {
    char* end = nullptr;
    // strtoull reports overflow only through errno, which it does not clear on success. A number
    // too large for it is not judged here but left to contentLengthParse.
    errno = 0;
    const unsigned long long announced = std::strtoull(value.c_str(), &end, 10);
    if (errno == 0 && announced > bytesMax) {
      response.oversize = "announces " + std::to_string(announced) + " bytes";
      return false;
    }
  }
  return true;
}

// Two names are equal when neither sorts before the other, so this agrees with the ordering
// whatever the letter case.
bool HttpHeaderLess::equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !HttpHeaderLess()(a, b) && !HttpHeaderLess()(b, a);
}

bool HttpHeaderLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts matter because tolower is undefined for negative values, which a plain char can
    // hold. "Content-Length" and "content-length" compare as equal, as HTTP header names ignore
    // case.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// Leaves ASCII letters, digits and "-._~" alone and writes every other byte as "%" and two
// upper-case hex digits: "a b/c" becomes "a%20b%2Fc". A character of several UTF-8 bytes becomes
// several such groups.
std::string urlEscape(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // The bound keeps a locale that counts bytes from 0x80 up as letters from letting them
    // through.
    if (std::isalnum(byte) != 0 && byte < 0x80) {
      escaped += c;
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += digits[byte >> 4];
      escaped += digits[byte & 0xF];
    }
  }
  return escaped;
}

// Cuts at the first two slashes only, and the third part takes whatever remains: "a/b/c/d" gives
// "a", "b" and "c/d". Missing parts are empty, so "a" gives "a", "" and "".
std::array<std::string, 3> cloudModelNameSplit(const std::string& name) {
  std::array<std::string, 3> parts;
  size_t start = 0;
  for (size_t i = 0; i < 3; ++i) {
    const size_t slash = i < 2 ? name.find('/', start) : std::string::npos;
    parts[i] = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // With no slash left, start moves to the end of the name, where substr still returns an empty
    // string instead of throwing.
    start = slash == std::string::npos ? name.size() : slash + 1;
  }
  return parts;
}

// Joins the host and the three name parts into one folder name. With the separator "_", the host
// "h" and the name "a/b_c/d" it gives "h_a_b%5Fc_d". modelPart, if given, receives the third part
// with URL escaping only, so it differs from the folder's last part when that holds a separator
// character.
std::string cacheNameGet(const std::string& name, const std::string& url, const std::string& separator,
                         std::string* modelPart) {
  // The separator's characters are escaped in every part as well, so that the parts can be told
  // apart again: two models never share a folder, and the folder name plus any suffix holding a
  // separator (the lock file's ".lock") is no model's folder.
  const auto partEscape = [&separator](const std::string& part) {
    static const char digits[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : urlEscape(part)) {
      if (separator.find(c) == std::string::npos) {
        escaped += c;
      } else {
        escaped += '%';
        escaped += digits[static_cast<unsigned char>(c) >> 4];
        escaped += digits[static_cast<unsigned char>(c) & 0xF];
      }
    }
    return escaped;
  };
  const size_t scheme = url.find("://");
  // Everything after the scheme counts, port and path included; the same address under http and
  // https therefore maps to the same folder.
  const std::string host = scheme == std::string::npos ? url : url.substr(scheme + 3);
  const std::array<std::string, 3> parts = cloudModelNameSplit(name);
  if (modelPart != nullptr)
    *modelPart = urlEscape(parts[2]);
  return partEscape(host) + separator + partEscape(parts[0]) + separator + partEscape(parts[1]) + separator +
         partEscape(parts[2]);
}

std::string cloudModelPathGet(const std::string& name) {
  std::string path;
  const std::array<std::string, 3> parts = cloudModelNameSplit(name);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (i > 0)
      path += '/';
    // urlEscape lets dots through, so a part such as ".." would stand in the URL as a step up the
    // path. Parts made only of dots get "%2E" for each one, while "v1.2" keeps its dot.
    if (!part.empty() && part.find_first_not_of('.') == std::string::npos) {
      // This i hides the outer one, so the count of dots does not disturb the index of the part.
      for (size_t i = 0; i < part.size(); ++i)
        path += "%2E";
    } else {
      path += urlEscape(part);
    }
  }
  return path;
}

// Connecting gets a fifth of the whole time: 10000 ms leaves 2000 ms. modelCheck uses that same
// fifth as the limit for its entire request.
CloudSession::CloudSession(const std::string& token, const std::string& url, int timeout_ms,
                           const CloudFetchBounds& bounds)
    : m_url(url), m_token(token), m_connectTimeout_ms(timeout_ms / 5), m_timeout_ms(timeout_ms), m_bounds(bounds) {
  // A line break in the token would end its header line and start headers of its own.
  if (std::any_of(token.begin(), token.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
    QV_ERROR(ErrorCode::IncorrectParameter, "AI server model zoo: the cloud token holds a line break");
  m_curl = curlEasyMake();
  if (!m_curl)
    QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: cannot create an HTTP session");
  curlListAppend(m_headers, ("token: " + token).c_str());
  curlListAppend(m_headers, std::string("qv_version: ").append(kClientVersion).c_str());
}

CloudSession::~CloudSession() = default;

// Runs one GET and reports nearly every failure in the returned response, through status, error
// and oversize. Only a failed write to the sink throws. With a sink, a 2xx body goes to the file
// and any other body into the response.
CloudResponse CloudSession::get(const std::string& path, const std::string& accept, long timeout_ms,
                                std::FILE* sink, const std::string& progressName, uint64_t bytesMax) {
  CURL* curl = m_curl.get();
  CloudResponse response;
  Transfer transfer;
  transfer.curl = curl;
  transfer.response = &response;
  transfer.sink = sink;
  transfer.progressName = progressName;
  transfer.terminal = Platform::stderrIsTerminal();
  transfer.cancelled = &m_bounds.cancelled;
  transfer.bytesMax = bytesMax;

  // The session's headers plus this request's "accept"; the list must outlive the transfer.
  CurlList headers;
  // Copied for each request, because appending to m_headers itself would pile up one "accept" line
  // per call.
  for (const curl_slist* item = m_headers.get(); item != nullptr; item = item->next)
    curlListAppend(headers, item->data);
  curlListAppend(headers, ("accept: " + accept).c_str());

  char errorText[CURL_ERROR_SIZE] = {0};
  const std::string url = m_url + path;
  // The handle still holds pointers to the previous call's locals, such as its Transfer and error
  // buffer. The reset drops them before anything else happens, and all options are then set anew;
  // open connections survive it for reuse.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The token is a custom header, which libcurl would also send to the target of a redirect. A 3xx
  // reply is therefore not followed and ends in failureRaise.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes libcurl check that the certificate was issued for the host being contacted.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // 0 would mean "no limit" to the library.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(m_connectTimeout_ms, 1)));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max(timeout_ms, 1L));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &headerReceive);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &bodyReceive);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (!progressName.empty() || m_bounds.cancelled) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &progressReceive);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // Progress calls are off by default; without this line neither reports nor cancellation would
    // work.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode result = curl_easy_perform(curl);
  // Tested before the curl result, which would only say that a callback refused data. The same
  // holds for oversize below.
  if (transfer.sinkFailed)
    throw std::runtime_error("Error writing the downloaded data: " + osErrorDescribe(transfer.sinkErrno));
  // A reply cut short keeps its status: the caller compares the size it got with the one announced.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  if (!response.oversize.empty())
    response.error = "the archive " + response.oversize;
  else if (result == CURLE_ABORTED_BY_CALLBACK)
    response.error = "the request was cancelled";
  else if (result != CURLE_OK)
    response.error = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(result));
  if (transfer.reported) {
    curl_off_t total = -1;
    curl_off_t done = 0;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &done);
    progressShow(transfer, total, done, true);
  }
  return response;
}

// Accepts digits only and raises on anything else, an empty value included. Signs, spaces and
// lists of lengths are refused.
uintmax_t CloudSession::contentLengthParse(const std::string& value) const {
  constexpr uintmax_t kLargest = static_cast<uintmax_t>(std::numeric_limits<int64_t>::max());
  std::string wrong;
  uintmax_t length = 0;
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
    wrong = "which is no count of bytes";
  } else {
    for (const char digit : value) {
      const uintmax_t units = static_cast<uintmax_t>(digit - '0');
      // Asks before multiplying whether the next digit still fits, so length cannot overflow. The
      // largest value ends in 807: after 922337203685477580 a final 7 passes, since (kLargest - 7)
      // / 10 equals that number, while an 8 gives one less and is refused.
      if (length > (kLargest - units) / 10) {
        wrong = "past the largest size a file can have, " + std::to_string(kLargest) + " bytes";
        break;
      }
      length = length * 10 + units;
    }
  }
  if (!wrong.empty())
    QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: the reply from " + m_url +
                                             " has the `Content-Length` header '" + textQuote(value) + "', " + wrong);
  return length;
}

// Calls request until it gets a status from 1 to 499, a size refusal or a cancellation, or until
// the attempts run out; 0 attempts still means one call. With three attempts, 503, 503, 200
// returns the third reply. The closure must be able to run repeatedly. An exception from it is not
// retried but raised again with the description.
CloudResponse CloudSession::make_request(const std::function<CloudResponse()>& request,
                                         const std::string& description, bool serverFailuresTolerated) {
  CloudResponse response;
  try {
    for (int call = 0; call < std::max(m_bounds.attempts, 1); ++call) {
      response = request();
      if ((response.status > 0 && response.status < 500) || !response.oversize.empty() ||
          (m_bounds.cancelled && m_bounds.cancelled()))
        break;
    }
  } catch (const std::exception& e) {
    QV_RERAISE(e, description);
  }
  const bool unanswered = response.status == 0 || response.status >= 500;
  if (serverFailuresTolerated && unanswered)
    return response;
  if (response.status == 0)
    QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: " + description + ": " + response.error);
  // A 2xx reply is returned even when its error is set, as after a broken transfer or a size
  // refusal; modelDownload detects both.
  if (response.status >= 200 && response.status < 300)
    return response;
  failureRaise(response, description);
}

// Always raises, which make_request relies on as its last step. A 404 whose body has the "detail"
// text "no such model" ends in "no such model (status 404)"; without a "detail" the HTTP status
// line is used.
void CloudSession::failureRaise(const CloudResponse& response, const std::string& description) const {
  nlohmann::json reply;
  try {
    reply = QV_JSON_PARSE(response.body);
  } catch (const std::exception&) {
    // Not JSON: the status line tells what happened.
  }
  const std::string status = " (status " + std::to_string(response.status) + ")";
  if (reply.is_object() && reply.contains("detail")) {
    const nlohmann::json& detail = reply["detail"];
    QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: " + description + ": " +
                                             (detail.is_string() ? detail.get<std::string>() : detail.dump()) + status);
  }
  QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: " + description + ": " + response.statusLine + status);
}

CloudSession::check_result CloudSession::modelCheck(const std::string& name, const std::string& checksum) {
  QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::CloudSession::modelCheck", Detailed);
  const std::string path =
      "/zoo/v1/public/models/" + cloudModelPathGet(name) + "/check?checksum=" + urlEscape(checksum);
  const std::string description = "Error querying checksum of cloud model " + textQuote(name) + " from " + m_url;
  const CloudResponse response = make_request(
      [&] { return get(path, "application/json", m_connectTimeout_ms, nullptr, std::string()); }, description, true);
  // The same test as in make_request: tolerated failures come back as a value, while a 4xx status
  // has already raised there.
  if (response.status == 0 || response.status >= 500)
    return NoResponse;
  return checkReplyRead(response.body, name);
}

CloudSession::check_result CloudSession::checkReplyRead(const std::string& body, const std::string& name) const {
  const nlohmann::json reply = QV_JSON_PARSE(body);
  // A "status" that is not a boolean makes get<bool>() throw; it is not read as Outdated.
  if (reply.is_object() && reply.contains("status"))
    return reply["status"].get<bool>() ? UpToDate : Outdated;
  QV_ERROR(ErrorCode::OperationFailed,
           "AI server model zoo: Ill-formed response when querying checksum of cloud model " + textQuote(name) + " from " + m_url);
}

// Repeats on two levels: make_request retries calls without a usable answer, and this loop starts
// over when the file's size is wrong. With three attempts, up to nine GETs can be sent. The loop
// is left only by the return on matching sizes or by an error.
void CloudSession::modelDownload(const std::string& name, const std::string& path, uint64_t bytesMax) {
  const std::string route = "/zoo/v1/public/models/" + cloudModelPathGet(name);
  const std::string description = "Error downloading cloud model " + textQuote(name) + " from " + m_url;
  const int attempts = std::max(m_bounds.attempts, 1);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    QV_TRACE_SCOPE(CoreModelZoo, "CoreModelZoo::CloudSession::modelDownload", Detailed, "attempt %d", attempt);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file)
      QV_ERROR(ErrorCode::FileWrite, "AI server model zoo: Error writing file " + path + ": " +
                                         osErrorDescribe(Platform::osErrorLast()));
    bool first = true;
    const CloudResponse response = make_request(
        [&] {
          // A call repeated after a failed answer writes the file afresh, not after that
          // answer's bytes.
          if (!first) {
            // freopen closes the old stream even when it fails, so ownership is released first;
            // otherwise the unique_ptr would close it a second time.
            std::FILE* reopened = std::freopen(path.c_str(), "wb", file.release());
            if (reopened == nullptr)
              throw std::runtime_error("AI server model zoo: Error writing file " + path + ": " +
                                       osErrorDescribe(Platform::osErrorLast()));
            file.reset(reopened);
          }
          first = false;
          return get(route, "application/octet-stream", m_timeout_ms, file.get(), name, bytesMax);
        },
        description, false);
    if (!response.oversize.empty()) {
      // Closed before the removal, because Windows does not normally delete a file that is still
      // open.
      file.reset();
      std::error_code ec;
      std::filesystem::remove(path, ec);
      QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: the archive of cloud model " + textQuote(name) +
                                               " from " + m_url + " " + response.oversize + ", past the limit of " +
                                               std::to_string(bytesMax) + " bytes (setting " +
                                               kSettingZipExtractLimitBytes + " in qv.json): the download was " +
                                               (response.oversize.rfind("announces", 0) == 0 ? "refused" : "stopped"));
    }
    // Buffered bytes may reach the disk only at this close, so a full disk can first show here. It
    // must also precede file_size, which would otherwise miss them.
    if (std::fclose(file.release()) != 0)
      QV_ERROR(ErrorCode::FileWrite, "AI server model zoo: Error closing file " + path + ": " +
                                         osErrorDescribe(Platform::osErrorLast()));
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
      QV_ERROR(ErrorCode::ResourceAccess, "AI server model zoo: Failed to download model " + textQuote(name) + " from " + m_url);
    const uintmax_t expected = downloadLengthGet(response);
    const uintmax_t size = std::filesystem::file_size(path);
    // A connection lost after 3000 of 5000 announced bytes still has status 200 and passes
    // make_request; this comparison catches it and the next attempt begins with an emptied file.
    if (size == expected)
      return;
    if (attempt == attempts - 1 || (m_bounds.cancelled && m_bounds.cancelled()))
      QV_ERROR(ErrorCode::OperationFailed,
               "AI server model zoo: Downloaded file size (" + std::to_string(size) +
                   " bytes) does not match the Content-Length header value (" + response.headers.at("Content-Length") +
                   " bytes) for cloud model " + textQuote(name) + " from " + m_url);
  }
}

// Raises when no length was announced, as in a chunked reply, because modelDownload would then
// have nothing to compare the file with.
uintmax_t CloudSession::downloadLengthGet(const CloudResponse& response) const {
  const auto length = response.headers.find("Content-Length");
  if (length == response.headers.end()) {
    // libcurl ends a reply whose length is no number before the header reaches this session.
    if (response.error.rfind("Invalid Content-Length", 0) == 0)
      QV_ERROR(ErrorCode::OperationFailed, "AI server model zoo: the reply from " + m_url +
                                               " has a `Content-Length` header that is no count of bytes (" +
                                               response.error + ")");
    QV_ERROR(ErrorCode::OperationFailed,
             "AI server model zoo: `Content-Length` field is missing in the header response from " + m_url);
  }
  return contentLengthParse(length->second);
}

}  // namespace QV
