#include "platform/stop_request.h"

#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <mutex>
#include <thread>

namespace mb::platform {

namespace asio = boost::asio;

struct stop_request::state {
  state(asio::io_context& ioc, std::function<void(const std::string&)> f) : ioc(ioc), on_stop(std::move(f)) {}
  asio::io_context& ioc;
  std::function<void(const std::string&)> on_stop;
};

namespace {

// The console handler is process-wide and runs on a thread of its own; it
// reaches the loop only through this, guarded against the object's end.
std::mutex current_mutex;
std::weak_ptr<stop_request::state> current;

const char* event_name(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return "Ctrl+C";
    case CTRL_BREAK_EVENT: return "Ctrl+Break";
    case CTRL_CLOSE_EVENT: return "console closed";
    case CTRL_LOGOFF_EVENT: return "log-off";
    case CTRL_SHUTDOWN_EVENT: return "shut-down";
    default: return "console event";
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  std::shared_ptr<stop_request::state> s;
  {
    std::lock_guard lock(current_mutex);
    s = current.lock();
  }
  if (!s) return FALSE;
  asio::post(s->ioc, [weak = std::weak_ptr(s), what = std::string(event_name(event))] {
    if (auto self = weak.lock()) self->on_stop(what);
  });
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Returning would let Windows end the process now; the stop ends it.
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  return TRUE;
}

}  // namespace

stop_request::stop_request(asio::io_context& ioc, std::function<void(const std::string&)> on_stop)
    : state_(std::make_shared<state>(ioc, std::move(on_stop))) {
  {
    std::lock_guard lock(current_mutex);
    current = state_;
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

stop_request::~stop_request() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  std::lock_guard lock(current_mutex);
  current.reset();
}

}  // namespace mb::platform
