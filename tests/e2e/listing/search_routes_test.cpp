// /select_all and /get_contact_maillist over real HTTP against rows written
// into the service's own store file.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness/store_file.h"
#include "harness/wait_until.h"
#include "store_writer.h"

namespace {

using listing_test::call;
using listing_test::StoreWriter;
using listing_test::Title;
namespace json = boost::json;

json::object hits(const std::vector<int64_t>& ids) {
  json::array list;
  for (int64_t id : ids) list.emplace_back(id);
  return {{"count", static_cast<int64_t>(ids.size())}, {"idlist", std::move(list)}};
}

std::vector<std::string> keys_of(const json::value& v) {
  std::vector<std::string> keys;
  for (const auto& member : v.as_object()) keys.emplace_back(member.key());
  return keys;
}

// One account's mail in three folders, inserted so that row order and UID
// order differ; a second account with mail that must never show up.
class SearchStore : public testing::Test {
 protected:
  void SetUp() override {
    acct = w.account(7, "me@qq.com");
    other = w.account(7, "me2@qq.com");
    empty_acct = w.account(7, "none@qq.com");
    for (const char* box : {"INBOX", "&XfJT0ZAB-", "Junk", "INBOX"}) w.box(acct, box);
    w.box(other, "INBOX");

    c = w.title({"INBOX", 12, "hello", "Alpha Bet <ab@x.com>", "bob@y.com", nullptr, acct});
    a = w.title({"INBOX", 10, "Quarterly ALPHA report", "me <me@qq.com>", "Ann Lee <ann@x.com>", nullptr, acct});
    b = w.title({"INBOX", 11, "lunch", "me@qq.com", "alpha-team <team@x.com>", nullptr, acct});
    d = w.title({"&XfJT0ZAB-", 3, "re: alpha", "Carl <carl@z.com>, Dan <dan@z.com>", "me@qq.com", nullptr, acct});
    e = w.title({"Junk", 5, "spam", "me@qq.com", "spam@spam.com", nullptr, acct});
    g = w.title({"Junk", 6, "fwd", "ann@x.com", "x@x.org", nullptr, acct});
    h = w.title({"INBOX", 20, "again", "me@qq.com", "ANN@X.COM", nullptr, acct});
    k = w.title({"INBOX", 21, "no sender", "me@qq.com", "", nullptr, acct});
    n = w.title({"INBOX", 30, "to bob", "bob@y.com", "me@qq.com", nullptr, acct});
    o = w.title({"Junk", 7, "from carl", "me@qq.com", "carl@z.com", nullptr, acct});
    p = w.title({"Sent Messages", 8, "bare", "eve@w.com", "me@qq.com", nullptr, acct});
    w.title({"INBOX", 10, "alpha contract", "ann@x.com", "ann@x.com", nullptr, other});

    w.content(a, "the contract draft", "<p>invoice</p>",
              R"([{"name": "\u62a5\u4ef7.pdf", "path": "/u/attachment/1.pdf", "size": 3}])");
    w.content(b, "contract one", nullptr);
    w.content(b, "contract two", nullptr);
    w.content(c, nullptr, "<p>contract invoice</p>", R"([{"name": "报价.pdf", "path": "/u/attachment/2.pdf", "size": 3}])");
  }

  json::value select_all(const std::string& keyword, int64_t account) {
    return call(svc, "/select_all", {{"keyword", keyword}, {"account_id", std::to_string(account)}});
  }

  json::value contact_list(int64_t title_id) {
    return call(svc, "/get_contact_maillist", {{"title_id", std::to_string(title_id)}});
  }

  json::array records(const std::vector<int64_t>& ids) {
    json::array out;
    for (int64_t id : ids) out.push_back(w.title_record(id));
    return out;
  }

  // Whether the service's word indexes came to hold every row of the store,
  // and its address texts to count every title.
  bool wait_until_indexed() {
    return mb_test::wait_until(
        [&] {
          return mb_test::store_value(svc.db_path(),
                                      "select count(*) from search_index_state s where s.\"indexed_below\" > "
                                      "case s.\"table_name\" when 'mail_content' then (select max(\"id\") from mail_content) "
                                      "else (select max(\"id\") from mail_title) end") == 3;
        },
        std::chrono::seconds(30));
  }

