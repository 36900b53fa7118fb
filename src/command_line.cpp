/*
 * Turns the arguments and the environment's values into one StartOptions, or into an error text.
 * Environment values are taken first; the arguments, read from left to right up to the user
 * folder, then replace the port and address or add to the lists. Port, address and origins are
 * checked only after that, so a port or address from the environment that an option replaced is
 * not checked at all. The options are handed out at the very end, so an early return leaves them
 * empty.
 */
#include "command_line.h"

#include "platform/ipv4.h"
#include "text/decimal.h"

namespace {

// A failed parse gives an empty optional, which does not equal 0 and is returned as it is. Port 0
// is turned into the same empty result.
std::optional<uint16_t> parse_port(const std::string& text) {
  const auto value = mb::text::parse_decimal<uint16_t>(text);
  if (value == 0) return std::nullopt;
  return value;
}

bool is_ipv4_address(const std::string& text) { return mb::platform::is_ipv4_literal(text); }

// Empty text counts as no. An empty result means the text is something else, which
// parse_command_line then reads as a list of hosts.
std::optional<bool> parse_yes_no(const std::string& text) {
  if (text == "1" || text == "true" || text == "yes") return true;
  if (text.empty() || text == "0" || text == "false" || text == "no") return false;
  return std::nullopt;
}

// Spaces around items and empty items are dropped: "a, b,,c" gives a, b and c. The last item runs
// to the end of the text, after which start is size + 1 and the loop ends.
std::vector<std::string> comma_list(const std::string& list) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (!item.empty()) out.push_back(std::move(item));
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Checks characters, not full syntax. The colon admits IPv6 addresses, and refusing a leading dash
// keeps parse_command_line from taking a following option for a host.
bool is_host_name(const std::string& text) {
  if (text.empty() || text.size() > 253 || text.front() == '-' || text.front() == '.') return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_origin(const std::string& text) {
  if (text == "*" || text == "null") return true;
  const size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  const std::string rest = text.substr(sep + 3);
  return rest.find_first_of("/?# ") == std::string::npos;
}

CommandLine parse_command_line(const std::vector<std::string>& args, const StartEnvironment& env) {
  CommandLine out;
  StartOptions opts;
  std::optional<std::string> port_text = env.port ? std::optional<std::string>(env.port) : std::nullopt;
  std::optional<std::string> listen_text = env.listen ? std::optional<std::string>(env.listen) : std::nullopt;
  std::vector<std::string> origins;
  if (env.allow_origins) origins = comma_list(env.allow_origins);
  if (env.allow_plain_login) {
    if (const auto yes = parse_yes_no(env.allow_plain_login)) {
      opts.allow_plain_login = *yes;
    } else {
      for (auto& host : comma_list(env.allow_plain_login)) {
        if (!is_host_name(host)) {
          out.error = "MAILBACKEND_ALLOW_PLAIN_LOGIN is not 1, 0 or a list of host names: " +
                      std::string(env.allow_plain_login);
          return out;
        }
        opts.allow_plain_login_hosts.push_back(std::move(host));
      }
    }
  }
  std::optional<std::string> user_path;

  for (size_t i = 0; i < args.size() && !user_path; ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) user_path = args[i + 1];
      break;
    }
    if (arg.rfind("--", 0) != 0) {
      user_path = arg;
      break;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    if (name == "--allow-plain-login") {
      if (eq != std::string::npos) {
        std::string host = arg.substr(eq + 1);
        if (!is_host_name(host)) {
          out.error = "option --allow-plain-login takes a host name: " + host;
          return out;
        }
        opts.allow_plain_login_hosts.push_back(std::move(host));
      } else if (i + 2 < args.size() && is_host_name(args[i + 1])) {
        // Two arguments must remain after the option, so that one is left for the folder. With
        // "--allow-plain-login mail data" the host is mail; with "--allow-plain-login data" alone,
        // data stays the folder and every host is allowed.
        opts.allow_plain_login_hosts.push_back(args[++i]);
      } else {
        opts.allow_plain_login = true;
      }
      continue;
    }
    if (name == "--require-key") {
      if (eq != std::string::npos) {
        out.error = "option " + name + " takes no value";
        return out;
      }
      opts.require_key = true;
      continue;
    }
    std::optional<std::string> value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    // Tested before the missing value, so an unknown option in last place is reported as unknown.
    if (name != "--port" && name != "--listen" && name != "--allow-origin" && name != "--oauth-config" &&
        name != "--proxy") {
      out.error = "unknown option " + name;
      return out;
    }
    if (!value) {
      out.error = "option " + name + " needs a value";
      return out;
    }
    if (name == "--allow-origin") {
      origins.push_back(*value);
    } else if (name == "--proxy") {
      opts.proxy = *value;
    } else if (name == "--oauth-config") {
      if (value->empty()) {
        out.error = "option --oauth-config needs a file name";
        return out;
      }
      opts.oauth_config = *value;
    } else {
      (name == "--port" ? port_text : listen_text) = *value;
    }
  }

  if (!user_path) {
    out.error = "the user folder is missing";
    return out;
  }
  opts.user_path = *user_path;
  if (port_text) {
    const auto port = parse_port(*port_text);
    if (!port) {
      out.error = "not a port number: " + *port_text;
      return out;
    }
    opts.port = *port;
  }
  if (listen_text) {
    if (!is_ipv4_address(*listen_text)) {
      out.error = "not an IPv4 address: " + *listen_text;
      return out;
    }
    opts.listen = *listen_text;
  }
  // One bad origin from either source fails the whole parse, whereas read_allowed_origins skips a
  // bad line.
  for (const auto& origin : origins) {
    if (!is_origin(origin)) {
      out.error = "not an origin (scheme://host[:port], or *): " + origin;
      return out;
    }
  }
  opts.allow_origins = std::move(origins);
  out.options = std::move(opts);
  return out;
}
