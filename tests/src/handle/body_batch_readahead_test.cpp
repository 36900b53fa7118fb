// /back_get_mail_content in-process, with the messages of the next batch read
// ahead: the routes' handlers on a store file and an account registry of the
// test's own (mb_test::RouteAccount), against a real Dovecot. The account's
// connection is logged in by the test with a trace of every command it
// sends, so a test sees which messages each batch asked the server for.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "handle/handler_tree.h"
#include "handle/mail_handler_message.h"
#include "handle/mail_handler_sync.h"
#include "harness/dovecot.h"
#include "harness/fault_proxy.h"
#include "harness/mail_fixtures.h"
#include "harness/route_account.h"
#include "harness/run_awaitable.h"
#include "harness/store_file.h"

namespace readahead_routes {

namespace asio = boost::asio;
namespace json = boost::json;
using mb::test::Dovecot;
using mb::test::FaultProxy;
using mb::test::run_awaitable;

constexpr int64_t kBodyAccountId = 9;

// The routes' account (id 9) over TLS, or over plain IMAP through
// `imap_port` (a proxy in front of the server's plain port), logged in by
// the test so that every command its connection sends is seen.
class BodyCopyAccount : public mb_test::RouteAccount {
 public:
  explicit BodyCopyAccount(Dovecot& server = Dovecot::shared(), std::uint16_t imap_port = 0)
      : RouteAccount(kBodyAccountId, server, imap_port, true) {}

  void sync_titles(const std::string& folder) {
    for (int guard = 0; guard < 20; ++guard) {
      const json::value v = call<BackGetMailTitle>("/back_get_mail_title", {{"mail_box", folder}});
      ASSERT_TRUE(v.at("data").is_int64()) << v;
      if (v.at("data").as_int64() == 0) return;
    }
    FAIL() << "header batches of " << folder << " never ended";
  }

  // One body batch: the (folder, UID) of each entry, in the reply's order.
  std::vector<std::pair<std::string, int64_t>> body_batch() {
    const json::value v = call<BackGetMailContent>("/back_get_mail_content");
    EXPECT_EQ(v.at("status"), 3) << v;
    EXPECT_EQ(v.at("errmsg"), "单次同步完成") << v;
    std::vector<std::pair<std::string, int64_t>> entries;
    if (v.at("data").is_array())
      for (const auto& e : v.at("data").as_array())
        entries.emplace_back(std::string(e.at("mail_box").as_string()), e.at("uuid").to_number<int64_t>());
    return entries;
  }

  // The UID sets of the whole-message fetches sent since the last call, in
  // order ("4,3,2,1").
  std::vector<std::string> body_fetches() {
    std::vector<std::string> sets;
    const std::string head = "UID FETCH ";
    for (const std::string& label : take_wire())
      if (label.rfind(head, 0) == 0 && label.find("BODY.PEEK[]") != std::string::npos)
        sets.push_back(label.substr(head.size(), label.find(' ', head.size()) - head.size()));
    return sets;
  }

  std::string title_id(const std::string& folder, int64_t uid) {
    const json::array rows = store_rows("select id from mail_title where mail_box = '" + folder +
                                        "' and uuid = " + std::to_string(uid));
    if (rows.empty()) throw std::runtime_error("no title " + folder + "/" + std::to_string(uid));
    return std::to_string(rows.at(0).as_array().at(0).to_number<int64_t>());
  }

  json::array store_rows(const std::string& sql) { return mb_test::store_rows(config::db_path(), sql); }
  json::value store_value(const std::string& sql) { return mb_test::store_value(config::db_path(), sql); }

  // Every stored body belongs to a title of the store and holds that title's
  // own message: the messages here say "body of <subject>".
  void expect_each_body_its_titles(std::size_t count) {
    EXPECT_EQ(store_value("select count(*) from mail_content"), static_cast<int64_t>(count));
    EXPECT_EQ(store_value("select count(distinct title_id) from mail_content"), static_cast<int64_t>(count));
    EXPECT_EQ(store_value("select count(*) from mail_content where title_id not in (select id from mail_title)"), 0);
    for (const auto& row : store_rows("select t.mail_box, t.uuid, t.subject, c.plain from mail_content c "
                                      "join mail_title t on t.id = c.title_id")) {
      const json::array& r = row.as_array();
      EXPECT_EQ(r.at(3), json::value("body of " + std::string(r.at(2).as_string()) + "\r\n"))
          << r.at(0) << "/" << r.at(1);
    }
  }

