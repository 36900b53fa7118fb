// Connection and login against the real Dovecot (plain with STARTTLS, TLS
// from the first byte) and, for faults it will not produce, a scripted peer.
#include <algorithm>

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "harness/dovecot.h"
#include "harness/loopback.h"
#include "harness/run_awaitable.h"
#include "harness/scripted_server.h"
#include "harness/stderr_capture.h"
#include "config/config.h"
#include "serivces/account_manager.h"
#include "serivces/imap.h"
#include "imap_login_support.h"

namespace {

using boost::asio::awaitable;
using mb::test::Dovecot;
using mb::test::ScriptedServer;
using mb::test::run_awaitable;
using namespace std::chrono_literals;

// Counts the calls of onConnectionLost so that a test can tell one report of a loss from two. The
// counter is a plain int without locking, so the callback and the code that reads it must not run
// at the same time.
struct Listener : IMAP4Client::LostListener {
  int calls = 0;
  void onConnectionLost(IMAP4Client&) override { ++calls; }
};

// Fills the Account arguments that do not matter to these tests with fixed values, leaving the
// login name, password, host, port and TLS choice to each test.
Account account(const std::string& user, const std::string& password, const std::string& host,
                int port, bool ssl) {
  return Account(-1, user, password, "", 0, host, port, ssl, false, "example.test");
}

// What a client identifies itself with after LOGIN.
const std::string id_line =
    "ID (\"name\" \"mailbackend\" \"version\" \"" + std::string(MB_VERSION) + "\")";

using imap_login_support::Outcome;
using imap_login_support::login;

// Runs the same login over both ports and compares the trace of command labels with the exact list
// expected. The two lists differ only at the front: the plain port needs STARTTLS and a fresh
// CAPABILITY before the common LOGIN, ID and EXAMINE.
TEST(ImapLogin, LogsInOverEveryTransport) {
  auto& dovecot = Dovecot::shared();
  std::string user = dovecot.unique_user("s3cret pass");
  // This is the trace's form of the command, where *** takes the password's place. The bytes sent
  // to the server are another matter; ThePasswordNeverGoesInClear looks at those.
  std::string login_line = "LOGIN \"" + user + "\" ***";
  struct Case {
    const char* name;
    int port;
    bool ssl;
    std::vector<std::string> wire;
  };
  // Dovecot's greeting carries its capabilities, so no CAPABILITY before
  // STARTTLS; after the upgrade they are asked for again. It lists ID, so the
  // client names itself before the first mailbox command.
  const Case cases[] = {
      {"plain, upgraded by STARTTLS", dovecot.plain_port(), false,
       {"STARTTLS", "CAPABILITY", login_line, id_line, "EXAMINE INBOX"}},
      {"TLS from the first byte", dovecot.tls_port(), true,
       {login_line, id_line, "EXAMINE INBOX"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mb::test::StderrCapture log;
    // Declared before the outcome so that it is destroyed after it, and run twice: once for the
    // login and once for the EXAMINE on the same connection.
    boost::asio::io_context io;
    Outcome out =
        run_awaitable(io, login(account(user, "s3cret pass", "localhost", c.port, c.ssl)));
    // A fatal check, because the lines below dereference the client. It leaves the whole test, so
    // a failed first case also skips the second.
    ASSERT_TRUE(out.client) << out.failure;
    EXPECT_TRUE(out.client->is_tls());
    EXPECT_TRUE(out.client->connected);
    EXPECT_FALSE(out.client->conn_result);  // completed and forgotten
    auto inbox = run_awaitable(io, out.client->examine("INBOX"));
    EXPECT_TRUE(inbox.contains("EXISTS"));
    // EXAMINE INBOX is in the list although login() returned before it was issued: the outcome
    // shares its vector with the connection's trace, which goes on adding labels. The comparison
    // therefore has to come after the examine call.
    EXPECT_EQ(out.wire(), c.wire);
    std::string text = log.text();
    EXPECT_NE(text.find("ready to login (" + user + ", localhost, " + std::to_string(c.port) + ")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("on login success"), std::string::npos) << text;
    // Looks for the first word of the password only, so a log line that broke or escaped the
    // password at its space would still be found.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

// Each failure must come out of the login result as text, with no client and no success line in
// the log. The trace shows how far the attempt got: a rejected certificate on the TLS port leaves
// it empty, and one met during STARTTLS leaves STARTTLS alone, so LOGIN never followed.
TEST(ImapLogin, FailuresReachTheLoginResultOnly) {
  auto& dovecot = Dovecot::shared();
  std::string user = dovecot.unique_user("right");
  struct Case {
    const char* name;
    std::string password;
    std::string host;
    // An int rather than a 16-bit type, so that the case with 70000 keeps its value. Cut to 16
    // bits it would turn into 4464, a valid port, and the case would test something else.
    int port;
    bool ssl;
    std::string failure;  // part of the failure text
    std::vector<std::string> wire;
  };
  const Case cases[] = {
      {"wrong password", "wrong", "localhost", dovecot.tls_port(), true,
       "[AUTHENTICATIONFAILED] Authentication failed.",
       {"LOGIN \"" + user + "\" ***"}},
      // The certificate names localhost, not the address.
      {"certificate for another host, TLS", "right", "127.0.0.1", dovecot.tls_port(), true,
       "certificate not accepted", {}},
      {"certificate for another host, STARTTLS", "right", "127.0.0.1", dovecot.plain_port(), false,
       "certificate not accepted", {"STARTTLS"}},
      {"nobody listening", "right", "127.0.0.1", mb::test::free_port(), false, "refused", {}},
      {"a port that is none", "right", "localhost", 70000, false, "not a port", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mb::test::StderrCapture log;
    // No client is expected to survive here, so no loop has to be kept alive beyond the call.
    Outcome out = run_awaitable(login(account(user, c.password, c.host, c.port, c.ssl)));
    EXPECT_FALSE(out.client);
    EXPECT_NE(out.failure.find(c.failure), std::string::npos) << out.failure;
    EXPECT_EQ(out.wire(), c.wire);
    EXPECT_EQ(log.text().find("on login success"), std::string::npos);
  }
}

// The refusal is an exception thrown by loginImap itself, not a failure delivered through the
// result. The test calls loginImap directly instead of using login(), because it has to look at
// the result object after the throw.
TEST(ImapLogin, NonAsciiValuesFailAtOnceWithoutAConnection) {
  ScriptedServer server({ScriptedServer::send("* OK [CAPABILITY IMAP4rev1] hi\r\n")});
  // One case has the non-ASCII text in the password and the other in the user name, so each value
  // is shown to be checked by itself.
  const std::pair<std::string, std::string> cases[] = {
      {"user@example.test", "密码"},
      {"用户@example.test", "secret"},
  };
  for (const auto& [user, password] : cases) {
    boost::asio::io_context io;
    auto result = std::make_shared<ConnResult>(io.get_executor());
    EXPECT_THROW(loginImap(account(user, password, "127.0.0.1", server.port(), false), result),
                 std::invalid_argument);
    // Gives work that might have been queued before the throw a chance to run. If there is none,
    // the call returns early; if a connection had been started, it would show in the count below.
    io.run_for(100ms);
    // Still pending means that the throw was the only report: the result was not completed as
    // well.
    EXPECT_TRUE(result->pending());
  }
  // Checked once after both cases, since they share the server and neither may have connected to
  // it.
  EXPECT_EQ(server.connections(), 0);
}

// Sets whether LOGIN may go over a plain connection for one test.
class PlainLogin {
 public:
  // The setting is global to the process, so it has to be in place before the login starts. The
  // destructor sets it to false rather than to its earlier value, so an inner guard would also end
  // the effect of an outer one.
  explicit PlainLogin(bool allow) { config::set_allow_plain_login(allow); }
  ~PlainLogin() { config::set_allow_plain_login(false); }
  // A copy would reset the setting when it was destroyed, while the original guard was still meant
  // to hold.
  PlainLogin(const PlainLogin&) = delete;
  PlainLogin& operator=(const PlainLogin&) = delete;
};

// Judges by the lines the server received and not by the trace, because the trace masks the
// password and could not show a leak.
TEST(ImapLogin, ThePasswordNeverGoesInClear) {
  using S = ScriptedServer;
  const std::string password = "pw-0f-the-user";
  // The LOGIN line as the server records it: without the tag, and with the real password in
  // quotes.
  const std::string login_sent = "LOGIN \"u@example.test\" \"" + password + "\"";
  struct Case {
    const char* name;
    std::vector<S::Step> script;
    bool allow_plain;
    std::string failure;  // empty: LOGIN goes out and succeeds
  };
  // Enough steps for a LOGIN that does go out.
  auto then_login = [](std::vector<S::Step> steps) {
    // With these steps a LOGIN that should not have been sent would be read and answered OK, so
    // the checks below would see both a client and the password. Without them such a case could
    // end in a failure for another reason.
    steps.push_back(S::expect());
    steps.push_back(S::send("{tag} OK logged in\r\n"));
    steps.push_back(S::hang());
    return steps;
  };
  // In the second case the greeting has no capability list, so the client asks for one, which is
  // why that script has an extra expect and send before the LOGIN steps. The LOGINDISABLED script
  // appears with the setting off and on, which shows that the setting does not override the
  // server's refusal.
  const Case cases[] = {
      {"no STARTTLS on offer", then_login({S::send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n")}), false,
       "offers no encryption"},
      {"STARTTLS stripped from the list on the way",
       then_login({S::send("* OK ready\r\n"), S::expect(),
                   S::send("* CAPABILITY IMAP4rev1 XXXXXXXX AUTH=PLAIN\r\n{tag} OK done\r\n")}),
       false, "--allow-plain-login"},
      {"LOGINDISABLED", then_login({S::send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready\r\n")}), false,
       "LOGINDISABLED"},
      {"LOGINDISABLED, even when plain login is allowed",
       then_login({S::send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready\r\n")}), true, "LOGINDISABLED"},
      {"allowed: no STARTTLS, LOGIN goes plain",
       then_login({S::send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n")}), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainLogin plain(c.allow_plain);
    S server(c.script);
    mb::imap::connection_options options;
    options.silence_timeout = 2s;
    boost::asio::io_context io;
    Outcome out =
        run_awaitable(io, login(account("u@example.test", password, "127.0.0.1", server.port(), false), options));
    bool password_on_wire = false;
    // Searches every line for the bare password, so it would be noticed in any command, not just
    // in LOGIN.
    for (const auto& line : server.commands()) password_on_wire |= line.find(password) != std::string::npos;
    if (c.failure.empty()) {
      EXPECT_TRUE(out.client) << out.failure;
      EXPECT_TRUE(password_on_wire);
      const auto commands = server.commands();
      EXPECT_NE(std::find(commands.begin(), commands.end(), login_sent), commands.end());
    } else {
      EXPECT_FALSE(out.client);
      EXPECT_NE(out.failure.find(c.failure), std::string::npos) << out.failure;
      EXPECT_FALSE(password_on_wire);
    }
    // The script ends in hang(), so the server does not end the connection; the client side has
    // to, while its loop still exists.
    if (out.client) out.client->connection()->abort("test over");
  }
}

// Drives the client through the optional steps around LOGIN and through breaks at each stage. The
// trace is compared in the failing cases too, which fixes the command at which the sequence
// stopped.
TEST(ImapLogin, ScriptedServersShowTheRestOfTheSequence) {
  using S = ScriptedServer;
  // These servers speak no TLS; what is shown is the sequence after LOGIN.
  PlainLogin plain(true);
  struct Case {
    const char* name;
    std::vector<S::Step> script;
    std::string failure;  // empty: the login succeeds
    std::vector<std::string> wire;
  };
  // The ID cases show which capability list counts. A list in LOGIN's OK replaces the greeting's,
  // in both directions; when LOGIN brings none, the greeting's stays in force. A NO or BAD to ID
  // is ignored, but losing the connection while ID is outstanding fails the login, even though
  // LOGIN was already accepted.
  const Case cases[] = {
      {"greeting without capabilities, neither STARTTLS nor ID: LOGIN goes plain, alone",
       {S::send("* OK ready\r\n"), S::expect(),
        S::send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n{tag} OK done\r\n"), S::expect(),
        S::send("{tag} OK logged in\r\n"), S::hang()},
       "",
       {"CAPABILITY", "LOGIN \"u@example.test\" ***"}},
      {"ID offered before LOGIN: sent after it, answer ignored",
       {S::send("* OK [CAPABILITY IMAP4rev1 ID] ready\r\n"), S::expect(),
        S::send("{tag} OK logged in\r\n"), S::expect(),
        S::send("* ID (\"name\" \"scripted\")\r\n{tag} OK ID completed\r\n"), S::hang()},
       "",
       {"LOGIN \"u@example.test\" ***", id_line}},
      {"LOGIN's own list offers ID though the greeting did not",
       {S::send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::expect(),
        S::send("{tag} OK [CAPABILITY IMAP4rev1 ID] logged in\r\n"), S::expect(),
        S::send("* ID NIL\r\n{tag} OK ID completed\r\n"), S::hang()},
       "",
       {"LOGIN \"u@example.test\" ***", id_line}},
      {"LOGIN's own list without ID wins over the greeting's",
       {S::send("* OK [CAPABILITY IMAP4rev1 ID] ready\r\n"), S::expect(),
        S::send("{tag} OK [CAPABILITY IMAP4rev1] logged in\r\n"), S::hang()},
       "",
       {"LOGIN \"u@example.test\" ***"}},
      {"ID answered NO still logs in",
       {S::send("* OK [CAPABILITY IMAP4rev1 ID] ready\r\n"), S::expect(),
        S::send("{tag} OK logged in\r\n"), S::expect(), S::send("{tag} NO not today\r\n"),
        S::hang()},
       "",
       {"LOGIN \"u@example.test\" ***", id_line}},
      {"ID answered BAD still logs in",
       {S::send("* OK [CAPABILITY IMAP4rev1 ID] ready\r\n"), S::expect(),
        S::send("{tag} OK logged in\r\n"), S::expect(), S::send("{tag} BAD unknown\r\n"),
        S::hang()},
       "",
       {"LOGIN \"u@example.test\" ***", id_line}},
      {"dropped while ID is outstanding",
       {S::send("* OK [CAPABILITY IMAP4rev1 ID] ready\r\n"), S::expect(),
        S::send("{tag} OK logged in\r\n"), S::expect(), S::close()},
       "connection closed by peer",
       {"LOGIN \"u@example.test\" ***", id_line}},
      {"CAPABILITY refused",
       {S::send("* OK ready\r\n"), S::expect(), S::send("{tag} BAD not now\r\n"), S::hang()},
       "not now",
       {"CAPABILITY"}},
      {"dropped while LOGIN is outstanding",
       {S::send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::expect(), S::close()},
       "connection closed by peer",
       {"LOGIN \"u@example.test\" ***"}},
      {"BYE instead of a greeting",
       {S::send("* BYE too many connections\r\n"), S::close()},
       "too many connections",
       {}},
      {"silence on LOGIN",
       {S::send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::expect(), S::hang()},
       "no answer from the server for 1 s",
       {"LOGIN \"u@example.test\" ***"}},
      {"no greeting at all", {S::hang()}, "no greeting from 127.0.0.1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S server(c.script);
    // Wide enough that a slow run (the sanitizer build) never takes a server
    // that answers for one that is silent; the silent cases wait them out.
    mb::imap::connection_options options;
    // The "silence on LOGIN" case expects the text "for 1 s", which comes from this value, so the
    // two must change together.
    options.silence_timeout = 1s;
    options.connect_timeout = 2s;
    // The loop outlives the client: a logged-in connection still refers to it
    // when the case aborts it below.
    boost::asio::io_context io;
    Outcome out = run_awaitable(
        io, login(account("u@example.test", "pw", "127.0.0.1", server.port(), false), options));
    if (c.failure.empty()) {
      EXPECT_TRUE(out.client) << out.failure;
      EXPECT_FALSE(out.client->is_tls());
    } else {
      EXPECT_FALSE(out.client);
      EXPECT_NE(out.failure.find(c.failure), std::string::npos) << out.failure;
    }
    EXPECT_EQ(out.wire(), c.wire);
    if (out.client) out.client->connection()->abort("test over");
  }
}

// The account asks for no TLS from the first byte, yet port 993 must get it. The address comes
// from the process id: 12345 gives 12345 % 250 = 95 and 12345 / 250 % 250 + 1 = 50, so
// 127.9.95.50. The last part stays within 1 to 250, and two ids share an address only if they
// differ by a multiple of 62500.
TEST(ImapLogin, Port993AlwaysSpeaksTlsFirst) {
  // A loopback address of this process's own, so port 993 is free for us.
  std::string address = "127.9." + std::to_string(getpid() % 250) + "." +
                        std::to_string(getpid() / 250 % 250 + 1);
  // Binding 993 may need extra rights, as many systems reserve ports below 1024. The script never
  // speaks, so whatever arrives was sent by the client unasked.
  ScriptedServer server({ScriptedServer::hang()}, address, 993);
  // Time enough for the client's first bytes to be sent even in a slow run.
  mb::imap::connection_options options;
  // The peer stays silent, so the login can end only by a timeout; this keeps the wait short.
  options.connect_timeout = 1s;
  Outcome out = run_awaitable(login(account("u@example.test", "pw", address, 993, false), options));
  EXPECT_FALSE(out.client);
  // Fatal, so that the next line does not index an empty string. A client that began in plain IMAP
  // would wait for the greeting and send nothing, and would be caught here.
  ASSERT_FALSE(server.first_bytes().empty());
  EXPECT_EQ(server.first_bytes()[0], '\x16') << "first byte is not a TLS handshake record";
}

TEST(ImapLogin, ALossAfterLoginIsReportedOnce) {
  auto& dovecot = Dovecot::shared();
  std::string user = dovecot.unique_user();
  boost::asio::io_context io;
  // Owned by the test itself, so the count can still be read after the client is gone.
  auto listener = std::make_shared<Listener>();
  mb::test::StderrCapture log;
  std::string command_failure;
  // The lambda captures by reference and is called at once. Its closure is a temporary that lives
  // until the end of this full statement, which is long enough because run_awaitable returns only
  // when the coroutine is done.
  run_awaitable(io, [&]() -> awaitable<void> {
    Outcome out = co_await login(account(user, "secret", "localhost", dovecot.tls_port(), true));
    EXPECT_TRUE(out.client) << out.failure;
    // Takes the place of ASSERT_TRUE, whose plain return statement is not allowed in a coroutine.
    if (!out.client) co_return;
    // Has to be set before the kick, or the loss could happen with nobody listening.
    out.client->setLostListener(listener);
    co_await out.client->select("INBOX");
    dovecot.kick(user);
    EXPECT_TRUE(co_await mb::test::eventually([&] { return listener->calls > 0; }));
    EXPECT_FALSE(out.client->connected);
    // A second report of the same loss reaches nobody.
    out.client->onLost();
    try {
      // A command issued after the loss must fail with the reason for that loss, so its text is
      // expected to hold the server's BYE.
      co_await out.client->select("INBOX");
    } catch (const mb::imap::command_error& e) {
      command_failure = e.what();
    }
  }());
  // Read after the coroutine has ended, so it covers both the real loss and the repeated onLost
  // call.
  EXPECT_EQ(listener->calls, 1);
  EXPECT_NE(command_failure.find("BYE"), std::string::npos) << command_failure;
  std::string text = log.text();
  auto first = text.find("connection lost: ");
  EXPECT_NE(first, std::string::npos) << text;
  // Searches on from just past the first match, so any hit is a second report. If there was no
  // first match, first + 1 wraps to 0 and this check passes; the one above has then already
  // failed.
  EXPECT_EQ(text.find("connection lost: ", first + 1), std::string::npos) << text;
}

}  // namespace
