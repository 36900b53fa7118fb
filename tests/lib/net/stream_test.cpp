// The transport against a real TLS server (the private Dovecot) and against
// bare sockets for the failures a server will not produce on demand.
#include "net/stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "harness/dovecot.h"
#include "harness/loopback.h"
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
  // The result may run past the needle, because a read hands over whatever has arrived. Those
  // extra bytes go to the caller and are not kept for a later call.
  std::string got;
  char buf[4096];
  // The search covers all that was gathered so far, so a needle split over two reads, "a O" and
  // then "K", is still found. The 5 s bound one read, not the whole loop, and without the needle
  // only an exception from read_some ends it.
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
    const mb::test::LoopbackListener listener = mb::test::listen_on_loopback(4);
    fd = listener.fd;
    port = listener.port;
  }
  // The descriptor copied from the listener is closed here, so there must be one owner: a copy of
  // this struct would close it twice. The tests keep one object and capture it by reference.
  ~SilentListener() { close(fd); }
  int fd;
  std::uint16_t port;
};

// An IPv6 address whose connects are never answered, as behind a broken
// route: a listener on [::1] whose one-place accept queue is full, so the
// kernel drops every further SYN. Its port is also held on 127.0.0.1 by a
// listener that accepts, so one port number stands for both addresses of a
// name.
struct BrokenIpv6Route {
  BrokenIpv6Route() {
    v6 = socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // The port is left at zero, so the kernel picks a free one at bind. getsockname then writes it
    // back into a6, which also becomes the address the filler connects to.
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a6;
    bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
    listen(v6, 0);
    getsockname(v6, reinterpret_cast<sockaddr*>(&a6), &len);
    port = ntohs(a6.sin6_port);
    filler = socket(AF_INET6, SOCK_STREAM, 0);
    // This connection takes the single place in the queue and is never accepted. It has to be made
    // before any connect under test, or that connect would get the place and succeed.
    connect(filler, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
    v4 = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4.sin_port = htons(port);
    // The kernel chose the port for ::1 only, so another process may hold it on 127.0.0.1. The
    // result is stored because a gtest ASSERT cannot be used in a constructor; the test checks it
    // first.
    v4_bound = bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
    listen(v4, 4);
  }
  ~BrokenIpv6Route() {
    close(filler);
    close(v6);
    close(v4);
  }
  // Whether the IPv4 listener has a connection waiting.
  bool v4_reached() const {
    pollfd p{v4, POLLIN, 0};
    // A listening socket becomes readable once a connection is queued. Polling leaves that
    // connection in place, so the caller still has to accept it; the wait is at most 1 s.
    return poll(&p, 1, 1000) == 1;
  }
  int v6 = -1, filler = -1, v4 = -1;
  bool v4_bound = false;
  std::uint16_t port = 0;
};

TEST(NetStream, RacesTheFamiliesSoABrokenIpv6RouteCostsNoAddressBound) {
  // Each address is allowed far longer than the whole attempt: only a race
  // that starts IPv4 while IPv6 still hangs connects at all.
  BrokenIpv6Route route;
  ASSERT_TRUE(route.v4_bound) << "port " << route.port << " is taken on 127.0.0.1";
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"IPv6 first, as resolvers order them", {"::1", "127.0.0.1"}},
      {"two dead IPv6 addresses before IPv4", {"::1", "::1", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mb::net::connect_options options;
    options.timeout = 5s;
    options.address_timeout = 60s;
    // The replaced resolver keeps DNS out of the test, so the name need not exist, and it checks
    // that connect passes the host on unchanged.
    options.resolve = [&](const std::string& host) {
      EXPECT_EQ(host, "mail.example.test");
      return c.addresses;
    };
    const bool connected = run_awaitable([&]() -> awaitable<bool> {
      // Plain security is enough: the kernel completes the TCP handshake for the IPv4 listener by
      // itself, while nobody there would answer a TLS one.
      auto s = co_await stream::connect("mail.example.test", route.port, security::plain, options);
      co_return s->is_open();
    }());
    EXPECT_TRUE(connected);
    EXPECT_TRUE(route.v4_reached());
    // Take the connection, so the next case's is the one seen.
    int taken = accept(route.v4, nullptr, nullptr);
    if (taken >= 0) close(taken);
  }
}

TEST(NetStream, EveryAddressFailingNamesEachOne) {
  std::uint16_t port = mb::test::free_port();
  mb::net::connect_options options;
  options.timeout = 5s;
  options.resolve = [](const std::string&) { return std::vector<std::string>{"::1", "127.0.0.1"}; };
  try {
    run_awaitable([&]() -> awaitable<void> {
      co_await stream::connect("mail.example.test", port, security::plain, options);
    }());
    ADD_FAILURE() << "connected";
  } catch (const mb::net::error& e) {
    EXPECT_EQ(e.kind(), mb::net::failure::refused);
    const std::string text = e.what();
    EXPECT_NE(text.find("[::1]:" + std::to_string(port)), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
  }
}

TEST(NetStream, TlsFromTheFirstByteVerifiesTheServer) {
  auto& dovecot = Dovecot::shared();
  std::string greeting = run_awaitable([&]() -> awaitable<std::string> {
    auto s = co_await stream::connect("localhost", dovecot.tls_port(), security::tls);
    EXPECT_TRUE(s->is_tls());
    co_return co_await read_until(*s, "\r\n");
  }());
  // rfind with position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(greeting.rfind("* OK", 0), 0u) << greeting;
}

TEST(NetStream, StartTlsUpgradesAPlainConnection) {
  auto& dovecot = Dovecot::shared();
  std::string answer = run_awaitable([&]() -> awaitable<std::string> {
    auto s = co_await stream::connect("localhost", dovecot.plain_port(), security::plain);
    EXPECT_FALSE(s->is_tls());
    co_await read_until(*s, "\r\n");
    co_await s->write("a STARTTLS\r\n");
    // The handshake may start only after the tagged OK; until then the server still reads the
    // connection as plain IMAP commands.
    co_await read_until(*s, "a OK");
    co_await s->start_tls();
    EXPECT_TRUE(s->is_tls());
    co_await s->write("b CAPABILITY\r\n");
    // The tagged "b OK" follows the untagged capability line, so waiting for it ensures that the
    // whole list is in the answer.
    co_return co_await read_until(*s, "b OK");
  }());
  // Over TLS Dovecot no longer offers STARTTLS.
  EXPECT_NE(answer.find("* CAPABILITY"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("STARTTLS"), std::string::npos) << answer;
}

struct ConnectFailure {
  const char* name;
  std::string host;
  // A function, not a number, so the port is asked for when its case runs. For the refused case
  // that leaves little time for another process to take the free port.
  std::function<std::uint16_t()> port;
  security sec;
  std::chrono::milliseconds timeout;
  std::string expected;  // part of the failure text
};

TEST(NetStream, ConnectFailuresCarryTheirReason) {
  auto& dovecot = Dovecot::shared();
  SilentListener silent;
  // In the time-out row the TCP connect succeeds, since the kernel answers it, and the 200 ms run
  // out while waiting for the TLS answer. Names under .invalid are reserved and never resolve.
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
                 co_await s->start_tls();
               }()),
               mb::net::error);
}

TEST(NetStream, ReadsEndWithTheirReason) {
  auto& dovecot = Dovecot::shared();
  SilentListener silent;
  struct Case {
    const char* name;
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
         // The needle never comes, so the loop goes on through the server's goodbye and ends only
         // when a read throws at the closed connection.
         for (;;) co_await read_until(*s, "never-sent");
       },
       "connection closed by peer"},
      {"closed by us while reading",
       [&]() -> awaitable<void> {
         auto s = co_await stream::connect("127.0.0.1", silent.port, security::plain);
         boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 50ms);
         // The timer runs on the coroutine's own executor, so it fires while the read below is
         // suspended. Closing has to wake that read with an error; the stream and the timer both
         // live in the coroutine frame meanwhile.
         t.async_wait([&](auto) { s->close(); });
         char buf[16];
         co_await s->read_some(buf, sizeof buf);
       },
       "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // A coroutine lambda finds its captures in the closure object, not in its own frame. The
      // closure stays alive in the table until run_awaitable has finished.
      run_awaitable(c.body());
      ADD_FAILURE() << "no failure";
    } catch (const mb::net::error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

}  // namespace
