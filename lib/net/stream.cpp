// The only translation unit that includes asio::ssl: it is slow to compile,
// so everything else sees net/stream.h alone.
#include "net/stream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <optional>

#include "async/one_shot.h"
#include "net/proxy.h"
#include "platform/trusted_roots.h"

namespace mb::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// Holds the state a stream shares with its pending operations. Coroutines and timer handlers keep
// their own shared_ptr to it, so destroying the stream closes the socket while this memory stays
// until the last of them has finished.
struct stream::impl {
  impl(const asio::any_io_executor& ex, std::string h, std::uint16_t p)
      : ctx(make_context()), tls_stream(ex, ctx), host(std::move(h)), port(p) {}

  // One context per connection: the trust store is read when the connection is
  // made, so a changed SSL_CERT_FILE (or updated system roots) takes effect on
  // the next login without a restart.
  static ssl::context make_context() {
    // Accepts any TLS version the library offers; the options below rule out SSLv2, SSLv3 and
    // compression.
    ssl::context c(ssl::context::tls_client);
    c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_compression);
    mb::platform::load_trusted_roots(c.native_handle());
    // Without verify_peer a client handshake would complete even when the chain is not accepted.
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }

  // The bare TCP socket under the TLS layer. The proxy dialogue and plain traffic use it directly,
  // and a later handshake runs over the same connection.
  tcp::socket& socket() { return tls_stream.next_layer(); }

  void close() noexcept {
    // Set before the socket is closed, so an operation that wakes with an error can tell a local
    // close from a network fault. Closing again is harmless, since the error is ignored.
    closed = true;
    boost::system::error_code ignored;
    socket().close(ignored);
  }

  std::string where() const { return host + ":" + std::to_string(port); }

  // Must stay declared before tls_stream, which is constructed from it.
  ssl::context ctx;
  ssl::stream<tcp::socket> tls_stream;
  std::string host;
  std::uint16_t port;
  // Becomes true only after a handshake has succeeded; read_some and write choose their layer by
  // it.
  bool tls = false;
  bool closed = false;
};

namespace {

// Closes the stream when `timeout` passes before the guarded step is done
// (and runs `also`, which stops what the stream does not own); the step then
// fails and fired() tells why. The timer's handler owns what it touches, so
// it is harmless when it runs after the step has finished; `also` runs only
// while the guard lives.
class deadline {
 public:
  deadline(const std::shared_ptr<stream::impl>& st, std::chrono::milliseconds timeout,
           std::function<void()> also = nullptr) {
    // Zero or negative means no limit: state_ stays empty, fired() stays false and the destructor
    // has nothing to do.
    if (timeout.count() <= 0) return;
    state_ = std::make_shared<state>();
    state_->also = std::move(also);
    timer_.emplace(st->tls_stream.get_executor());
    timer_->expires_after(timeout);
    // Captures the shared state and the impl but not the guard itself, which may be gone when the
    // handler runs.
    timer_->async_wait([s = state_, st](const boost::system::error_code& ec) {
      // A cancelled wait arrives with ec set. The done flag covers a timer that had already
      // expired, whose queued handler cancel() can no longer recall.
      if (ec || s->done) return;
      // Set before anything is stopped, so the step that wakes up because of the close already
      // sees fired() as true.
      s->fired = true;
      if (s->also) s->also();
      st->close();
    });
  }
  ~deadline() {
    if (state_) {
      state_->done = true;
      // The callback may refer to locals of the guarded coroutine, as connect's does, so it is
      // dropped before they go out of scope.
      state_->also = nullptr;
      timer_->cancel();
    }
  }
  deadline(const deadline&) = delete;
  deadline& operator=(const deadline&) = delete;

  bool fired() const { return state_ && state_->fired; }

