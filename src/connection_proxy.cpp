/*
 * Picks the proxy for the service's connections and hands it to mb::net::set_proxy_settings. The
 * sources form one chain in which the first that is set decides, even when its URL turns out
 * unusable: a bad general variable leads to direct connections, not on to the system setting.
 * Hosts to reach directly are added afterwards, unless the proxy was turned off or the URL was
 * refused.
 */
#include "connection_proxy.h"

#include <optional>

#include "log/log.h"
#include "net/proxy.h"
#include "platform/process.h"
#include "platform/system_proxy.h"

namespace {

// A variable that is set but empty counts as unset. The name is stored in which only when a value
// is found.
std::optional<std::string> first_set(std::initializer_list<const char*> names, std::string* which) {
  for (const char* name : names) {
    auto value = mb::platform::environment_value(name);
    if (value && !value->empty()) {
      *which = name;
      return value;
    }
  }
  return std::nullopt;
}

bool turns_off(const std::string& text) { return text == "none" || text == "direct"; }

}  // namespace

int configure_connection_proxy(const std::string& proxy_option) {
  mb::net::proxy_settings settings;
  std::string source;
  std::optional<std::string> chosen;
  if (!proxy_option.empty()) {
    chosen = proxy_option;
    source = "--proxy";
  } else if (auto own = mb::platform::environment_value("MAILBACKEND_PROXY"); own && !own->empty()) {
    chosen = own;
    source = "MAILBACKEND_PROXY";
  }
  if (chosen) {
    if (turns_off(*chosen)) {
      // Empty settings are stored and the rest is skipped, so neither the general variables nor
      // the system setting can bring a proxy back.
      mb::net::set_proxy_settings({});
      return 0;
    }
    settings.server = mb::net::parse_proxy_url(*chosen);
    if (!settings.server) {
      // The text may hold a password: it is not repeated.
      mb::log::error(source + " is not a proxy URL (socks5://[user:password@]host[:port] or "
                              "http://[user:password@]host[:port])");
      return 2;
    }
  } else if (auto general = first_set({"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy"}, &source)) {
    settings.server = mb::net::parse_proxy_url(*general);
    if (!settings.server) {
      mb::log::error(source + " names no proxy this service can use (socks5:// or http://); connecting directly");
    }
  } else if (auto system = mb::platform::read_system_proxy()) {
    settings = mb::net::proxy_from_system_setting(system->server, system->override);
    source = "the system proxy setting";
  }
  std::string bypass_source;
  if (auto bypass = first_set({"NO_PROXY", "no_proxy"}, &bypass_source)) {
    // Appended rather than assigned, so entries that came with the system setting are kept.
    for (auto& entry : mb::net::parse_no_proxy(*bypass)) settings.no_proxy.push_back(std::move(entry));
  }
  if (settings.server) {
    mb::log::info("connections to mail servers go through proxy " + mb::net::describe(*settings.server) + " (from " +
                  source + ")");
  }
  mb::net::set_proxy_settings(std::move(settings));
  return 0;
}
