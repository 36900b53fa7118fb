#pragma once
// Where mail and token connections go through a proxy: the proxy's address,
// kind and credentials from a URL, the hosts that bypass it (NO_PROXY), and
// the framing of the two proxy protocols as pure functions over bytes, so each
// turn is testable without a socket.
//
// SOCKS5 (RFC 1928) with no authentication or user name and password (RFC
// 1929); the destination goes to the proxy as a host name, which the proxy
// resolves (a name a local resolver cannot see, as behind a national
// firewall, still works). HTTP CONNECT (RFC 9110 section 9.3.6) with Basic
// credentials. Either way the tunnel carries the connection's own TLS end to
// end: the proxy never sees clear text, and the certificate is checked
// against the mail host, not the proxy.
//
// Credentials are never logged: describe() leaves them out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mb::net {

struct proxy_server {
  enum class kind { socks5, http };
  kind type = kind::socks5;
  std::string host;
  std::uint16_t port = 0;
  std::string user;  // empty: no authentication
  std::string password;
};

// socks5://, socks5h://, socks:// (port 1080 when absent) or http:// (port
// 8080 when absent), with optional user:password@ (percent-encoded) and an
// optional trailing "/". None for anything else.
std::optional<proxy_server> parse_proxy_url(std::string_view url);
// "socks5://proxy.example:1080" with no credentials in it.
std::string describe(const proxy_server& proxy);

struct proxy_settings {
  std::optional<proxy_server> server;
  std::vector<std::string> no_proxy;
};

// NO_PROXY entries: "*" (everything), a host name (that host and its
// subdomains; a leading "." means the same), an IP address; ":port" after an
// entry is ignored. Compared without regard to case.
std::vector<std::string> parse_no_proxy(std::string_view list);
bool bypasses_proxy(const std::vector<std::string>& no_proxy, std::string_view host);

// Windows' per-user setting (platform/system_proxy.h) in these terms: its
// "socks=" entry as SOCKS5, else its "https=", "http=" or sole entry as HTTP
// CONNECT; the bypass list's "<local>" (names without a dot) is dropped, the
// rest taken as NO_PROXY entries.
proxy_settings proxy_from_system_setting(std::string_view server, std::string_view bypass);

// The process's proxy, set once at start-up before any connection.
void set_proxy_settings(proxy_settings settings);
// The proxy a connection to `host` goes through, if any.
std::optional<proxy_server> proxy_for(std::string_view host);

// What a reader of the proxy's answer found.
struct proxy_reply {
  enum class status { need_more, ok, failed };
  status state = status::need_more;
  std::size_t used = 0;  // bytes of the answer, when ok
  std::string reason;    // when failed
  bool auth_failed = false;  // the proxy refused our credentials
};

namespace socks5 {
// The method offer: no authentication, plus user/password when we have one.
std::string greeting(bool with_credentials);
// The proxy's choice of method: ok with used = 2 and reason empty; reason
// "user" when it asks for user/password (RFC 1929) instead of none.
proxy_reply parse_method_choice(std::string_view bytes, bool with_credentials);
// RFC 1929: VER 1, ULEN, UNAME, PLEN, PASSWD (each at most 255 bytes; longer
// ones throw std::invalid_argument).
std::string credentials(std::string_view user, std::string_view password);
proxy_reply parse_credentials_reply(std::string_view bytes);
// CONNECT to `host` (an IPv4 or IPv6 literal goes as an address, anything
// else as a name for the proxy to resolve) and `port`.
std::string connect_request(std::string_view host, std::uint16_t port);
// The reply to CONNECT, whose length depends on its address type.
proxy_reply parse_connect_reply(std::string_view bytes);
}  // namespace socks5

namespace http_connect {
// "CONNECT host:port HTTP/1.1" with Host and, given a user, Proxy-Authorization.
std::string request(std::string_view host, std::uint16_t port, std::string_view user, std::string_view password);
// The response header: a 2xx opens the tunnel (used = the header's length;
// bytes after it belong to the tunnel), 407 (or 401) is refused credentials, anything
// else a refusal with the proxy's status line.
proxy_reply parse_response(std::string_view bytes);
}  // namespace http_connect

}  // namespace mb::net