 private:
  struct state {
    bool done = false;
    bool fired = false;
    std::function<void()> also;
  };
  std::shared_ptr<state> state_;
  std::optional<asio::steady_timer> timer_;
};

// Whole seconds are shortened, the rest stays in milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Sets what the handshake must check: the name (or address) we were given
// must be in the certificate, and the name goes out as SNI.
void expect_peer(stream::impl& st) {
  SSL* handle = st.tls_stream.native_handle();
  boost::system::error_code not_an_address;
  // Parsed only to tell a name from an address literal; the resulting address is not used.
  asio::ip::make_address(st.host, not_an_address);
  if (not_an_address) {
    // Sent for names only, because SNI does not carry IP literals.
    if (SSL_set_tlsext_host_name(handle, st.host.c_str()) != 1)
      throw error("TLS to " + st.where() + ": cannot set the server name");
    // A wildcard must fill its whole label: "*.example.com" can match, "m*.example.com" cannot.
    SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(handle, st.host.c_str()) != 1)
      throw error("TLS to " + st.where() + ": cannot set the expected host name");
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), st.host.c_str()) != 1) {
    throw error("TLS to " + st.where() + ": cannot set the expected address");
  }
}

// A failed handshake's asio text ("certificate verify failed") does not say
// which check failed; OpenSSL's verify result does ("hostname mismatch").
std::string tls_failure(stream::impl& st, const boost::system::error_code& ec) {
  // The result is also X509_V_OK when the handshake broke before any certificate was checked;
  // asio's own text is then the better reason.
  long verdict = SSL_get_verify_result(st.tls_stream.native_handle());
  if (verdict != X509_V_OK)
    return "TLS handshake with " + st.where() +
           " failed: certificate not accepted: " + X509_verify_cert_error_string(verdict);
  return "TLS handshake with " + st.where() + " failed: " + ec.message();
}

// Takes the shared_ptr by value so the state outlives the suspension. A failure leaves as
// error(failure::tls), but closing the stream is left to the caller.
asio::awaitable<void> handshake(std::shared_ptr<stream::impl> st) {
  // Has to come before the handshake, which checks the certificate against the name or address set
  // here.
  expect_peer(*st);
  try {
    co_await st->tls_stream.async_handshake(ssl::stream_base::client, use_awaitable);
  } catch (const boost::system::system_error& e) {
    throw error(tls_failure(*st, e.code()), failure::tls);
  }
  st->tls = true;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

std::vector<tcp::endpoint> endpoints_of(const std::vector<std::string>& addresses, std::uint16_t port) {
  std::vector<tcp::endpoint> out;
  for (const auto& text : addresses) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    // Text that is not an address is skipped, so a list holding nothing else comes back empty.
    if (!ec) out.emplace_back(address, port);
  }
  return out;
}

