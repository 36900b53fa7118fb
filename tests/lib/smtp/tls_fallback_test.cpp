// A submission whose configured port offers no STARTTLS, is closed, or
// accepts and never greets goes to the same host's implicit-TLS port (a real
// aiosmtpd standing for 465) with the same certificate checks; the
// credentials reach only that port.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness/dovecot.h"
#include "harness/loopback.h"
#include "harness/run_awaitable.h"
#include "harness/scripted_server.h"
#include "harness/smtp_server.h"
#include "net/tls_memory.h"
#include "smtp/client.h"
#include "text/base64.h"

namespace smtp_tls_fallback {

using mb::test::SmtpServer;
using S = mb::test::ScriptedServer;
using namespace std::chrono_literals;

const std::string user = "fallback@example.test";
const std::string password = "fallback-s3cret";

TEST(SmtpTlsFallback, ReachesTheImplicitTlsPortWhenTheConfiguredOneGivesNoEncryption) {
  // One TLS server serves all the cases, so its spool grows from case to case and the counts below
  // are running totals.
  SmtpServer tls_server({.tls = SmtpServer::Tls::implicit, .auth = true, .user = user, .password = password, .lmtp_port = 0, .refuse = {}});
  // The last expect and the hang keep the connection open after the EHLO reply, so whatever the
  // client still sends is recorded and can be checked for credentials.
  const std::vector<S::Step> no_starttls = {S::send("220 mx ESMTP\r\n"), S::expect(),
                                            S::send("250-mx\r\n250 AUTH PLAIN LOGIN\r\n"), S::expect(), S::hang()};
  enum class port_kind { scripted, closed };
  struct Case {
    const char* name;
    std::string host;
    port_kind configured;
    std::vector<S::Step> script;
    bool require_tls;
    bool tls_port_open;
    std::string failure;  // empty: the message arrives over TLS
  };
  const Case cases[] = {
      {"no STARTTLS", "localhost", port_kind::scripted, no_starttls, false, true, ""},
      {"no STARTTLS where the account requires TLS", "localhost", port_kind::scripted, no_starttls, true, true, ""},
      {"closed", "localhost", port_kind::closed, {}, false, true, ""},
      {"accepts and never greets", "localhost", port_kind::scripted, {S::hang()}, false, true, ""},
      {"TLS port's certificate names another host: refused, nothing sent", "127.0.0.1", port_kind::scripted,
       no_starttls, false, true, "certificate not accepted"},
      {"no STARTTLS and no TLS port", "localhost", port_kind::scripted, no_starttls, false, false,
       "SMTP server localhost offers no encryption: port "},
      {"closed, and no TLS port either", "localhost", port_kind::closed, {}, false, false,
       "SMTP server localhost cannot be reached: port "},
  };
  const std::string plain_token = mb::text::base64_encode(std::string(1, '\0') + user + '\0' + password);
  // Messages expected in the spool so far. The four successful cases raise it to 4, and the
  // failing ones after them must leave it there.
  std::size_t arrived = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the expression below so that the scripted server outlives the submission
    // and its recorded commands can be read afterwards. It stays empty when the configured port is
    // to be closed.
    std::optional<S> scripted;
    const std::uint16_t port =
        c.configured == port_kind::scripted ? scripted.emplace(c.script).port() : mb::test::free_port();
    mb::smtp::envelope env;
    env.user = user;
    env.password = password;
    env.sender = user;
    env.recipients = {"a@example.test"};
    env.message = "Subject: fallback\r\n\r\nbody\r\n";
    env.require_tls = c.require_tls;
    mb::smtp::submit_options options;
    // Stands in for 465, which a test cannot count on binding. A free port with no listener plays
    // the host without a TLS port.
    options.implicit_tls_port = c.tls_port_open ? tls_server.port() : mb::test::free_port();
    options.connect.timeout = 2s;
    std::string failure;
    try {
      mb::test::run_awaitable(mb::smtp::submit(c.host, port, env, options));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (scripted) {
      for (const auto& line : scripted->commands()) {
        EXPECT_EQ(line.find(plain_token), std::string::npos) << line;
        // The token search covers AUTH PLAIN only. AUTH LOGIN sends user and password on separate
        // lines, so the command itself must not appear either.
        EXPECT_FALSE(line.starts_with("AUTH")) << line;
      }
    }
    const auto spooled = tls_server.messages();
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
      // Counts this arrival before comparing. An ASSERT, because back() on an empty spool would be
      // undefined; it also ends the remaining cases, whose totals would no longer be right.
      ASSERT_EQ(spooled.size(), ++arrived);
      EXPECT_TRUE(spooled.back().tls);
      EXPECT_EQ(spooled.back().login, user);
      // Asked with the configured port, not the TLS port: what submit found out about this host
      // and port can still be looked up after the call.
      EXPECT_TRUE(mb::net::uses_implicit_tls("smtp", c.host, port));
    } else {
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
      // An unchanged total shows that the failed submission delivered nothing, even where the TLS
      // server was running.
      EXPECT_EQ(spooled.size(), arrived);
    }
  }
}

}  // namespace smtp_tls_fallback
