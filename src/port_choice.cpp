#include "port_choice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "log/log.h"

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

std::optional<std::string> lsof_listener_pid(std::string_view lsof_output) {
  if (lsof_output.find("LISTEN") == std::string_view::npos) return std::nullopt;
  const size_t first_eol = lsof_output.find('\n');
  if (first_eol == std::string_view::npos) return std::nullopt;
  std::string_view line = lsof_output.substr(first_eol + 1);
  line = line.substr(0, line.find('\n'));

  std::vector<std::string_view> fields;
  for (;;) {
    const size_t blank = line.find(' ');
    fields.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  std::string_view pid;
  if (fields.size() > 1) pid = fields[1];
  if (pid.empty() && fields.size() > 2) pid = fields[2];
  if (pid.empty()) return std::nullopt;
  for (char c : pid) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(pid);
}

bool netstat_shows_listening(std::string_view netstat_output) {
  return netstat_output.find("LISTENING") != std::string_view::npos;
}

uint16_t choose_port_macos(uint16_t port, const CommandRunner& run) {
  const std::string output = run("lsof  -i:" + std::to_string(port));
  if (output.find("LISTEN") != std::string::npos) {
    if (const auto pid = lsof_listener_pid(output)) {
      run("kill -9 " + *pid);
    } else {
      mb::log::error("port " + std::to_string(port) + " is held, but lsof named no process number to end");
    }
  }
  return port;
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
  return choose_port_macos(start, run_shell_command);
#elif defined(_WIN32)
  (void)address;
  return choose_port_windows(start, run_shell_command);
#else
  return choose_port_by_bind(start, address);
#endif
}
