// The one lingering close of both servers: a connection that is refused or cut off after its
// reply ends its sending side and drops what its client still sends before it closes, since a
// close with bytes unread resets the connection and the client may lose the reply it has not
// read yet.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "qv_server_limits.h"

namespace QV {

// Ends the sending side (the reply, if any, has been written), drops what the client sends until
// it ends, the wait has passed or bytesMax were dropped, and closes the socket.
void lingeringClose(boost::asio::ip::tcp::socket& socket, const LingerLimits& limits);

}  // namespace QV
