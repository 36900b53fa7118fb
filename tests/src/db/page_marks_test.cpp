// The folder lists' marks on a real store file: a page read from a mark is
// the page the list statement reads from the top, for every offset and size,
// however the UIDs repeat, and only while no title has been added, dropped,
// moved or renumbered since the marks were read.
#include "db/page_marks.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "db/create_db.h"
#include "db/fields.h"
#include "db/list_queries.h"
#include "db/values.h"
#include "store_support.h"

namespace {

namespace json = boost::json;

class PageMarks : public testing::Test {
 protected:
  void SetUp() override {
    auto insert = db.prepare(
        "insert into mail_title (\"msg_id\", \"uuid\", \"mail_box\", \"subject\", \"to\", \"from\", \"date\", "
        "\"tag\", \"mail_uid_id\") values ('', ?, ?, 's', 'a', 'b', 'd', '[]', ?)");
    auto add = [&](std::int64_t uuid, const char* folder, std::int64_t account) {
      insert.reset();
      insert.bind_int64(1, uuid);
      insert.bind_text(2, folder);
      insert.bind_int64(3, account);
      insert.step();
    };
    // INBOX of account 1: UIDs out of row order, runs of equal UIDs (one
    // longer than the spacing of the marks, one across a mark's place).
    for (int i = 0; i < 1500; ++i) add(5000 - (i * 37) % 1500, "INBOX", 1);
    for (int i = 0; i < 700; ++i) add(3000, "INBOX", 1);
    for (int i = 0; i < 9; ++i) add(2000 + (i % 3), "INBOX", 1);
    // The same folder name in another account, and another folder.
    for (int i = 0; i < 600; ++i) add(i, "INBOX", 2);
    for (int i = 0; i < 300; ++i) add(i / 2, "Junk", 1);
  }

  // The page as the route's statement reads it from the top.
  json::array from_the_top(const json::value& account, const std::string& folder, std::int64_t size,
                           std::int64_t offset) {
    auto st = db.prepare("select " + db_values::column_list("mail_title") +
                         " from mail_title where \"mail_box\" = ? and \"mail_uid_id\" = ? " +
                         list_queries::local_list_tail(0));
    st.bind_text(1, folder);
    db_values::bind_value(st, 2, account);
    st.bind_int64(3, size);
    st.bind_int64(4, offset);
    return db_values::fetch_records(st, fields("mail_title"));
  }

  std::optional<json::array> marked(const page_marks::Marks& marks, const json::value& account,
                                    const std::string& folder, std::int64_t size, std::int64_t offset,
                                    bool* stale = nullptr) {
    const page_marks::Page page = page_marks::page(db, marks, account, folder, size, offset);
    if (stale) *stale = page.stale;
    return page.titles;
  }

  store_test::TempDir dir;
  mb::sqlite::connection db = (config::set_user_path(dir.path().string()), create_db(),
                               store_test::open_raw(dir.file("db400.db3")));
};

TEST_F(PageMarks, APageFromAMarkIsThePageFromTheTop) {
  const std::shared_ptr<const page_marks::Marks> marks = page_marks::Marks::read(db);
  ASSERT_TRUE(marks);
  const struct {
    json::value account;
    const char* folder;
  } lists[] = {{1, "INBOX"}, {json::string("1"), "INBOX"}, {json::string("01"), "INBOX"}, {2, "INBOX"}, {1, "Junk"}};
  for (const auto& list : lists) {
    for (const std::int64_t size : {1, 50, 333, -1}) {
      for (std::int64_t offset = 0; offset < 2300; offset += 97) {
        SCOPED_TRACE(json::serialize(list.account) + " " + list.folder + " size " + std::to_string(size) +
                     " offset " + std::to_string(offset));
        const std::optional<json::array> page = marked(*marks, list.account, list.folder, size, offset);
        ASSERT_TRUE(page);
        EXPECT_EQ(*page, from_the_top(list.account, list.folder, size, offset));
      }
    }
  }
  // Lists the marks know nothing of: the statement answers them.
  EXPECT_FALSE(marked(*marks, 3, "INBOX", 50, 300));
  EXPECT_FALSE(marked(*marks, 1, "Sent", 50, 300));
  EXPECT_FALSE(marked(*marks, json::string("one"), "INBOX", 50, 300));
}

TEST_F(PageMarks, AFolderWithAUidThatIsNotANumberHasNoMarks) {
  db.exec("update mail_title set \"uuid\" = 'x7' where \"id\" = 2900");  // in Junk
  const std::shared_ptr<const page_marks::Marks> marks = page_marks::Marks::read(db);
  ASSERT_TRUE(marks);
  bool stale = true;
  EXPECT_FALSE(marked(*marks, 1, "Junk", 50, 100, &stale));
  EXPECT_FALSE(stale);
  const std::optional<json::array> inbox = marked(*marks, 1, "INBOX", 50, 1000);
  ASSERT_TRUE(inbox);
  EXPECT_EQ(*inbox, from_the_top(1, "INBOX", 50, 1000));
}

// Any title added, dropped, moved or renumbered (by any connection) makes
// the marks stale; other changes keep them, and their pages right.
TEST_F(PageMarks, TheMarksAnswerOnlyWhileNoTitleHasMovedSinceTheyWereRead) {
  const struct {
    const char* change;
    bool stale;
  } changes[] = {
      {"update mail_title set \"subject\" = 'new' where \"id\" = 700", false},
      {"update mail_title set \"tag\" = '[\"seen\"]' where \"id\" = 701", false},
      {"insert into mail_title (\"msg_id\", \"uuid\", \"mail_box\", \"subject\", \"to\", \"from\", \"date\", "
       "\"tag\", \"mail_uid_id\") values ('', 4999, 'INBOX', 's', 'a', 'b', 'd', '[]', 1)",
       true},
      {"delete from mail_title where \"id\" = 10", true},
      {"update mail_title set \"uuid\" = 1 where \"id\" = 11", true},
      {"update mail_title set \"mail_box\" = 'Junk' where \"id\" = 12", true},
      {"update mail_title set \"mail_uid_id\" = 2 where \"id\" = 13", true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    const std::shared_ptr<const page_marks::Marks> marks = page_marks::Marks::read(db);
    ASSERT_TRUE(marks);
    db.exec(c.change);
    bool stale = false;
    const std::optional<json::array> page = marked(*marks, 1, "INBOX", 50, 1200, &stale);
    EXPECT_EQ(stale, c.stale);
    EXPECT_EQ(page.has_value(), !c.stale);
    if (page) {
      EXPECT_EQ(*page, from_the_top(1, "INBOX", 50, 1200));
    }
  }
}

}  // namespace
