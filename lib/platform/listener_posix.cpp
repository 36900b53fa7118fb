#include "platform/listener.h"

namespace mb::platform {

void set_listener_options(boost::asio::ip::tcp::acceptor& acceptor) {
  acceptor.set_option(boost::asio::socket_base::reuse_address(true));
}

}  // namespace mb::platform
