#pragma once
// Process-wide configuration. Set once at start-up on the main thread (which
// then becomes the event-loop thread); read afterwards only on that thread,
// except the two paths, which never change once the loop runs.
#include <string>
#include <string_view>
#include <vector>

#include "oauth/providers.h"

namespace config {

// The user folder exactly as given on the command line.
const std::string& user_path();
// user folder + "/db400.db3", by plain concatenation on every platform.
const std::string& db_path();
// user folder + "/attachment".
const std::string& atth_path();

// Whether IMAP LOGIN and SMTP AUTH to `host` may go over a connection
// without TLS when the server offers no encryption on any port
// (--allow-plain-login, for every host or for the hosts it names); false by
// default. Host names compare without regard to case.
bool allow_plain_login(std::string_view host);

// The OAuth providers the operator registered (see oauth/providers.h); empty
// when there is no provider file. When the file is unreadable or wrong,
// oauth_config_error() says why (and the registry is empty).
const mb::oauth::registry& oauth_providers();
const std::string& oauth_config_error();
void set_oauth_providers(mb::oauth::registry providers, std::string error);

// The address and port the HTTP server listens on, once it does (0 before).
const std::string& http_address();
unsigned http_port();
void set_http_listener(const std::string& address, unsigned port);

void set_user_path(const std::string& path);
// For every host.
void set_allow_plain_login(bool allow);
// For these hosts (besides every host, when that is set).
void set_allow_plain_login_hosts(std::vector<std::string> hosts);

}  // namespace config
