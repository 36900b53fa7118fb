#pragma once
// Choosing the listening port at start-up.
//   macOS:    "lsof -nP +c 0 -iTCP:<port> -sTCP:LISTEN -Fpc" names the
//             processes that listen there; a stale copy of this program is
//             killed and the port taken over; a port held by anything else
//             counts as taken and the next port is tried.
//   Windows:  "netstat -nao|findstr <port>"; while the output shows
//             LISTENING, the next port is tried.
//   elsewhere (Linux): try to bind the port; while it is in use, the next
//             port is tried.
// The output parsing is pure so that it is tested on every platform.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Runs a shell command and gives its whole standard output; a command that
// cannot run gives the empty text.
using CommandRunner = std::function<std::string(const std::string& command)>;
std::string run_shell_command(const std::string& command);

// What `lsof -F pc` output says of a port's listeners: "p<pid>" starts a
// process, "c<command>" gives its name; other lines are ignored.
struct LsofListeners {
  bool any = false;                     // some process listens there
  std::optional<std::string> own_pid;   // one that is `program` (digits only)
};
// `program` is this program's command name; lsof may give it cut short (the
// kernel keeps 16 bytes of it, older lsof 9 without "+c 0"), so a cut name of
// 9 bytes or more that begins `program` counts as it. A process number that
// is not all digits is never taken, so command output never shapes the kill
// command.
LsofListeners lsof_listeners(std::string_view lsof_output, std::string_view program);

// Whether `netstat -nao|findstr <port>` output counts the port as taken.
bool netstat_shows_listening(std::string_view netstat_output);

// The platform forms, with the command runner passed in.
uint16_t choose_port_macos(uint16_t start, const CommandRunner& run, std::string_view program);
uint16_t choose_port_windows(uint16_t start, const CommandRunner& run);
// First port from `start` upward that can be bound on `address`.
uint16_t choose_port_by_bind(uint16_t start, const std::string& address);

// The form of the platform the service was built for.
uint16_t choose_port(uint16_t start, const std::string& address);
