/*
 * Holds the process-wide proxy setting, decides for each host whether it applies, and builds and
 * reads the messages of the SOCKS5 and HTTP CONNECT handshakes. It does no input or output itself:
 * the parse functions look at the bytes received so far and answer that more are needed, that the
 * handshake failed, or how many bytes they used. For SOCKS5 the order is greeting, method choice,
 * credentials if the proxy chose them, then the connect request, each with its reply read before
 * the next step. HTTP CONNECT takes one request and one response. The stored setting is read and
 * replaced under one mutex.
 */
#include "net/proxy.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "platform/ipv4.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/decimal.h"
#include "text/percent.h"

namespace mb::net {

namespace {

std::string lower(std::string_view s) { return text::ascii_lower(std::string(s)); }

bool is_ipv6_literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

std::mutex& settings_guard() {
  static std::mutex m;
  return m;
}

proxy_settings& process_settings() {
  // Allocated once and never deleted, so code still running while the process exits finds it
  // alive.
  static auto& settings = *new proxy_settings();
  return settings;
}

// A reply left at its defaults means the bytes so far are not enough; the caller reads more and
// asks again with all of them.
proxy_reply need_more() { return {}; }
proxy_reply failed(std::string reason, bool auth = false) {
  proxy_reply r;
  r.state = proxy_reply::status::failed;
  r.reason = std::move(reason);
  r.auth_failed = auth;
  return r;
}
// `used` is the length of the answer; bytes beyond it belong to whatever follows.
proxy_reply ok(std::size_t used) {
  proxy_reply r;
  r.state = proxy_reply::status::ok;
  r.used = used;
  return r;
}

}  // namespace

std::optional<proxy_server> parse_proxy_url(std::string_view url) {
  proxy_server out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks") {
    out.type = proxy_server::kind::socks5;
    out.port = 1080;
  } else if (scheme == "http") {
    out.type = proxy_server::kind::http;
    out.port = 8080;
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // After one closing slash is removed, a path, query or fragment is refused. The check covers the
  // user info too, so "/", "?" and "#" in a password must be percent-encoded.
  if (rest.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  // The last "@" separates user info from host, and the first colon separates user from password,
  // so a password may contain both characters unencoded.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const auto colon = info.find(':');
    auto user = text::percent_decode_strict(info.substr(0, colon));
    auto password = text::percent_decode_strict(colon == std::string_view::npos ? std::string_view{} : info.substr(colon + 1));
    if (!user || !password || user->empty()) return std::nullopt;
    out.user = std::move(*user);
    out.password = std::move(*password);
  }
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of(" @[]") != std::string_view::npos) return std::nullopt;
  // An IPv6 address needs brackets: in "::1:80" the last colon would be taken as the start of a
  // port, leaving a host that still has colons.
  if (!rest.starts_with('[') && is_ipv6_literal(host)) return std::nullopt;
  // A colon with nothing after it goes through the number check too, instead of quietly getting
  // the default port.
  if (!port.empty() || (rest.ends_with(':'))) {
    const auto number = text::parse_decimal<std::uint16_t>(port);
    if (!number || *number == 0) return std::nullopt;
    out.port = *number;
  }
  out.host = std::string(host);
  return out;
}

// The user name and password are left out of the text. Brackets go back around an IPv6 address so
// that its colons stay apart from the port.
std::string describe(const proxy_server& proxy) {
  const std::string host = is_ipv6_literal(proxy.host) ? "[" + proxy.host + "]" : proxy.host;
  return std::string(proxy.type == proxy_server::kind::http ? "http" : "socks5") + "://" + host + ":" +
         std::to_string(proxy.port);
}

