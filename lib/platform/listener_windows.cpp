/*
 * Claims the listener's port exclusively. Because a port held that way can refuse a bind with
 * access_denied, that error also counts as taken.
 */
#include "platform/listener.h"

#include <winsock2.h>

namespace mb::platform {

void set_listener_options(boost::asio::ip::tcp::acceptor& acceptor) {
  using exclusive_address_use = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive_address_use(true));
}

bool port_taken(const boost::system::error_code& bind_failure) {
  return bind_failure == boost::asio::error::address_in_use || bind_failure == boost::asio::error::access_denied;
}

}  // namespace mb::platform
