// The client of the cloud model zoo service for one model request: asks whether a cached copy is
// current and downloads a model's archive, over one HTTP session.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <functional>
#include <map>
#include <string>

#include "qv_curl.h"
#include "qv_model_zoo_base.h"

namespace QV {

// Header names compare without regard to case.
struct HttpHeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
  static bool equal(const std::string& a, const std::string& b);
};

// One HTTP exchange as the session saw it.
struct CloudResponse {
  long status = 0;         // 0: no HTTP response (connection, TLS or time-out failure)
  std::string body;        // of a check, or of a failed download
  std::map<std::string, std::string, HttpHeaderLess> headers;
  std::string error;       // the transport's text when status is 0
  std::string statusLine;  // "HTTP/1.1 404 Not Found"
  // Set when a download's body passed its limit, announced ("announces N bytes") or sent ("sent
  // more than N bytes"): the transfer was ended then, and is not repeated.
  std::string oversize;
};

// Every request sends the headers "token" (the access token) and "qv_version". Redirects are
// not followed, so the token never reaches a host other than the configured one, and only
// http and https are spoken, with TLS peers verified. Used by one thread at a time.
class CloudSession {
 public:
  // Name kept as callers know it; not to be renamed.
  enum check_result { UpToDate = 0, Outdated = 1, NoResponse = 2 };

  // timeout_ms bounds a download attempt; a fifth of it bounds connecting and a whole check.
  // bounds gives the calls of each exchange and the cancellation, which ends a transfer in
  // progress and any further call. Raises IncorrectParameter for a token that would break the
  // request's header lines.
  CloudSession(const std::string& token, const std::string& url, int timeout_ms,
               const CloudFetchBounds& bounds = CloudFetchBounds());
  ~CloudSession();
  CloudSession(const CloudSession&) = delete;
  CloudSession& operator=(const CloudSession&) = delete;

  // Runs request, repeating it at once while there is no HTTP response or the status is 500 or
  // more, the bounds' attempts at most (and no more once cancelled). The final response is returned when its status is 2xx, or when
  // serverFailuresTolerated and there was no usable answer; otherwise raises OperationFailed
  // with the description and the reply's "detail", status line or transport text.
  // A reply's Content-Length value as a count of bytes; raises OperationFailed naming the header
  // and what is wrong with it (no count of bytes, past a file's largest size).
  uintmax_t contentLengthParse(const std::string& value) const;

  // The length a download's reply announced (its Content-Length, contentLengthParse); raises
  // OperationFailed when it has none or one that is no count of bytes.
  uintmax_t downloadLengthGet(const CloudResponse& response) const;

  // Raises OperationFailed for a reply that is no success: the description and the reply's
  // "detail" (when its body is a JSON object with one), else its status line, and its status.
  [[noreturn]] void failureRaise(const CloudResponse& response, const std::string& description) const;

  // What a check's reply body says of the named model's copy: UpToDate or Outdated by its
  // boolean "status"; raises for a body that is not JSON or lacks a boolean "status".
  check_result checkReplyRead(const std::string& body, const std::string& name) const;

  // Name kept as callers know it; not to be renamed.
  CloudResponse make_request(const std::function<CloudResponse()>& request, const std::string& description,
                             bool serverFailuresTolerated);

  // Whether checksum is the current one of the named model; NoResponse when the service gave no
  // usable answer. Raises for replies that are not JSON or lack a boolean "status".
  check_result modelCheck(const std::string& name, const std::string& checksum);

  // The model's archive into path: up to the bounds' attempts while the size differs from the reply's
  // Content-Length, each one writing the file afresh. An archive announced longer than bytesMax
  // is refused before its transfer, and one that sends more is stopped there, raising
  // OperationFailed with a text that names the limit and its setting (zip_extract_limit_bytes);
  // the file is removed then.
  void modelDownload(const std::string& name, const std::string& path,
                     uint64_t bytesMax = std::numeric_limits<uint64_t>::max());

 private:
  // One GET of url + path; the body goes to sink when given and the status is 2xx.
  CloudResponse get(const std::string& path, const std::string& accept, long timeout_ms, std::FILE* sink,
                    const std::string& progressName, uint64_t bytesMax = std::numeric_limits<uint64_t>::max());

  std::string m_url;
  CurlEasy m_curl;  // the session's handle: connections are reused between requests
  CurlList m_headers;
  std::string m_token;
  int m_connectTimeout_ms;
  int m_timeout_ms;
  CloudFetchBounds m_bounds;
};

// One line of a reply's head into response, as the transfer hands it over (its line break at
// the end dropped): a status line ("HTTP/...") starts a new head (a redirect's or an interim
// reply's headers are dropped), a line with a colon is a header, its value without the blanks
// before it. archive: the line belongs to a successful download's head, whose Content-Length
// beyond bytesMax sets response.oversize and returns false, to end the transfer before its body.
bool cloudHeadLineTake(CloudResponse& response, std::string line, bool archive, uint64_t bytesMax);

// "%XX" (upper-case hexadecimal) for every byte but ASCII letters, digits, '-', '.', '_', '~'.
std::string urlEscape(const std::string& text);

// The organisation, zoo and model of organisation/zoo/model.
std::array<std::string, 3> cloudModelNameSplit(const std::string& name);

// The name of a model's folder in the cache: the address without its scheme, the organisation,
// the zoo and the model, each escaped and the separator's characters in them too ("%2E" for
// "."), joined by separator; so no two names share a folder. modelPart (may be null) receives
// the escaped model without that second escaping: the archive's folder and parameter file.
std::string cacheNameGet(const std::string& name, const std::string& url, const std::string& separator,
                         std::string* modelPart = nullptr);

// The request path of a model: its three parts escaped, so that no name changes the route; a
// part made of dots only has them escaped too, which no client or server folds away.
std::string cloudModelPathGet(const std::string& name);

}  // namespace QV
