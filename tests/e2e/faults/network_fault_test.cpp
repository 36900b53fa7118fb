// Network faults between the service and a real Dovecot: a proxy in between
// cuts the connection at chosen bytes, stalls it or slows it down. Each cut
// must give the request in flight one envelope carrying the failure, one new
// login of the account, and a next batch that goes on; a whole sync through
// many cuts must end with every message stored exactly once.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fault_support.h"
#include "harness/dovecot.h"
#include "harness/fault_proxy.h"
#include "harness/mail_account.h"
#include "harness/mail_fixtures.h"

namespace {

namespace json = boost::json;
using namespace mb_test;
using mb::test::Dovecot;
using mb::test::FaultProxy;
using namespace std::chrono_literals;

const char* const batch_done = "单次同步完成";

// Without TLS, so a cut can be placed by what the bytes say.
Dovecot& clear_server() {
  static Dovecot server(false);
  return server;
}

// Messages big enough that a cut can land well inside one.
std::vector<std::string> long_messages(int count) {
  std::string filler;
  for (int line = 0; line < 30; ++line) filler += "line " + std::to_string(line) + " of a message long enough to cut\r\n";
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(numbered_message(i, "body of m" + std::to_string(i) + "\r\n" + filler));
  return out;
}

// The account behind a proxy; everything it says to the server passes
// through `proxy`.
struct ProxiedAccount {
  explicit ProxiedAccount(Dovecot& server)
      : proxy(server.plain_port()), env({"Drafts"}, &server, proxy.port(), plain_login_allowed()) {}

  // The server offers no TLS here, so the service has to be told it may log
  // in over a plain connection.
  static ServiceOptions plain_login_allowed() {
    ServiceOptions options;
    options.options = {"--allow-plain-login"};
    return options;
  }

  json::object call(const std::string& route, Fields fields = {}) {
    fields.insert(fields.begin(), {{"mail_account_name", env.user()}, {"account_id", env.account_id()}});
    return one_envelope(env.service().port(), route, fields);
  }
  std::size_t logins() { return occurrences(env.service().log(), "on login success"); }
  std::size_t losses() { return occurrences(env.service().log(), "掉线了"); }

  // Waits until the account has made `connections` connections in all and
  // holds a logged-in one again.
  bool settled(int connections, std::size_t logins_expected) {
    return wait_until(
        [&] { return proxy.connections_accepted() == connections && logins() == logins_expected; });
  }

  FaultProxy proxy;
  MailAccount env;
};

// A draft through /send_mail (SELECT Drafts, APPEND).
Fields draft(const std::string& subject) {
  return {{"draft", "1"},
          {"mode", "single"},
          {"headers", json::serialize(json::object{{"subject", subject}, {"to", "a@example.test"}})},
          {"parts", R"([{"type":"text/plain","content":"draft body"}])"},
          {"receivers", "[]"}};
}

void check_all_titles_once(const MailAccount& env, int count) {
  EXPECT_EQ(env.value("select count(*) from mail_title"), count);
  EXPECT_EQ(env.value("select count(distinct uuid) from mail_title"), count);
  EXPECT_EQ(env.value("select count(*) from mail_title where subject <> 'm' || uuid"), 0)
      << "each UID carries its own subject";
}

void check_all_contents_once(const MailAccount& env, int count) {
  EXPECT_EQ(env.value("select count(*) from mail_content"), count);
  EXPECT_EQ(env.value("select count(distinct title_id) from mail_content"), count);
  EXPECT_EQ(env.value("select count(*) from mail_content c join mail_title t on t.id = c.title_id "
                      "where instr(c.plain, 'body of m' || t.uuid || char(13)) = 0 and "
                      "instr(c.plain, 'body of m' || t.uuid || char(10)) = 0"),
            0)
      << "each content belongs to its title";
}

// Body batches until one stores nothing; how many failed on the way.
int sync_bodies(ProxiedAccount& a) {
  for (int guard = 0; guard < 2000; ++guard) {
    const json::object v = a.call("/back_get_mail_content");
    if (v.at("errmsg") != batch_done) throw std::runtime_error("body batch failed: " + json::serialize(v));
    if (v.at("data").as_array().empty()) return guard;
  }
  throw std::runtime_error("body batches never ended");
}

// The lines of the log about connections and logins, to explain a failure.
std::string connection_events(const std::string& log) {
  std::string out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    for (const char* mark : {"login", "lost", "掉线", "create new client", "request:"})
      if (line.find(mark) != std::string::npos) {
        out += line + "\n";
        break;
      }
    start = end + 1;
  }
  return out;
}

