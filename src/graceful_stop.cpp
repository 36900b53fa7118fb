/*
 * Runs the shutdown as one coroutine on the event loop, started by the handler of the operating
 * system's stop request. The handler and the coroutine meet in a shared state: the handler sets
 * its flag, and the coroutine holds its own share, so the state stays alive until the end.
 * Stopping the loop has to come last, because the waits and logouts before it run on that loop.
 */
#include "graceful_stop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>

#include "db/dao.h"
#include "http/server.h"
#include "log/log.h"
#include "platform/stop_request.h"
#include "serivces/imap.h"

namespace asio = boost::asio;

struct GracefulStop::state {
  // Only references are kept: the loop, server, clients and store must outlive a running stop.
  state(asio::io_context& ioc, mb::http::server& server, LoggedInClients& clients, MailDao& store)
      : ioc(ioc), server(server), clients(clients), store(store) {}
  asio::io_context& ioc;
  mb::http::server& server;
  LoggedInClients& clients;
  MailDao& store;
  std::unique_ptr<mb::platform::stop_request> asked;
  // Set once and not cleared, so at most one stop runs.
  bool stopping = false;
};

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // Takes the timer's error as a value: a cancelled wait ends the pause early instead of throwing.
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> stop(std::shared_ptr<GracefulStop::state> s, std::string what) {
  mb::log::info("stopping on " + what);
  s->server.stop_accepting();
  // A steady clock, so that a change of the system time neither stretches nor cuts the grace.
  const auto deadline = std::chrono::steady_clock::now() + GracefulStop::request_grace;
  // Requests finish on this very loop; a short poll keeps them free of any
  // hook of ours.
  while (s->server.requests_in_flight() > 0 && std::chrono::steady_clock::now() < deadline)
    co_await pause(std::chrono::milliseconds(10));
  // Asked again because the loop above ends either with no requests left or at the deadline.
  if (s->server.requests_in_flight() > 0)
    mb::log::error(std::to_string(s->server.requests_in_flight()) + " requests still running after " +
                   std::to_string(GracefulStop::request_grace.count()) + " s; stopping without them");
  try {
    co_await s->clients.logout_all(GracefulStop::logout_grace);
  } catch (const std::exception& e) {
    mb::log::error(std::string("logout on stop: ") + e.what());
  }
  // Caught apart from the logout, so a failed logout still leads to the store being closed and the
  // loop stopped.
  try {
    s->store.db.conn.close_connections();
  } catch (const std::exception& e) {
    mb::log::error(std::string("closing the store on stop: ") + e.what());
  }
  mb::log::info("stopped");
  // What still waits on the loop (requests past their grace, the indexing,
  // read-aheads) is never resumed: the loop destroys it with itself.
  s->ioc.stop();
}

}  // namespace

GracefulStop::GracefulStop(asio::io_context& ioc, mb::http::server& server, LoggedInClients& clients,
                           MailDao& store)
    : state_(std::make_shared<state>(ioc, server, clients, store)) {
  // The handler holds the state weakly because the state owns this object; a shared pointer here
  // could keep both alive for good.
  state_->asked = std::make_unique<mb::platform::stop_request>(
      ioc, [weak = std::weak_ptr(state_)](const std::string& what) {
        auto self = weak.lock();
        // Asked again while stopping: the stop is bounded already.
        if (!self || self->stopping) return;
        self->stopping = true;
        asio::co_spawn(self->ioc, stop(self, what), asio::detached);
      });
}

// Gives up only this object's share; a stop already under way keeps its own.
GracefulStop::~GracefulStop() = default;
