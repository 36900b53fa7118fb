// The transport against a real TLS server (the private Dovecot) and against
// bare sockets for the failures a server will not produce on demand.
#include "net/stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "harness/dovecot.h"
#include "harness/run_awaitable.h"

namespace {

using boost::asio::awaitable;
using mb::net::security;
using mb::net::stream;
using mb::test::Dovecot;
using mb::test::run_awaitable;
using namespace std::chrono_literals;

// Reads until `needle` shows up in what arrived.
awaitable<std::string> read_until(stream& s, std::string_view needle) {
  // The search covers everything received so far, so a needle split over two reads is still found.
  // The result may run past the needle, as bytes that came in the same read are in it and no
  // longer in the stream. The 5 s limit holds for a single read.
  std::string got;
  char buf[4096];
  while (got.find(needle) == std::string::npos) {
    std::size_t n = co_await s.read_some(buf, sizeof buf, 5s);
    got.append(buf, n);
  }
  co_return got;
}

// A socket that listens but never accepts: the kernel completes the TCP
// handshake and then nothing is ever said.
struct SilentListener {
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel choose a free one at bind; getsockname can tell
    // which only after that.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd); }
  int fd;
  std::uint16_t port;
};

TEST(NetStream, TlsFromTheFirstByteVerifiesTheServer) {
  auto& dovecot = Dovecot::shared();
  // The coroutine reaches its captures through the lambda object, which lives only to the end of
  // this full expression. It therefore has to run to its end here and must not be stored for
  // later.
  std::string greeting = run_awaitable([&]() -> awaitable<std::string> {
    auto s = co_await stream::connect("localhost", dovecot.tls_port(), security::tls);
    // A failing ASSERT does a plain return, which a coroutine body does not allow, so checks in
    // here use EXPECT.
    EXPECT_TRUE(s->is_tls());
    co_return co_await read_until(*s, "\r\n");
  }());
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // for a prefix.
  EXPECT_EQ(greeting.rfind("* OK", 0), 0u) << greeting;
}

TEST(NetStream, StartTlsUpgradesAPlainConnection) {
  auto& dovecot = Dovecot::shared();
  std::string answer = run_awaitable([&]() -> awaitable<std::string> {
    auto s = co_await stream::connect("localhost", dovecot.plain_port(), security::plain);
    EXPECT_FALSE(s->is_tls());
    co_await read_until(*s, "\r\n");
    co_await s->write("a STARTTLS\r\n");
    // The handshake may begin only after the tagged OK: until then the server still talks plain
    // IMAP, and an unread plain line would be taken for TLS data.
    co_await read_until(*s, "a OK");
    co_await s->start_tls();
    EXPECT_TRUE(s->is_tls());
    co_await s->write("b CAPABILITY\r\n");
    co_return co_await read_until(*s, "b OK");
  }());
  // Over TLS Dovecot no longer offers STARTTLS.
  EXPECT_NE(answer.find("* CAPABILITY"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("STARTTLS"), std::string::npos) << answer;
}

struct ConnectFailure {
  const char* name;
  std::string host;
  // A function, so that the port is worked out just before its case connects: a free port picked
  // while the table is built could be in use by the time it is tried.
  std::function<std::uint16_t()> port;
  security sec;
  std::chrono::milliseconds timeout;
  std::string expected;  // part of the failure text
};

TEST(NetStream, ConnectFailuresCarryTheirReason) {
  auto& dovecot = Dovecot::shared();
  SilentListener silent;
  // The silent listener lets the TCP connection succeed, so the 200 ms run out in the TLS
  // handshake. Names under .invalid are reserved and do not resolve, so port 993 matters there
  // only for the failure text.
  const ConnectFailure cases[] = {
      // The certificate names localhost only.
      {"address not in certificate", "127.0.0.1", [&] { return dovecot.tls_port(); },
       security::tls, 5s, "certificate not accepted"},
      {"TLS against a plain server", "localhost", [&] { return dovecot.plain_port(); },
       security::tls, 5s, "TLS handshake with localhost"},
      {"refused", "127.0.0.1", [] { return mb::test::free_port(); }, security::plain, 5s,
       "refused"},
      {"no TLS answer in time", "127.0.0.1", [&] { return silent.port; }, security::tls, 200ms,
       "timed out after 200 ms"},
      {"unknown host", "no-such-host.invalid", [] { return std::uint16_t{993}; },
       security::tls, 5s, "connect to no-such-host.invalid:993 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run_awaitable([&]() -> awaitable<void> {
        co_await stream::connect(c.host, c.port(), c.sec, c.timeout);
      }());
      // ADD_FAILURE does not return from the test as FAIL would, so the remaining cases still run.
      ADD_FAILURE() << "connected";
    } catch (const mb::net::error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(NetStream, StartTlsRefusesACertificateForAnotherName) {
  auto& dovecot = Dovecot::shared();
  EXPECT_THROW(run_awaitable([&]() -> awaitable<void> {
                 auto s = co_await stream::connect("127.0.0.1", dovecot.plain_port(),
                                                   security::plain);
                 co_await read_until(*s, "\r\n");
                 co_await s->write("a STARTTLS\r\n");
                 co_await read_until(*s, "a OK");
                 // The same address connected without trouble as plain text. start_tls takes no
                 // name, so the certificate is checked against the host given to connect.
                 co_await s->start_tls();
               }()),
               mb::net::error);
}

TEST(NetStream, ReadsEndWithTheirReason) {
  auto& dovecot = Dovecot::shared();
  SilentListener silent;
  struct Case {
    const char* name;
    // The table keeps the lambda itself, because the coroutine uses its captures for as long as it
    // runs.
    std::function<awaitable<void>()> body;
    std::string expected;
  };
  const Case cases[] = {
      {"silence past the read time-out",
       [&]() -> awaitable<void> {
         auto s = co_await stream::connect("127.0.0.1", silent.port, security::plain);
         char buf[16];
         co_await s->read_some(buf, sizeof buf, 100ms);
       },
       "no data from 127.0.0.1"},
      {"server hangs up",
       [&]() -> awaitable<void> {
         auto s = co_await stream::connect("localhost", dovecot.tls_port(), security::tls);
         co_await s->write("a LOGOUT\r\n");
         // The needle never comes, so the loop takes in whatever the server still sends after
         // LOGOUT and is left only by the error of a read on the closed connection.
         for (;;) co_await read_until(*s, "never-sent");
       },
       "connection closed by peer"},
      {"closed by us while reading",
       [&]() -> awaitable<void> {
         auto s = co_await stream::connect("127.0.0.1", silent.port, security::plain);
         boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 50ms);
         // The timer fires while the read below is pending, and that read must end with an error
         // instead of hanging. The handler holds s by reference, which is valid because the
         // waiting coroutine still keeps it.
         t.async_wait([&](auto) { s->close(); });
         char buf[16];
         co_await s->read_some(buf, sizeof buf);
       },
       "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Calling body only creates a suspended coroutine; run_awaitable starts it, and its errors
      // come out here.
      run_awaitable(c.body());
      ADD_FAILURE() << "no failure";
    } catch (const mb::net::error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

}  // namespace
