// /get_local_mail_list over real HTTP: rows written into the service's own
// store file, the account registered through /login.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/store_file.h"
#include "harness/wait_until.h"
#include "store_writer.h"

namespace {

using listing_test::call;
using listing_test::StoreWriter;
using listing_test::Title;
namespace json = boost::json;

class LocalList : public testing::Test {
 protected:
  static constexpr int kFolderSize = 45;

  void SetUp() override {
    acct = w.account(7, "me@qq.com");
    stranger = w.account(8, "zed@qq.com");
    // UIDs out of row order, so that "newest first" is not "last written first".
    for (int i = 0; i < kFolderSize; ++i) {
      const int64_t uuid = 100 + (i * 17) % kFolderSize;
      const int64_t id = w.title({"&XfJT0ZAB-", uuid, "s" + std::to_string(i), "to@x.com", "me@qq.com", nullptr, acct});
      folder.emplace_back(uuid, id);
    }
    std::sort(folder.begin(), folder.end(), std::greater<>());
    inbox_title = w.title({"INBOX", 500, "s", "me@qq.com", "a@x.com", nullptr, acct});
    stranger_title = w.title({"&XfJT0ZAB-", 501, "s", "a@x.com", "zed@qq.com", nullptr, stranger});
  }

  // The folder's titles from `first` on (at most `count`, all when absent),
  // newest UID first, as the route adds to them.
  json::array page(size_t first, std::optional<size_t> count) {
    json::array out;
    for (size_t i = first; i < folder.size() && (!count || i < first + *count); ++i) out.push_back(listed(folder[i].second));
    return out;
  }

  json::object listed(int64_t id) {
    json::object r = w.title_record(id);
    r["mail_account_name"] = "me@qq.com";
    r["box_cn"] = "已发送";
    return r;
  }

  json::value list(const mb_test::Fields& extra, int64_t account) {
    mb_test::Fields form = {{"account_id", std::to_string(account)}, {"mail_box", "&XfJT0ZAB-"}};
    form.insert(form.end(), extra.begin(), extra.end());
    return call(svc, "/get_local_mail_list", form);
  }

  mb_test::Service svc;
  StoreWriter w{svc.db_path()};
  int64_t acct = 0, stranger = 0, inbox_title = 0, stranger_title = 0;
  std::vector<std::pair<int64_t, int64_t>> folder;  // (uuid, id), newest first
};

TEST_F(LocalList, PagesOfAFolderNewestFirst) {
  const auto login = svc.post("/login", {{"mail_user_id", "7"}});
  ASSERT_EQ(login.json().at("status"), 1) << login.body;

  struct Case {
    mb_test::Fields args;
    json::array expected;
  };
  const std::vector<Case> cases = {
      {{}, page(0, std::nullopt)},  // index 1, size 200
      {{{"index", "2"}, {"size", "20"}}, page(20, 20)},
      {{{"index", "3"}, {"size", "20"}}, page(40, 20)},
      {{{"index", "0"}, {"size", "20"}}, page(0, 20)},
      {{{"index", "-4"}, {"size", "20"}}, page(0, 20)},
      {{{"size", "0"}}, {}},
      {{{"index", "3"}, {"size", "-5"}}, page(0, std::nullopt)},
      // (0 - 1) * -1: the page starts at the second title and has no end
      {{{"index", "0"}, {"size", "-1"}}, page(1, std::nullopt)},
      {{{"index", "99999999999"}, {"size", "99999999999"}}, {}},
      // only listed ids that lie in this folder of this account
      {{{"idlist", std::to_string(folder[7].second) + "," + std::to_string(inbox_title) + "," +
                       std::to_string(stranger_title) + "," + std::to_string(folder[2].second)}},
       {listed(folder[2].second), listed(folder[7].second)}},
      {{{"idlist", ""}, {"size", "3"}}, page(0, 3)},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.args) trace += name + "=" + value + " ";
    SCOPED_TRACE(trace);
    const json::value reply = list(c.args, acct);
    ASSERT_EQ(reply.at("status"), 1) << json::serialize(reply);
    EXPECT_EQ(reply.at("errmsg"), "");
    EXPECT_EQ(reply.at("data"), c.expected) << json::serialize(reply.at("data"));
  }
}

