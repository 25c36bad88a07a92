// The routes of HttpServer: their patterns, their matching and URL decoding, and the dispatch of a
// request to the route it matches.
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "qv_http_server_parts.h"

namespace QV {

namespace HttpParts {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  // Negative, so that urlDecode can tell a non-digit from the digit 0.
  return -1;
}

}  // namespace

std::string urlDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape is decoded only when both hex digits are there: "%41" gives 4 * 16 + 1 = 65, "A",
    // while "%4" at the end or "%zz" is copied as it stands.
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Empty segments are dropped, so "/a//b/" and "a/b" both give "a" and "b", and "/" gives none.
std::vector<std::string> segmentsSplit(const std::string& path) {
  std::vector<std::string> segments;
  size_t begin = 0;
  while (begin < path.size()) {
    if (path[begin] == '/') {
      ++begin;
      continue;
    }
    const size_t end = std::min(path.find('/', begin), path.size());
    segments.push_back(path.substr(begin, end - begin));
    begin = end;
  }
  return segments;
}

namespace {

bool isDouble(const std::string& text) {
  // strtod would skip leading white space, and on an empty text its end would equal the text's
  // end, so both are refused first.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
    return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "1.5x" stops at the "x" and is no match.
  return end == text.c_str() + text.size();
}

}  // namespace

// Segments are decoded only after the path was split, so "a%2Fb" stays one segment and reaches the
// handler as "a/b". Fixed segments are compared undecoded and case-sensitively. On false,
// parameters may hold values from the segments before the mismatch.
bool routeMatch(const Route& route, const std::vector<std::string>& segments, std::vector<std::string>& parameters) {
  if (route.segments.size() != segments.size())
    return false;
  parameters.clear();
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& pattern = route.segments[i];
    if (pattern == "<str>") {
      parameters.push_back(urlDecode(segments[i], false));
    } else if (pattern == "<double>") {
      const std::string value = urlDecode(segments[i], false);
      if (!isDouble(value))
        return false;
      parameters.push_back(value);
    } else if (pattern != segments[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace HttpParts

using HttpParts::Route;

// Routes are tried in the order they were added, and the first with both path and method wins. A
// path match with another method only sets pathKnown, which later separates 405 from 404.
HttpResponse HttpServer::Impl::dispatch(HttpRequest& request, bool& matched) {
  const std::vector<std::string> segments = HttpParts::segmentsSplit(request.path);
  std::vector<std::string> parameters;
  bool pathKnown = false;
  for (const Route& route : m_routes) {
    if (!HttpParts::routeMatch(route, segments, parameters))
      continue;
    pathKnown = true;
    if (route.method != request.method)
      continue;
    // Set before the handler runs, so that it holds even when the handler throws and the error
    // reply is returned.
    matched = true;
    try {
      return route.handler(request, parameters);
    } catch (const std::exception& e) {
      return errorReply(e.what());
    } catch (...) {
      return errorReply("Unknown exception");
    }
  }
  if (!pathKnown)
    return HttpResponse{404, "Not Found", "text/plain"};
  // Reached only when no matching route was added for OPTIONS itself.
  if (request.method == "OPTIONS")
    return HttpResponse{204, std::string(), std::string()};
  return HttpResponse{405, "Method Not Allowed", "text/plain"};
}

void HttpServer::route(const std::string& method, const std::string& pattern, Handler handler) {
  // Split as request paths are, so slashes at the ends of a pattern make no difference.
  m_impl->m_routes.push_back(Route{method, HttpParts::segmentsSplit(pattern), std::move(handler)});
}

void HttpServer::webSocketRoute(const std::string& path, WebSocketHandlers handlers) {
  // Keyed by the path as given, without splitting; adding the same path again replaces its
  // handlers.
  m_impl->m_webSocketRoutes[path] = std::move(handlers);
}

}  // namespace QV