  mb_test::Service svc;
  StoreWriter w{svc.db_path()};
  int64_t acct = 0, other = 0, empty_acct = 0;
  int64_t a = 0, b = 0, c = 0, d = 0, e = 0, g = 0, h = 0, k = 0, n = 0, o = 0, p = 0;
};

TEST_F(SearchStore, SelectAllAnswersPerFolderOfTheAccount) {
  struct Case {
    std::string keyword;
    std::vector<int64_t> inbox, sent, junk;
  };
  const std::vector<Case> cases = {
      // subject, from and to alike, whatever the type says; A-Z without case; store order
      {"主题:alpha", {c, a, b}, {d}, {}},
      {"发件人:alpha", {c, a, b}, {d}, {}},
      {"收件人:ALPHA", {c, a, b}, {d}, {}},
      // only the text between the first two colons is the word
      {"主题:lunch:alpha", {b}, {}, {}},
      {"主题:alpha:lunch", {c, a, b}, {d}, {}},
      // a "_" in the word is a wildcard
      {"主题:l_nch", {b}, {}, {}},
      // plain text and attachment list, one id per matching content, never html
      {"全文:contract", {a, b, b}, {}, {}},
      {"附件名:contract", {a, b, b}, {}, {}},
      {"全文:invoice", {}, {}, {}},
      // the whole stored list text: keys and paths too; Chinese only where unescaped
      {"附件名:path", {c, a}, {}, {}},
      {"附件名:报价", {c}, {}, {}},
      {"附件名:报", {c}, {}, {}},
      // any other type: the word is a title id, its correspondent searched, newest UID first
      {"联系人:" + std::to_string(a), {h, a}, {}, {g}},
      {":" + std::to_string(d), {}, {d}, {o}},
      {"x:" + std::to_string(c), {n, c}, {}, {}},
      // a title stored without From has no correspondent: nothing matches
      {"x:" + std::to_string(k), {}, {}, {}},
  };
  // The rows as they wait for the word indexes, then once the service has
  // indexed them (it does so when no mail has been stored for a second).
  for (const bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_TRUE(wait_until_indexed());
    }
    for (const Case& t : cases) {
      SCOPED_TRACE(t.keyword + (indexed ? " (indexed)" : " (waiting)"));
      const json::value reply = select_all(t.keyword, acct);
      ASSERT_EQ(reply.at("status"), 1) << json::serialize(reply);
      EXPECT_EQ(reply.at("errmsg"), "");
      const json::object expected = {{"INBOX", hits(t.inbox)}, {"&XfJT0ZAB-", hits(t.sent)}, {"Junk", hits(t.junk)}};
      EXPECT_EQ(reply.at("data"), expected) << json::serialize(reply.at("data"));
      // One entry per folder name, in the order the folders were first met.
      EXPECT_EQ(keys_of(reply.at("data")), (std::vector<std::string>{"INBOX", "&XfJT0ZAB-", "Junk"}));
    }
  }
}

TEST_F(SearchStore, SelectAllFailuresAndFolderlessAccounts) {
  struct Case {
    std::string keyword;
    int64_t account;
    int status;
  };
  const std::vector<Case> cases = {
      {"主题", acct, 0},                // no colon
      {"x:999999", acct, 0},            // no such title
      {"x:" + std::to_string(p), acct, 0},  // sent mail whose To has no bracketed address
      {"主题:alpha", empty_acct, 1},
      {"x:999999", empty_acct, 1},
      {"全文:contract", empty_acct, 1},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.keyword + " account " + std::to_string(t.account));
    const json::value reply = select_all(t.keyword, t.account);
    EXPECT_EQ(reply.at("status"), t.status) << json::serialize(reply);
    if (t.status == 1) {
      EXPECT_EQ(reply.at("data"), json::object());
    } else {
      EXPECT_FALSE(reply.at("errmsg").as_string().empty());
      EXPECT_TRUE(reply.at("data").is_null());
    }
  }
}

TEST_F(SearchStore, ContactListFollowsTheContactRule) {
  struct Case {
    const char* what;
    int64_t title;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"display name and bracketed From: the address, any case, every folder", a, {h, a, g}},
      {"From without brackets: used whole", c, {n, c}},
      {"sent folder: the first bracketed address of To", d, {o, d}},
      {"no From: no correspondent, nothing listed", k, {}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    const json::value reply = contact_list(t.title);
    ASSERT_EQ(reply.at("status"), 1) << json::serialize(reply);
    EXPECT_EQ(reply.at("data"), records(t.expected)) << json::serialize(reply.at("data"));
  }
  // Whole title records, keys in column order.
  EXPECT_EQ(keys_of(contact_list(a).at("data").at(0)),
            (std::vector<std::string>{"id", "msg_id", "uuid", "mail_box", "subject", "to", "cc", "bcc", "from", "date",
                                      "gm_time", "tag", "mail_uid_id"}));

  for (int64_t missing_or_bare : {int64_t{999999}, p}) {
    const json::value reply = contact_list(missing_or_bare);
    EXPECT_EQ(reply.at("status"), 0) << json::serialize(reply);
    EXPECT_TRUE(reply.at("data").is_null());
  }
}

