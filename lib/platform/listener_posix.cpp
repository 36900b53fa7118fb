/*
 * Turns on address reuse for the listener and recognises a taken port by address_in_use alone.
 */
#include "platform/listener.h"

namespace mb::platform {

void set_listener_options(boost::asio::ip::tcp::acceptor& acceptor) {
  acceptor.set_option(boost::asio::socket_base::reuse_address(true));
}

bool port_taken(const boost::system::error_code& bind_failure) {
  return bind_failure == boost::asio::error::address_in_use;
}

}  // namespace mb::platform