  // Several requests served at the same time, as a client sends them over
  // several connections; their replies in the order given (null for one
  // still unanswered after 30 s).
  struct Request {
    std::function<std::unique_ptr<BaseHandler>(const HandlerServices&)> make;
    std::string path;
    std::vector<std::pair<std::string, std::string>> args;
  };
  std::vector<json::value> at_once(const std::vector<Request>& requests) {
    auto replies = std::make_shared<std::vector<json::value>>(requests.size());
    auto left = std::make_shared<std::size_t>(requests.size());
    run_awaitable(io(), [&]() -> asio::awaitable<void> {
      const auto loop = co_await asio::this_coro::executor;
      for (std::size_t i = 0; i < requests.size(); ++i) {
        mb::http::request req = request(requests[i].path, requests[i].args);
        std::shared_ptr<BaseHandler> handler = requests[i].make(services());
        asio::co_spawn(
            loop,
            [handler, req = std::move(req), replies, left, i]() mutable -> asio::awaitable<void> {
              const mb::http::response reply = co_await handler->serve(std::move(req));
              (*replies)[i] = json::parse(reply.body);
              --*left;
            },
            asio::detached);
      }
      // Named, holding a plain pointer: g++ 12 destroys a lambda temporary of
      // a co_await expression twice, which would release `left` once too often.
      const std::size_t* unanswered = left.get();
      const auto all_answered = [unanswered] { return *unanswered == 0; };
      co_await mb::test::eventually(all_answered, std::chrono::seconds(30));
    }());
    return *replies;
  }
};

// Messages "m<first>".."m<first+count-1>" whose bodies say "body of m<n>".
void add_numbered(BodyCopyAccount& a, const std::string& folder, int count, int first = 1) {
  a.seed().append(folder, mb_test::numbered_messages(count, first));
  a.seed().command("SELECT \"" + folder + "\"");
}

std::vector<std::pair<std::string, int64_t>> inbox(std::vector<int64_t> uids) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (int64_t uid : uids) out.emplace_back("INBOX", uid);
  return out;
}

