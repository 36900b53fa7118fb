// The IMAP session on its own, without the service around it: the mailbox
// commands against the real Dovecot, the sign-in sequence against scripted
// peers (for what Dovecot will not do) and a bearer token renewed once
// against a Dovecot that checks tokens at a real provider.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/dovecot.h"
#include "harness/mail_fixtures.h"
#include "harness/oauth_provider.h"
#include "harness/run_awaitable.h"
#include "harness/scripted_server.h"
#include "imap/session.h"
#include "oauth/token_source.h"

namespace {

using boost::asio::awaitable;
using mb::test::Dovecot;
using mb::test::ScriptedServer;
using mb::test::run_awaitable;
using namespace std::chrono_literals;

// Commands in the order they went on the wire, shared with the connection's
// trace.
using Wire = std::shared_ptr<std::vector<std::string>>;

// The test Dovecot's certificate names localhost; the scripted servers
// listen on 127.0.0.1.
awaitable<std::shared_ptr<mb::imap::connection>> open(std::string host, std::uint16_t port, mb::net::security sec,
                                                      Wire wire, mb::imap::connection_options options = {}) {
  // This replaces a trace already present in the options. The lambda holds its own share of the
  // list, so the list lives as long as the connection keeps the trace.
  options.trace = [wire](const std::string& label) { wire->push_back(label); };
  co_return co_await mb::imap::connection::open(host, port, sec, options);
}

// Fills in a password sign-in with a client name for ID. Whether a plain login is allowed and
// where bearer tokens come from stay at their defaults, and the tests that need them set them
// afterwards.
mb::imap::sign_in password_sign_in(const std::string& user, const std::string& password) {
  mb::imap::sign_in who;
  who.username = user;
  who.password = password;
  who.client_name = "session-test";
  who.client_version = "1";
  return who;
}

// Runs one session through its mailbox commands, then checks three things: the values returned,
// the exact order of commands on the wire, and the mailbox as a second connection sees it.
TEST(ImapSession, MailboxCommandsAgainstDovecot) {
  auto& dovecot = Dovecot::shared();
  const std::string user = dovecot.unique_user("pw");
  {
    // The inner block ends the seeding object's life before the session under test opens.
    mb::test::ImapSeeder seed(dovecot.plain_port(), user, "pw");
    seed.create("Archive");
    seed.append("INBOX", mb_test::numbered_messages(3));
  }
  auto wire = std::make_shared<std::vector<std::string>>();
  // Results are collected in locals and mostly checked after the run, since ASSERT macros contain
  // a plain return and cannot be used inside a coroutine.
  std::vector<std::string> listed;
  mb::imap::list_entry inbox_entry;
  boost::json::object examined;
  std::uint32_t first_count = 0, second_count = 0;
  std::optional<std::uint32_t> validity;
  std::vector<std::uint64_t> fetched_uids;
  std::string refusal, not_a_flag;
  // Built outside the coroutine (async/co_await_temporaries.h).
  const std::vector<std::string> seen{"\\Seen"}, deleted{"\\Deleted"}, bad{"a b"};
  boost::asio::io_context io;
  run_awaitable(io, [&]() -> awaitable<void> {
    mb::imap::session s(co_await open("localhost", dovecot.plain_port(), mb::net::security::plain, wire));
    co_await s.login(password_sign_in(user, "pw"));
    // The connection was opened plain, so TLS here can only come from the login, which sends
    // STARTTLS before the password.
    EXPECT_TRUE(s.is_tls()) << "upgraded by STARTTLS";
    EXPECT_TRUE(s.offers("uidplus")) << "capabilities compare without regard to case";
    for (auto& e : co_await s.list("", "*")) {
      if (e.name == "INBOX") inbox_entry = e;
      listed.push_back(e.name);
    }
    examined = co_await s.examine("INBOX");
    // The EXAMINE before this opened INBOX read-only, which does not count as selected, so a
    // SELECT goes out and reports the 3 seeded messages.
    first_count = co_await s.ensure_selected("INBOX");
    co_await s.append("INBOX", mb_test::numbered_message(4));
    // Selected already: NOOP, and the count has the appended message.
    second_count = co_await s.ensure_selected("INBOX");
    validity = s.uid_validity("INBOX");
    // Responses without a UID item are skipped. In this new mailbox the three seeded messages and
    // the appended one have UIDs 1 to 4.
    for (const auto& r : co_await s.fetch("1:*", "(UID FLAGS)", true))
      if (const auto* uid = mb::imap::fetch_item(r, "UID")) fetched_uids.push_back(uid->number);
    // Each UID has its own part in the final check: 1 gets \Seen, 2 is copied to Archive, 3 is
    // marked \Deleted and expunged, and 4 is left alone. INBOX must therefore end with 1, 2 and 4,
    // and Archive with one message.
    co_await s.uid_store("1", "+FLAGS.SILENT", seen);
    co_await s.uid_copy("2", "Archive");
    co_await s.uid_store("3", "+FLAGS.SILENT", deleted);
    co_await s.uid_expunge("3");
    try {
      // The server refuses this copy because the folder does not exist. The session has to stay
      // usable after such a refusal, as the LOGOUT below still goes through it.
      co_await s.uid_copy("1", "No such folder");
    } catch (const mb::imap::command_error& e) {
      refusal = e.what();
    }
    try {
      // A flag with a space would break up the flag list, so it is rejected locally with another
      // exception type than a server's refusal. The wire list shows nothing between the failed
      // copy and LOGOUT.
      co_await s.uid_store("1", "+FLAGS", bad);
    } catch (const std::invalid_argument& e) {
      not_a_flag = e.what();
    }
    co_await s.logout();
    // After a logout the connection counts as lost, so no abort is needed here as it is in the
    // tests that stop without LOGOUT.
    EXPECT_TRUE(s.wire().is_lost());
  }());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"Archive", "INBOX"}));
  EXPECT_EQ(inbox_entry.delimiter.size(), 1u);
  EXPECT_EQ(examined.at("EXISTS").to_number<int>(), 3);
  EXPECT_FALSE(examined.at("READ-WRITE").as_bool()) << "EXAMINE opens read-only";
  EXPECT_TRUE(examined.contains("UIDVALIDITY"));
  EXPECT_EQ(first_count, 3u);
  EXPECT_EQ(second_count, 4u);
  ASSERT_TRUE(validity);
  // The validity remembered from the SELECT has to match the one EXAMINE returned, as both
  // describe the same mailbox.
  EXPECT_EQ(*validity, examined.at("UIDVALIDITY").to_number<std::uint32_t>());
  EXPECT_EQ(fetched_uids, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // TRYCREATE is the IMAP response code for a missing target folder, so the exception's text must
  // carry the code along with the message.
  EXPECT_NE(refusal.find("TRYCREATE"), std::string::npos) << refusal;
  EXPECT_EQ(not_a_flag, "not a flag: a b") << "refused before anything went out";
  // CAPABILITY follows STARTTLS because a list received before TLS may not be relied on
  // afterwards. Labels show *** in place of the password and only the byte count of an appended
  // message. The single SELECT and the later NOOP are the two ensure_selected() calls.
  const std::vector<std::string> expected_wire = {
      "STARTTLS", "CAPABILITY", "LOGIN \"" + user + "\" ***", "ID (\"name\" \"session-test\" \"version\" \"1\")",
      "LIST \"\" \"*\"", "EXAMINE INBOX", "SELECT INBOX", "APPEND INBOX () {" +
      std::to_string(mb_test::numbered_message(4).size()) + "}", "NOOP", "UID FETCH 1:* (UID FLAGS)",
      "UID STORE 1 +FLAGS.SILENT (\\Seen)", "UID COPY 2 Archive", "UID STORE 3 +FLAGS.SILENT (\\Deleted)",
      "UID EXPUNGE 3", "UID COPY 1 \"No such folder\"", "LOGOUT"};
  EXPECT_EQ(*wire, expected_wire);
  // What the server holds now, seen from another connection.
  mb::test::ImapSeeder check(dovecot.plain_port(), user, "pw");
  EXPECT_EQ(check.uids("INBOX"), (std::vector<std::uint32_t>{1, 2, 4}));
  EXPECT_EQ(check.uids("Archive").size(), 1u);
  EXPECT_NE(check.flags("INBOX", 1).find("\\Seen"), std::string::npos);
}

