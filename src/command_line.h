#pragma once
// The command line of the service:
//   mailbackend [--port N] [--listen ADDRESS] [--allow-origin ORIGIN]...
//               [--allow-plain-login[=HOST]]... [--require-key] [--oauth-config FILE]
//               [--proxy URL] [--] USER_FOLDER [ignored...]
// Options come before the user folder; every argument after it is ignored.
// The environment variables MAILBACKEND_PORT, MAILBACKEND_LISTEN,
// MAILBACKEND_ALLOW_ORIGINS (comma-separated) and
// MAILBACKEND_ALLOW_PLAIN_LOGIN (1/0, true/false, yes/no, or a comma-separated
// list of host names) give the same settings; an option on the command line
// wins over the environment (origins and plain-login hosts from both count).
// `--allow-plain-login HOST` takes the next argument as its host when that is
// a host name and another argument follows it (the user folder comes last);
// `--allow-plain-login=HOST` is never ambiguous.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct StartOptions {
  std::string user_path;
  uint16_t port = 9898;              // first port tried
  std::string listen = "127.0.0.1";  // loopback unless asked otherwise
  // Browser origins served beyond loopback pages and desktop shells; "*": any.
  std::vector<std::string> allow_origins;
  // Sends IMAP LOGIN and SMTP AUTH over connections without TLS when the
  // server offers no encryption: to every host, or to these.
  bool allow_plain_login = false;
  std::vector<std::string> allow_plain_login_hosts;
  // --proxy URL as given; empty when absent (see net/proxy.h).
  std::string proxy;
  // The OAuth provider file; empty: oauth.json in the user folder.
  std::string oauth_config;
  // Serve only requests that show the key written at start (service_key.h).
  bool require_key = false;
};

struct CommandLine {
  std::optional<StartOptions> options;  // empty: `error` says why
  std::string error;
};

// The environment's values; null when unset.
struct StartEnvironment {
  const char* port = nullptr;
  const char* listen = nullptr;
  const char* allow_origins = nullptr;
  const char* allow_plain_login = nullptr;
};

inline constexpr const char* kUsage =
    "usage: mailbackend [--port N] [--listen ADDRESS] [--allow-origin ORIGIN]... [--allow-plain-login[=HOST]]... "
    "[--require-key] [--oauth-config FILE] [--proxy URL] USER_FOLDER";

// Whether `text` is an origin as --allow-origin takes it: "*", "null", or
// scheme://host[:port] with nothing after the host.
bool is_origin(const std::string& text);

// Whether `text` is a host name or an IP address as a mail setting names one.
bool is_host_name(const std::string& text);

// `args` without the program name.
CommandLine parse_command_line(const std::vector<std::string>& args, const StartEnvironment& env);
