// A setting without TLS from the first byte against servers whose configured
// port offers STARTTLS, offers none, is closed, or accepts and never speaks:
// the login reaches the same host's implicit-TLS port (the real Dovecot's,
// standing for 993) with the same certificate checks, the password reaches
// only a TLS port, and the way that worked is remembered.
#include <algorithm>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "harness/dovecot.h"
#include "harness/loopback.h"
#include "harness/run_awaitable.h"
#include "harness/scripted_server.h"
#include "config/config.h"
#include "net/tls_memory.h"
#include "serivces/account_manager.h"
#include "serivces/imap.h"
#include "imap_login_support.h"

namespace imap_tls_fallback {

using boost::asio::awaitable;
using mb::test::Dovecot;
using mb::test::ScriptedServer;
using mb::test::run_awaitable;
using S = ScriptedServer;
using namespace std::chrono_literals;

using imap_login_support::Outcome;
using imap_login_support::login;

// Matches the password anywhere in a line, quoted or not. It must not be empty, because an empty
// string is found in every line.
bool password_in(const std::vector<std::string>& lines, const std::string& password) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(password) != std::string::npos; });
}

// Each case pairs a kind of configured port with an open or closed implicit-TLS port. A success
// must be over TLS, and a failure must have sent no LOGIN on either port.
TEST(ImapTlsFallback, ReachesTheImplicitTlsPortWhenTheConfiguredOneGivesNoEncryption) {
  auto& dovecot = Dovecot::shared();
  const std::string password = "fallback-pw-7";
  const std::string user = dovecot.unique_user(password);
  enum class port_kind { dovecot_plain, scripted, closed };
  struct Case {
    const char* name;
    std::string host;
    port_kind configured;
    std::vector<S::Step> script;  // for port_kind::scripted
    bool tls_port_open;
    std::string failure;  // empty: logged in over TLS
    // False unless a case says otherwise; only the Dovecot case, whose own port offers STARTTLS,
    // sets it.
    bool starttls_used = false;
  };
  const std::vector<S::Step> no_starttls = {S::send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n"), S::hang()};
  // The host decides the certificate check: the same Dovecot port is accepted as localhost and
  // refused as 127.0.0.1. The last two cases tell apart a port that answered without encryption
  // from one that could not be reached; their expected texts stop after "port " because the number
  // changes from run to run.
  const Case cases[] = {
      {"plain port with STARTTLS: used as it is", "localhost", port_kind::dovecot_plain, {}, true, "", true},
      {"plain port without STARTTLS", "localhost", port_kind::scripted, no_starttls, true, ""},
      {"STARTTLS missing from the list asked for", "localhost", port_kind::scripted,
       {S::send("* OK ready\r\n"), S::expect(), S::send("* CAPABILITY IMAP4rev1\r\n{tag} OK done\r\n"), S::hang()},
       true, ""},
      {"plain port closed", "localhost", port_kind::closed, {}, true, ""},
      {"plain port accepts and never answers", "localhost", port_kind::scripted, {S::hang()}, true, ""},
      {"TLS port's certificate names another host: refused, nothing sent", "127.0.0.1", port_kind::scripted,
       no_starttls, true, "certificate not accepted"},
      {"no STARTTLS and no TLS port", "localhost", port_kind::scripted, no_starttls, false,
       "IMAP server localhost offers no encryption: port "},
      {"closed, and no TLS port either", "localhost", port_kind::closed, {}, false,
       "IMAP server localhost cannot be reached: port "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled only for the scripted kind, and declared outside the switch so that the server lives
    // until the end of the round and can be asked for its commands.
    std::optional<S> scripted;
    std::uint16_t port = 0;
    switch (c.configured) {
      case port_kind::dovecot_plain: port = dovecot.plain_port(); break;
      // emplace returns a reference to the new server, so its port can be read in the same
      // expression.
      case port_kind::scripted: port = scripted.emplace(c.script).port(); break;
      case port_kind::closed: port = mb::test::free_port(); break;
    }
    mb::imap::connection_options options;
    options.connect_timeout = 2s;
    options.silence_timeout = 2s;
    // The free port has no listener, so with tls_port_open false the fallback fails as well.
    options.implicit_tls_port = c.tls_port_open ? dovecot.tls_port() : mb::test::free_port();
    boost::asio::io_context io;
    Outcome out =
        run_awaitable(io, login(Account(-1, user, password, "", 0, c.host, port, false, false, "example.test"), options));
    if (scripted) {
      // Looks at what the plain server really received, since the trace would show *** in place of
      // the password.
      EXPECT_FALSE(password_in(scripted->commands(), password));
    }
    const bool starttls = std::find(out.sent->begin(), out.sent->end(), "STARTTLS") != out.sent->end();
    if (c.failure.empty()) {
      ASSERT_TRUE(out.client) << out.failure;
      EXPECT_TRUE(out.client->is_tls());
      // Separates the two ways to reach TLS: an upgrade on the configured port, or the move to the
      // other port, where no STARTTLS is sent.
      EXPECT_EQ(starttls, c.starttls_used);
      // The TLS port is remembered only when it was needed.
      EXPECT_EQ(mb::net::uses_implicit_tls("imap", c.host, port), !c.starttls_used);
      out.client->connection()->abort("test over");
    } else {
      EXPECT_FALSE(out.client);
      EXPECT_NE(out.failure.find(c.failure), std::string::npos) << out.failure;
      // Counts labels over the whole attempt, including the fallback, so it also proves that a TLS
      // port with the wrong certificate got no LOGIN.
      EXPECT_EQ(std::count_if(out.sent->begin(), out.sent->end(),
                              [](const std::string& l) { return l.starts_with("LOGIN"); }),
                0);
    }
  }
}

// The failure text may suggest --allow-plain-login only where the option could change the outcome.
// A server that announces LOGINDISABLED refuses LOGIN in clear whatever the client allows, so its
// text says that instead.
TEST(ImapTlsFallback, NamesTheOptionOnlyWhereItHelps) {
  struct Case {
    const char* name;
    std::string greeting;
    std::string expected;
  };
  const Case cases[] = {
      {"no STARTTLS", "* OK [CAPABILITY IMAP4rev1] ready\r\n", "--allow-plain-login localhost"},
      {"LOGINDISABLED", "* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready\r\n", "takes no password in clear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S server({S::send(c.greeting), S::hang()});
    mb::imap::connection_options options;
    options.connect_timeout = 2s;
    // Nothing listens there, so the fallback cannot rescue the login and the text under test is
    // produced.
    options.implicit_tls_port = mb::test::free_port();
    boost::asio::io_context io;
    Outcome out = run_awaitable(
        io, login(Account(-1, "u@example.test", "pw", "", 0, "localhost", server.port(), false, false, "example.test"),
                  options));
    EXPECT_FALSE(out.client);
    EXPECT_NE(out.failure.find(c.expected), std::string::npos) << out.failure;
  }
}

// The permission is given per host. The first case lists LOCALHOST for an account on localhost,
// and lists it second, so the comparison ignores case and looks beyond the first entry.
TEST(ImapTlsFallback, PlainLoginOnlyForTheHostsNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    bool login_in_clear;
  };
  const Case cases[] = {
      {"this host named", {"other.example", "LOCALHOST"}, true},
      {"only another host named", {"other.example"}, false},
      {"none named", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Process-wide, so it is set before the login and emptied right after it, which keeps one
    // case's list out of the next.
    config::set_allow_plain_login_hosts(c.allowed);
    S server({S::send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::expect(), S::send("{tag} OK logged in\r\n"),
              S::hang()});
    mb::imap::connection_options options;
    options.connect_timeout = 2s;
    // With no TLS port to fall back on, a login can succeed only in clear. That is why the two
    // checks below expect the same value.
    options.implicit_tls_port = mb::test::free_port();
    boost::asio::io_context io;
    Outcome out = run_awaitable(
        io, login(Account(-1, "u@example.test", "pw-9", "", 0, "localhost", server.port(), false, false, "example.test"),
                  options));
    config::set_allow_plain_login_hosts({});
    EXPECT_EQ(password_in(server.commands(), "pw-9"), c.login_in_clear);
    EXPECT_EQ(out.client != nullptr, c.login_in_clear) << out.failure;
    if (out.client) out.client->connection()->abort("test over");
  }
}

// Logs in twice with the same account. The first round meets a server without STARTTLS and moves
// on to the TLS port; the second must go there at once.
TEST(ImapTlsFallback, ARememberedWayGoesStraightToTheTlsPort) {
  auto& dovecot = Dovecot::shared();
  const std::string user = dovecot.unique_user("pw-remembered");
  // Serves one connection only: a second login that asked it again would
  // find no greeting and fail over, which the trace would show.
  S server({S::send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::hang()});
  mb::imap::connection_options options;
  options.connect_timeout = 2s;
  options.implicit_tls_port = dovecot.tls_port();
  // Both rounds use the same host and configured port, the pair under which the TLS port is
  // remembered.
  const Account ac(-1, user, "pw-remembered", "", 0, "localhost", server.port(), false, false, "example.test");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A new loop for each round, so what is remembered cannot depend on the first round's loop or
    // client.
    boost::asio::io_context io;
    Outcome out = run_awaitable(io, login(ac, options));
    ASSERT_TRUE(out.client) << out.failure;
    EXPECT_TRUE(out.client->is_tls());
    out.client->connection()->abort("test over");
  }
  // The one connection is the first round's. Two would mean that the second round asked the
  // configured port again.
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace imap_tls_fallback
