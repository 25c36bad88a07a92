#include "qv_websocket_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "qv_checked_size.h"
#include "qv_error_handling.h"
#include "qv_platform.h"
#include "qv_platform_socket.h"
#include "qv_string_utilities.h"
#include "qv_trace.h"
#include "qv_xor_mask.h"

QV_TRACE_GROUP_DEFINE(easywsclient);

namespace easywsclient {

namespace {

using QV::ErrorCode;
using QV::Platform::SocketHandle;
using QV::Platform::kSocketInvalid;

enum Opcode : uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, CloseFrame = 0x8, Ping = 0x9, Pong = 0xa };

constexpr size_t kReceiveChunk = 1500;
constexpr size_t kFrameHeaderMax = 14;
// What a control frame carries at most; a close frame's reason is that less its 2-byte code.
constexpr size_t kControlPayloadMax = 125;
constexpr size_t kPingPayloadSize = 12;
// What one poll reads at most: a peer that sends without a pause must not keep poll in its
// receive loop, away from the sends, the send deadline and the dispatch of what has come.
constexpr size_t kReceivePerPoll = size_t(4) << 20;

// Blocks kept for the next frames of about their size, so that a stream of large frames does not
// map fresh pages (and fault them in) for every frame; small frames are allocated as they come.
constexpr size_t kSpareMin = size_t(64) << 10;
constexpr size_t kSpareMax = size_t(4) << 20;
constexpr size_t kSpareCount = 4;

// How long a close this side began waits for the server's close frame in answer before the
// socket goes: the server counts a connection that ended without its close answered as left.
constexpr int kCloseReplyWaitMs = 500;

using Clock = std::chrono::steady_clock;

class RealWebSocket final : public WebSocket {
 public:
  // received: what came after the handshake reply, the start of the stream.
  RealWebSocket(SocketHandle s, bool useMask, const std::string& received)
      : m_socket(s), m_wake(QV::Platform::wakeEventCreate()), m_useMask(useMask) {
    m_rxbuf.assign(received.begin(), received.end());
    QV::Platform::randomBytesSecure(m_pingTag, sizeof(m_pingTag));
  }

  // The protocol closes the socket through close and poll; one that is still open when its
  // owner lets go is closed here, so no descriptor outlives the connection.
  ~RealWebSocket() override {
    QV::Platform::socketClose(m_socket);
    QV::Platform::socketClose(m_wake);
  }

  void wake() override { QV::Platform::wakeEventSignal(m_wake); }

  WebSocketState stateGet() const override { return m_state; }

  std::string closeTextGet() const override { return m_closeText; }

  uint64_t pingsAnsweredGet() const override { return m_pingsAnswered; }

  void limitsSet(size_t incomingMax, int sendTimeoutMs) override {
    m_incomingMax = incomingMax;
    m_sendTimeoutMs = sendTimeoutMs;
  }

  bool sendPending() const override { return m_txPending; }

  bool poll(int timeoutMs) override {
    QV_TRACE_SCOPE(easywsclient, "easywsclient::poll", Detailed, "timeout %d", timeoutMs);
    if (m_state == Closed) return false;
    bool ready = false;
    if (timeoutMs != 0) {
      int wait = timeoutMs < 0 ? -timeoutMs : timeoutMs;
      // Closing: the wait ends when the server's close frame has been dispatched or the wait
      // for it is over, so that the transferring poll closes the socket then.
      if (m_state == Closing) {
        const int left = closeWaitLeftMs();
        if (left == 0 && timeoutMs < 0) return true;
        wait = std::min(wait, left);
      }
      const int waited = QV::Platform::socketWaitOrWake(m_socket, m_txPending, m_wake, wait);
      if (waited == 2) QV::Platform::wakeEventClear(m_wake);
      ready = waited == 1 || waited == 2;
      QV_TRACE_POINT(easywsclient, "easywsclient::poll : select", Full, "socket_ready %d", ready ? 1 : 0);
      if (timeoutMs < 0) return ready;
    }

    std::string errorText;
    receiveSome(errorText);
    sendSome(errorText);
    while (!m_sendDeadlines.empty() && m_sendDeadlines.front().first <= m_sentTotal)
      m_sendDeadlines.pop_front();
    bool late = false;
    if (m_state != Closed && !m_sendDeadlines.empty() && Clock::now() >= m_sendDeadlines.front().second) {
      late = true;
      socketDrop();
    }
    // The pong of the latest ping that came while another was unsent.
    if (m_pongWaiting && m_pongEnd <= m_sentTotal) {
      m_pongWaiting = false;
      pongQueue();
    }
    m_txPending = !m_txQueue.empty();
    if (late) {
      QV_CRITICAL(ErrorCode::Timeout, "WebSocket: Timeout " + std::to_string(m_sendTimeoutMs) +
                                          " ms sending to the server (" + std::to_string(m_queuedTotal - m_sentTotal) +
                                          " bytes not taken)");
    }

    if (m_txQueue.empty() && m_state == Closing && closeWaitLeftMs() == 0) socketDrop();
    if (!errorText.empty()) QV_CRITICAL(ErrorCode::OperationFailed, errorText);
    return timeoutMs == 0 ? false : ready;
  }