// RFC 8305 section 4: keep the resolver's order within each family, and
// alternate the families starting with the one it put first, so a dead
// family costs one attempt delay and not one address bound per address.
std::vector<tcp::endpoint> interleave_families(std::vector<tcp::endpoint> all) {
  if (all.empty()) return all;
  const bool first_v6 = all.front().address().is_v6();
  std::vector<tcp::endpoint> first, second, out;
  for (auto& ep : all) (ep.address().is_v6() == first_v6 ? first : second).push_back(ep);
  // Takes one from each family per round, and the longer list simply runs on. IPv6 A, B, C with
  // IPv4 D gives A, D in the first round, then B, then C.
  for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

// The race over a host's addresses: one attempt is started, then the next
// when it fails or after the attempt delay, each with its own bound; the first
// socket to connect wins and the attempts still running are closed.
class address_race : public std::enable_shared_from_this<address_race> {
 public:
  address_race(const asio::any_io_executor& ex, std::vector<tcp::endpoint> endpoints,
               const connect_options& options)
      : finished(ex), ex_(ex), endpoints_(std::move(endpoints)), stagger_(ex),
        address_timeout_(options.address_timeout), attempt_delay_(options.attempt_delay) {}

  // Separate from the constructor because launch() calls shared_from_this(), which needs a
  // shared_ptr that already owns the race.
  void start() { launch(); }

  // The overall bound passed: every attempt ends, nobody wins.
  void abort() {
    if (over_) return;
    // Set before the attempts are stopped, so their late completions find the race decided and
    // change nothing.
    over_ = true;
    for (auto& a : attempts_) a->stop();
    stagger_.cancel();
    finished.fire();
  }

  // Meaningful once the race has ended without a winner. Refused needs every attempt to have been
  // refused: with one refusal and one time-out, 1 is not 2, so the answer is timed_out.
  failure kind() const {
    if (refused_ == attempts_.size()) return failure::refused;
    return timed_out_ > 0 ? failure::timed_out : failure::other;
  }

  mb::async::one_shot finished;
  std::optional<tcp::socket> winner;
  std::string failures;  // "[::1]:993 Connection refused; 127.0.0.1:993 ..."

 private:
  struct attempt {
    attempt(const asio::any_io_executor& ex, tcp::endpoint e) : socket(ex), timer(ex), endpoint(e) {}
    void stop() {
      boost::system::error_code ignored;
      socket.close(ignored);
      timer.cancel();
    }
    tcp::socket socket;
    asio::steady_timer timer;
    tcp::endpoint endpoint;
    // Tells a timer handler that was already queued that the connect has completed, so it leaves
    // the socket alone.
    bool done = false;
    // Marks a socket closed by its own bound, since the connect then reports only that it was
    // aborted.
    bool timed_out = false;
  };

  void launch() {
    if (over_ || next_ >= endpoints_.size()) return;
    auto a = std::make_shared<attempt>(ex_, endpoints_[next_++]);
    attempts_.push_back(a);
    ++running_;
    // The handler holds the race and the attempt, so both live until this connect has reported,
    // even if connect() has let go of them.
    a->socket.async_connect(a->endpoint, [self = shared_from_this(), a](const boost::system::error_code& ec) {
      self->settle(a, ec);
    });
    if (address_timeout_.count() > 0) {
      a->timer.expires_after(address_timeout_);
      a->timer.async_wait([a](const boost::system::error_code& ec) {
        if (ec || a->done) return;
        a->timed_out = true;
        boost::system::error_code ignored;
        // Closing makes the pending connect complete with an error, so a time-out is also counted
        // and reported through settle().
        a->socket.close(ignored);
      });
    }
    if (next_ < endpoints_.size()) {
      // Setting a new expiry cancels the wait before it, so the delay counts from the latest
      // launch. With a delay of 250 ms, if the first address fails at 100 ms the second starts at
      // 100 and the third at 350, not at 250.
      stagger_.expires_after(attempt_delay_);
      stagger_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->launch();
      });
    }
  }

  // Runs once for each attempt, whether it connected, failed, timed out or was stopped.
  void settle(const std::shared_ptr<attempt>& a, const boost::system::error_code& ec) {
    a->done = true;
    a->timer.cancel();
    --running_;
    if (over_) return;
    if (!ec) {
      over_ = true;
      // The socket is moved out before the losers are stopped, so the winner no longer depends on
      // the attempt.
      winner.emplace(std::move(a->socket));
      for (auto& other : attempts_)
        if (other != a) other->stop();
      stagger_.cancel();
      finished.fire();
      return;
    }
    // Asked before the error code, which after a time-out describes only the close.
    if (a->timed_out) {
      ++timed_out_;
    } else if (ec == asio::error::connection_refused) {
      ++refused_;
    }
    failures += (failures.empty() ? "" : "; ") + endpoint_text(a->endpoint) + " " +
                (a->timed_out ? "gave no answer within " + seconds_text(address_timeout_) : ec.message());
    if (next_ < endpoints_.size()) {
      launch();  // a failure starts the next address at once
    } else if (running_ == 0) {
      over_ = true;
      finished.fire();
    }
  }

  asio::any_io_executor ex_;
  std::vector<tcp::endpoint> endpoints_;
  std::vector<std::shared_ptr<attempt>> attempts_;
  asio::steady_timer stagger_;
  std::chrono::milliseconds address_timeout_;
  std::chrono::milliseconds attempt_delay_;
  std::size_t next_ = 0;
  std::size_t running_ = 0;
  std::size_t refused_ = 0;
  std::size_t timed_out_ = 0;
  // Set once by a win, an abort or the last failure; from then on launch() and settle() start and
  // record nothing.
  bool over_ = false;
};

