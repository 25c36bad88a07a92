#include "qv_websocket_reply.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "qv_error_handling.h"

namespace easywsclient {

namespace http = boost::beast::http;

using QV::ErrorCode;

namespace {

// Whether ec is the parser's error e. Told by value and category name, not by the category's
// address: the servers' target compiles Beast apart, so a program that links both holds two
// instances of the category.
bool parseErrorIs(const boost::system::error_code& ec, http::error e) {
  const boost::system::error_code wanted = http::make_error_code(e);
  return ec.value() == wanted.value() && std::strcmp(ec.category().name(), wanted.category().name()) == 0;
}

}  // namespace

// Only the head is parsed (the parser stops after it): a refusal's body is read by the caller,
// within its own bound, and a 101 has none.
struct UpgradeReplyReader::Parser {
  http::response_parser<http::empty_body> parser;
};

UpgradeReplyReader::UpgradeReplyReader(const std::string& url) : m_url(url), m_parser(std::make_unique<Parser>()) {
  m_parser->parser.header_limit(static_cast<std::uint32_t>(kHeadMax));
  // The parser never takes the body: a refusal's announced length, however large, is the
  // caller's to bound, and its first bytes still carry the server's reason.
  m_parser->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  m_parser->parser.eager(false);
}

UpgradeReplyReader::~UpgradeReplyReader() = default;

bool UpgradeReplyReader::bytesTake(const char* data, size_t size) {
  m_received.append(data, size);
  if (m_headWhole)
    return true;
  // The status line is looked at as soon as it is whole: an answer that is no HTTP reply (a TCP
  // task server's) fails here, not once its bytes reach the head's bound.
  if (!m_statusSeen) {
    const size_t lineEnd = m_received.find('\n');
    if ((lineEnd == std::string::npos ? m_received.size() : lineEnd + 1) > kStatusLineMax)
      QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: got invalid status line connecting to " + m_url);
    if (lineEnd == std::string::npos)
      return false;
    int status = 0;
    const std::string line = m_received.substr(0, lineEnd);
    if (std::sscanf(line.c_str(), "HTTP/1.%*1d %d", &status) != 1 || status < 100 || status > 599)
      QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: got bad status connecting to " + m_url);
    m_statusSeen = true;
  }

  // The parser takes the status line and each header line once whole, and leaves the rest for
  // the next call; its own bound counts only what one call is given, so the head's is kept here:
  // the head taken, and while it is not whole, what waits beside it too.
  boost::system::error_code ec;
  const size_t used = m_parser->parser.put(boost::asio::const_buffer(m_received.data(), m_received.size()), ec);
  m_received.erase(0, used);
  m_headTaken += used;
  const size_t headHeld = m_headTaken + (m_parser->parser.is_header_done() ? 0 : m_received.size());
  if (headHeld > kHeadMax || parseErrorIs(ec, http::error::header_limit))
    QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: got an invalid reply connecting to " + m_url +
                                                ": its head is longer than " + std::to_string(kHeadMax) + " bytes");
  if (parseErrorIs(ec, http::error::need_more))
    return false;
  if (parseErrorIs(ec, http::error::bad_version) || parseErrorIs(ec, http::error::bad_status) ||
      parseErrorIs(ec, http::error::bad_reason))
    QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: got bad status connecting to " + m_url);
  if (ec)
    QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: got an invalid reply connecting to " + m_url + ": " + ec.message());
  if (!m_parser->parser.is_header_done())
    return false;
  const auto& head = m_parser->parser.get();
  m_statusLine = std::to_string(head.result_int());
  const auto reason = head.reason();
  if (!reason.empty())
    m_statusLine += " " + std::string(reason.data(), reason.size());
  m_headWhole = true;
  return true;
}

int UpgradeReplyReader::statusGet() const { return m_headWhole ? static_cast<int>(m_parser->parser.get().result_int()) : 0; }

std::string UpgradeReplyReader::statusLineGet() const { return m_statusLine; }

std::optional<uint64_t> UpgradeReplyReader::contentLengthGet() const {
  if (!m_headWhole)
    return std::nullopt;
  const auto length = m_parser->parser.content_length();
  return length ? std::optional<uint64_t>(*length) : std::nullopt;
}

std::string UpgradeReplyReader::restTake() {
  std::string rest;
  if (m_headWhole)
    rest.swap(m_received);
  return rest;
}

}  // namespace easywsclient