struct CutPoint {
  const char* name;
  const char* route;  // the request in flight when the cut comes
  Fields fields;      // "{title}" stands for the id of the title with UID 7
  FaultProxy::direction dir;
  const char* pattern;
  std::size_t after;
  const char* done;   // the errmsg of the request when nothing is cut
};

class CutPoints : public testing::TestWithParam<CutPoint> {};

// One cut at a chosen point: one envelope with the failure, exactly one new
// login, and the next request of the same kind goes through.
TEST_P(CutPoints, FailTheRequestInFlightOnceThenGoOn) {
  const CutPoint& c = GetParam();
  ProxiedAccount a(clear_server());
  const std::string route = c.route;
  const bool body_batch = route == "/back_get_mail_content";
  add_mail(a.env, "INBOX", long_messages(60));
  if (route != "/back_get_mail_title" && route != "/send_mail") sync_titles(a.env, "INBOX");
  Fields fields = c.fields;
  for (auto& [name, value] : fields)
    if (value == "{title}") value = title_id_of(a.env, "INBOX", 7);
  ASSERT_EQ(a.proxy.connections_accepted(), 1) << "the login of /auth_login is the account's connection";
  const std::size_t logins_before = a.logins();

  a.proxy.cut(c.dir, c.pattern, c.after);
  const json::object failed = a.call(route, fields);
  EXPECT_EQ(a.proxy.cuts_done(), 1) << "the cut came while the request ran";
  if (body_batch) {
    // A body batch contains failures to their titles: the cut one is left out.
    EXPECT_EQ(failed.at("errmsg"), c.done) << failed;
    EXPECT_LT(failed.at("data").as_array().size(), 4u) << failed;
  } else {
    EXPECT_NE(failed.at("errmsg"), c.done) << failed;
    EXPECT_TRUE(failed.at("data").is_null()) << failed;
  }

  ASSERT_TRUE(a.settled(2, logins_before + 1)) << "one new login after the loss; log:\n" << a.env.service().log();
  EXPECT_EQ(a.losses(), 1u);

  if (route == "/send_mail") fields = draft("second");
  const json::object next = a.call(route, fields);
  EXPECT_EQ(next.at("errmsg"), c.done) << next;
  if (route == "/back_get_mail_title") {
    EXPECT_GT(next.at("data").as_int64(), 0) << next;
  }
  if (body_batch) {
    EXPECT_EQ(next.at("data").as_array().size(), 4u) << next;
  }
  if (route == "/send_mail") {
    const std::string drafts = a.env.seed().command("SELECT Drafts");
    EXPECT_NE(drafts.find("* 1 EXISTS"), std::string::npos) << "only the second draft arrived: " << drafts;
  }
  EXPECT_EQ(a.proxy.connections_accepted(), 2) << "no login beyond the one after the loss";

  if (route != "/send_mail") {
    sync_titles(a.env, "INBOX");
    check_all_titles_once(a.env, 60);
  }
  if (body_batch) {
    sync_bodies(a);
    check_all_contents_once(a.env, 60);
  }
  EXPECT_EQ(a.proxy.held_bytes(), 0u);
}

const Fields header_batch{{"mail_box", "INBOX"}};

INSTANTIATE_TEST_SUITE_P(
    NetworkFaults, CutPoints,
    testing::Values(
        CutPoint{"inside_a_FETCH_response", "/back_get_mail_title", header_batch, FaultProxy::to_client, "* 3 FETCH (",
                 5, batch_done},
        CutPoint{"inside_a_header_literal", "/back_get_mail_title", header_batch, FaultProxy::to_client, "}\r\n", 12,
                 batch_done},
        CutPoint{"inside_a_sent_fetch_command", "/back_get_mail_title", header_batch, FaultProxy::to_server, "FETCH", 2,
                 batch_done},
        CutPoint{"inside_a_message_literal", "/back_get_mail_content", {}, FaultProxy::to_client, "}\r\n", 700,
                 batch_done},
        // The first header batch of a connection selects the folder; later
        // operations on it (the body batches after a header sync) only NOOP.
        CutPoint{"inside_the_folder_selection", "/back_get_mail_title", header_batch, FaultProxy::to_client,
                 "* FLAGS (", 3, batch_done},
        CutPoint{"inside_a_message_read_on_the_spot", "/get_mail_content", {{"title_id", "{title}"}},
                 FaultProxy::to_client, "}\r\n", 300, "服务器上取得"},
        CutPoint{"inside_a_sent_flag_change", "/tag", {{"title_id", "{title}"}, {"op", "seen"}},
                 FaultProxy::to_server, "STORE", 0, "set seen success"},
        CutPoint{"inside_an_APPEND_literal", "/send_mail", draft("first"), FaultProxy::to_server, "APPEND", 40,
                 "success"}),
    [](const testing::TestParamInfo<CutPoint>& info) { return std::string(info.param.name); });

