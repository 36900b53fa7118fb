#pragma once
// The operating system asking the service to end: SIGTERM or SIGINT on
// POSIX; on Windows the console's control events (Ctrl+C, Ctrl+Break, the
// console window closed, log-off, shut-down). `on_stop` runs on the event
// loop of `ioc`, once per request, with a short name of what asked.
//
// Windows ends a process as soon as its handler returns from a close,
// log-off or shut-down event (or after about 5 s), so for those the handler
// waits, off the loop, until the process exits by itself: the stop has that
// long to finish its work.
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace mb::platform {

class stop_request {
 public:
  stop_request(boost::asio::io_context& ioc, std::function<void(const std::string& what)> on_stop);
  ~stop_request();
  stop_request(const stop_request&) = delete;
  stop_request& operator=(const stop_request&) = delete;

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace mb::platform
