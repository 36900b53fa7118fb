#pragma once
// The user's own proxy setting of the operating system, for a desktop service
// that should go where the user's browser goes. Windows keeps it per user in
// the registry (Internet Settings: ProxyEnable, ProxyServer, ProxyOverride);
// elsewhere there is none to read here (the environment's ALL_PROXY and
// HTTPS_PROXY say it). Read once at start.
#include <optional>
#include <string>

namespace mb::platform {

struct system_proxy_setting {
  std::string server;    // as stored: "host:port" or "http=h:p;https=h:p;socks=h:p"
  std::string override;  // as stored: "<local>;*.example.com"; may be empty
};

// None when no proxy is set or it is turned off.
std::optional<system_proxy_setting> read_system_proxy();

}  // namespace mb::platform
