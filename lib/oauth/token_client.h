#pragma once
// POSTs a form to a provider's token endpoint over verified TLS (the same
// transport and trust rules as the mail connections: certificates against
// the default trust store and the host name, no switch to turn that off) and
// gives back the HTTP status and body. Only https:// endpoints are accepted.
// Runs on the executor of the calling coroutine; throws std::runtime_error
// (mb::net::error for connection faults) with a readable reason. The body is
// never logged: it carries codes and tokens.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mb::oauth {

struct https_url {
  std::string host;
  std::uint16_t port = 443;
  std::string target;  // path and query, at least "/"
};

// None unless `url` is https://host[:port][/path][?query] with a usable port.
std::optional<https_url> parse_https_url(std::string_view url);

struct http_reply {
  unsigned status = 0;
  std::string body;
};

// `deadline` bounds the whole exchange, from the connect to the last byte of
// the reply: an endpoint that answers a byte now and then cannot hold a
// sign-in or a mail request for longer.
boost::asio::awaitable<http_reply> post_form(std::string url, std::string form_body,
                                             std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace mb::oauth
