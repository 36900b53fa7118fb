#include "port_choice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>


std::string run_shell_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  ::pclose(pipe);
  return output;
}

LsofListeners lsof_listeners(std::string_view lsof_output, std::string_view program) {
  LsofListeners out;
  std::string_view pid;
  auto is_program = [&](std::string_view command) {
    if (command == program) return true;
    return command.size() >= 9 && command.size() < program.size() && program.starts_with(command);
  };
  while (!lsof_output.empty()) {
    const size_t eol = lsof_output.find('\n');
    std::string_view line = lsof_output.substr(0, eol);
    lsof_output = eol == std::string_view::npos ? std::string_view{} : lsof_output.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string_view value = line.substr(1);
    if (line.front() == 'p') {
      pid = value;
      out.any = true;
    } else if (line.front() == 'c' && !out.own_pid && !pid.empty() && is_program(value) &&
               pid.find_first_not_of("0123456789") == std::string_view::npos) {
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
    if (!held.any) return port;
    if (held.own_pid) {
      // A copy of this service left behind: the port is ours to take over.
      run("kill -9 " + *held.own_pid);
      return port;
    }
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
  in_addr addr{};
  if (inet_pton(AF_INET, address.c_str(), &addr) != 1) return start;
  for (unsigned port = start; port <= 65535; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return static_cast<uint16_t>(port);
    // The listener sets SO_REUSEADDR too; with it a port in TIME_WAIT is
    // usable and only a live listener (or bound socket) counts as taken.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    const bool in_use = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
    ::close(fd);
    // Any other bind failure is left for the real listen to report, naming the port.
    if (!in_use || port == 65535) return static_cast<uint16_t>(port);
  }
  return start;
}

uint16_t choose_port(uint16_t start, const std::string& address) {
#if defined(__APPLE__)
  (void)address;
  return choose_port_macos(start, run_shell_command, getprogname());
#elif defined(_WIN32)
  (void)address;
  return choose_port_windows(start, run_shell_command);
#else
  return choose_port_by_bind(start, address);
#endif
}
