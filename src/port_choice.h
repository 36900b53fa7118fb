#pragma once
// Choosing the listening port at start-up.
//   macOS:    "lsof  -i:<port>"; when something LISTENs there, it is killed
//             and the port taken over (no second check).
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

// The process number to kill from `lsof` output: only when the output shows
// LISTEN; the second field of the line after the header (the third when the
// second is empty), split at single blanks. Anything but a run of digits is
// refused, so command output never shapes the kill command.
std::optional<std::string> lsof_listener_pid(std::string_view lsof_output);

// Whether `netstat -nao|findstr <port>` output counts the port as taken.
bool netstat_shows_listening(std::string_view netstat_output);

// The platform forms, with the command runner passed in.
uint16_t choose_port_macos(uint16_t port, const CommandRunner& run);
uint16_t choose_port_windows(uint16_t start, const CommandRunner& run);
// First port from `start` upward that can be bound on `address`.
uint16_t choose_port_by_bind(uint16_t start, const std::string& address);

// The form of the platform the service was built for.
uint16_t choose_port(uint16_t start, const std::string& address);
