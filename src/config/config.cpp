/*
 * Keeps the process-wide settings in variables private to this file; the setters write them, and
 * the getters return the strings and the registry by reference. Nothing is locked, so the setters
 * have to finish before another thread reads. A reference handed out earlier shows a later change.
 */
#include "config/config.h"

#include "text/ascii.h"

namespace config {
namespace {
std::string g_user_path;
std::string g_db_path;
std::string g_atth_path;
bool g_allow_plain_login = false;
std::vector<std::string> g_allow_plain_login_hosts;
mb::oauth::registry g_oauth_providers;
std::string g_oauth_config_error;
std::string g_http_address;
unsigned g_http_port = 0;
}  // namespace

const std::string& http_address() { return g_http_address; }
unsigned http_port() { return g_http_port; }
void set_http_listener(const std::string& address, unsigned port) {
  g_http_address = address;
  g_http_port = port;
}

const mb::oauth::registry& oauth_providers() { return g_oauth_providers; }
const std::string& oauth_config_error() { return g_oauth_config_error; }
void set_oauth_providers(mb::oauth::registry providers, std::string error) {
  g_oauth_providers = std::move(providers);
  g_oauth_config_error = std::move(error);
}

const std::string& user_path() { return g_user_path; }
const std::string& db_path() { return g_db_path; }
const std::string& atth_path() { return g_atth_path; }
// A listed host covers itself only: "example.com" does not allow "mail.example.com".
bool allow_plain_login(std::string_view host) {
  if (g_allow_plain_login) return true;
  for (const auto& allowed : g_allow_plain_login_hosts)
    if (mb::text::ascii_iequals(allowed, host)) return true;
  return false;
}

// The three paths change together here, so they cannot disagree: "/data" gives "/data/db400.db3"
// and "/data/attachment".
void set_user_path(const std::string& path) {
  g_user_path = path;
  g_db_path = path + "/db400.db3";
  g_atth_path = path + "/attachment";
}

void set_allow_plain_login(bool allow) { g_allow_plain_login = allow; }
void set_allow_plain_login_hosts(std::vector<std::string> hosts) { g_allow_plain_login_hosts = std::move(hosts); }

}  // namespace config
