// How a task server's connections, streams and frames end and what it refuses, counted by kind: a
// read-only table beside the accounting (CoreTaskServer::endCountsGet), so that a test can tell
// which ways of ending its clients reached. The kinds of each server are listed here, each from 0:
// a way of ending or a refusal added to a server adds its kind to its list and counts it where it
// happens.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace QV {

// The kinds of the TCP task server: "refused.*" a peer or a request refused at once, naming the
// limit; "connection.*" how a command connection ends; "stream.*" how a stream ends; "frame.*" what
// becomes of a frame's result.
inline constexpr const char* kTcpEndKinds[] = {
    "refused.connection_cap",  // a connection beyond the cap in all or per address
    "refused.command_size",    // a command frame beyond the command limit, closed unread
    "refused.command_budget",  // a command's bytes beyond the request budget
    "refused.frame_size",      // a stream's input frame beyond the frame limit
    "refused.frame_budget",    // a stream's input frame beyond the request budget
    "refused.frame_in_flight",  // a frame's later input beyond its address's share of the bytes in flight
    "refused.draining",        // a connection or a stream command while the server drains
    "refused.proxy_header",    // a trusted proxy's connection without a valid PROXY header
    "connection.client_left",  // the client ended a command connection (or sent an empty command)
    "connection.idle_timeout",  // no command within the command idle time-out
    "connection.read_timeout",  // a command begun and not finished within the read time-out
    "connection.reply_unsent",  // a reply that could not leave: the client gone, or not reading
    "connection.stopped",      // the server's stop ended a connection waiting for a command
    "stream.opening_refused",  // the stream command's model could not be served
    "stream.end_frame",        // the client's end frame, its stream's results then all left
    "stream.client_left",      // the connection ended where an end frame or the rest of a frame was due
    "stream.client_left_finishing",  // the connection ended after the end frame, the job's frames still running
    "stream.read_timeout",     // a frame begun (a piece, or its next input) not within the read time-out
    "stream.slot_timeout",     // no free slot among the frames in flight within the slot time-out
    "stream.room_timeout",     // no room in the bound of bytes in flight within the slot time-out
    "stream.send_timeout",     // a result not read within its send time-out
    "stream.write_failed",     // a result's write failed
    "stream.stopped",          // the server's stop
    "frame.result_sent",       // a frame's result (or error result) has left
};

// The kinds of the HTTP task server, named as the TCP server's; "websocket.*" how a WebSocket
// ends.
inline constexpr const char* kHttpEndKinds[] = {
    "refused.connection_cap",     // a connection beyond the cap in all or per address (503)
    "refused.request_budget",     // a request body beyond the request budget (503)
    "refused.body_size",          // a request body beyond its limit (413)
    "refused.draining",           // a request, an upgrade or an opening message while draining
    "refused.proxy_header",       // a trusted proxy's connection without a valid PROXY header
    "refused.deferred_cap",       // a reply that waits on other services beyond their cap, or without a thread (503)
    "websocket.opening_timeout",  // no configuration message within the opening time-out
    "websocket.opening_refused",  // the opening message's model could not be served
    "websocket.message_too_big",  // a message beyond its limit (close code 1009)
    "websocket.budget_refused",   // a message beyond the request budget (close code 1013)
    "websocket.in_flight_refused",  // a frame's later message beyond its address's share in flight (1009)
    "websocket.read_timeout",     // a message begun, or a frame's next message, not within the read time-out
    "websocket.room_timeout",     // no room in the bound of bytes in flight within its limit
    "websocket.pause_timeout",    // paused (its frames in flight at the depth) beyond its limit
    "websocket.send_timeout",     // a message not read within its send time-out
    "websocket.client_closed",    // the client's close frame
    "websocket.client_left",      // the connection ended without a close frame (closed, reset)
    "websocket.write_failed",     // a message's write failed
    "websocket.stopped",          // the server's stop
    "frame.result_sent",          // a frame's result (or error result) has left
};

class EndCounts {
 public:
  template <size_t N>
  explicit EndCounts(const char* const (&kinds)[N]) {
    for (const char* kind : kinds)
      m_counts[kind] = 0;
  }
  EndCounts(const EndCounts&) = delete;
  EndCounts& operator=(const EndCounts&) = delete;

  // One more of kind. Never raises: a kind not in the list is counted under its own name, so
  // that the table shows it.
  void count(const char* kind) noexcept;
  // {kind: count} of every kind, counted or not.
  nlohmann::json viewGet() const;

 private:
  mutable std::mutex m_mutex;  // guards m_counts
  std::map<std::string, uint64_t> m_counts;
};

}  // namespace QV
