/*
 * Takes an https URL apart and sends one form to it over a new TLS connection. A single end time
 * is fixed on entry, and the connect, the write and each read get only what is left of it. What is
 * read feeds an incremental HTTP parser until that has a whole message. The status comes back as
 * it is, so an HTTP error is the caller's to judge; only transport, parsing and deadline faults
 * throw, after the link is closed.
 */
#include "oauth/token_client.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <stdexcept>

#include "net/stream.h"
#include "text/ascii.h"
#include "text/decimal.h"

namespace mb::oauth {

namespace http = boost::beast::http;

std::optional<https_url> parse_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size() || !text::ascii_iequals(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  const auto path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  https_url out;
  out.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (out.target.front() == '?') out.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no user info in endpoints
  // Each branch below sets the host and leaves in `authority` only ":port" or nothing; nothing
  // keeps the default 443.
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped here, and post_form puts them back for the Host header.
    host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::nullopt;
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    authority.remove_prefix(colon);
  } else {
    authority = {};
  }
  if (!authority.empty()) {  // ":port"
    auto port = text::parse_decimal<std::uint16_t>(authority.substr(1));
    if (!port || *port == 0) return std::nullopt;
    out.port = *port;
  }
  if (host.empty()) return std::nullopt;
  out.host = std::string(host);
  return out;
}

// The URL and the body are taken by value so that the coroutine holds its own copies while it is
// suspended.
boost::asio::awaitable<http_reply> post_form(std::string url, std::string form_body,
                                             std::chrono::milliseconds deadline) {
  const auto where = parse_https_url(url);
  if (!where) throw std::runtime_error("the token endpoint must be an https:// URL");
  using clock = std::chrono::steady_clock;
  const clock::time_point until = clock::now() + deadline;
  // Rounded up, so a deadline of 1500 ms reads as "2 s" and a short one never as "0 s".
  const std::string late = "no whole answer from the token endpoint within " +
                           std::to_string(std::chrono::ceil<std::chrono::seconds>(deadline).count()) + " s";
  // What is left of the deadline, for the next step; each step's own
  // time-out is that much, never more.
  const auto left = [&]() {
    // Rounding up keeps a last fraction of a millisecond as 1 ms; cut to 0 it would count as run
    // out too early.
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
    if (rest <= std::chrono::milliseconds::zero()) throw std::runtime_error(late);
    return rest;
  };

  std::unique_ptr<net::stream> link;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 20);  // token answers are small; a huge one is not a token answer
  // Lets one put go on from the header into the body instead of stopping after the header.
  parser.eager(true);
  try {
    link = co_await net::stream::connect(where->host, where->port, net::security::tls, left());

    // A colon can be in the host only if it is an IPv6 address, which needs its brackets back. The
    // port is named only when it is not the https default.
    const bool ipv6 = where->host.find(':') != std::string::npos;
    std::string host_field = ipv6 ? "[" + where->host + "]" : where->host;
    if (where->port != 443) host_field += ":" + std::to_string(where->port);
    std::string request = "POST " + where->target + " HTTP/1.1\r\nHost: " + host_field +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept: application/json\r\n"
                          "User-Agent: mailbackend\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(form_body.size()) + "\r\n\r\n";
    request += form_body;
    co_await link->write(request, left());

    std::string pending;
    char buffer[8192];
    while (!parser.is_done()) {
      std::size_t n = 0;
      bool ended = false;
      try {
        n = co_await link->read_some(buffer, sizeof buffer, left());
      } catch (const std::exception&) {
        // A reply without a length ends when the connection does.
        if (clock::now() >= until || !parser.is_header_done() || !parser.need_eof()) throw;
        ended = true;
      }
      if (ended) {
        boost::beast::error_code ec;
        parser.put_eof(ec);
        if (ec) throw std::runtime_error("the token endpoint's reply was cut short");
        break;
      }
      pending.append(buffer, n);
      while (!pending.empty() && !parser.is_done()) {
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
        // What the parser did not use stays in `pending`, so a header line cut between two reads
        // is offered again together with the bytes that follow.
        pending.erase(0, used);
        // Not a failure: the outer loop reads more and tries again.
        if (ec == http::error::need_more) break;
        if (ec) throw std::runtime_error("the token endpoint's reply is not HTTP: " + ec.message());
      }
    }
  } catch (const std::exception&) {
    // The link is still null when the connect itself failed.
    if (link) link->close();
    // A step that timed out says so in its own words; the reason is the deadline.
    if (clock::now() >= until) throw std::runtime_error(late);
    throw;
  }
  link->close();
  http_reply reply;
  reply.status = parser.get().result_int();
  reply.body = std::move(parser.get().body());
  co_return reply;
}

}  // namespace mb::oauth
