/*
 * Turns a host and port into a listening acceptor, or closes it and raises one error that names
 * the step that failed, and computes the pause for accept loops whose accepts keep failing.
 */
#include "qv_listener_open.h"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "qv_error_handling.h"
#include "qv_string_utilities.h"

namespace QV {

void listenerOpen(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, int port, const std::string& role) {
  using boost::asio::ip::tcp;
  const std::string where = "Cannot listen on " + role + " " + std::to_string(port) + " of " +
                            (host.empty() ? std::string("every IPv4 address") : "'" + textQuote(host) + "'");
  // Stays clear for an empty host, which skips the parse.
  boost::system::error_code ec;
  const boost::asio::ip::address address =
      host.empty() ? boost::asio::ip::address(boost::asio::ip::address_v4::any()) : boost::asio::ip::make_address(host, ec);
  // A name (localhost, the computer's own) is not looked up: which of its addresses a server
  // should take is the operator's to say.
  if (ec)
    QV_ERROR(ErrorCode::OsError, where + ": the host is no IPv4 or IPv6 address, and a name is not looked up: give an "
                                         "address of this computer (127.0.0.1 for this computer alone, an empty "
                                         "host for every IPv4 address)");
  const tcp::endpoint local(address, static_cast<unsigned short>(port));
  // Names the call under way for the error text; a failing set_option is still reported as open.
  const char* step = "open";
  try {
    acceptor.open(local.protocol());
    // Must come before the bind, which is where the option counts.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    step = "bind";
    acceptor.bind(local);
    step = "listen";
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    // Closing with its own error code keeps a failure here from throwing over e, and the acceptor
    // can be opened again.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    const bool inUse = e.code() == boost::asio::error::address_in_use;
    const bool notHere = e.code() == boost::system::errc::address_not_available;
    QV_ERROR(ErrorCode::OsError, where + ": " + step + ": " + e.code().message() +
                                     (inUse    ? " (another program listens there)"
                                      : notHere ? " (no network interface of this computer has that address)"
                                                : ""));
  }
}

std::chrono::milliseconds acceptBackoffGet(int failures) {
  // One failure gives 10 << 1 = 20 ms, six give 640, and seven or more give 1280, cut to 1000. The
  // clamp keeps the shift count from going negative or past the width of an int.
  return std::chrono::milliseconds(std::min(1000, 10 << std::clamp(failures, 0, 7)));
}

}  // namespace QV
