#include "http/server.h"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <list>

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
// Descriptors kept back from HTTP clients for the store, the mail
// connections and attachment files.
constexpr std::size_t reserved_descriptors = 64;

// How many HTTP connections may be open at once: what the process may open,
// less the reserve. Read at each accept, since the limit can change.
std::size_t connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > 2 * reserved_descriptors ? soft - reserved_descriptors : soft / 2;
}
}  // namespace

struct server::impl {
  impl(asio::io_context& ioc, handler h, std::size_t limit) : acceptor(ioc), on_request(std::move(h)), body_limit(limit) {}

  // A connection that waits for the head of its next request: idle, or a
  // client that trickles. When descriptors run short the oldest of them is
  // closed, so idle clients cannot starve those with a request to make.
  struct waiter {
    beast::tcp_stream* stream;
    bool* listed;
  };

  // Closes the connection that has waited longest; false when none waits.
  bool drop_oldest_waiter() {
    if (waiting.empty()) return false;
    const waiter w = waiting.front();
    waiting.pop_front();
    *w.listed = false;
    beast::error_code ignored;
    w.stream->socket().close(ignored);  // its pending read ends with operation_aborted
    return true;
  }

  tcp::acceptor acceptor;
  handler on_request;
  std::size_t body_limit;
  std::list<waiter> waiting;  // oldest first
  std::size_t open_connections = 0;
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

// Keeps a connection in the server's list of waiters while it waits for a
// request head, and counts it as open for its whole life.
class connection_mark {
 public:
  connection_mark(server::impl& s, beast::tcp_stream& stream) : s_(s), stream_(stream) {}
  ~connection_mark() {
    leave();
    --s_.open_connections;
  }
  connection_mark(const connection_mark&) = delete;
  connection_mark& operator=(const connection_mark&) = delete;

  void wait() {
    if (listed_) return;
    at_ = s_.waiting.insert(s_.waiting.end(), server::impl::waiter{&stream_, &listed_});
    listed_ = true;
  }
  void leave() {
    if (!listed_) return;
    s_.waiting.erase(at_);
    listed_ = false;
  }

 private:
  server::impl& s_;
  beast::tcp_stream& stream_;
  std::list<server::impl::waiter>::iterator at_;
  bool listed_ = false;
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<server::impl> self) {
  beast::tcp_stream stream(std::move(socket));
  connection_mark mark(*self, stream);
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser per request: limits and state never carry over.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(self->body_limit);

    mark.wait();
    auto [ec, header_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    (void)header_bytes;
    mark.leave();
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
      const bool out_of_descriptors = ec.value() == EMFILE || ec.value() == ENFILE;
      if (out_of_descriptors && self->drop_oldest_waiter()) continue;
      // Nothing to give up: back off instead of spinning.
      mb::log::error("accept failed: " + ec.message());
      asio::steady_timer pause(self->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (++self->open_connections > connection_cap()) self->drop_oldest_waiter();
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
