#include "graceful_stop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "db/dao.h"
#include "http/server.h"
#include "log/log.h"
#include "serivces/imap.h"

namespace asio = boost::asio;

struct GracefulStop::state {
  state(asio::io_context& ioc, mb::http::server& server) : ioc(ioc), server(server), signals(ioc, SIGTERM, SIGINT) {}
  asio::io_context& ioc;
  mb::http::server& server;
  asio::signal_set signals;
  bool stopping = false;
};

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> stop(std::shared_ptr<GracefulStop::state> s, int signal_number) {
  mb::log::info("stopping on signal " + std::to_string(signal_number));
  s->server.stop_accepting();
  const auto deadline = std::chrono::steady_clock::now() + GracefulStop::request_grace;
  // Requests finish on this very loop; a short poll keeps them free of any
  // hook of ours.
  while (s->server.requests_in_flight() > 0 && std::chrono::steady_clock::now() < deadline)
    co_await pause(std::chrono::milliseconds(10));
  if (s->server.requests_in_flight() > 0)
    mb::log::error(std::to_string(s->server.requests_in_flight()) + " requests still running after " +
                   std::to_string(GracefulStop::request_grace.count()) + " s; stopping without them");
  try {
    co_await IMAP4Client::logoutAll(GracefulStop::logout_grace);
  } catch (const std::exception& e) {
    mb::log::error(std::string("logout on stop: ") + e.what());
  }
  try {
    MailDao::instance().db.conn.close_connections();
  } catch (const std::exception& e) {
    mb::log::error(std::string("closing the store on stop: ") + e.what());
  }
  mb::log::info("stopped");
  // Ends here rather than unwinding: accounts, connections and timers live
  // in statics and coroutine frames tied to the loop, and tearing them down
  // after it buys nothing once the store is closed.
  std::fflush(nullptr);
  std::_Exit(0);
}

void listen(const std::shared_ptr<GracefulStop::state>& s) {
  s->signals.async_wait([weak = std::weak_ptr(s)](const boost::system::error_code& ec, int signal_number) {
    auto self = weak.lock();
    if (ec || !self) return;
    // Asked again while stopping: the stop is bounded already.
    listen(self);
    if (self->stopping) return;
    self->stopping = true;
    asio::co_spawn(self->ioc, stop(self, signal_number), asio::detached);
  });
}

}  // namespace

GracefulStop::GracefulStop(asio::io_context& ioc, mb::http::server& server)
    : state_(std::make_shared<state>(ioc, server)) {
  listen(state_);
}

GracefulStop::~GracefulStop() {
  boost::system::error_code ignored;
  state_->signals.cancel(ignored);
}
