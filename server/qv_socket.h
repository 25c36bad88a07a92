// The framing of the TCP task protocol, shared by the TCP task server with its socket data stream
// (Core/task_servers/) and the client module: every message is one frame, a 4-byte unsigned big-endian payload length
// followed by the payload; a zero-length frame ends a stream. Also the sending of one JSON
// message as one frame.
//
// The functions keep no state and take no locks. A socket may be read on one thread while
// another writes it, but two writes on one socket must never overlap: the callers serialise
// their writes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "qv_tensor_structs.h"

namespace QV {
// Name kept as callers know it, as are socket_connect, read_async, initiate_read and write_async;
// not to be renamed.
namespace main_protocol {

using Socket = boost::asio::ip::tcp::socket;

// Largest piece handed to the operating system per socket call.
constexpr uint64_t kPieceSize = 65536;

// Largest payload a frame can announce.
constexpr uint64_t kPayloadSizeMax = 0xFFFFFFFFu;

// Reads one frame into buffer (char on the server, unsigned char in the client module) and
// returns the payload size. 0 is the end of the conversation: the peer ended or failed before a
// frame began (whatever noThrow says), or sent a zero-length frame (buffer emptied).
//
// The buffer grows as payload bytes arrive rather than to the announced length at once, so an
// announcement costs nothing until the bytes are there. A peer that ends inside the 4 length
// bytes or inside the payload broke the framing: that raises OperationFailed even with noThrow.
// Any other socket failure raises OsError, or with noThrow returns 0. After a failure inside the
// payload the buffer is empty; failures before it leave the buffer as it was.
template <typename Byte>
uint64_t read(Socket& socket, std::vector<Byte>& buffer, bool noThrow);

// The same into a tensor, which is replaced by a one-dimensional byte tensor (id 0, empty name,
// shape [payload size], default quantisation, element type char) holding the payload. A
// zero-length frame, or a failure inside the payload with noThrow, leaves an empty byte tensor
// of shape [0]; failures before the payload leave the tensor as it was.
uint64_t read(Socket& socket, BasicTensor* tensor, bool noThrow);

// The halves of read, for a reader that looks at the announced length before it takes the
// payload: length_read gives false when no frame follows (as read gives 0) and raises as read
// does inside the length; payload_read reads the payload of that length as read does.
bool length_read(Socket& socket, bool noThrow, uint32_t& length);
uint64_t payload_read(Socket& socket, std::vector<char>& buffer, uint32_t length, bool noThrow);

// The server's blocking read with a deadline: reads at most size bytes once some are there,
// waiting at most timeoutMs for them (negative: without limit), whether the socket is blocking
// or not. The count read; 0 with ec set when the peer ended (eof), the socket failed, or nothing
// came in time (boost::asio::error::timed_out).
size_t read_some_timed(Socket& socket, void* data, size_t size, int timeoutMs, boost::system::error_code& ec);

// Raises the framing's error for a frame the connection broke off: inside its length bytes
// (inPayload false), or after received of its length payload bytes. The peer's end is
// OperationFailed, any other socket failure OsError with the system's text.
[[noreturn]] void frame_broken_raise(Socket& socket, const boost::system::error_code& ec, bool inPayload,
                                     size_t received, uint32_t length);

// The byte tensor of one frame's payload (id 0, empty name, shape [size], default quantisation,
// element type char); it views the payload text it carries along, without a copy.
void byteTensorMake(BasicTensor& tensor, std::string payload);

// The byte tensor of a received payload (as byteTensorMake's), owning its storage: a plain byte
// array of exactly size bytes, as every owned tensor buffer.
void byteTensorAdopt(BasicTensor& tensor, std::unique_ptr<uint8_t[]> storage, size_t size);

// Writes one frame and returns the payload bytes written. A peer that is gone is reported by
// the system as a socket failure: OsError, or with noThrow 0. A size beyond kPayloadSizeMax
// cannot be framed and is refused (IncorrectParameter) before anything is sent.
uint64_t write(Socket& socket, const char* data, uint64_t size, bool noThrow);

// ---- the client half: every wait runs the caller's event loop, which serves only the client's
// own sockets ----

// A connected IPv4 socket with TCP_NODELAY set. The attempts, made one after the other, share
// one deadline of timeoutMs (0: no bound); an attempt that timed out is the last. When every
// attempt failed, raises OsError "Error connecting to host:port after <attempts> attempts with
// timeout <timeoutMs> ms: " (after "1 attempt" when one was made) + the system's message for
// the last failure; when the last attempt was refused, "Error connecting to
// host:port: connection refused (<attempts> attempts; nothing listens on that port)"; when the
// host cannot be resolved (no attempt made), "Error connecting to host:port: " + the system's
// message + " (no connection attempted)"; when the process ran out of descriptors, buffers or
// memory, ResourceAccess "Error connecting to host:port: " + the system's message + " (this
// process ran out of it; the host was not asked)" at once.
Socket socket_connect(boost::asio::io_context& context, const std::string& host, int port, size_t timeoutMs,
                      int attempts);

// The slice of every long wait of the servers and the clients: a client's wait runs its wait check
// between slices (the Python layer looks for Ctrl-C there), a server's wait with no read under way
// looks for the peer's end (close, reset, half-close), a wait of the core module's Server for
// signals.
inline constexpr std::chrono::milliseconds kWaitSlice{100};

// Run between slices of at most kWaitSlice of a long wait on the caller's thread; what it throws
// ends the wait, with nothing left pending.
using WaitCheck = std::function<void()>;

// Reads one frame by running the event loop on the calling thread, with timeoutMs (0: no bound)
// for the length and again for the payload; the wait check, when given, runs between slices. Returns the payload size; 0 when no byte of a frame
// came (end of stream) or for a zero-length frame. Time-outs raise OperationFailed ("Timeout
// reading packet header from socket " / "Timeout reading packet payload from socket " + peer
// address), socket failures OsError; with noThrow both give 0 instead. A peer that ends inside
// the length or the payload broke the framing: OperationFailed even with noThrow.
// A frame announcing more than sizeMax payload bytes is refused before its payload is read:
// OperationFailed (also with noThrow), and the rest of the frame is left unread.
uint64_t read_async(boost::asio::io_context& context, Socket& socket, std::vector<unsigned char>& payload,
                    bool noThrow, size_t timeoutMs, uint64_t sizeMax = kPayloadSizeMax,
                    const WaitCheck& check = WaitCheck());

// The refusal of a frame whose announced payload is beyond what the reader takes.
[[noreturn]] void payloadTooLargeRaise(Socket& socket, uint64_t size, uint64_t sizeMax);

// Writes one frame, waiting at most timeoutMs (0: no bound) for the peer to take all of it:
// a peer that stops reading cannot hold the caller. Puts the socket into non-blocking mode for
// good (asynchronous operations are not affected). A time-out raises Timeout "Timeout <ms> ms
// sending a packet to socket <peer> (<sent> of <total> bytes taken)", after which the frame is
// cut and the connection unusable; socket failures raise OsError.
void write_timed(Socket& socket, const char* data, uint64_t size, size_t timeoutMs);

// The 4 length bytes of the next frame as they arrive.
using FrameHeader = std::array<unsigned char, 4>;

// Host-order value of a frame's length bytes.
uint32_t headerLengthGet(const FrameHeader& header);

// Arms the asynchronous read of the next frame's length into header; the handler runs on the
// thread running the event loop once the read is complete or failed (count < 4).
void initiate_read(Socket& socket, FrameHeader& header,
                   std::function<void(const boost::system::error_code& ec, size_t count)> handler);

// Arms the asynchronous read of length payload bytes into payload, which grows as they arrive;
// the handler gets the error that ended the read early (eof included), or none.
void payload_read_async(Socket& socket, std::vector<unsigned char>& payload, uint32_t length,
                        std::function<void(const boost::system::error_code& ec)> handler);

// Queues one frame (length and a copy of the data) for asynchronous writing. The waiter reports
// whether the whole frame is written, waiting up to its argument in milliseconds for that (0:
// not at all); somebody must run the socket's event loop meanwhile.
std::function<bool(size_t timeoutMs)> write_async(Socket& socket, const char* data, uint64_t size);

}  // namespace main_protocol

// Address of the connected peer in its usual text form; OsError when the socket has none.
std::string peerAddressGet(main_protocol::Socket& socket);

// Sends one JSON message as one frame and returns the payload size. An empty message (null, {}
// or []) goes out as the zero-length frame (result 0). Any other message must be an object; it
// is stamped with the protocol version (messagePrepareJson) and sent as compact JSON text, or as
// MessagePack when binary is set. Socket failures raise; so does the JSON library when a text
// holds invalid UTF-8. With timeoutMs (0: none) the frame goes out through write_timed, whose
// time-out raises.
uint64_t jsonSend(main_protocol::Socket& socket, const nlohmann::json& message, bool binary, size_t timeoutMs = 0);

// jsonSend for a reply to a client: a failure to send (the time-out included) is reported as a
// warning naming the reply and the client, and gives the all-ones result instead of an error. A
// socket without a peer address raises.
uint64_t responseSend(main_protocol::Socket& socket, const nlohmann::json& reply, bool binary, size_t timeoutMs = 0);

}  // namespace QV