// ensure_selected() with a time bound may answer from its last sync if that is recent enough. The
// steps share one session and build on each other, so their order matters: each expects the
// selection, count and age left by those before it.
TEST(ImapSession, AFreshEnoughViewIsTakenWithoutNoop) {
  auto& dovecot = Dovecot::shared();
  const std::string user = dovecot.unique_user("pw");
  // A separate connection adds the fourth message, so the session can learn of it only by syncing.
  mb::test::ImapSeeder other(dovecot.plain_port(), user, "pw");
  other.create("Archive");
  other.append("INBOX", mb_test::numbered_messages(3));
  struct Step {
    const char* name;
    enum { ensure, ensure_default, append_elsewhere, wait_40ms, examine, select_archive } what;
    std::chrono::milliseconds fresh_for;
    std::vector<std::string> sent;  // what goes on the wire for the step
    // synced_now is compared only for ensure steps, and exists for ensure and ensure_default. In
    // the other rows both are mere fillers.
    bool synced_now;
    std::uint32_t exists;
  };
  // The count shows which view was used. After the fourth message arrives, a 10s bound still gives
  // the old 3 with nothing sent; the default call then sends NOOP and gets 4, and the next bounded
  // call reuses that 4. Selecting another mailbox or examining this one ends the reuse however
  // recent the sync, so a SELECT goes out even within 10s.
  const std::vector<Step> steps = {
      {"not selected yet: SELECT", Step::ensure, 10s, {"SELECT INBOX"}, true, 3},
      {"selected just now: nothing sent", Step::ensure, 10s, {}, false, 3},
      {"another connection adds a message", Step::append_elsewhere, 0ms, {}, false, 0},
      {"the older view still serves, without the new message", Step::ensure, 10s, {}, false, 3},
      {"the default always syncs", Step::ensure_default, 0ms, {"NOOP"}, true, 4},
      {"the NOOP counts as a sync", Step::ensure, 10s, {}, false, 4},
      {"a zero bound always syncs", Step::ensure, 0ms, {"NOOP"}, true, 4},
      {"time passes", Step::wait_40ms, 0ms, {}, false, 0},
      {"beyond the bound: NOOP", Step::ensure, 20ms, {"NOOP"}, true, 4},
      {"within it again", Step::ensure, 20ms, {}, false, 4},
      {"EXAMINE leaves nothing selected read-write", Step::examine, 0ms, {"EXAMINE INBOX"}, false, 0},
      {"so the next view is a SELECT", Step::ensure, 10s, {"SELECT INBOX"}, true, 4},
      {"another folder selected", Step::select_archive, 0ms, {"SELECT Archive"}, false, 0},
      {"a sync of another folder does not count", Step::ensure, 10s, {"SELECT INBOX"}, true, 4},
  };
  auto wire = std::make_shared<std::vector<std::string>>();
  std::vector<std::vector<std::string>> sent;
  std::vector<mb::imap::selected_view> views;
  boost::asio::io_context io;
  run_awaitable(io, [&]() -> awaitable<void> {
    mb::imap::session s(co_await open("localhost", dovecot.plain_port(), mb::net::security::plain, wire));
    co_await s.login(password_sign_in(user, "pw"));
    for (const Step& step : steps) {
      // Marks where this step's commands will begin in the shared list, so that the sign-in and
      // earlier steps are left out of its slice.
      const std::size_t before = wire->size();
      mb::imap::selected_view view;
      switch (step.what) {
        case Step::ensure:
          view = co_await s.ensure_selected("INBOX", step.fresh_for);
          break;
        case Step::ensure_default:
          // This overload returns just the count, so the rest of the view keeps its defaults and
          // synced_now is not checked for it.
          view.exists = co_await s.ensure_selected("INBOX");
          break;
        case Step::append_elsewhere:
          other.append("INBOX", {mb_test::numbered_message(4)});
          break;
        case Step::wait_40ms: {
          // 40ms is twice the 20ms bound of the next step, so the last sync is certainly too old
          // by then.
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 40ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
          break;
        }
        case Step::examine:
          co_await s.examine("INBOX");
          break;
        case Step::select_archive:
          co_await s.select("Archive");
          break;
      }
      views.push_back(view);
      sent.emplace_back(wire->begin() + static_cast<std::ptrdiff_t>(before), wire->end());
    }
    s.wire().abort("test over");
  }());
  // The loop below indexes sent and views by step, so a run that recorded fewer steps must stop
  // here.
  ASSERT_EQ(sent.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(sent[i], steps[i].sent);
    if (steps[i].what == Step::ensure) {
      EXPECT_EQ(views[i].synced_now, steps[i].synced_now);
    }
    if (steps[i].what == Step::ensure || steps[i].what == Step::ensure_default) {
      EXPECT_EQ(views[i].exists, steps[i].exists);
    }
  }
}