// Cuts in the middle of logging in: the re-login after a loss fails silently,
// the next request logs in itself and is cut too (its envelope says the login
// failed), and the request after that logs in and goes on.
TEST(NetworkFaults, CutsDuringLoginFailOnlyTheRequestThatWaitsForIt) {
  ProxiedAccount a(clear_server());
  add_mail(a.env, "INBOX", long_messages(60));
  const std::size_t logins_before = a.logins();

  a.proxy.cut(FaultProxy::to_client, "* 2 FETCH (", 5);   // the batch in flight
  a.proxy.cut(FaultProxy::to_server, "LOGIN ", 3);        // the account's own re-login
  a.proxy.cut(FaultProxy::to_server, "LOGIN ", 3);        // the next request's login
  const json::object first = a.call("/back_get_mail_title", {{"mail_box", "INBOX"}});
  EXPECT_NE(first.at("errmsg"), batch_done) << first;
  ASSERT_TRUE(wait_until([&] { return a.proxy.cuts_done() == 2 && a.proxy.connections_open() == 0; }));

  const json::object second = a.call("/back_get_mail_title", {{"mail_box", "INBOX"}});
  EXPECT_EQ(second.at("status"), 0) << second;
  EXPECT_TRUE(std::string(second.at("errmsg").as_string()).starts_with(a.env.user() + "登录异常：connection closed"))
      << second;
  EXPECT_EQ(a.proxy.cuts_done(), 3);

  const json::object third = a.call("/back_get_mail_title", {{"mail_box", "INBOX"}});
  EXPECT_EQ(third.at("errmsg"), batch_done) << third;
  EXPECT_EQ(a.proxy.connections_accepted(), 4);
  EXPECT_EQ(a.logins(), logins_before + 1);
  EXPECT_EQ(a.losses(), 1u) << "a connection lost before its login is nobody's loss";
  EXPECT_EQ(a.env.service().log().find(a.env.password()), std::string::npos) << "the password is never logged";
  sync_titles(a.env, "INBOX");
  check_all_titles_once(a.env, 60);
}

// A request that comes while the account is still logging in again after a
// loss waits for that login instead of opening a second connection (which
// nobody would ever close).
TEST(NetworkFaults, RequestDuringTheReloginWaitsForIt) {
  ProxiedAccount a(clear_server());
  add_mail(a.env, "INBOX", long_messages(60));
  const std::size_t logins_before = a.logins();
  // The re-login's connection carries nothing until the next request has
  // come, however fast or slow the run; a connection of the next request's
  // own would be held as well, and counted.
  a.proxy.hold_new_connections(true);
  a.proxy.cut(FaultProxy::to_client, "* 2 FETCH (", 5);
  const json::object failed = a.call("/back_get_mail_title", {{"mail_box", "INBOX"}});
  EXPECT_NE(failed.at("errmsg"), batch_done) << failed;
  ASSERT_TRUE(wait_until([&] { return a.proxy.connections_accepted() == 2; })) << "the re-login connects";
  EXPECT_EQ(a.logins(), logins_before) << "the re-login is still under way";
  const std::size_t requests_before = occurrences(a.env.service().log(), "request:BackGetMailTitle");
  auto next = std::async(std::launch::async, [&] { return a.call("/back_get_mail_title", {{"mail_box", "INBOX"}}); });
  // The route logs its name and then, in the same turn of the event loop,
  // waits for the account's proxy: once the line is out it is waiting.
  ASSERT_TRUE(wait_until(
      [&] { return occurrences(a.env.service().log(), "request:BackGetMailTitle") == requests_before + 1; }));
  a.proxy.hold_new_connections(false);
  const json::object done = next.get();
  EXPECT_EQ(done.at("errmsg"), batch_done) << done;
  EXPECT_EQ(done.at("data"), 51);
  EXPECT_EQ(a.proxy.connections_accepted(), 2);
  EXPECT_EQ(a.logins(), logins_before + 1);
}