std::vector<std::string> parse_no_proxy(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // At the end of the list `end` is its size and `start` becomes one more, which ends the loop; an
  // empty list makes one round and adds nothing.
  while (start <= list.size()) {
    auto end = list.find_first_of(", ", start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = lower(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    // A port after a name or an IPv4 address; a bare IPv6 address keeps its colons.
    if (entry.starts_with('[')) {
      const auto close = entry.find(']');
      entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entry.erase(entry.find(':'));
    }
    // Removes just the "*"; the next line takes the dot. A lone "*" stays and matches every host.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

bool bypasses_proxy(const std::vector<std::string>& no_proxy, std::string_view host) {
  // The host is put into the form of the entries: lower case, no brackets, no dots at the end.
  std::string name = lower(host);
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  while (name.ends_with('.')) name.pop_back();
  for (const auto& entry : no_proxy) {
    if (entry == "*" || entry == name) return true;
    if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

// Reads either one address for everything or a list by scheme, such as "http=a:80;https=b:81",
// which gives an HTTP proxy at b:81. An address parse_proxy_url refuses leaves the server unset.
proxy_settings proxy_from_system_setting(std::string_view server, std::string_view bypass) {
  proxy_settings out;
  std::string socks, https, http, sole;
  std::size_t start = 0;
  while (start <= server.size()) {
    auto end = server.find(';', start);
    if (end == std::string_view::npos) end = server.size();
    const std::string entry(text::trim_ascii(server.substr(start, end - start), " \t"));
    start = end + 1;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      // An entry without "=" serves all schemes. Of several, the last one counts.
      if (!entry.empty()) sole = entry;
      continue;
    }
    const std::string scheme = lower(entry.substr(0, eq));
    const std::string where = entry.substr(eq + 1);
    if (scheme == "socks") socks = where;
    if (scheme == "https") https = where;
    if (scheme == "http") http = where;
  }
  const auto strip = [](std::string where) {
    // Some tools store the scheme too ("http://host:port").
    if (const auto sep = where.find("://"); sep != std::string::npos) where.erase(0, sep + 3);
    return where;
  };
  if (!socks.empty()) {
    // SOCKS goes first, then the https entry, the http entry and the address for all. The stored
    // scheme is replaced, so the key of the entry decides how the proxy is spoken to.
    out.server = parse_proxy_url("socks5://" + strip(socks));
  } else if (const std::string& chosen = !https.empty() ? https : !http.empty() ? http : sole; !chosen.empty()) {
    out.server = parse_proxy_url("http://" + strip(chosen));
  }
  std::string list(bypass);
  std::replace(list.begin(), list.end(), ';', ',');
  // "<local>" is a keyword, not a host name, and has no counterpart in the matching of
  // bypasses_proxy, so it is left out.
  for (auto& entry : parse_no_proxy(list))
    if (entry != "<local>") out.no_proxy.push_back(std::move(entry));
  return out;
}

// Replaces server and bypass list together under the lock, so proxy_for never sees one without the
// other.
void set_proxy_settings(proxy_settings settings) {
  std::lock_guard lock(settings_guard());
  process_settings() = std::move(settings);
}

// nullopt means no proxy is to be used for the host. Otherwise the caller gets a copy made under
// the lock, which a later set_proxy_settings does not change.
std::optional<proxy_server> proxy_for(std::string_view host) {
  std::lock_guard lock(settings_guard());
  const auto& settings = process_settings();
  if (!settings.server || bypasses_proxy(settings.no_proxy, host)) return std::nullopt;
  return settings.server;
}

// --- SOCKS5 ------------------------------------------------------------------

namespace socks5 {

std::string greeting(bool with_credentials) {
  // VER 5, NMETHODS, METHODS: 0 none, 2 user/password.
  if (with_credentials) return std::string("\x05\x02\x00\x02", 4);
  // The length is given because the message contains a zero byte, at which a plain C string would
  // end.
  return std::string("\x05\x01\x00", 3);
}

proxy_reply parse_method_choice(std::string_view bytes, bool with_credentials) {
  if (bytes.size() < 2) return need_more();
  if (bytes[0] != '\x05') return failed("the proxy does not speak SOCKS5");
  const auto method = static_cast<unsigned char>(bytes[1]);
  // The proxy may choose no sign-in even when credentials were offered; the connect request then
  // follows directly.
  if (method == 0x00) return ok(2);
  if (method == 0x02 && with_credentials) {
    proxy_reply r = ok(2);
    // On a successful reply "user" is a signal, not an error text: credentials must be sent before
    // the connect request.
    r.reason = "user";
    return r;
  }
  if (method == 0x02 || method == 0xFF)
    return failed(with_credentials ? "the proxy accepts none of our ways to sign in"
                                   : "the proxy wants a user name and password (give them in the proxy URL)",
                  true);
  return failed("the proxy chose a sign-in method we did not offer");
}

// Each length is sent in one byte, hence the limit of 255. "me" and "pw" give 01 02 "me" 02 "pw".
std::string credentials(std::string_view user, std::string_view password) {
  if (user.size() > 255 || password.size() > 255)
    throw std::invalid_argument("SOCKS5 user names and passwords are at most 255 bytes");
  std::string out("\x01", 1);
  out += static_cast<char>(user.size());
  out += user;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

proxy_reply parse_credentials_reply(std::string_view bytes) {
  if (bytes.size() < 2) return need_more();
  // The second byte is the status, and any value but zero is a refusal.
  if (bytes[1] != '\x00') return failed("the proxy refused the user name or password", true);
  return ok(2);
}

std::string connect_request(std::string_view host, std::uint16_t port) {
  std::string out("\x05\x01\x00", 3);
  std::string_view bare = host;
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  // An IPv4 address is sent as four bytes; the other branch sends text with its length in front.
  if (platform::is_ipv4_literal(std::string(bare))) {
    out += '\x01';
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
      const auto dot = bare.find('.', start);
      // Dereferencing the result relies on is_ipv4_literal having accepted the address, so each
      // part is a number up to 255. In the last round there is no dot and substr runs to the end.
      out += static_cast<char>(*text::parse_decimal<std::uint8_t>(bare.substr(start, dot - start)));
      start = dot + 1;
    }
  } else {
    // The length goes into a single byte below, and `bare` is never longer than `host`.
    if (host.size() > 255) throw std::invalid_argument("a host name of more than 255 bytes");
    // IPv6 literals and names alike go as text: the proxy parses or resolves them.
    out += '\x03';
    out += static_cast<char>(bare.size());
    out += bare;
  }
  // High byte first: port 993 is 0x03E1 and goes out as 03 E1.
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
  return out;
}

proxy_reply parse_connect_reply(std::string_view bytes) {
  // The fifth byte gives the length when the address is a name, so the size of the reply cannot be
  // worked out with fewer.
  if (bytes.size() < 5) return need_more();
  if (bytes[0] != '\x05') return failed("the proxy does not speak SOCKS5");
  static const char* const reasons[] = {
      "succeeded",
      "general failure",
      "connection not allowed by its rules",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  const auto code = static_cast<unsigned char>(bytes[1]);
  if (code != 0) {
    // A code outside the table is reported by its number, which keeps the index within bounds.
    return failed(code < std::size(reasons) ? std::string(reasons[code])
                                            : "reply " + std::to_string(code));
  }
  // Four leading bytes, the address and a two-byte port: 10 bytes for IPv4, and 18 for a name of
  // 11 bytes with its length byte. The address is not used but must be counted, or its rest would
  // be read as data from the server.
  std::size_t length = 0;
  switch (bytes[3]) {
    case '\x01': length = 4 + 4 + 2; break;
    case '\x04': length = 4 + 16 + 2; break;
    case '\x03': length = 4 + 1 + static_cast<unsigned char>(bytes[4]) + 2; break;
    default: return failed("the proxy answered with an unknown address type");
  }
  if (bytes.size() < length) return need_more();
  return ok(length);
}

}  // namespace socks5

// --- HTTP CONNECT ------------------------------------------------------------

namespace http_connect {

std::string request(std::string_view host, std::uint16_t port, std::string_view user, std::string_view password) {
  const std::string authority =
      (is_ipv6_literal(host) && !host.starts_with('[') ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
      std::to_string(port);
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // Credentials go with the first request, without waiting for the proxy to ask. An empty user
  // name means no such header.
  if (!user.empty()) {
    out += "Proxy-Authorization: Basic " + text::base64_encode(std::string(user) + ":" + std::string(password)) +
           "\r\n";
  }
  out += "\r\n";
  return out;
}

// Waits for the blank line that ends the header. "HTTP/1.1 200 OK" with its two line ends has the
// blank line at 15 and uses 19 bytes; what comes after is already the tunnel's.
proxy_reply parse_response(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // A proxy that sends a header without end is no proxy of ours.
    if (bytes.size() > 16 * 1024) return failed("the proxy's answer has no end");
    return need_more();
  }
  const std::string_view status_line = bytes.substr(0, bytes.find("\r\n"));
  // The length check guards the index 8 and the three digits read from 9 on.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ')
    return failed("the proxy does not speak HTTP");
  const auto code = text::parse_decimal<unsigned>(status_line.substr(9, 3));
  if (!code) return failed("the proxy does not speak HTTP");
  if (*code >= 200 && *code < 300) return ok(end + 4);
  const std::string line(status_line.substr(9));
  // 407 is the standard answer; some proxies (tinyproxy) answer 401.
  if (*code == 407 || *code == 401)
    return failed("the proxy refused the user name or password (" + line + ")", true);
  // Any other status fails with the proxy's own words, such as "503 Service Unavailable", and is
  // not marked as a sign-in failure.
  return failed(line);
}

}  // namespace http_connect

}  // namespace mb::net
