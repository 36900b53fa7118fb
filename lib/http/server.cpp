#include "http/server.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <list>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "log/log.h"
#include "platform/listener.h"
#include "platform/open_files.h"

namespace mb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Long id lists travel in query strings; Beast's 8 KiB default is too tight.
constexpr std::uint32_t header_limit = 1024 * 1024;
// From a request's first byte to the end of its body; the handler after that
// has no limit.
constexpr auto request_deadline = std::chrono::seconds(60);
// Descriptors kept back from HTTP clients for the store, the mail
// connections and attachment files.
constexpr std::size_t reserved_descriptors = 64;

// How many HTTP connections may be open at once: what the process may open,
// less the reserve. Read at each accept, since the limit can change.
std::size_t connection_cap() {
  const std::size_t soft = mb::platform::open_file_limit();
  if (soft == SIZE_MAX) return SIZE_MAX;
  return soft > 2 * reserved_descriptors ? soft - reserved_descriptors : soft / 2;
}
}  // namespace

struct server::impl {
  impl(asio::io_context& ioc, handler h, gate g, std::size_t limit)
      : acceptor(ioc), on_request(std::move(h)), admit(std::move(g)), body_limit(limit) {}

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
  // The same port on another address (also_listen), served the same way.
  std::optional<tcp::acceptor> companion;
  handler on_request;
  gate admit;
  std::size_t body_limit;
  std::size_t bodies_held = 0;  // bytes reserved by the bodies in memory now
  std::list<waiter> waiting;  // oldest first
  std::size_t open_connections = 0;
  std::size_t requests_in_flight = 0;  // from the handler's call to the reply's write
};

namespace {

// Every reply, whoever made it: a browser must take it for the type it
// says, never sniff a JSON envelope or a refusal into a page or a script.
void forbid_sniffing(bhttp::response<bhttp::string_body>& res) { res.set("X-Content-Type-Options", "nosniff"); }

bhttp::response<bhttp::string_body> plain_response(bhttp::status status, unsigned version, std::string text) {
  bhttp::response<bhttp::string_body> res{status, version};
  forbid_sniffing(res);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

header_list headers_of(const bhttp::fields& fields) {
  header_list out;
  for (const auto& field : fields) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

request to_request(bhttp::request<bhttp::string_body>& req) {
  request out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  const std::string_view target = req.target();
  const size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  out.headers = headers_of(req.base());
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

// A body's share of the server's budget, reserved from its head until its
// reply is written.
class body_reservation {
 public:
  explicit body_reservation(std::size_t& held) : held_(held) {}
  ~body_reservation() { held_ -= bytes_; }
  body_reservation(const body_reservation&) = delete;
  body_reservation& operator=(const body_reservation&) = delete;

  bool take(std::size_t bytes) {
    if (bytes > bodies_budget - held_) return false;
    held_ += bytes;
    bytes_ += bytes;
    return true;
  }

 private:
  std::size_t& held_;
  std::size_t bytes_ = 0;
};

// A request read whole: Beast's form (version, keep-alive, method) beside
// the form the handler is given.
struct accepted_request {
  bhttp::request<bhttp::string_body> raw;
  request parsed;
};
// The connection ends without a word: the client went away, took too long,
// or a write failed.
struct connection_closed {};
// What reading one request gives: the request, the reply that refuses it
// (written, then the connection closes, its body, if any, unread), or an end.
using read_outcome = std::variant<accepted_request, bhttp::response<bhttp::string_body>, connection_closed>;

// A refusal given as a response (the gate's own, or the budget's), in the
// request's HTTP version.
bhttp::response<bhttp::string_body> refusal_reply(response refusal, unsigned version) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(refusal.status), version};
  for (auto& [name, value] : refusal.headers) res.set(name, value);
  forbid_sniffing(res);
  res.body() = std::move(refusal.body);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// The gate's verdict on a request head, then the body's share of the budget.
std::optional<response> refusal_of_head(const bhttp::request_parser<bhttp::string_body>& parser,
                                        server::impl& self, body_reservation& reservation) {
  if (self.admit) {
    if (auto refusal = self.admit(std::string_view(parser.get().target()), headers_of(parser.get().base())))
      return refusal;
  }
  if (parser.is_done()) return std::nullopt;
  // A body of unknown length (chunked) may grow to the limit.
  const std::size_t need = parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : self.body_limit;
  if (reservation.take(need)) return std::nullopt;
  return response{503, {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "1"}}, "server busy\n"};
}

// A read that failed: the reply that says why, or the end of the connection
// where the client is gone or let the deadline pass.
read_outcome refusal_of_read_error(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit)
    return plain_response(bhttp::status::payload_too_large, 11, "request body too large\n");
  if (ec == bhttp::error::header_limit)
    return plain_response(bhttp::status::request_header_fields_too_large, 11, "request header too large\n");
  if (ec == beast::error::timeout) {
    mb::log::debug("request not complete within its deadline: connection closed");
    return connection_closed{};
  }
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted)
    return connection_closed{};
  return plain_response(bhttp::status::bad_request, 11, "bad request\n");
}