// Reads the proxy's answer a byte at a time until `parse` has it whole, so
// no byte of the tunnel behind it (a server that speaks first) is taken.
template <class Parse>
asio::awaitable<proxy_reply> read_proxy_reply(tcp::socket& socket, Parse parse) {
  std::string got;
  for (;;) {
    char byte = 0;
    boost::system::error_code ec;
    // Asks for a single byte so that reading stops exactly at the end of the answer; anything
    // after it stays in the socket for TLS or the mail protocol.
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      proxy_reply r;
      r.state = proxy_reply::status::failed;
      r.reason = ec == asio::error::eof ? "the proxy closed the connection" : ec.message();
      co_return r;
    }
    got += byte;
    // The parser sees the whole answer so far on each turn, so it need not keep state between
    // calls.
    proxy_reply r = parse(std::string_view(got));
    if (r.state != proxy_reply::status::need_more) co_return r;
  }
}

// The bytes must live until the write is done. Callers pass temporaries within the co_await
// expression, which keeps them alive that long. A failed write throws system_error, which connect
// reports as a proxy failure.
asio::awaitable<void> send_to_proxy(tcp::socket& socket, std::string_view bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_awaitable);
}

// Opens the tunnel to the stream's host and port through `proxy`, over the
// socket already connected to the proxy. Throws error(failure::proxy).
asio::awaitable<void> open_tunnel(stream::impl& st, const proxy_server& proxy) {
  const std::string via = "proxy " + describe(proxy);
  // Separates refused credentials from a refused destination, so the text shows which of the two
  // to look at.
  const auto refused = [&](const proxy_reply& r) {
    if (r.auth_failed) return error(via + ": authentication failed: " + r.reason, failure::proxy);
    return error(via + " refused the connection to " + st.where() + ": " + r.reason, failure::proxy);
  };
  tcp::socket& socket = st.socket();
  if (proxy.type == proxy_server::kind::http) {
    co_await send_to_proxy(socket, http_connect::request(st.host, st.port, proxy.user, proxy.password));
    auto r = co_await read_proxy_reply(socket, [](std::string_view b) { return http_connect::parse_response(b); });
    if (r.state != proxy_reply::status::ok) throw refused(r);
    co_return;
  }
  // An empty user name means no credentials are offered, even if a password is set.
  const bool with_credentials = !proxy.user.empty();
  co_await send_to_proxy(socket, socks5::greeting(with_credentials));
  auto choice = co_await read_proxy_reply(
      socket, [with_credentials](std::string_view b) { return socks5::parse_method_choice(b, with_credentials); });
  if (choice.state != proxy_reply::status::ok) throw refused(choice);
  // The choice is ok in both cases; the reason "user" is how the parser says that the proxy wants
  // the credentials first.
  if (choice.reason == "user") {
    co_await send_to_proxy(socket, socks5::credentials(proxy.user, proxy.password));
    auto r = co_await read_proxy_reply(socket, [](std::string_view b) { return socks5::parse_credentials_reply(b); });
    if (r.state != proxy_reply::status::ok) throw refused(r);
  }
  // Sent only after the method, and the credentials if asked for, have been accepted, as SOCKS5
  // requires this order.
  co_await send_to_proxy(socket, socks5::connect_request(st.host, st.port));
  auto r = co_await read_proxy_reply(socket, [](std::string_view b) { return socks5::parse_connect_reply(b); });
  if (r.state != proxy_reply::status::ok) throw refused(r);
}

}  // namespace