  void textSend(const std::string& message) override { sendData(Text, message.size(), message.data()); }
  void bytesSend(const std::vector<uint8_t>& message) override { sendData(Binary, message.size(), message.data()); }
  void bytesSend(const std::vector<char>& message) override { sendData(Binary, message.size(), message.data()); }
  void bytesSend(const std::string& message) override { sendData(Binary, message.size(), message.data()); }
  uint64_t pingSend() override {
    uint8_t payload[kPingPayloadSize];
    pingPayloadMake(++m_pingsSent, payload);
    sendData(Ping, sizeof(payload), payload);
    return m_pingsSent;
  }
  PreparedFrame binaryFramePrepare(const void* data, size_t size) const override {
    return frameMake(Binary, size, data);
  }
  void preparedSend(PreparedFrame&& frame) override { frameQueue(std::move(frame)); }

  // The close frame is queued; the socket goes once it is out and the server's close frame has
  // come (at once when this answers the server's, or nothing more can be read), else once
  // kCloseReplyWaitMs have passed.
  void close() override {
    QV_TRACE_SCOPE(easywsclient, "easywsclient::close", Detailed);
    if (m_state != Connecting && m_state != Open) return;
    m_closeBegunHere = !m_closeAnswered;
    if (m_rxBroken) m_closeAnswered = true;
    m_closeWaitEnd = (Clock::now() + std::chrono::milliseconds(kCloseReplyWaitMs)).time_since_epoch().count();
    m_state = Closing;
    PreparedFrame frame = blockTake(6);
    const uint8_t header[2] = {0x80 | CloseFrame, 0x80};
    std::memcpy(frame.bytes.get(), header, 2);
    QV::Platform::randomBytesSecure(frame.bytes.get() + 2, 4);
    m_queuedTotal += frame.size;
    m_txQueue.push_back(std::move(frame));
    m_txPending = true;
  }

  void _dispatchText(Callback_Imp& callback) override {
    struct TextAdapter : BytesCallback_Imp {
      Callback_Imp& text;
      explicit TextAdapter(Callback_Imp& t) : text(t) {}
      void operator()(const std::vector<uint8_t>& message) override {
        text(std::string(message.begin(), message.end()));
      }
    } adapter(callback);
    _dispatchBinary(adapter);
  }

  void _dispatchBinary(BytesCallback_Imp& callback) override {
    QV_TRACE_SCOPE(easywsclient, "easywsclient::_dispatchBinary", Detailed);
    if (m_rxBroken) return;
    // Frames are consumed from an offset and the buffer is trimmed once at the end, also when
    // a callback throws, so a delivered message is never delivered twice.
    size_t offset = 0;
    struct Trim {
      std::vector<uint8_t>& buffer;
      size_t& offset;
      ~Trim() { buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset)); }
    } trim{m_rxbuf, offset};

