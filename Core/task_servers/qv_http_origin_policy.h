// Which web pages the HTTP task server answers on the routes that change it, read its traces or
// act, and on its stream. Its replies allow every web origin to read them, so without this check
// a page of any site open in a local browser could shut the server down, read the traces or run
// the models: a request a page sent (one with an Origin) is answered only when the page is one of
// this very server, reached under a host name that only this server can have.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "qv_http_server.h"

namespace QV {

// Refusal of a request that a page of another site sent through a local browser: the server
// answers it with 403 and no CORS headers, apart from the failures of the operation.
class OriginRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpOriginPolicy {
 public:
  // ownNames: the names of this machine a page may reach the server under besides the IP literals
  // and "localhost", in any case; empty ones are left out.
  explicit HttpOriginPolicy(const std::vector<std::string>& ownNames = {});

  // A request without an Origin passes; one with an Origin passes when what follows the Origin's
  // scheme is its Host (case aside) and that Host's name is an IP literal, "localhost" or an own
  // name. Otherwise raises OriginRefusal: "HTTP AI server: request from the web origin '<origin>'
  // is refused", the origin quoted (textQuote).
  void check(const HttpRequest& request) const;

 private:
  // A Host that no name service answers for: a page cannot reach this server under it by making
  // a name of its own resolve to this machine (DNS rebinding).
  bool hostIsOwn(const std::string& header) const;

  std::vector<std::string> m_ownNames;  // in lower case
};

}  // namespace QV
