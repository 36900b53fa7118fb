// The folder routes, and the display order of folders.
#include "accounts_env.h"

#include "handle/mail_handler_box.h"

namespace accounts_test {
namespace {

using Names = std::vector<std::string>;

// Calls the sort directly, with no service or mailbox. In the first case the five recognised names
// move to the front in their fixed order, and Archive and Work follow as they stood in the input.
// Matching is exact: "Inbox" and "Sent" count as ordinary folders and keep their input places.
// When two names share a display name the result is one shorter than the input, since the earlier
// one is dropped.
TEST(SortBox, FixedFoldersFirstThenTheOthersInInputOrder) {
  const struct {
    const char* name;
    Names input, expected;
  } cases[] = {
      {"the usual server",
       {"INBOX", "Archive", "Drafts", "Sent Messages", "Work", "Junk", "Deleted Messages"},
       {"INBOX", "Sent Messages", "Drafts", "Deleted Messages", "Junk", "Archive", "Work"}},
      {"two folders of one display name: the later wins",
       {"Deleted Messages", "INBOX", "&XfJSIJZk-"},
       {"INBOX", "&XfJSIJZk-"}},
      {"Trash is not the deleted folder", {"Trash", "INBOX", "&XfJSIJZk-"}, {"INBOX", "&XfJSIJZk-", "Trash"}},
      {"Chinese wire names", {"&g0l6P3ux-", "&XfJT0ZAB-", "INBOX"}, {"INBOX", "&XfJT0ZAB-", "&g0l6P3ux-"}},
      {"names that only look alike", {"Inbox", "INBOX/Work", "Sent"}, {"Inbox", "INBOX/Work", "Sent"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdateBoxList::sort_box(c.input), c.expected) << c.name;
}

TEST_F(AccountsTest, UpdateBoxListStoresTheServerFoldersInDisplayOrder) {
  const std::string pwd = password("box");
  const std::string user = new_user(pwd);
  {
    // This Dovecot lists the newest folder first and INBOX last, so creating
    // them backwards gives the LIST order below.
    mb::test::ImapSeeder seed(dovecot.plain_port(), user, pwd);
    for (const char* f : {"Deleted Messages", "Junk", "Projects/2026", "Work", "Sent Messages", "Drafts", "Archive"})
      seed.create(f);
    // These two messages are what the expected count of "2" for Work rests on; the other folders
    // stay empty.
    seed.append("Work", {mb::test::make_message("a@example.test", "one"), mb::test::make_message("a@example.test", "two")});
    const std::string list = seed.command(R"(LIST "" "*")");
    std::vector<size_t> at;
    // The leading space and the line end pin each name to a whole LIST entry, and names holding a
    // space are searched for in the quotes the server puts round them.
    for (const char* f : {"Archive", "Drafts", "\"Sent Messages\"", "Work", "Projects/2026", "Junk",
                          "\"Deleted Messages\"", "INBOX"})
      at.push_back(list.find(std::string(" ") + f + "\r\n"));
    // A name not found gives npos, the largest size_t, so it breaks the ascending order unless the
    // entries after it are missing too; the check on the last one covers that case.
    ASSERT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << list;
    // Creating Projects/2026 makes the server list the parent Projects as well. The expected rows
    // below have no such folder, so the refresh has to leave it out.
    ASSERT_NE(list.find("\\HasChildren) \"/\" Projects\r\n"), std::string::npos) << list;
  }
  const std::string id = std::to_string(add_account(user, pwd));
  // Adding the account already stores folder rows, so their ids are taken before the refresh to
  // compare with the new ones.
  const auto stored_ids = rows("select id from mail_box");

  const HttpResponse r = svc->post("/update_boxlist", {{"mail_account_name", user}, {"account_id", id}});
  const boost::json::value v = r.json();
  ASSERT_EQ(v.at("status"), 1) << r.body;
  EXPECT_EQ(v.at("errmsg"), "");
  // Ordering by id gives the order of insertion, which lets the rows be compared with the display
  // order index by index.
  const auto stored = rows("select id, mail_count, account_id, mail_box_en, mail_box_cn, update_time from mail_box order by id");
  const std::vector<std::vector<std::string>> expected_folders = {
      {"INBOX", "收件箱", "0"},   {"Sent Messages", "已发送", "0"}, {"Drafts", "草稿箱", "0"},
      {"Deleted Messages", "已删除", "0"}, {"Junk", "垃圾邮件", "0"}, {"Archive", "存档", "0"},
      {"Work", "Work", "2"},     {"Projects/2026", "Projects/2026", "0"}};
  // Must stop the test on a mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(stored.size(), expected_folders.size()) << r.body;
  ASSERT_EQ(v.at("data").as_array().size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i][3], expected_folders[i][0]) << i;
    EXPECT_EQ(stored[i][4], expected_folders[i][1]) << i;
    EXPECT_EQ(stored[i][1], expected_folders[i][2]) << i;
    EXPECT_EQ(stored[i][2], id);
    EXPECT_EQ(stored[i][5], stored[0][5]) << "one update time per refresh";
    // The reply lists the stored records, keys in column order.
    const auto& record = v.at("data").at(i).as_object();
    EXPECT_EQ(record.at("id").to_number<int64_t>(), std::stoll(stored[i][0]));
    EXPECT_EQ(text(record.at("mail_box_en")), stored[i][3]);
    std::vector<std::string> keys;
    for (const auto& kv : record) keys.emplace_back(kv.key());
    // A boost::json object keeps its keys in the order they were parsed, so this checks the order
    // in the reply text too.
    EXPECT_EQ(keys, (Names{"id", "mail_count", "account_id", "mail_box_en", "mail_box_cn", "update_time"}));
    for (const auto& old : stored_ids) EXPECT_NE(stored[i][0], old[0]) << "new ids on every refresh";
  }

  // /get_boxlist serves the same records from the store, online or not.
  svc->post("/login", {{"outline", "1"}, {"mail_user_id", "7"}});
  // Counted after the /login above, so that the comparison at the end covers the /get_boxlist
  // calls alone.
  const size_t logins = count_of(svc->log(), "ready to login");
  const HttpResponse listed = svc->post("/get_boxlist", {{"account_id", id}});
  EXPECT_EQ(listed.body, r.body);
  // An unknown id is a success with an empty list, while a missing one is an error.
  EXPECT_EQ(svc->post("/get_boxlist", {{"account_id", "99999"}}).body, R"({"status": 1, "errmsg": "", "data": []})");
  EXPECT_EQ(svc->post("/get_boxlist", {}).body,
            R"({"status": 0, "errmsg": "argument 'account_id' is necessary", "data": null})");
  EXPECT_EQ(count_of(svc->log(), "ready to login"), logins);
}

// Name and id point at different accounts here. Each user has only INBOX, so adding both stores
// one row apiece. The refresh deletes the row of b, whose id was passed, and inserts one for a,
// found by name. That leaves two rows for a, none for b, and an empty list in the reply.
TEST_F(AccountsTest, UpdateBoxListDeletesByTheIdArgumentAndInsertsForTheAccountFound) {
  const std::string pwd_a = password("ba"), pwd_b = password("bb");
  const std::string a = new_user(pwd_a), b = new_user(pwd_b);
  const std::string id_a = std::to_string(add_account(a, pwd_a));
  const std::string id_b = std::to_string(add_account(b, pwd_b));
  const HttpResponse r = svc->post("/update_boxlist", {{"mail_account_name", a}, {"account_id", id_b}});
  EXPECT_EQ(r.body, R"({"status": 1, "errmsg": "", "data": []})");
  EXPECT_EQ(rows("select account_id from mail_box"), (std::vector<std::vector<std::string>>{{id_a}, {id_a}}));
}

}  // namespace
}  // namespace accounts_test
