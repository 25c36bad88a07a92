// The opening of a client WebSocket connection: its URL read, the TCP connect, the upgrade
// request and the server's reply (read by an HTTP parser, qv_websocket_reply.h), a refusal raised
// in the server's own words; the connected socket then goes to the frame engine
// (qv_websocket_client.h, webSocketAdopt).
#pragma once

#include <functional>
#include <string>

#include "qv_websocket_client.h"

namespace easywsclient {

// Connects to a "ws://host[:port][/path]" URL and performs the opening handshake; the new open
// connection belongs to the caller. masked: frames sent carry a fresh masking key each. The
// connect and the server's reply to the handshake must both be complete within timeoutMs
// (negative: no bound), else Timeout "WebSocket: unable to connect to <host>:<port> within <ms>
// ms" or "Timeout <ms> ms communicating with WebSocket server at <url>". *connected (when
// given) tells whether the connect succeeded, whatever became of the handshake, and *status the
// status of the server's reply (0 when none came). A 4xx or 5xx reply raises OperationFailed with
// its status line and the "msg" of its JSON body (else the body's first bytes): a server's refusal
// in its own words; any other but 101 "WebSocket: got bad status connecting to <url>". The wait
// check, when given, runs between slices of main_protocol::kWaitSlice of every wait (the
// connect, the reply, a refusal's body); what it throws ends the opening, the socket closed.
// Name kept as callers know it; not to be renamed.
WebSocket* from_url(const std::string& url, bool masked = true, const std::string& origin = std::string(),
                    int timeoutMs = -1, bool* connected = nullptr, int* status = nullptr,
                    const std::function<void()>& waitCheck = std::function<void()>());

}  // namespace easywsclient