// Reads the next request of the connection, head, gate and body, within the
// request deadline.
asio::awaitable<read_outcome> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                           connection_mark& mark, server::impl& self,
                                           body_reservation& reservation) {
  // A fresh parser per request: limits and state never carry over.
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(header_limit);
  parser.body_limit(self.body_limit);

  mark.wait();
  beast::error_code ec;
  // An idle connection may wait as long as it likes; the deadline starts
  // with the request's first byte.
  if (buffer.size() == 0) std::tie(ec) = co_await stream.socket().async_wait(tcp::socket::wait_read, use_tuple);
  stream.expires_after(request_deadline);
  if (!ec) std::tie(ec, std::ignore) = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
  mark.leave();
  if (!ec && parser.content_length() && *parser.content_length() > self.body_limit) ec = bhttp::error::body_limit;
  if (!ec) {
    // Written under the deadline still: a client that does not read it
    // cannot hold the connection.
    if (auto refusal = refusal_of_head(parser, self, reservation))
      co_return refusal_reply(std::move(*refusal), parser.get().version());
  }
  if (!ec && !parser.is_done() && beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(cont.data(), cont.size()), use_tuple);
    if (ec) co_return connection_closed{};
  }
  if (!ec && !parser.is_done()) std::tie(ec, std::ignore) = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
  stream.expires_never();
  if (ec) co_return refusal_of_read_error(ec);

  accepted_request got{parser.release(), {}};
  got.parsed = to_request(got.raw);
  if (field_count(got.parsed.args) > max_form_fields)
    co_return plain_response(bhttp::status::payload_too_large, got.raw.version(), "too many form fields\n");
  // Once the server stops accepting it is stopping: a request read after
  // that is refused rather than started, so the requests under way can
  // only finish, and the stop that waits for them is not overtaken by one
  // that would write to the store while it closes.
  if (!self.acceptor.is_open())
    co_return plain_response(bhttp::status::service_unavailable, got.raw.version(), "the service is stopping\n");
  co_return std::move(got);
}

// The handler's response to a request as the reply to write. A server that
// no longer accepts is stopping: no more requests on this connection then.
bhttp::response<bhttp::string_body> handler_reply(response out, const bhttp::request<bhttp::string_body>& req,
                                                  bool accepting) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), req.version()};
  for (auto& [name, value] : out.headers) res.set(name, value);
  forbid_sniffing(res);
  res.body() = std::move(out.body);
  res.keep_alive(req.keep_alive() && accepting);
  res.prepare_payload();
  if (req.method() == bhttp::verb::head) {
    // Same header block as a GET would get, without the body.
    const auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  return res;
}

// Runs the handler; whatever it lets out becomes a bare 500.
asio::awaitable<bhttp::response<bhttp::string_body>> answer(server::impl& self, accepted_request& got) {
  response out;
  try {
    out = co_await self.on_request(std::move(got.parsed));
  } catch (const std::exception& e) {
    mb::log::error(std::string("request handler failed: ") + e.what());
    out = response{500, {}, "internal error\n"};
  } catch (...) {
    mb::log::error("request handler failed");
    out = response{500, {}, "internal error\n"};
  }
  co_return handler_reply(std::move(out), got.raw, self.acceptor.is_open());
}

// Counts a request from the handler's call until its reply is written.
class in_flight {
 public:
  explicit in_flight(std::size_t& count) : count_(++count) {}
  ~in_flight() { --count_; }
  in_flight(const in_flight&) = delete;
  in_flight& operator=(const in_flight&) = delete;

 private:
  std::size_t& count_;
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<server::impl> self) {
  beast::tcp_stream stream(std::move(socket));
  connection_mark mark(*self, stream);
  beast::flat_buffer buffer;
  for (;;) {
    body_reservation reservation(self->bodies_held);  // held until the reply is written
    read_outcome got = co_await read_request(stream, buffer, mark, *self, reservation);
    if (std::holds_alternative<connection_closed>(got)) break;
    std::optional<in_flight> counted;
    bhttp::response<bhttp::string_body> reply;
    if (auto* accepted = std::get_if<accepted_request>(&got)) {
      counted.emplace(self->requests_in_flight);
      reply = co_await answer(*self, *accepted);
    } else {
      reply = std::move(std::get<bhttp::response<bhttp::string_body>>(got));
    }
    // The one place a reply is written. A client that went away only loses
    // its reply; what the handler did stays done.
    const auto [ec, written] = co_await bhttp::async_write(stream, reply, use_tuple);
    (void)written;
    if (ec || !reply.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<server::impl> self, tcp::acceptor& listening) {
  for (;;) {
    auto [ec, socket] = co_await listening.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open() || !listening.is_open()) co_return;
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

server::server(asio::io_context& ioc, const std::string& address, uint16_t port, handler h, gate g,
               std::size_t body_limit)
    : impl_(std::make_shared<impl>(ioc, std::move(h), std::move(g), body_limit)) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol());
  mb::platform::set_listener_options(acceptor);
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
}

server::~server() = default;

void server::also_listen(const std::string& address) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port());
  tcp::acceptor& acceptor = impl_->companion.emplace(impl_->acceptor.get_executor());
  try {
    acceptor.open(endpoint.protocol());
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    mb::platform::set_listener_options(acceptor);
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (...) {
    impl_->companion.reset();
    throw;
  }
}

void server::start() {
  asio::co_spawn(impl_->acceptor.get_executor(), accept_loop(impl_, impl_->acceptor), asio::detached);
  if (impl_->companion)
    asio::co_spawn(impl_->acceptor.get_executor(), accept_loop(impl_, *impl_->companion), asio::detached);
}

void server::stop_accepting() {
  beast::error_code ignored;
  impl_->acceptor.close(ignored);  // the accept loops end with operation_aborted
  if (impl_->companion) impl_->companion->close(ignored);
}

std::size_t server::requests_in_flight() const { return impl_->requests_in_flight; }

uint16_t server::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace mb::http
