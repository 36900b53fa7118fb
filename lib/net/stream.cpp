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

#include <optional>

#include "platform/trusted_roots.h"

namespace mb::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

struct stream::impl {
  impl(const asio::any_io_executor& ex, std::string h, std::uint16_t p)
      : ctx(make_context()), tls_stream(ex, ctx), host(std::move(h)), port(p) {}

  // One context per connection: the trust store is read when the connection is
  // made, so a changed SSL_CERT_FILE (or updated system roots) takes effect on
  // the next login without a restart.
  static ssl::context make_context() {
    ssl::context c(ssl::context::tls_client);
    c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_compression);
    mb::platform::load_trusted_roots(c.native_handle());
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }

  tcp::socket& socket() { return tls_stream.next_layer(); }

  void close() noexcept {
    closed = true;
    boost::system::error_code ignored;
    socket().close(ignored);
  }

  std::string where() const { return host + ":" + std::to_string(port); }

  ssl::context ctx;
  ssl::stream<tcp::socket> tls_stream;
  std::string host;
  std::uint16_t port;
  bool tls = false;
  bool closed = false;
};

namespace {

// Closes the stream when `timeout` passes before the guarded step is done;
// the step then fails and fired() tells why. The timer's handler owns what it
// touches, so it is harmless when it runs after the step has finished.
class deadline {
 public:
  deadline(const std::shared_ptr<stream::impl>& st, std::chrono::milliseconds timeout,
           tcp::resolver* resolver = nullptr) {
    if (timeout.count() <= 0) return;
    state_ = std::make_shared<state>();
    timer_.emplace(st->tls_stream.get_executor());
    timer_->expires_after(timeout);
    timer_->async_wait([s = state_, st, resolver](const boost::system::error_code& ec) {
      if (ec || s->done) return;
      s->fired = true;
      if (resolver != nullptr) resolver->cancel();
      st->close();
    });
  }
  ~deadline() {
    if (state_) {
      state_->done = true;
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
  };
  std::shared_ptr<state> state_;
  std::optional<asio::steady_timer> timer_;
};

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
  asio::ip::make_address(st.host, not_an_address);
  if (not_an_address) {
    if (SSL_set_tlsext_host_name(handle, st.host.c_str()) != 1)
      throw error("TLS to " + st.where() + ": cannot set the server name");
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
  long verdict = SSL_get_verify_result(st.tls_stream.native_handle());
  if (verdict != X509_V_OK)
    return "TLS handshake with " + st.where() +
           " failed: certificate not accepted: " + X509_verify_cert_error_string(verdict);
  return "TLS handshake with " + st.where() + " failed: " + ec.message();
}

asio::awaitable<void> handshake(std::shared_ptr<stream::impl> st) {
  expect_peer(*st);
  try {
    co_await st->tls_stream.async_handshake(ssl::stream_base::client, use_awaitable);
  } catch (const boost::system::system_error& e) {
    throw error(tls_failure(*st, e.code()));
  }
  st->tls = true;
}

}  // namespace

stream::stream(std::shared_ptr<impl> state) : impl_(std::move(state)) {}

stream::~stream() {
  if (impl_) impl_->close();
}

asio::awaitable<std::unique_ptr<stream>> stream::connect(std::string host, std::uint16_t port,
                                                         security sec,
                                                         std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<impl>(ex, std::move(host), port);
  tcp::resolver resolver(ex);
  deadline limit(st, timeout, &resolver);
  std::optional<error> failure;
  try {
    auto endpoints =
        co_await resolver.async_resolve(st->host, std::to_string(port), use_awaitable);
    co_await asio::async_connect(st->socket(), endpoints, use_awaitable);
    st->socket().set_option(tcp::no_delay(true));
    if (sec == security::tls) co_await handshake(st);
  } catch (const error& e) {
    failure.emplace(e);
  } catch (const boost::system::system_error& e) {
    failure.emplace("connect to " + st->where() + " failed: " + e.code().message());
  }
  if (limit.fired())
    throw error("connect to " + st->where() + " timed out after " + seconds_text(timeout));
  if (failure) {
    st->close();
    throw *failure;
  }
  co_return std::unique_ptr<stream>(new stream(std::move(st)));
}

asio::awaitable<void> stream::start_tls(std::chrono::milliseconds timeout) {
  auto st = impl_;
  if (st->closed) throw error("connection closed");
  if (st->tls) throw error("TLS is already active");
  deadline limit(st, timeout);
  std::optional<error> failure;
  try {
    co_await handshake(st);
  } catch (const error& e) {
    failure.emplace(e);
  }
  if (limit.fired())
    throw error("TLS handshake with " + st->where() + " timed out after " + seconds_text(timeout));
  if (failure) {
    st->close();
    throw *failure;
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
  auto tok = asio::redirect_error(use_awaitable, ec);
  if (st->tls)
    n = co_await st->tls_stream.async_read_some(into, tok);
  else
    n = co_await st->socket().async_read_some(into, tok);
  if (!ec) co_return n;
  if (limit.fired())
    throw error("no data from " + st->where() + " within " + seconds_text(timeout));
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    st->close();
    throw error("connection closed by peer");
  }
  if (st->closed) throw error("connection closed");
  st->close();
  throw error("read from " + st->where() + " failed: " + ec.message());
}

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
    throw error("sending to " + st->where() + " stalled for " + seconds_text(timeout));
  if (st->closed) throw error("connection closed");
  st->close();
  throw error("write to " + st->where() + " failed: " + ec.message());
}

void stream::close() noexcept { impl_->close(); }
bool stream::is_open() const noexcept { return !impl_->closed; }
bool stream::is_tls() const noexcept { return impl_->tls; }
const std::string& stream::host() const noexcept { return impl_->host; }
std::uint16_t stream::port() const noexcept { return impl_->port; }
asio::any_io_executor stream::get_executor() const { return impl_->tls_stream.get_executor(); }

}  // namespace mb::net