// A deep page comes, once the service has read where each folder's pages
// start, from the mark nearest it; a title another program adds or drops
// meanwhile is in the very next page.
TEST_F(LocalList, DeepPagesStartAtAMarkAndFollowEveryWrite) {
  // Runs of four equal UIDs, written out of UID order.
  for (int i = 0; i < 400; ++i) {
    const int64_t uuid = 1000 + (i * 7) % 100;
    folder.emplace_back(uuid, w.title({"&XfJT0ZAB-", uuid, "deep", "to@x.com", "me@qq.com", nullptr, acct}));
  }
  std::sort(folder.begin(), folder.end(), std::greater<>());
  svc.post("/login", {{"mail_user_id", "7"}});
  const auto count_in_log = [&](const std::string& text) {
    const std::string log = svc.log();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  };
  const mb_test::Fields deep = {{"index", "8"}, {"size", "40"}};  // from the 281st title
  const auto expect_deep_page = [&] {
    const json::value reply = list(deep, acct);
    ASSERT_EQ(reply.at("status"), 1) << json::serialize(reply);
    EXPECT_EQ(reply.at("data"), page(280, 40)) << json::serialize(reply.at("data"));
  };
  const std::string from_a_mark = "\"uuid\" <= ?";
  const std::string read = "page marks read:";
  // The first is read from the top and has the marks read.
  expect_deep_page();
  ASSERT_TRUE(mb_test::wait_until([&] { return count_in_log(read) >= 1; }, std::chrono::seconds(10)));
  expect_deep_page();
  EXPECT_EQ(count_in_log(from_a_mark), 1u);

  // Another program adds a title at the top of the folder and drops one.
  const std::size_t reads_before = count_in_log(read);
  const int64_t newest = w.title({"&XfJT0ZAB-", 5000, "newest", "to@x.com", "me@qq.com", nullptr, acct});
  folder.insert(folder.begin(), {5000, newest});
  mb_test::store_rows(svc.db_path(), "delete from mail_title where \"id\" = " + std::to_string(folder[100].second));
  folder.erase(folder.begin() + 100);
  expect_deep_page();
  EXPECT_EQ(count_in_log(from_a_mark), 1u) << "stale marks answer nothing";
  // That page had the marks read again, and the next ones come from them.
  ASSERT_TRUE(mb_test::wait_until([&] { return count_in_log(read) > reads_before; }, std::chrono::seconds(10)));
  expect_deep_page();
  EXPECT_EQ(count_in_log(from_a_mark), 2u);

  // Asked since they were read, the marks are read again once the store
  // has settled after the next change (mail in another folder), with no
  // page asked for; then, asked no more, not after the change after that.
  const std::string indexed = "search index ready: search_address_texts";
  const std::size_t reads_asked = count_in_log(read);
  w.title({"INBOX", 600, "elsewhere", "to@x.com", "me@qq.com", nullptr, acct});
  ASSERT_TRUE(mb_test::wait_until([&] { return count_in_log(read) > reads_asked; }, std::chrono::seconds(10)));
  const std::size_t reads_idle = count_in_log(read);
  const std::size_t indexed_before = count_in_log(indexed);
  w.title({"INBOX", 601, "elsewhere", "to@x.com", "me@qq.com", nullptr, acct});
  ASSERT_TRUE(mb_test::wait_until([&] { return count_in_log(indexed) > indexed_before; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(count_in_log(read), reads_idle) << "marks nobody asked for are not read again";
  // The next page reads from the top and has them read.
  expect_deep_page();
  EXPECT_EQ(count_in_log(from_a_mark), 2u);
  EXPECT_TRUE(mb_test::wait_until([&] { return count_in_log(read) > reads_idle; }, std::chrono::seconds(10)));
}

TEST_F(LocalList, Failures) {
  struct Case {
    const char* what;
    mb_test::Fields args;
    int64_t account;
  };
  const std::vector<Case> cases = {
      {"index not a whole number", {{"index", "1.5"}}, acct},
      {"size not a whole number", {{"size", "ten"}}, acct},
      {"account stored but not logged in", {}, stranger},
      {"no such account", {}, 999},
  };
  svc.post("/login", {{"mail_user_id", "7"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json::value reply = list(c.args, c.account);
    EXPECT_EQ(reply.at("status"), 0) << json::serialize(reply);
    EXPECT_FALSE(reply.at("errmsg").as_string().empty());
    EXPECT_TRUE(reply.at("data").is_null());
  }
}

}  // namespace
