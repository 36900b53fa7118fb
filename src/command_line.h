#pragma once
// The command line of the service:
//   mailbackend [--port N] [--listen ADDRESS] [--] USER_FOLDER [ignored...]
// Options come before the user folder; every argument after it is ignored.
// The environment variables MAILBACKEND_PORT and MAILBACKEND_LISTEN give the
// same settings; an option on the command line wins over the environment.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct StartOptions {
  std::string user_path;
  uint16_t port = 9898;              // first port tried
  std::string listen = "127.0.0.1";  // loopback unless asked otherwise
};

struct CommandLine {
  std::optional<StartOptions> options;  // empty: `error` says why
  std::string error;
};

inline constexpr const char* kUsage = "usage: mailbackend [--port N] [--listen ADDRESS] USER_FOLDER";

// `args` without the program name; the env values are null when unset.
CommandLine parse_command_line(const std::vector<std::string>& args, const char* env_port, const char* env_listen);