// Covers what the sign-in sends and which capability list it ends with, for greetings and answers
// fixed by a script.
TEST(ImapSession, SignInSequenceWithScriptedServers) {
  using S = ScriptedServer;
  struct Case {
    const char* name;
    std::vector<S::Step> script;
    bool allow_plain;
    bool identify;                 // the sign-in names a client for ID
    std::string failure;           // empty: signed in
    std::vector<std::string> wire;
    std::vector<std::string> capabilities;  // after the sign-in
  };
  // The greeting already lists the capabilities, so no CAPABILITY command is expected. In the
  // second case a client name is given, yet no ID goes out, as neither list offers it; the new
  // list replaces the old one whole. Where plain login is not allowed, the failure comes before
  // the first command, so the script needs no step that reads one.
  const Case cases[] = {
      {"no client name: no ID even where offered",
       {S::send("* OK [CAPABILITY IMAP4rev1 ID] hi\r\n"), S::expect(), S::send("{tag} OK in\r\n"), S::hang()},
       true, false, "", {"LOGIN \"u\" ***"}, {"IMAP4rev1", "ID"}},
      {"the sign-in's own list replaces the greeting's",
       {S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::expect(),
        S::send("{tag} OK [CAPABILITY IMAP4rev1 UIDPLUS] in\r\n"), S::hang()},
       true, true, "", {"LOGIN \"u\" ***"}, {"IMAP4rev1", "UIDPLUS"}},
      {"plain login not allowed: nothing of the password goes out",
       {S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::hang()}, false, true, "--allow-plain-login", {}, {}},
      {"LOGIN refused",
       {S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::expect(), S::send("{tag} NO [AUTHENTICATIONFAILED] no\r\n"),
        S::hang()},
       true, true, "[AUTHENTICATIONFAILED] no", {"LOGIN \"u\" ***"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S server(c.script);
    auto wire = std::make_shared<std::vector<std::string>>();
    std::string failure;
    std::vector<std::string> capabilities;
    mb::imap::connection_options options;
    options.silence_timeout = 2s;
    boost::asio::io_context io;
    run_awaitable(io, [&]() -> awaitable<void> {
      mb::imap::session s(co_await open("127.0.0.1", server.port(), mb::net::security::plain, wire, options));
      auto who = password_sign_in("u", "pw");
      who.allow_plain_login = c.allow_plain;
      // An empty client name is what makes the sign-in skip ID.
      if (!c.identify) who.client_name.clear();
      try {
        co_await s.login(who);
        // Read only after login() has returned, so a failed sign-in leaves the list empty and the
        // check below looks at the failure's text instead.
        capabilities = s.capabilities();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      s.wire().abort("test over");
    }());
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(capabilities, c.capabilities);
    } else {
      // The expected failure is a part of the message, not the whole, so wording around it may
      // change.
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    }
    EXPECT_EQ(*wire, c.wire) << "a refused sign-in sends nothing of the password";
  }
}

// Hands out a fixed list of tokens: current() the first, renewed() the next.
class Tokens : public mb::oauth::token_source {
 public:
  // The list must hold at least one token, or at() throws when the first is asked for.
  explicit Tokens(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
  awaitable<std::string> current(std::string_view host) override {
    hosts.emplace_back(host);
    co_return tokens_.at(0);
  }
  awaitable<std::string> renewed(std::string_view host) override {
    hosts.emplace_back(host);
    ++renewals;
    // The count is raised first, so the first renewal gives index 1: with {"stale", good} that is
    // good. The index stops at the last entry, so a list of one token hands out the same one
    // again.
    co_return tokens_.at(std::min<std::size_t>(renewals, tokens_.size() - 1));
  }
  int renewals = 0;
  std::vector<std::string> hosts;  // the server each token was asked for

 private:
  std::vector<std::string> tokens_;
};

// A refused token may be renewed once and tried again, and a second refusal ends the sign-in.
TEST(ImapSession, ARefusedBearerTokenIsRenewedOnce) {
  mb::test::OAuthProvider idp;
  // This needs its own server instead of the shared one, as it has to check tokens at the provider
  // started just above.
  Dovecot server(true, idp.url("/introspect"));
  const std::string user = "session.oauth@example.test";
  const std::string good = idp.issue(user).access_token;
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    bool signs_in;
    int renewals;
  };
  // In the last case the good token sits at index 2, which a second renewal would reach. Success
  // there would mean the session tried too often, so it must fail with renewals at 1.
  const Case cases[] = {
      {"good at once", {good}, true, 0},
      {"stale, then renewed", {"stale", good}, true, 1},
      {"renewed and still refused: no third try", {"stale", "also-stale", good}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tokens = std::make_shared<Tokens>(c.tokens);
    auto wire = std::make_shared<std::vector<std::string>>();
    std::string failure;
    boost::asio::io_context io;
    run_awaitable(io, [&]() -> awaitable<void> {
      mb::imap::session s(co_await open("localhost", server.tls_port(), mb::net::security::tls, wire));
      mb::imap::sign_in who;
      who.username = user;
      who.access_tokens = tokens;
      try {
        co_await s.login(who);
        // Selecting a mailbox proves the sign-in really took effect, since IMAP allows SELECT only
        // once authenticated.
        co_await s.select("INBOX");
      } catch (const std::exception& e) {
        failure = e.what();
      }
      s.wire().abort("test over");
    }());
    EXPECT_EQ(failure.empty(), c.signs_in) << failure;
    EXPECT_EQ(tokens->renewals, c.renewals);
    // One entry for current() and one for each renewal, all with the host name the connection was
    // opened with: two for the stale token, one for the good one.
    EXPECT_EQ(tokens->hosts, std::vector<std::string>(1 + c.renewals, "localhost"));
    // Trace labels must not contain a token, whether it was accepted, refused or never used.
    for (const auto& label : *wire)
      for (const auto& token : c.tokens) EXPECT_EQ(label.find(token), std::string::npos) << label;
  }
}

TEST(ImapSession, BearerTokensNeverGoInClear) {
  // STARTTLS is not on offer: the token stays home, even where plain
  // login is allowed.
  ScriptedServer server({ScriptedServer::send("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] hi\r\n"),
                         ScriptedServer::hang()});
  auto tokens = std::make_shared<Tokens>(std::vector<std::string>{"secret-token"});
  auto wire = std::make_shared<std::vector<std::string>>();
  std::string failure;
  boost::asio::io_context io;
  run_awaitable(io, [&]() -> awaitable<void> {
    mb::imap::session s(co_await open("127.0.0.1", server.port(), mb::net::security::plain, wire));
    mb::imap::sign_in who;
    who.username = "u";
    who.access_tokens = tokens;
    // Shows that this permission covers passwords only: setting it must not let a token out over a
    // plain connection.
    who.allow_plain_login = true;
    try {
      co_await s.login(who);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    s.wire().abort("test over");
  }());
  EXPECT_NE(failure.find("no TLS"), std::string::npos) << failure;
  // An empty list means the refusal came before AUTHENTICATE was even started.
  EXPECT_TRUE(wire->empty());
}

}  // namespace
