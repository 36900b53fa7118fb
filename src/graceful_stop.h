#pragma once
// A clean end when the operating system asks (SIGTERM or SIGINT; on Windows
// Ctrl+C, Ctrl+Break or the console closing: platform/stop_request.h), which
// is how a desktop client or the system ends the service: no new connections
// are accepted, requests under way get up to 5 s to finish, the IMAP
// connections log out, and every store connection is closed, so SQLite folds
// its write-ahead log into db400.db3 and removes it: a copy of the store file
// alone then holds every committed row. Then the event loop stops, and the
// service returns from its loop to end the process with status 0 (serve.h).
// Requests to stop during the stop change nothing: it ends within about 7 s
// whatever happens.
//
// Everything runs on the event loop that serves the requests.
#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
}
namespace mb::http {
class server;
}
class LoggedInClients;
class MailDao;

class GracefulStop {
 public:
  static constexpr std::chrono::seconds request_grace{5};
  static constexpr std::chrono::seconds logout_grace{2};

  // Listens for the operating system's stop requests for as long as it lives.
  // The clients are logged out and the store closed at a stop.
  GracefulStop(boost::asio::io_context& ioc, mb::http::server& server, LoggedInClients& clients, MailDao& store);
  ~GracefulStop();
  GracefulStop(const GracefulStop&) = delete;
  GracefulStop& operator=(const GracefulStop&) = delete;

  struct state;

 private:
  std::shared_ptr<state> state_;
};