    for (;;) {
      const size_t available = m_rxbuf.size() - offset;
      const uint8_t* frame = m_rxbuf.data() + offset;
      FrameHeader header;
      if (!headerRead(frame, available, header)) return;
      controlFrameCheck(header);
      incomingLimitCheck(header);
      const size_t payloadSize = static_cast<size_t>(header.length);
      const size_t frameSize = QV::checkedAdd(header.headerSize, payloadSize, "WebSocket frame");
      if (available < frameSize) return;
      frameHandle(header, frame + header.headerSize, frameSize, offset, callback);
    }
  }


 private:
  // A frame's header as it stands at the front of the unread bytes.
  struct FrameHeader {
    bool fin = false;
    uint8_t opcode = 0;
    bool masked = false;
    uint8_t mask[4] = {0, 0, 0, 0};
    size_t headerSize = 0;
    uint64_t length = 0;
  };

  // Whether the available bytes begin with a whole header (Incomplete: not yet); Broken for a
  // 64-bit length with its top bit set.
  enum class HeaderParse { Whole, Incomplete, Broken };
  static HeaderParse headerParse(const uint8_t* frame, size_t available, FrameHeader& header) {
    if (available < 2) return HeaderParse::Incomplete;
    header.fin = (frame[0] & 0x80) != 0;
    header.opcode = frame[0] & 0x0f;
    header.masked = (frame[1] & 0x80) != 0;
    const uint8_t shortLength = frame[1] & 0x7f;
    header.headerSize = 2 + (shortLength == 126 ? 2 : 0) + (shortLength == 127 ? 8 : 0) + (header.masked ? 4 : 0);
    if (available < header.headerSize) return HeaderParse::Incomplete;

    header.length = shortLength;
    size_t at = 2;
    if (shortLength == 126) {
      header.length = (uint64_t(frame[2]) << 8) | frame[3];
      at = 4;
    } else if (shortLength == 127) {
      header.length = 0;
      for (int k = 0; k < 8; ++k) header.length = (header.length << 8) | frame[2 + k];
      at = 10;
      if (header.length & (uint64_t(1) << 63)) return HeaderParse::Broken;
    }
    if (header.masked) std::memcpy(header.mask, frame + at, 4);
    return HeaderParse::Whole;
  }

  // False while the available bytes do not hold the whole header, and for a broken one, which
  // breaks the stream (it is closed and nothing more is read).
  bool headerRead(const uint8_t* frame, size_t available, FrameHeader& header) {
    const HeaderParse parse = headerParse(frame, available, header);
    if (parse == HeaderParse::Broken) {
      m_rxBroken = true;
      close();
    }
    return parse == HeaderParse::Whole;
  }

  // The code and reason of a close frame that gave a code, kept for the error texts. The reason
  // is the server's text: no more than a close frame may carry, quoted, so that neither its size
  // nor its line breaks nor its bytes reach the texts and the log as they came.
  void closeFrameNote(const FrameHeader& header, const uint8_t* payload) {
    if (header.length < 2 || !m_closeText.empty()) return;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(header.length, kControlPayloadMax));
    std::vector<uint8_t> body(payload, payload + size);
    if (header.masked) QV::xorMaskApply(body.data(), payload, body.size(), header.mask);
    const unsigned code = (unsigned(body[0]) << 8) | body[1];
    m_closeText = "the server closed the connection with code " + std::to_string(code) + closeCodeName(code);
    if (body.size() > 2) m_closeText += ": '" + QV::textQuote(std::string(body.begin() + 2, body.end())) + "'";
  }

  // A control frame is never fragmented and carries at most 125 bytes (RFC 6455, 5.5): one that
  // does not keep to that breaks the stream before any of it is held or answered.
  void controlFrameCheck(const FrameHeader& header) {
    if (header.opcode < CloseFrame || (header.fin && header.length <= kControlPayloadMax)) return;
    m_rxBroken = true;
    m_message.clear();
    close();
    const std::string opcode = std::to_string(header.opcode);
    QV_CRITICAL(ErrorCode::OperationFailed,
                !header.fin ? "WebSocket: protocol error: the server sent a fragmented control frame (opcode " + opcode + ")"
                            : "WebSocket: protocol error: the server sent a control frame (opcode " + opcode + ") of " +
                                  std::to_string(header.length) + " bytes, beyond the " +
                                  std::to_string(kControlPayloadMax) + " one may carry");
  }

  // A ping's payload: the connection's tag, then the ping's number (big-endian).
  void pingPayloadMake(uint64_t number, uint8_t (&payload)[kPingPayloadSize]) const {
    std::memcpy(payload, m_pingTag, sizeof(m_pingTag));
    for (int k = 0; k < 8; ++k) payload[sizeof(m_pingTag) + k] = static_cast<uint8_t>(number >> (8 * (7 - k)));
  }

  // The ping a pong answers: a number sent and not yet answered, else 0.
  uint64_t pongAnswers(const std::vector<uint8_t>& payload) const {
    if (payload.size() != kPingPayloadSize || std::memcmp(payload.data(), m_pingTag, sizeof(m_pingTag)) != 0) return 0;
    uint64_t number = 0;
    for (size_t k = sizeof(m_pingTag); k < kPingPayloadSize; ++k) number = (number << 8) | payload[k];
    return number > m_pingsAnswered && number <= m_pingsSent ? number : 0;
  }

  // Reads what the socket holds, up to one poll's worth and never past a whole frame of the
  // largest size; a connection that ends drops the socket and leaves its text in errorText.
  void receiveSome(std::string& errorText) {
    // A whole frame of the largest size fits; beyond that the owner must dispatch first.
    const size_t receiveCap = m_incomingMax > SIZE_MAX - (kFrameHeaderMax + kReceiveChunk)
                                  ? SIZE_MAX
                                  : m_incomingMax + kFrameHeaderMax + kReceiveChunk;
    const size_t receiveEnd =
        m_rxbuf.size() >= receiveCap ? m_rxbuf.size() : m_rxbuf.size() + std::min(receiveCap - m_rxbuf.size(), kReceivePerPoll);
    while (m_rxbuf.size() < receiveEnd) {
      const size_t used = m_rxbuf.size();
      m_rxbuf.resize(used + kReceiveChunk);
      const ssize_t n = QV::Platform::socketReceive(m_socket, m_rxbuf.data() + used, kReceiveChunk);
      const int error = n < 0 ? QV::Platform::osErrorLast() : 0;
      m_rxbuf.resize(used + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n < 0 && QV::Platform::socketWouldBlock(error)) break;
      // The server's orderly end is the end of a closing handshake this side began.
      if (n == 0 && m_state == Closing && m_closeBegunHere) {
        socketDrop();
        return;
      }
      if (n <= 0) {
        socketDrop();
        closeFrameFind();
        // The peer's orderly end has no error number; a server that stops closes this way. A
        // server that refused something says what in its close frame, which may have come just
        // before (a reset then follows it when this side was still sending).
        if (!m_closeText.empty())
          errorText = "WebSocket: " + m_closeText;
        else
          errorText = "WebSocket: connection error on receive: " +
                      (n == 0 ? std::string("the server closed the connection (it may have stopped)")
                              : std::to_string(error) + " (" + QV::Platform::osErrorText(error) + ")");
        return;
      }
      QV_TRACE_POINT(easywsclient, "easywsclient::poll : recv", Full, "size %d", static_cast<int>(n));
    }
  }

  // Sends what the queue holds until the socket is full; a send that fails drops the socket and
  // leaves its text in errorText (nothing is sent once a receive has closed the connection).
  void sendSome(std::string& errorText) {
    while (m_state != Closed && !m_txQueue.empty()) {
      QV::Platform::SocketPiece pieces[QV::Platform::kSocketPiecesMax];
      size_t count = 0;
      size_t wanted = 0;
      size_t skip = m_txFrontSent;
      for (const PreparedFrame& frame : m_txQueue) {
        if (count == QV::Platform::kSocketPiecesMax) break;
        pieces[count++] = {frame.bytes.get() + skip, frame.size - skip};
        wanted += frame.size - skip;
        skip = 0;
      }
      const ssize_t n = QV::Platform::socketSendGathered(m_socket, pieces, count);
      const int error = n < 0 ? QV::Platform::osErrorLast() : 0;
      if (n < 0 && QV::Platform::socketWouldBlock(error)) break;
      if (n <= 0) {
        // A server that refused what this side sends closes with a close frame, then resets.
        unreadTake();
        socketDrop();
        closeFrameFind();
        errorText = "WebSocket: " + (m_closeText.empty() ? "connection error on send: " + std::to_string(error) : m_closeText);
        return;
      }
      QV_TRACE_POINT(easywsclient, "easywsclient::poll : send", Full, "size %d", static_cast<int>(n));
      m_sentTotal += static_cast<uint64_t>(n);
      txConsume(static_cast<size_t>(n));
      // The socket took less than it was offered: it is full until the peer reads.
      if (static_cast<size_t>(n) < wanted) break;
    }
  }

  // What the socket still holds for this side, up to one poll's worth, before it is dropped.
  void unreadTake() {
    for (size_t taken = 0; taken < kReceivePerPoll; taken += kReceiveChunk) {
      const size_t used = m_rxbuf.size();
      m_rxbuf.resize(used + kReceiveChunk);
      const ssize_t n = QV::Platform::socketReceive(m_socket, m_rxbuf.data() + used, kReceiveChunk);
      m_rxbuf.resize(used + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n <= 0) return;
    }
  }

  // The close frame among the unread bytes (the connection ended before they were dispatched).
  void closeFrameFind() {
    size_t offset = 0;
    FrameHeader header;
    while (headerParse(m_rxbuf.data() + offset, m_rxbuf.size() - offset, header) == HeaderParse::Whole &&
           header.length <= m_rxbuf.size() - offset - header.headerSize) {
      if (header.opcode == CloseFrame) closeFrameNote(header, m_rxbuf.data() + offset + header.headerSize);
      offset += header.headerSize + static_cast<size_t>(header.length);
    }
  }

  static std::string closeCodeName(unsigned code) {
    switch (code) {
      case 1000: return " (normal closure)";
      case 1001: return " (going away)";
      case 1008: return " (policy violation)";
      case 1009: return " (message too big)";
      case 1011: return " (internal error)";
      case 1013: return " (try again later)";
      default: return std::string();
    }
  }

  static bool dataFrameIs(uint8_t opcode) { return opcode == Continuation || opcode == Text || opcode == Binary; }

  // A frame longer than the limit, or a data frame that would take its message past it, breaks
  // the stream before any of it is held.
  void incomingLimitCheck(const FrameHeader& header) {
    const bool data = dataFrameIs(header.opcode);
    const uint64_t length = header.length;
    if (length > m_incomingMax || (data && length > m_incomingMax - std::min(m_incomingMax, m_message.size()))) {
      const uint64_t size = data ? m_message.size() + length : length;
      m_rxBroken = true;
      m_message.clear();
      close();
      QV_CRITICAL(ErrorCode::OperationFailed, "WebSocket: incoming message of " + std::to_string(size) +
                                                  " bytes or more exceeds the limit of " +
                                                  std::to_string(m_incomingMax) + " bytes");
    }
  }

  // Handles one whole frame and counts it off (offset). A data frame is counted before the
  // message it ends goes to the callback, so a callback that throws never gets it again.
  void frameHandle(const FrameHeader& header, const uint8_t* payload, size_t frameSize, size_t& offset,
                   BytesCallback_Imp& callback) {
    const size_t payloadSize = static_cast<size_t>(header.length);
    if (dataFrameIs(header.opcode)) {
      const size_t start = m_message.size();
      if (header.masked) {
        m_message.resize(start + payloadSize);
        QV::xorMaskApply(m_message.data() + start, payload, payloadSize, header.mask);
      } else {
        m_message.insert(m_message.end(), payload, payload + payloadSize);
      }
      offset += frameSize;
      if (header.fin) {
        std::vector<uint8_t> message;
        message.swap(m_message);
        callback(message);
      }
      return;
    }
    switch (header.opcode) {
      case Ping: {
        m_pong.assign(payload, payload + payloadSize);
        if (header.masked) QV::xorMaskApply(m_pong.data(), payload, payloadSize, header.mask);
        // A peer that pings faster than it reads gets one pong at a time, not a queue of them.
        if (m_pongEnd > m_sentTotal)
          m_pongWaiting = true;
        else
          pongQueue();
        break;
      }
      case Pong: {
        std::vector<uint8_t> body(payload, payload + payloadSize);
        if (header.masked) QV::xorMaskApply(body.data(), payload, payloadSize, header.mask);
        if (const uint64_t number = pongAnswers(body)) m_pingsAnswered = number;
        break;
      }
      case CloseFrame:
        closeFrameNote(header, payload);
        m_closeAnswered = true;
        close();
        break;
      default:  // an opcode this side does not know
        close();
        break;
    }
    offset += frameSize;
  }

  // Name kept as callers know it; not to be renamed.
  void sendData(uint8_t opcode, uint64_t size, const void* data) {
    QV_TRACE_SCOPE(easywsclient, "easywsclient::sendData", Detailed, "type %d, size %zu", int(opcode),
                   static_cast<size_t>(size));
    if (m_state != Connecting && m_state != Open) return;
    frameQueue(frameMake(opcode, size, data));
  }

  // Header and payload, masked with a fresh key when this side masks; touches no state but the
  // spare blocks, which have their own lock.
  PreparedFrame frameMake(uint8_t opcode, uint64_t size, const void* data) const {
    uint8_t header[14];
    size_t headerSize = 2;
    header[0] = static_cast<uint8_t>(0x80 | opcode);
    const uint8_t maskBit = m_useMask ? 0x80 : 0;
    if (size < 126) {
      header[1] = static_cast<uint8_t>(size) | maskBit;
    } else if (size < 65536) {
      header[1] = 126 | maskBit;
      header[2] = static_cast<uint8_t>(size >> 8);
      header[3] = static_cast<uint8_t>(size);
      headerSize = 4;
    } else {
      header[1] = 127 | maskBit;
      for (int k = 0; k < 8; ++k) header[2 + k] = static_cast<uint8_t>(size >> (8 * (7 - k)));
      headerSize = 10;
    }
    uint8_t mask[4] = {0, 0, 0, 0};
    if (m_useMask) {
      QV::Platform::randomBytesSecure(mask, 4);
      std::memcpy(header + headerSize, mask, 4);
      headerSize += 4;
    }
    const size_t payloadSize = static_cast<size_t>(size);
    PreparedFrame frame = blockTake(QV::checkedAdd(headerSize, payloadSize, "WebSocket send"));
    std::memcpy(frame.bytes.get(), header, headerSize);
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint8_t* out = frame.bytes.get() + headerSize;
    if (payloadSize > 0) {
      if (m_useMask)
        QV::xorMaskApply(out, bytes, payloadSize, mask);
      else
        std::memcpy(out, bytes, payloadSize);
    }
    return frame;
  }

  void frameQueue(PreparedFrame&& frame) {
    if (m_state != Connecting && m_state != Open) {
      blockGive(std::move(frame));
      return;
    }
    m_queuedTotal += frame.size;
    m_txQueue.push_back(std::move(frame));
    if (m_sendTimeoutMs >= 0)
      m_sendDeadlines.emplace_back(m_queuedTotal, Clock::now() + std::chrono::milliseconds(m_sendTimeoutMs));
    m_txPending = true;
  }

  void pongQueue() {
    sendData(Pong, m_pong.size(), m_pong.data());
    m_pongEnd = m_queuedTotal;
  }

  // A block of size bytes, unset (they are written over at once): a spare one of about that
  // size, else a new one.
  PreparedFrame blockTake(size_t size) const {
    PreparedFrame frame;
    if (size >= kSpareMin && size <= kSpareMax) {
      std::lock_guard<std::mutex> guard(m_spareMutex);
      for (auto at = m_spare.begin(); at != m_spare.end(); ++at) {
        if (at->capacity >= size && at->capacity / 2 <= size) {
          frame = std::move(*at);
          m_spare.erase(at);
          break;
        }
      }
    }
    if (!frame.bytes) {
      frame.bytes.reset(new uint8_t[size]);
      frame.capacity = size;
    }
    frame.size = size;
    return frame;
  }

  void blockGive(PreparedFrame&& frame) const {
    if (frame.capacity < kSpareMin || frame.capacity > kSpareMax) return;
    std::lock_guard<std::mutex> guard(m_spareMutex);
    if (m_spare.size() < kSpareCount) m_spare.push_back(std::move(frame));
  }

  // Drops the frames a send took whole and counts what it took of the next.
  void txConsume(size_t sent) {
    while (sent > 0) {
      const size_t rest = m_txQueue.front().size - m_txFrontSent;
      if (sent < rest) {
        m_txFrontSent += sent;
        return;
      }
      sent -= rest;
      blockGive(std::move(m_txQueue.front()));
      m_txQueue.pop_front();
      m_txFrontSent = 0;
    }
  }

  // Milliseconds until a closing connection stops waiting for the server's close frame: 0 once
  // it has come or the wait is over. Read by a waiting poll too.
  int closeWaitLeftMs() const {
    if (m_closeAnswered) return 0;
    const Clock::time_point end{Clock::duration(m_closeWaitEnd.load())};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, kCloseReplyWaitMs));
  }

  void socketDrop() {
    QV::Platform::socketClose(m_socket);
    m_socket = kSocketInvalid;
    m_state = Closed;
  }

  std::vector<uint8_t> m_rxbuf;
  std::deque<PreparedFrame> m_txQueue;
  mutable std::mutex m_spareMutex;  // guards m_spare, which frames made on other threads use
  mutable std::vector<PreparedFrame> m_spare;
  size_t m_txFrontSent = 0;  // bytes of the queue's first frame already sent
  std::vector<uint8_t> m_message;
  SocketHandle m_socket;
  const SocketHandle m_wake;  // given by wake, cleared by the waiting poll it ends
  // A waiting poll (negative time-out) reads only these two and the socket, which only the
  // transferring calls change, so an owner may wait without holding its lock while another
  // thread queues messages.
  std::atomic<WebSocketState> m_state{Open};
  std::atomic<bool> m_txPending{false};
  // Set by close (the time the wait for the server's close frame ends, on the steady clock) and
  // by the dispatch of that frame; a waiting poll reads them.
  std::atomic<Clock::rep> m_closeWaitEnd{0};
  std::atomic<bool> m_closeAnswered{false};
  bool m_closeBegunHere = false;  // the close was this side's, not an answer to the server's
  bool m_useMask;
  bool m_rxBroken = false;
  std::string m_closeText;  // how the server's close frame ended the connection, when it gave a code
  size_t m_incomingMax = SIZE_MAX;
  int m_sendTimeoutMs = -1;
  // Bytes ever queued and ever sent; each queued frame's end in that count, with the time by
  // which the peer must have taken it.
  uint64_t m_queuedTotal = 0;
  uint64_t m_sentTotal = 0;
  std::deque<std::pair<uint64_t, Clock::time_point>> m_sendDeadlines;
  // The payload of the latest ping, the end of the last pong queued, and whether a ping came
  // while that pong was unsent.
  std::vector<uint8_t> m_pong;
  uint64_t m_pongEnd = 0;
  bool m_pongWaiting = false;
  // A tag of this connection's own in every ping it sends, so that a pong the peer made up
  // cannot pass for the answer to one; the pings sent, and the latest whose pong has come.
  uint8_t m_pingTag[4] = {0, 0, 0, 0};
  uint64_t m_pingsSent = 0;
  uint64_t m_pingsAnswered = 0;
};

}  // namespace

WebSocket* webSocketAdopt(SocketHandle socket, bool masked, const std::string& received) {
  QV::Platform::socketNoDelaySet(socket);
  QV::Platform::socketNonBlockingSet(socket);
  return new RealWebSocket(socket, masked, received);
}

}  // namespace easywsclient