// Each batch stores what it stored without reading ahead (four at a time,
// highest UID first), but asks the server only for the next batch's
// messages: each message is fetched once in the whole copy.
TEST(BodyReadahead, EachBatchFindsItsMessagesFetchedAndAsksForTheNext) {
  BodyCopyAccount a;
  add_numbered(a, "INBOX", 10);
  a.sync_titles("INBOX");
  a.body_fetches();

  struct Step {
    std::vector<int64_t> stored;
    std::vector<std::string> fetched;
  };
  const Step steps[] = {
      {{10, 9, 8, 7}, {"10,9,8,7", "6,5,4,3"}},
      {{6, 5, 4, 3}, {"2,1"}},
      {{2, 1}, {}},
      {{}, {}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(a.body_batch(), inbox(steps[i].stored)) << "batch " << i + 1;
    EXPECT_EQ(a.body_fetches(), steps[i].fetched) << "batch " << i + 1;
  }
  a.expect_each_body_its_titles(10);
}

// Between two batches a title whose message was read ahead changes; the
// bytes read ahead for its old place are never stored for any title.
TEST(BodyReadahead, ATitleWhosePlaceChangedIsFetchedFromWhereItIsNow) {
  struct Case {
    const char* name;
    // Applied after the first batch, whose read-ahead holds INBOX 4..1.
    std::function<void(BodyCopyAccount&)> change;
    std::vector<std::pair<std::string, int64_t>> second;  // the second batch's entries
    std::vector<std::string> second_fetched;
    std::size_t bodies;  // stored once no title is left without one
  };
  const Case cases[] = {
      {"removed from the store",
       [](BodyCopyAccount& a) { a.call<TagMail>("/tag", {{"title_id", a.title_id("INBOX", 4)}, {"op", "dellocal"}}); },
       inbox({3, 2, 1}),
       {},
       7},
      // Work's UIDs 1..10 are used up: the message moved there is UID 11,
      // the highest of the account, so the next batch takes it first.
      {"moved to another folder",
       [](BodyCopyAccount& a) {
         const json::value v = a.call<MoveMail>("/move_mail", {{"title_id", a.title_id("INBOX", 4)}, {"to_box", "Work"}});
         ASSERT_EQ(v.at("status"), 2) << v;
         a.sync_titles("Work");
       },
       {{"Work", 11}, {"INBOX", 3}, {"INBOX", 2}, {"INBOX", 1}},
       {"11"},
       8},
  };
  for (const Case& c : cases) {
    BodyCopyAccount a;
    a.seed().create("Work");
    add_numbered(a, "Work", 10, 100);
    a.seed().command("UID STORE 1:* +FLAGS.SILENT (\\Deleted)");
    a.seed().command("EXPUNGE");
    add_numbered(a, "INBOX", 8);
    a.sync_titles("INBOX");
    ASSERT_EQ(a.body_batch(), inbox({8, 7, 6, 5})) << c.name;
    c.change(a);
    a.body_fetches();
    EXPECT_EQ(a.body_batch(), c.second) << c.name;
    EXPECT_EQ(a.body_fetches(), c.second_fetched) << c.name;
    EXPECT_TRUE(a.body_batch().empty()) << c.name;
    a.expect_each_body_its_titles(c.bodies);
  }
}

// The folder is deleted and made again between two batches: the new
// messages take the same UIDs (and, their titles stored afresh, maybe the
// same title ids), under another UIDVALIDITY. The old messages read ahead
// for those UIDs are never stored for the new titles.
TEST(BodyReadahead, MessagesReadAheadBeforeAFolderWasMadeAgainAreNotStoredForItsNewTitles) {
  BodyCopyAccount a;
  a.seed().create("Work");
  add_numbered(a, "Work", 8);
  a.sync_titles("Work");
  const std::vector<std::pair<std::string, int64_t>> first = {{"Work", 8}, {"Work", 7}, {"Work", 6}, {"Work", 5}};
  ASSERT_EQ(a.body_batch(), first);
  // The account's connection leaves Work (a header batch of INBOX selects
  // INBOX), so that the folder is not deleted under it.
  a.sync_titles("INBOX");
  a.seed().command("SELECT INBOX");
  a.seed().command("DELETE Work");
  a.seed().create("Work");
  add_numbered(a, "Work", 4, 21);
  a.sync_titles("Work");
  ASSERT_EQ(a.store_value("select count(*) from mail_title"), 4);

  const std::vector<std::pair<std::string, int64_t>> second = {{"Work", 4}, {"Work", 3}, {"Work", 2}, {"Work", 1}};
  EXPECT_EQ(a.body_batch(), second);
  EXPECT_TRUE(a.body_batch().empty());
  a.expect_each_body_its_titles(4);
}

// A message removed by another client after the account's view of the
// folder was last synced: the read-ahead, asked from that view, does not get
// it, and the batch that wanted it asks again and finds it gone.
TEST(BodyReadahead, AMessageRemovedElsewhereBeforeItWasReadAheadIsAskedForAgain) {
  BodyCopyAccount a;
  add_numbered(a, "INBOX", 12);
  a.sync_titles("INBOX");
  ASSERT_EQ(a.body_batch(), inbox({12, 11, 10, 9}));
  a.seed().command("UID STORE 3 +FLAGS.SILENT (\\Deleted)");
  a.seed().command("EXPUNGE");
  a.body_fetches();
  EXPECT_EQ(a.body_batch(), inbox({8, 7, 6, 5}));
  EXPECT_EQ(a.body_fetches(), (std::vector<std::string>{"4,3,2,1"}));
  EXPECT_EQ(a.body_batch(), inbox({4, 2, 1}));
  EXPECT_EQ(a.body_fetches(), (std::vector<std::string>{"3"}));
  EXPECT_EQ(a.store_value("select count(*) from mail_title where uuid = 3"), 0);
  a.expect_each_body_its_titles(11);
}

// A server without STARTTLS, reached through a FaultProxy.
Dovecot& clear_server() {
  static Dovecot server(false);
  return server;
}

// The connection is cut inside the answer to a read-ahead: the batch that
// started it still replies with its own bodies, and the next batch fetches
// its messages itself over the account's next connection.
TEST(BodyReadahead, AReadaheadCutOffLosesNothing) {
  FaultProxy proxy(clear_server().plain_port());
  BodyCopyAccount a(clear_server(), proxy.port());
  add_numbered(a, "INBOX", 12);
  a.sync_titles("INBOX");
  ASSERT_EQ(a.body_batch(), inbox({12, 11, 10, 9}));

  // The second batch takes 8..5 as they came and asks for 4..1, which are
  // cut: while it runs, or after its reply, as the read-ahead goes on.
  proxy.cut(FaultProxy::to_client, "}\r\n", 10);
  EXPECT_EQ(a.body_batch(), inbox({8, 7, 6, 5}));

  EXPECT_EQ(a.body_batch(), inbox({4, 3, 2, 1}));
  EXPECT_EQ(proxy.cuts_done(), 1);
  EXPECT_TRUE(a.body_batch().empty());
  EXPECT_EQ(proxy.connections_accepted(), 2) << "one new login after the cut, no more";
  a.expect_each_body_its_titles(12);
}

// A slow server: a batch replies while the messages it reads ahead are still
// on their way. They come in between the two calls, and the next batch takes
// them instead of asking again.
TEST(BodyReadahead, AReadaheadGoesOnAfterItsBatchHasReplied) {
  FaultProxy proxy(clear_server().plain_port());
  BodyCopyAccount a(clear_server(), proxy.port());
  add_numbered(a, "INBOX", 12);
  a.sync_titles("INBOX");
  a.body_fetches();
  proxy.delay(std::chrono::milliseconds(400));

  EXPECT_EQ(a.body_batch(), inbox({12, 11, 10, 9}));
  EXPECT_GT(proxy.held_bytes(), 0u) << "the reply went out before the read-ahead had its answer";
  EXPECT_EQ(a.body_batch(), inbox({8, 7, 6, 5}));
  EXPECT_EQ(a.body_batch(), inbox({4, 3, 2, 1}));
  EXPECT_TRUE(a.body_batch().empty());
  proxy.delay(std::chrono::milliseconds(0));
  EXPECT_EQ(a.body_fetches(), (std::vector<std::string>{"12,11,10,9", "8,7,6,5", "4,3,2,1"}))
      << "each message asked for once";
  EXPECT_EQ(proxy.connections_accepted(), 1);
  a.expect_each_body_its_titles(12);
}

// Two body batches and the message route for a title the first batch reads
// ahead, all at once, round after round: each request gets its one reply,
// and every title ends up with one body, its own.
TEST(BodyReadahead, BatchesAndTheMessageRouteAtOnce) {
  BodyCopyAccount a;
  add_numbered(a, "INBOX", 20);
  a.sync_titles("INBOX");
  // The first batch takes 20..17 and reads 16..13 ahead; 16 is opened meanwhile.
  const std::string opened = a.title_id("INBOX", 16);
  using Request = BodyCopyAccount::Request;
  const Request batch{
      [](const HandlerServices& s) { return std::unique_ptr<BaseHandler>(make_handler<BackGetMailContent>(s)); },
      "/back_get_mail_content",
      {}};
  const Request open{
      [](const HandlerServices& s) { return std::unique_ptr<BaseHandler>(make_handler<GetMailContent>(s)); },
      "/get_mail_content",
      {{"title_id", opened}}};
  for (int round = 0; round < 4; ++round) {
    const std::vector<json::value> replies = a.at_once({batch, batch, open});
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(replies[i].is_object()) << "round " << round << ", batch " << i << ": no reply";
      EXPECT_EQ(replies[i].at("status"), 3) << replies[i];
      EXPECT_EQ(replies[i].at("errmsg"), "单次同步完成") << replies[i];
    }
    ASSERT_TRUE(replies[2].is_object()) << "round " << round << ": the message route did not reply";
    EXPECT_EQ(replies[2].at("status"), 3) << replies[2];
    EXPECT_EQ(replies[2].at("data").at("plain"), "body of m16\r\n") << replies[2];
  }
  EXPECT_TRUE(a.body_batch().empty());
  a.expect_each_body_its_titles(20);
}

}  // namespace readahead_routes
