#include "smtp/client.h"

#include <chrono>
#include <optional>

#include "log/log.h"
#include "net/stream.h"

namespace mb::smtp {
namespace {

using namespace std::chrono_literals;

// RFC 5321 section 4.5.3.2 asks clients to wait minutes, not seconds; the
// end of DATA gets the longest, since the server may scan the message then.
constexpr auto command_timeout = 5min;
constexpr auto data_end_timeout = 10min;

}  // namespace

boost::asio::awaitable<void> submit(std::string host, std::uint16_t port, envelope env) {
  bool implicit = env.tls_from_start;
  dialogue talk(std::move(env));  // refuses unusable envelopes before any connection
  auto link = co_await net::stream::connect(host, port, implicit ? net::security::tls : net::security::plain);

  reply_reader reader;
  char buffer[4096];
  auto timeout = command_timeout;
  while (true) {
    std::optional<reply> r;
    try {
      while (!(r = reader.next())) {
        std::size_t n = co_await link->read_some(buffer, sizeof buffer, timeout);
        reader.feed(std::string_view(buffer, n));
      }
    } catch (const std::exception&) {
      // Once the message is accepted, a server that drops QUIT changes nothing.
      if (talk.delivered()) co_return;
      throw;
    }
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

}  // namespace mb::smtp
