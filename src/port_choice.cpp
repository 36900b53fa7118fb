/*
 * Finds a listening port by walking upward from a starting number, in one of three forms picked by
 * platform. Two forms read the text of a shell command, handed in as a runner so the walk can be
 * driven with canned output; the third binds a throwaway socket. None of them reports an error:
 * the caller gets a number back even when no free port was found.
 */
#include "port_choice.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/listener.h"
#include "platform/port_check.h"
#include "platform/process.h"

std::string run_shell_command(const std::string& command) { return mb::platform::run_shell_command(command); }

LsofListeners lsof_listeners(std::string_view lsof_output, std::string_view program) {
  LsofListeners out;
  std::string_view pid;
  auto is_program = [&](std::string_view command) {
    // With an 11-byte program name, a command cut to its first 9 or 10 bytes matches and one cut
    // to 8 does not.
    if (command == program) return true;
    return command.size() >= 9 && command.size() < program.size() && program.starts_with(command);
  };
  while (!lsof_output.empty()) {
    const size_t eol = lsof_output.find('\n');
    std::string_view line = lsof_output.substr(0, eol);
    // A last line without a newline must empty the view here: npos + 1 wraps to 0, and the loop
    // would read that line forever.
    lsof_output = eol == std::string_view::npos ? std::string_view{} : lsof_output.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string_view value = line.substr(1);
    if (line.front() == 'p') {
      // Holds for the "c" lines that follow, until the next "p" line.
      pid = value;
      out.any = true;
    } else if (line.front() == 'c' && !out.own_pid && !pid.empty() && is_program(value) &&
               pid.find_first_not_of("0123456789") == std::string_view::npos) {
      // Copied, because `pid` points into the caller's output, which may be a temporary.
      out.own_pid = std::string(pid);
    }
  }
  return out;
}

bool netstat_shows_listening(std::string_view netstat_output) {
  return netstat_output.find("LISTENING") != std::string_view::npos;
}

uint16_t choose_port_macos(uint16_t start, const CommandRunner& run, std::string_view program) {
  uint16_t port = start;
  for (;;) {
    const LsofListeners held =
        lsof_listeners(run("lsof -nP +c 0 -iTCP:" + std::to_string(port) + " -sTCP:LISTEN -Fpc"), program);
    // Empty output, also from a command that could not run, counts as a free port.
    if (!held.any) return port;
    if (held.own_pid) {
      // A copy of this service left behind: the port is ours to take over.
      run("kill -9 " + *held.own_pid);
      return port;
    }
    // Stops before the increment, which would wrap to 0.
    if (port == 65535) return port;  // listening will fail and say so
    ++port;
  }
}

uint16_t choose_port_windows(uint16_t start, const CommandRunner& run) {
  uint16_t port = start;
  while (port < 65535 && netstat_shows_listening(run("netstat -nao|findstr " + std::to_string(port)))) ++port;
  return port;
}

uint16_t choose_port_by_bind(uint16_t start, const std::string& address) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const asio::ip::address_v4 addr = asio::ip::make_address_v4(address, ec);
  if (ec) return start;
  asio::io_context ioc(1);
  // Wider than uint16_t, so that the increment after 65535 cannot wrap.
  for (unsigned port = start; port <= 65535; ++port) {
    // The same options as the real listener, so that only a live listener
    // (or bound socket) counts as taken, not a port in TIME_WAIT.
    asio::ip::tcp::acceptor probe(ioc);
    probe.open(asio::ip::tcp::v4(), ec);
    if (ec) return static_cast<uint16_t>(port);
    mb::platform::set_listener_options(probe);
    probe.bind({addr, static_cast<uint16_t>(port)}, ec);
    const bool in_use = mb::platform::port_taken(ec);
    // Any other bind failure is left for the real listen to report, naming the port.
    if (!in_use || port == 65535) return static_cast<uint16_t>(port);
  }
  return start;
}

uint16_t choose_port(uint16_t start, const std::string& address) {
  switch (mb::platform::port_check_form()) {
    case mb::platform::port_check::lsof:
      return choose_port_macos(start, run_shell_command, mb::platform::program_name());
    case mb::platform::port_check::netstat:
      return choose_port_windows(start, run_shell_command);
    case mb::platform::port_check::bind:
      break;
  }
  return choose_port_by_bind(start, address);
}