stream::stream(std::shared_ptr<impl> state) : impl_(std::move(state)) {}

stream::~stream() {
  // Closes rather than just releasing the pointer: a pending operation holds the state too and
  // would otherwise go on waiting.
  if (impl_) impl_->close();
}

asio::awaitable<std::unique_ptr<stream>> stream::connect(std::string host, std::uint16_t port,
                                                         security sec,
                                                         std::chrono::milliseconds timeout) {
  connect_options options;
  options.timeout = timeout;
  co_return co_await connect(std::move(host), port, sec, std::move(options));
}

asio::awaitable<std::unique_ptr<stream>> stream::connect(std::string host, std::uint16_t port,
                                                         security sec, connect_options options) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<impl>(ex, std::move(host), port);
  tcp::resolver resolver(ex);
  std::shared_ptr<address_race> race;
  // Captures the locals by reference; they are declared before the guard, so they outlive it. The
  // race is still null during resolution, hence the check when the callback runs.
  deadline limit(st, options.timeout, [&resolver, &race] {
    resolver.cancel();
    if (race) race->abort();
  });
  // Faults are kept here instead of leaving at once, so that an expired limit can be reported in
  // place of the secondary error it caused.
  std::optional<error> fault;
  // Through a proxy, the race is to the proxy; the mail host's name goes to
  // the proxy, which resolves it.
  const std::optional<proxy_server> proxy = proxy_for(st->host);
  // The hop actually dialled; messages and the certificate check still use the host in st.
  const std::string first_hop = proxy ? proxy->host : st->host;
  const std::uint16_t first_port = proxy ? proxy->port : port;
  const std::string unreachable = proxy ? "proxy " + describe(*proxy) + " unreachable" : "connect to " + st->where() + " failed";
  try {
    std::vector<tcp::endpoint> endpoints;
    if (options.resolve) {
      endpoints = endpoints_of(options.resolve(first_hop), first_port);
    } else {
      boost::system::error_code ec;
      auto found = co_await resolver.async_resolve(first_hop, std::to_string(first_port),
                                                   asio::redirect_error(use_awaitable, ec));
      if (ec && !limit.fired())
        throw error(unreachable + ": " + ec.message(), proxy ? failure::proxy : failure::resolve);
      for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty() && !limit.fired())
      throw error(unreachable + ": the name has no address", proxy ? failure::proxy : failure::resolve);
    race = std::make_shared<address_race>(ex, interleave_families(std::move(endpoints)), options);
    race->start();
    co_await race->finished.wait();
    if (!race->winner) {
      if (!limit.fired()) throw error(unreachable + ": " + race->failures, proxy ? failure::proxy : race->kind());
    } else {
      // From here the socket belongs to st, so the deadline's close reaches it during the tunnel
      // and the TLS handshake.
      st->socket() = std::move(*race->winner);
      boost::system::error_code ignored;
      // Turns off Nagle's algorithm so short commands go out without delay. Failing to set it
      // costs only latency, so the error is ignored.
      st->socket().set_option(tcp::no_delay(true), ignored);
      // The tunnel has to be open before TLS starts, so that the handshake is with the mail host
      // and not with the proxy.
      if (proxy) co_await open_tunnel(*st, *proxy);
      if (sec == security::tls) co_await handshake(st);
    }
  } catch (const error& e) {
    fault.emplace(e);
  } catch (const boost::system::system_error& e) {
    if (proxy)
      fault.emplace("proxy " + describe(*proxy) + " failed: " + e.code().message(), failure::proxy);
    else
      fault.emplace("connect to " + st->where() + " failed: " + e.code().message());
  }
  // Checked before fault, because expiry cancels or closes the step under way and its error would
  // hide the real cause. It also covers a step that finished just as the limit closed the socket.
  if (limit.fired()) {
    throw error("connect to " + st->where() + (proxy ? " through proxy " + describe(*proxy) : std::string()) +
                    " timed out after " + seconds_text(options.timeout),
                failure::timed_out);
  }
  if (fault) {
    st->close();
    throw *fault;
  }
  // Uses new because the constructor is private and std::make_unique could not call it.
  co_return std::unique_ptr<stream>(new stream(std::move(st)));
}

