// The server's reply to a client's WebSocket upgrade request, read by an HTTP response parser
// over the bytes received so far: they may come in any pieces, and the head (status line and
// headers) is whole only once its empty line has come, whatever the length of the lines before it.
// What came after the head stays for whoever reads on: a refusal's body, the stream's first frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace easywsclient {

class UpgradeReplyReader {
 public:
  // Bounds of the head a server can make this side hold: the status line with its line end, and
  // the whole head.
  static constexpr size_t kStatusLineMax = 1022;
  static constexpr size_t kHeadMax = 100 * 1024;

  // url names the server in the error texts.
  explicit UpgradeReplyReader(const std::string& url);
  ~UpgradeReplyReader();
  UpgradeReplyReader(const UpgradeReplyReader&) = delete;
  UpgradeReplyReader& operator=(const UpgradeReplyReader&) = delete;

  // Takes the bytes that came next; true once the head is whole (later bytes are only kept).
  // A reply that is no HTTP reply, whose status line is too long, or whose head is broken or
  // passes kHeadMax raises OperationFailed: "WebSocket: got bad status connecting to <url>",
  // "WebSocket: got invalid status line connecting to <url>", "WebSocket: got an invalid reply
  // connecting to <url>: <what is wrong>".
  bool bytesTake(const char* data, size_t size);

  // Once the head is whole: the status, the status line after the version ("503 Service
  // Unavailable", as the server wrote it) and the announced length of the body, if any.
  int statusGet() const;
  std::string statusLineGet() const;
  std::optional<uint64_t> contentLengthGet() const;

  // The bytes received beyond the head; emptied.
  std::string restTake();

 private:
  struct Parser;
  std::string m_url;
  std::unique_ptr<Parser> m_parser;
  std::string m_received;  // the bytes the parser has not taken yet; once the head is whole, the rest
  size_t m_headTaken = 0;  // the bytes of the head the parser has taken
  bool m_statusSeen = false;
  bool m_headWhole = false;
  std::string m_statusLine;
};

}  // namespace easywsclient
