#include "command_line.h"

#include <arpa/inet.h>

#include <charconv>

namespace {

std::optional<uint16_t> parse_port(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool is_ipv4_address(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args, const char* env_port, const char* env_listen) {
  CommandLine out;
  StartOptions opts;
  std::optional<std::string> port_text = env_port ? std::optional<std::string>(env_port) : std::nullopt;
  std::optional<std::string> listen_text = env_listen ? std::optional<std::string>(env_listen) : std::nullopt;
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
    std::optional<std::string> value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    if (name != "--port" && name != "--listen") {
      out.error = "unknown option " + name;
      return out;
    }
    if (!value) {
      out.error = "option " + name + " needs a value";
      return out;
    }
    (name == "--port" ? port_text : listen_text) = *value;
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
  out.options = std::move(opts);
  return out;
}
