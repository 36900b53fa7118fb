#pragma once
// Socket options of a listening socket, set between open and bind. POSIX:
// SO_REUSEADDR, so a port left in TIME_WAIT by the last run can be taken
// again at once. Windows: SO_EXCLUSIVEADDRUSE, since there SO_REUSEADDR would
// let another program bind the very port the service listens on and answer
// in its place (TIME_WAIT never blocks a listener on Windows anyway).
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace mb::platform {

void set_listener_options(boost::asio::ip::tcp::acceptor& acceptor);

// Whether a failure to bind says another socket holds the port: "in use";
// on Windows also "access denied", the answer for a port held exclusively.
bool port_taken(const boost::system::error_code& bind_failure);

}  // namespace mb::platform
