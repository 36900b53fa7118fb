#include "http/server.h"

#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "log/log.h"

namespace mb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Long id lists travel in query strings; Beast's 8 KiB default is too tight.
constexpr std::uint32_t header_limit = 1024 * 1024;
}  // namespace

struct server::impl {
  impl(asio::io_context& ioc, handler h, std::size_t limit) : acceptor(ioc), on_request(std::move(h)), body_limit(limit) {}

  tcp::acceptor acceptor;
  handler on_request;
  std::size_t body_limit;
};

namespace {

bhttp::response<bhttp::string_body> plain_response(bhttp::status status, unsigned version, std::string text) {
  bhttp::response<bhttp::string_body> res{status, version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

request to_request(bhttp::request<bhttp::string_body>& req) {
  request out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  const std::string_view target = req.target();
  const size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (q != std::string_view::npos) parse_urlencoded(target.substr(q + 1), out.args);
  if (!req.body().empty()) {
    if (!parse_body(req[bhttp::field::content_type], req.body(), out.args)) {
      mb::log::debug("malformed form body ignored");
    }
  }
  return out;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<server::impl> self) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser per request: limits and state never carry over.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(self->body_limit);

    auto [ec, header_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    (void)header_bytes;
    if (!ec && parser.content_length() && *parser.content_length() > self->body_limit) ec = bhttp::error::body_limit;
    if (!ec && !parser.is_done() && beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(cont.data(), cont.size()), use_tuple);
      if (ec) break;
    }
    if (!ec && !parser.is_done()) std::tie(ec, std::ignore) = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        auto res = plain_response(bhttp::status::payload_too_large, 11, "request body too large\n");
        co_await bhttp::async_write(stream, res, use_tuple);
      } else if (ec == bhttp::error::header_limit) {
        auto res = plain_response(bhttp::status::request_header_fields_too_large, 11, "request header too large\n");
        co_await bhttp::async_write(stream, res, use_tuple);
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        auto res = plain_response(bhttp::status::bad_request, 11, "bad request\n");
        co_await bhttp::async_write(stream, res, use_tuple);
      }
      break;
    }

    auto req = parser.release();
    response out;
    try {
      out = co_await self->on_request(to_request(req));
    } catch (const std::exception& e) {
      mb::log::error(std::string("request handler failed: ") + e.what());
      out = response{500, {}, "internal error\n"};
    } catch (...) {
      mb::log::error("request handler failed");
      out = response{500, {}, "internal error\n"};
    }

    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), req.version()};
    for (auto& [name, value] : out.headers) res.set(name, value);
    res.body() = std::move(out.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    if (req.method() == bhttp::verb::head) {
      // Same header block as a GET would get, without the body.
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    // A client that went away only loses its reply; what the handler did stays done.
    auto [wec, written] = co_await bhttp::async_write(stream, res, use_tuple);
    (void)written;
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<server::impl> self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      mb::log::error("accept failed: " + ec.message());
      asio::steady_timer pause(self->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(self->acceptor.get_executor(), serve_connection(std::move(socket), self), asio::detached);
  }
}

}  // namespace

server::server(asio::io_context& ioc, const std::string& address, uint16_t port, handler h, std::size_t body_limit)
    : impl_(std::make_shared<impl>(ioc, std::move(h), body_limit)) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
}

server::~server() = default;

void server::start() { asio::co_spawn(impl_->acceptor.get_executor(), accept_loop(impl_), asio::detached); }

uint16_t server::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace mb::http
