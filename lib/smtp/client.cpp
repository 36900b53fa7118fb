#include "smtp/client.h"

#include <chrono>
#include <optional>

#include "log/log.h"
#include "net/stream.h"
#include "net/fallback_text.h"
#include "net/tls_memory.h"

namespace mb::smtp {
namespace {

using namespace std::chrono_literals;

// RFC 5321 section 4.5.3.2 asks clients to wait minutes, not seconds; the
// end of DATA gets the longest, since the server may scan the message then.
constexpr auto command_timeout = 5min;
constexpr auto data_end_timeout = 10min;

// The server could not be reached on a port (refused, silent, no greeting):
// another port of the same host may still answer.
class not_reached : public error {
 public:
  using error::error;
};

bool worth_another_port(net::failure kind) {
  // A name without address, a certificate refused or a proxy's verdict are
  // the same on every port.
  return kind != net::failure::resolve && kind != net::failure::tls && kind != net::failure::proxy;
}

boost::asio::awaitable<void> converse(const std::string& host, std::uint16_t port, envelope env,
                                      const net::connect_options& connect) {
  const bool implicit = env.tls_from_start;
  dialogue talk(std::move(env));  // refuses unusable envelopes before any connection
  std::unique_ptr<net::stream> link;
  try {
    link = co_await net::stream::connect(host, port, implicit ? net::security::tls : net::security::plain, connect);
  } catch (const net::error& e) {
    if (!worth_another_port(e.kind())) throw;
    throw not_reached(e.what());
  }

  reply_reader reader;
  char buffer[4096];
  // A port that accepts and never greets is as good as closed.
  std::chrono::milliseconds timeout = connect.timeout;
  bool greeted = false;
  while (true) {
    std::optional<reply> r;
    try {
      while (!(r = reader.next())) {
        std::size_t n = co_await link->read_some(buffer, sizeof buffer, timeout);
        reader.feed(std::string_view(buffer, n));
      }
    } catch (const net::error& e) {
      if (talk.delivered()) co_return;
      if (!greeted) throw not_reached(e.what());
      throw;
    } catch (const std::exception&) {
      // Once the message is accepted, a server that drops QUIT changes nothing.
      if (talk.delivered()) co_return;
      throw;
    }
    greeted = true;
    mb::log::debug("smtp < " + r->text());
    step next = talk.on_reply(*r);
    if (next.what == step::kind::start_tls) {
      // Plain bytes that came after the STARTTLS reply would be read as if
      // they had come through TLS (RFC 3207 section 5).
      if (reader.has_pending_bytes()) throw error("SMTP server sent data after its STARTTLS reply");
      co_await link->start_tls();
      next = talk.tls_started();
    }
    if (next.what == step::kind::finished) break;
    timeout = next.is_message ? data_end_timeout : command_timeout;
    if (next.is_secret) {
      mb::log::debug("smtp > (credentials)");
    } else if (next.is_message) {
      mb::log::debug("smtp > (message, " + std::to_string(next.bytes.size()) + " bytes)");
    } else {
      mb::log::debug("smtp > " + next.bytes.substr(0, next.bytes.size() - 2));
    }
    try {
      co_await link->write(next.bytes, command_timeout);
    } catch (const std::exception&) {
      if (talk.delivered()) co_return;
      throw;
    }
  }
  link->close();
}

}  // namespace

boost::asio::awaitable<void> submit(std::string host, std::uint16_t port, envelope env, submit_options options) {
  const std::uint16_t tls_port = options.implicit_tls_port;
  const bool may_fall_back = !env.tls_from_start && port != tls_port;
  if (!may_fall_back) co_return co_await converse(host, port, std::move(env), options.connect);
  const bool bearer = !env.access_token.empty();
  envelope implicit = env;
  implicit.tls_from_start = true;
  if (net::uses_implicit_tls("smtp", host, port)) {
    try {
      co_return co_await converse(host, tls_port, implicit, options.connect);
    } catch (const not_reached& e) {
      // What worked before does not now: ask the configured port again.
      mb::log::debug("SMTP " + host + ":" + std::to_string(tls_port) + " not reached: " + e.what());
      net::remember_implicit_tls("smtp", host, port, false);
    }
  }
  std::string first_failure;
  bool unencrypted = false;
  try {
    co_await converse(host, port, std::move(env), options.connect);
    net::remember_implicit_tls("smtp", host, port, false);
    co_return;
  } catch (const no_encryption& e) {
    unencrypted = true;
    first_failure = e.what();
  } catch (const not_reached& e) {
    first_failure = e.what();
  }
  // Nothing of the secret went to the configured port.
  mb::log::debug("SMTP " + host + ":" + std::to_string(port) + " gives no encrypted way in (" + first_failure +
                 "); trying port " + std::to_string(tls_port) + " with TLS");
  try {
    co_await converse(host, tls_port, std::move(implicit), options.connect);
  } catch (const not_reached& e) {
    throw error(net::fallback_failure_text(
        {"SMTP", host, port, tls_port, first_failure, e.what(), unencrypted, bearer}));
  }
  net::remember_implicit_tls("smtp", host, port, true);
  mb::log::info("SMTP " + host + ": using port " + std::to_string(tls_port) + " with TLS instead of port " +
                std::to_string(port));
}

}  // namespace mb::smtp
