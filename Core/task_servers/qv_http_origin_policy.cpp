/*
 * Decides whether a request that carries an Origin header may be answered, by comparing that
 * origin with the request's Host. The constructor stores the own names in lower case, and check
 * lower-cases what it compares, so case never matters. The name must then be an IP literal,
 * "localhost" or an own name, which hostIsOwn tests after hostPartGet has cut off the port.
 */
#include "qv_http_origin_policy.h"

#include <algorithm>
#include <cctype>

#include "qv_string_utilities.h"

namespace QV {

namespace {

std::string lowerGet(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool isIpv4Literal(const std::string& host) {
  int parts = 0;
  size_t begin = 0;
  // The bound is <= so that a trailing dot yields one more, empty part: "1.2.3.4." is refused
  // there, as is an empty host.
  while (begin <= host.size()) {
    const size_t end = std::min(host.find('.', begin), host.size());
    const std::string part = host.substr(begin, end - begin);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(part) > 255)
      return false;
    ++parts;
    begin = end + 1;
  }
  return parts == 4;
}

// The host part of a Host header, in lower case: without its port, an IPv6 literal with its
// brackets.
std::string hostPartGet(const std::string& header) {
  std::string host = lowerGet(header);
  if (!host.empty() && host[0] == '[')
    return host.substr(0, host.find(']') == std::string::npos ? host.size() : host.find(']') + 1);
  const size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

}  // namespace

HttpOriginPolicy::HttpOriginPolicy(const std::vector<std::string>& ownNames) {
  for (const std::string& name : ownNames)
    if (!name.empty())
      m_ownNames.push_back(lowerGet(name));
}

bool HttpOriginPolicy::hostIsOwn(const std::string& header) const {
  const std::string host = hostPartGet(header);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  return isIpv4Literal(host) || host == "localhost" ||
         std::find(m_ownNames.begin(), m_ownNames.end(), host) != m_ownNames.end();
}

void HttpOriginPolicy::check(const HttpRequest& request) const {
  const std::string origin = request.headerGet("origin");
  if (origin.empty())
    return;
  const size_t scheme = origin.find("://");
  const std::string site = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
  const std::string host = request.headerGet("host");
  if (!site.empty() && lowerGet(site) == lowerGet(host) && hostIsOwn(host))
    return;
  throw OriginRefusal("HTTP AI server: request from the web origin '" + textQuote(origin) + "' is refused");
}

}  // namespace QV