// A server that stalls holds up only the requests that need it; when it
// speaks again they finish. A slow link changes nothing but time.
TEST(NetworkFaults, StallAndDelayHoldUpOnlyTheServerRequests) {
  ProxiedAccount a(clear_server());
  add_mail(a.env, "INBOX", long_messages(60));
  a.proxy.stall(true);
  auto batch = std::async(std::launch::async, [&] { return a.call("/back_get_mail_title", {{"mail_box", "INBOX"}}); });
  EXPECT_EQ(batch.wait_for(500ms), std::future_status::timeout);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(one_envelope(a.env.service().port(), "/test", {}, 2s).at("data"), "ceshi");
    const json::object local = a.call("/get_local_mail_list", {{"mail_box", "INBOX"}});
    EXPECT_EQ(local.at("status"), 1) << local;
  }
  a.proxy.stall(false);
  const json::object done = batch.get();
  EXPECT_EQ(done.at("errmsg"), batch_done) << done;
  EXPECT_EQ(done.at("data"), 51);

  a.proxy.delay(15ms);
  sync_titles(a.env, "INBOX");
  for (int i = 0; i < 3; ++i) a.call("/back_get_mail_content");
  a.proxy.delay(0ms);
  check_all_titles_once(a.env, 60);
  EXPECT_EQ(a.env.value("select count(*) from mail_content"), 12);
  EXPECT_EQ(a.proxy.connections_accepted(), 1) << "a slow server is not a lost one";
  // The last batch's read-ahead goes on after its reply; it comes through too.
  EXPECT_TRUE(wait_until([&] { return a.proxy.held_bytes() == 0; })) << a.proxy.held_bytes() << " bytes held";
}

// A whole sync, headers then bodies, through cuts at random bytes, over
// STARTTLS (the proxy passes the encrypted bytes on; a cut breaks a record).
TEST(NetworkFaults, WholeSyncThroughRandomCutsStoresEveryMessageOnce) {
  const int messages = long_tests() ? 2000 : 200;
  const int cuts = long_tests() ? 50 : 5;
  std::mt19937 rng(fault_seed());
  Dovecot& server = Dovecot::shared();
  ProxiedAccount a(server);
  {
    std::vector<std::string> all = long_messages(messages);
    add_mail(a.env, "INBOX", all);
  }
  // About 1.3 KB a message goes to the service, headers and bodies together:
  // spread the cuts over that.
  const std::size_t gap = static_cast<std::size_t>(messages) * 1300 / static_cast<std::size_t>(cuts);
  std::uniform_int_distribution<std::size_t> offset(1, gap);
  int failures = 0;
  auto arm_next = [&] {
    if (!a.proxy.cut_armed() && a.proxy.cuts_done() < cuts) a.proxy.cut(FaultProxy::to_client, "", offset(rng));
  };
  // After a cut the account logs in again by itself; wait for that, so every
  // cut costs exactly one new connection. Whether the request failed depends
  // on where the cut fell: after its last byte it has already succeeded.
  // (The next cut is armed only once that login is done, so that no cut
  // falls into it.)
  auto run = [&](const std::string& route, const Fields& fields) {
    arm_next();
    const int cuts_before = a.proxy.cuts_done();
    const std::size_t logins_before = a.logins();
    json::object v = a.call(route, fields);
    const bool cut = a.proxy.cuts_done() > cuts_before;
    if (cut) {
      EXPECT_TRUE(wait_until([&] {
        return a.logins() == logins_before + 1 && a.proxy.connections_accepted() == 1 + a.proxy.cuts_done() &&
               a.proxy.connections_open() == 1;
      })) << "no new login after cut " << a.proxy.cuts_done();
    }
    return std::make_pair(cut, std::move(v));
  };

  for (int guard = 0;; ++guard) {
    ASSERT_LT(guard, messages) << "header batches never ended";
    auto [cut, v] = run("/back_get_mail_title", {{"mail_box", "INBOX"}});
    if (v.at("errmsg") != batch_done) {
      EXPECT_TRUE(cut) << "a failure without a cut: " << v;
      ++failures;
    } else if (!cut && v.at("data") == 0) {
      break;
    }
  }
  for (int guard = 0;; ++guard) {
    ASSERT_LT(guard, messages) << "body batches never ended";
    auto [cut, v] = run("/back_get_mail_content", {});
    ASSERT_EQ(v.at("errmsg"), batch_done) << v;
    if (cut && v.at("data").as_array().size() < 4) ++failures;
    if (!cut && v.at("data").as_array().empty()) break;
  }

  std::printf("%d messages, %d cuts survived, %d requests failed by them\n", messages, a.proxy.cuts_done(), failures);
  EXPECT_GE(a.proxy.cuts_done(), cuts / 2) << "the cuts were spread too thin to test anything";
  check_all_titles_once(a.env, messages);
  check_all_contents_once(a.env, messages);
  EXPECT_EQ(a.proxy.connections_accepted(), 1 + a.proxy.cuts_done()) << "one login per cut, no more; log:\n"
                                                                     << connection_events(a.env.service().log());
  EXPECT_EQ(a.proxy.held_bytes(), 0u) << "nothing stuck in the proxy";
}

}  // namespace
