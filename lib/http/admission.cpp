/*
 * Decides from the request head whether to refuse a request, and words the refusal. refusal_reason
 * runs the checks in turn: Host first, then Origin, then the Sec-Fetch headers, and the first one
 * that fails gives the answer. Host values and web origins go through the same authority splitter,
 * so both are compared as a lower-case host with its port apart. Nothing is kept between calls;
 * the outcome depends on the policy, the headers and the caller's navigation flag.
 */
#include "http/admission.h"


#include <algorithm>
#include <array>

#include "platform/ipv4.h"
#include "text/ascii.h"
#include "text/decimal.h"

namespace mb::http {
namespace {

using mb::text::ascii_iequals;
using mb::text::ascii_lower;
using mb::text::trim_ascii_space;

// A header value as it may appear in a reply: printable ASCII, at most 120
// bytes; anything else becomes '?'.
std::string quoted(std::string_view value) {
  std::string out = "'";
  // Line breaks and other control bytes become '?', so a client's value cannot split the sentence
  // it is quoted in.
  for (char c : value.substr(0, 120)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (value.size() > 120) out += "...";
  return out + "'";
}

// The IPv6 name has its brackets because split_authority leaves them on the host.
const std::array<std::string_view, 3> kLoopbackNames = {"localhost", "127.0.0.1", "[::1]"};

// Compares whole names exactly, so `host` must already be lower case; "localhost.example" does not
// match.
bool is_loopback_name(std::string_view host) {
  return std::find(kLoopbackNames.begin(), kLoopbackNames.end(), host) != kLoopbackNames.end();
}

// "host", "host:port", "[v6]", "[v6]:port" -> host (lower case) and port
// text (empty when absent); nothing when the form is broken.
std::optional<std::pair<std::string, std::string_view>> split_authority(std::string_view authority) {
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // Only a port may follow the bracket: "[::1]x" is broken, "[::1]:80" gives "[::1]" and "80".
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty() || (!port.empty() && !mb::text::all_decimal_digits(port))) return std::nullopt;
  // The host is a copy, but the port is a view into `authority`, whose bytes must outlive the
  // result.
  return std::make_pair(ascii_lower(host), port);
}

// Compared as unsigned, wider than the port: 65616 must not pass for 80, as it would if cut to 16
// bits.
bool port_is(std::string_view text, std::uint16_t port) {
  return mb::text::parse_decimal<unsigned>(text) == port;
}

bool host_names_us(const admission_policy& policy, std::string_view value) {
  const auto parts = split_authority(trim_ascii_space(value));
  if (!parts) return false;
  const auto& [host, port] = *parts;
  // Without a port only a client that is not a browser (or one on port 80)
  // sends it; browsers always write a port other than the scheme's own.
  if (!port.empty() && !port_is(port, policy.port)) return false;
  if (is_loopback_name(host) || host == policy.listen_address) return true;
  return policy.listen_address == "0.0.0.0" && mb::platform::is_ipv4_literal(host);
}

// Shells of desktop applications load their pages under schemes of their own;
// no web site can send these.
constexpr std::array<std::string_view, 5> kDesktopSchemes = {"file://", "app://", "tauri://", "vscode-webview://",
                                                            "capacitor://"};

std::string normalized_origin(std::string_view origin) {
  std::string out = ascii_lower(trim_ascii_space(origin));
  while (out.size() > 1 && out.back() == '/' && !out.ends_with("://")) out.pop_back();
  return out;
}

// Takes an origin already normalized. A desktop scheme is matched as a prefix, whatever follows
// it; http and https need a loopback host, on any port or none.
bool default_origin(const std::string& origin) {
  for (std::string_view scheme : kDesktopSchemes) {
    if (origin.starts_with(scheme)) return true;
  }
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = std::string_view(origin).substr(7);
  } else if (origin.starts_with("https://")) {
    rest = std::string_view(origin).substr(8);
  } else {
    return false;
  }
  // A path left after the host fails here: "localhost:3000/x" has a port that is not all digits.
  const auto parts = split_authority(rest);
  return parts && is_loopback_name(parts->first);
}

bool allows_everything(const admission_policy& policy) {
  return std::find(policy.extra_origins.begin(), policy.extra_origins.end(), "*") != policy.extra_origins.end();
}

}  // namespace

// The view points into `headers` and is good only while that list stays unchanged.
std::optional<std::string_view> find_header(const header_list& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool origin_allowed(const admission_policy& policy, std::string_view origin) {
  const std::string normal = normalized_origin(origin);
  if (default_origin(normal)) return true;
  return std::any_of(policy.extra_origins.begin(), policy.extra_origins.end(), [&](const std::string& allowed) {
    // Both sides are normalized, so an operator's capitals or trailing slash do no harm. Ports are
    // compared as text: an entry without a port does not match an origin that has one.
    return allowed == "*" || normalized_origin(allowed) == normal;
  });
}

std::optional<std::string> refusal_reason(const admission_policy& policy, const header_list& headers,
                                          bool navigation_expected) {
  // A missing Host passes. This check stands before the "*" shortcut, which would otherwise lift
  // it too.
  if (const auto host = find_header(headers, "Host"); host && !host_names_us(policy, *host)) {
    return "request refused: Host " + quoted(*host) + " does not name this service";
  }
  if (allows_everything(policy)) return std::nullopt;

  const auto origin = find_header(headers, "Origin");
  if (origin && !origin_allowed(policy, *origin)) {
    return "request refused: origin " + quoted(*origin) +
           " is not allowed (a client served from there needs --allow-origin, or a line in the file "
           "allowed_origins in the user folder)";
  }
  // The expected navigation is a page load of its own: not an <object> or
  // <embed> (which navigate too, with another destination).
  const auto dest = find_header(headers, "Sec-Fetch-Dest");
  // A client that sends no Sec-Fetch-Dest counts as top level, so its absence alone does not
  // cancel an expected navigation.
  const bool top_level = !dest || ascii_lower(trim_ascii_space(*dest)) == "document";
  navigation_expected = navigation_expected && top_level;
  if (const auto mode = find_header(headers, "Sec-Fetch-Mode")) {
    const std::string m = ascii_lower(trim_ascii_space(*mode));
    // An expected navigation excuses "navigate" alone; the other two modes are refused regardless.
    // With destination "iframe" the flag is already false here, so "navigate" is refused as well.
    if ((m == "navigate" && !navigation_expected) || m == "nested-navigate" || m == "no-cors") {
      return "request refused: a browser " + m + " request (a link, form or embedded resource) is not served";
    }
  }
  // An Origin still present here has passed its check, so the site no longer matters. A sign-in
  // return with mode "navigate", destination "document" and site "cross-site" is served only
  // because navigation_expected skips this test and the one above.
  if (const auto site = find_header(headers, "Sec-Fetch-Site"); site && !origin && !navigation_expected) {
    const std::string s = ascii_lower(trim_ascii_space(*site));
    if (s == "cross-site" || s == "same-site") {
      return "request refused: a " + s + " browser request without an allowed Origin is not served";
    }
  }
  return std::nullopt;
}

}  // namespace mb::http
