#pragma once
// Which requests may reach a route at all, decided from the request's head
// alone (pure: no sockets, no state). The service holds every mail and
// password of its user and has no login of its own, so only the desktop
// client may drive it; a web page the user happens to open must not:
//   - Host must name this service (a loopback name or the listening address,
//     with our port or none): a DNS-rebound page sends its own domain here.
//   - Origin, when sent, must be allowed: loopback pages on any port, the
//     desktop shells' schemes (file:, app:, tauri:, vscode-webview:,
//     capacitor:), and what the operator adds. "null" is not allowed by
//     default: sandboxed frames of any site send it.
//   - A browser request a page can make without reading the answer
//     (navigation, form, <img>/<script>: Sec-Fetch-Mode navigate,
//     nested-navigate, no-cors) is refused, and so is a cross-site or
//     same-site one without an allowed Origin.
// Native HTTP clients send neither Origin nor Sec-Fetch-* and pass as long
// as their Host (if any) is ours.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mb::http {

using header_list = std::vector<std::pair<std::string, std::string>>;

struct admission_policy {
  std::uint16_t port = 0;
  // The address the service listens on; also a name for it in Host. With
  // "0.0.0.0" any IPv4 address literal names it (a rebound page always sends
  // a domain name).
  std::string listen_address = "127.0.0.1";
  // Origins served beyond the defaults, as "scheme://host[:port]"; "*"
  // serves every origin and lifts the browser checks (Host is still checked).
  std::vector<std::string> extra_origins;
};

// The first header of that name (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const header_list& headers, std::string_view name);

// Whether `origin` (an Origin header value) may use the service.
bool origin_allowed(const admission_policy& policy, std::string_view origin);

// Nothing when the request may be served; otherwise why not, as a sentence
// for the client (header values quoted in printable ASCII, cut short).
// `navigation_expected`: the service itself sent the browser here (the
// redirect back from a provider's sign-in page, which arrives as a top-level
// cross-site navigation); such a navigation is served, while frames,
// embedded resources and foreign origins are still refused.
std::optional<std::string> refusal_reason(const admission_policy& policy, const header_list& headers,
                                          bool navigation_expected = false);

}  // namespace mb::http