// The service looks for rows to index every second for as long as it runs:
// an idle one must not run (and log) statements to find there are none,
// yet rows another program writes later still get indexed.
TEST_F(SearchStore, AnIdleServiceRunsNoStatementsYetIndexesLaterRows) {
  ASSERT_TRUE(wait_until_indexed());
  auto statements_logged = [&] {
    const std::string log = svc.log();
    std::size_t count = 0;
    for (std::size_t at = log.find("sql:"); at != std::string::npos; at = log.find("sql:", at + 1)) ++count;
    return count;
  };
  // The round that found the tails empty may still be finishing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::size_t before = statements_logged();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(statements_logged(), before) << svc.log().substr(svc.log().size() > 2000 ? svc.log().size() - 2000 : 0);

  const int64_t later = w.title({"INBOX", 40, "zebra crossing", "me@qq.com", "kim@x.com", nullptr, acct});
  w.content(later, "zebra notes", nullptr);
  ASSERT_TRUE(wait_until_indexed());
  const json::value reply = select_all("主题:zebra", acct);
  EXPECT_EQ(reply.at("data").at("INBOX"), hits({later})) << json::serialize(reply);
}

// A word the index answers alone is answered, once the service has read
// where every title lives, through that directory; a title another program
// adds or moves to another folder meanwhile is in the very next answer.
TEST_F(SearchStore, WordsAnsweredThroughTheDirectoryFollowEveryWrite) {
  ASSERT_TRUE(wait_until_indexed());
  const auto count_in_log = [&](const std::string& text) {
    const std::string log = svc.log();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  };
  const auto expect_data = [&](const std::string& keyword, const std::vector<int64_t>& inbox,
                               const std::vector<int64_t>& sent, const std::vector<int64_t>& junk) {
    SCOPED_TRACE(keyword);
    const json::value reply = select_all(keyword, acct);
    ASSERT_EQ(reply.at("status"), 1) << json::serialize(reply);
    const json::object expected = {{"INBOX", hits(inbox)}, {"&XfJT0ZAB-", hits(sent)}, {"Junk", hits(junk)}};
    EXPECT_EQ(reply.at("data"), expected) << json::serialize(reply.at("data"));
  };
  const std::string through_directory = "_words where";
  // The first asks the statements and has the directory read.
  expect_data("附件名:报价", {c}, {}, {});
  const std::string read = "search directory read:";
  ASSERT_TRUE(mb_test::wait_until([&] { return count_in_log(read) >= 1; }, std::chrono::seconds(10)));
  expect_data("附件名:报价", {c}, {}, {});
  expect_data("主题:lp", {c, a, b}, {d}, {});
  expect_data("发件人:ALP", {c, a, b}, {d}, {});
  EXPECT_EQ(count_in_log(through_directory), 2u) << "the two-character words";

  // Another program moves a title and stores a new one with the word.
  const std::size_t reads_before = count_in_log(read);
  mb_test::store_rows(svc.db_path(), "update mail_title set \"mail_box\" = 'Junk' where \"id\" = " + std::to_string(a));
  const int64_t later = w.title({"INBOX", 40, "alpha again", "me@qq.com", "kim@x.com", nullptr, acct});
  expect_data("主题:lp", {c, b, later}, {d}, {a});
  EXPECT_EQ(count_in_log(through_directory), 2u) << "a stale directory answers nothing";
  // That answer had the directory read again, and the next ones come
  // through it, answering the same.
  ASSERT_TRUE(mb_test::wait_until([&] { return count_in_log(read) > reads_before; }, std::chrono::seconds(10)));
  EXPECT_TRUE(mb_test::wait_until(
      [&] {
        expect_data("主题:lp", {c, b, later}, {d}, {a});
        return count_in_log(through_directory) > 2;
      },
      std::chrono::seconds(10)));
}

}  // namespace