asio::awaitable<void> stream::start_tls(std::chrono::milliseconds timeout) {
  // A copy of the pointer keeps the state alive if the stream is destroyed while this is
  // suspended; after the wait only st is used.
  auto st = impl_;
  if (st->closed) throw error("connection closed");
  if (st->tls) throw error("TLS is already active");
  deadline limit(st, timeout);
  std::optional<error> fault;
  try {
    co_await handshake(st);
  } catch (const error& e) {
    fault.emplace(e);
  }
  if (limit.fired())
    throw error("TLS handshake with " + st->where() + " timed out after " + seconds_text(timeout),
                failure::timed_out);
  if (fault) {
    // A failed upgrade ends the connection, so the caller cannot carry on in plain text over it.
    st->close();
    throw *fault;
  }
}

asio::awaitable<std::size_t> stream::read_some(char* data, std::size_t size,
                                               std::chrono::milliseconds timeout) {
  auto st = impl_;
  if (st->closed) throw error("connection closed");
  deadline limit(st, timeout);
  boost::system::error_code ec;
  std::size_t n = 0;
  auto into = asio::buffer(data, size);
  // Errors land in ec instead of being thrown, so the code below can work out which cause to
  // report.
  auto tok = asio::redirect_error(use_awaitable, ec);
  if (st->tls)
    n = co_await st->tls_stream.async_read_some(into, tok);
  else
    n = co_await st->socket().async_read_some(into, tok);
  // Bytes that arrived are returned even if the limit ran out at the same moment; the next call
  // then finds the stream closed.
  if (!ec) co_return n;
  // Asked before st->closed, because the deadline's own close sets that flag as well.
  if (limit.fired())
    throw error("no data from " + st->where() + " within " + seconds_text(timeout), failure::timed_out);
  // A truncated stream means the peer dropped the connection without a TLS close_notify; it is
  // reported just like a plain end of stream.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    st->close();
    throw error("connection closed by peer", failure::closed);
  }
  // Someone closed or destroyed the stream while the read was pending, so the socket's abort error
  // is replaced by that reason.
  if (st->closed) throw error("connection closed");
  st->close();
  throw error("read from " + st->where() + " failed: " + ec.message());
}

// The caller's data must stay valid until this completes. The limit covers the whole write, not
// each piece of progress.
asio::awaitable<void> stream::write(std::string_view data, std::chrono::milliseconds timeout) {
  auto st = impl_;
  if (st->closed) throw error("connection closed");
  deadline limit(st, timeout);
  boost::system::error_code ec;
  auto from = asio::buffer(data.data(), data.size());
  auto tok = asio::redirect_error(use_awaitable, ec);
  if (st->tls)
    co_await asio::async_write(st->tls_stream, from, tok);
  else
    co_await asio::async_write(st->socket(), from, tok);
  if (!ec) co_return;
  if (limit.fired())
    throw error("sending to " + st->where() + " stalled for " + seconds_text(timeout), failure::timed_out);
  if (st->closed) throw error("connection closed");
  // Part of the data may already have gone out, so the stream cannot be reused after a failure.
  st->close();
  throw error("write to " + st->where() + " failed: " + ec.message());
}

void stream::close() noexcept { impl_->close(); }
// Knows only of closes made on this side; a connection the peer has dropped still counts as open
// until a read or write fails.
bool stream::is_open() const noexcept { return !impl_->closed; }
bool stream::is_tls() const noexcept { return impl_->tls; }
const std::string& stream::host() const noexcept { return impl_->host; }
std::uint16_t stream::port() const noexcept { return impl_->port; }
asio::any_io_executor stream::get_executor() const { return impl_->tls_stream.get_executor(); }

}  // namespace mb::net
