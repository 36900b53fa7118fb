#pragma once
// Which test the service uses at start-up to find its port on this platform
// (src/port_choice.h has the tests themselves).
namespace mb::platform {

enum class port_check {
  netstat,  // Windows: "netstat -nao|findstr <port>", upward while LISTENING
  lsof,     // macOS: "lsof" names the listeners; a stale copy of this program is replaced
  bind,     // elsewhere: try to bind, upward while in use
};

port_check port_check_form();

}  // namespace mb::platform
