/*
 * Waits for SIGTERM or SIGINT on the event loop and reports each to on_stop. The state is shared,
 * but pending waits hold it weakly, so the stop_request alone decides how long it lives.
 */
#include "platform/stop_request.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>

namespace mb::platform {

namespace asio = boost::asio;

struct stop_request::state {
  state(asio::io_context& ioc, std::function<void(const std::string&)> f)
      : signals(ioc, SIGTERM, SIGINT), on_stop(std::move(f)) {}
  asio::signal_set signals;
  std::function<void(const std::string&)> on_stop;
};

namespace {

void listen(const std::shared_ptr<stop_request::state>& s) {
  s->signals.async_wait([weak = std::weak_ptr(s)](const boost::system::error_code& ec, int signal_number) {
    auto self = weak.lock();
    if (ec || !self) return;
    // One async_wait covers one signal, so the next is armed first; if on_stop destroys the
    // stop_request, its cancel ends that wait too.
    listen(self);
    self->on_stop("signal " + std::to_string(signal_number));
  });
}

}  // namespace

stop_request::stop_request(asio::io_context& ioc, std::function<void(const std::string&)> on_stop)
    : state_(std::make_shared<state>(ioc, std::move(on_stop))) {
  listen(state_);
}

stop_request::~stop_request() {
  boost::system::error_code ignored;
  state_->signals.cancel(ignored);
}

}  // namespace mb::platform
