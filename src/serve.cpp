#include "serve.h"

#include <exception>

#include <boost/asio/io_context.hpp>

#include "handle/handler_tree.h"
#include "http/server.h"
#include "log/log.h"
#include "port_choice.h"

int start_serve(uint16_t port, const std::string& listen_address) {
  port = choose_port(port, listen_address);
  const HandlerTree tree = generate_tree();

  // One thread runs everything; the hint lets Asio skip internal locking.
  boost::asio::io_context ioc(1);
  try {
    mb::http::server server(ioc, listen_address, port,
                            [&tree](mb::http::request req) { return tree.dispatch(std::move(req)); });
    // Reported once the socket listens: the client connects as soon as it
    // reads this line, so it must not come before.
    mb::log::info("port:" + std::to_string(port));
    server.start();
    ioc.run();
  } catch (const std::exception& e) {
    mb::log::error("cannot listen on " + listen_address + " port " + std::to_string(port) + ": " + e.what());
    return 1;
  }
  return 0;
}
