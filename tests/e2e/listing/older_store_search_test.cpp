// A store written before the word indexes existed, searched over HTTP while
// the service indexes its rows at start and after: the replies are those of
// the scan throughout.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/create_db.h"
#include "db/list_queries.h"
#include "harness/store_file.h"
#include "harness/temp_dir.h"
#include "store_writer.h"

namespace {

namespace json = boost::json;
using listing_test::call;

// Row i takes folder i % 3 and subject i % 6, so a subject stays in one folder: the LED one is in
// INBOX, the 客户回访 one in Junk. Plain texts go by i % 5, which spreads each of them over all three
// folders.
const char* const kFolders[] = {"INBOX", "&XfJT0ZAB-", "Junk"};
const char* const kSubjects[] = {"Quotation for LED strips", "关于太阳能板报价的确认", "客户回访", "Re: lunch",
                                 "invoice 2041 attached", "会议纪要"};
// The null entry leaves every fifth content row without plain text.
const char* const kPlain[] = {"Please confirm the contract terms.", "样品测试结果良好，客户希望尽快下单。",
                              "请查收报价单", "nothing here", nullptr};

// Rows as an earlier version left them: no word index, no triggers.
void write_older_store(const std::string& user_dir, int titles) {
  // The path has to be set before create_db() and config::db_path() are called, so that both work
  // on the store in this directory.
  config::set_user_path(user_dir);
  create_db();
  auto db = mb::sqlite::connection(config::db_path(), mb::sqlite::open_mode::read_write, 5000);
  // The triggers have to be gone before rows are inserted: one left on mail_title or mail_content
  // would still write to a dropped table and fail the insert. With search_index_state dropped too,
  // no record of indexing progress is left for the service to find.
  for (const char* object : {"trigger mail_title_search_insert", "trigger mail_title_search_update",
                             "trigger mail_title_search_delete", "trigger mail_content_search_insert",
                             "trigger mail_content_search_update", "trigger mail_content_search_delete",
                             "table mail_title_search_terms", "table mail_content_search_terms",
                             "table mail_title_search", "table mail_content_search",
                             "trigger search_address_texts_insert", "trigger search_address_texts_update",
                             "trigger search_address_texts_delete", "table search_address_texts",
                             "trigger search_directory_mail_title_insert", "trigger search_directory_mail_title_update",
                             "trigger search_directory_mail_title_delete", "trigger search_directory_mail_content_insert",
                             "trigger search_directory_mail_content_update", "trigger search_directory_mail_content_delete",
                             "table search_directory_state", "table search_index_state"}) {
    db.exec(std::string("drop ") + object);
  }
  // One transaction holds all the inserts, since SQLite would otherwise commit each of the 60,000
  // title and content rows on its own.
  db.exec("begin");
  // The first account of a fresh store gets id 1, which the folders and titles below use as a
  // literal. The 7 is the user's id, which the address route is asked with.
  db.exec("insert into mail_account (\"mail_user_id\", \"mail_account_name\", \"mail_account_psd\", "
          "\"mail_setting_host\") values (7, 'me@qq.com', 'x', 'qq.com')");
  for (const char* folder : kFolders) {
    auto st = db.prepare(
        "insert into mail_box (\"mail_count\", \"account_id\", \"mail_box_en\", \"mail_box_cn\") values (0, 1, ?, ?)");
    st.bind_text(1, folder);
    st.bind_text(2, folder);
    st.run();
  }
  for (int i = 0; i < titles; ++i) {
    auto st = db.prepare(
        "insert into mail_title (\"msg_id\", \"uuid\", \"mail_box\", \"subject\", \"to\", \"from\", \"date\", "
        "\"tag\", \"mail_uid_id\") values ('', ?, ?, ?, 'me@qq.com', ?, 'd', '[]', 1)");
    // i / 3 gives titles 0, 1 and 2 the UID 0, one in each folder, so a UID repeats across folders
    // but not within one.
    st.bind_int64(1, i / 3);
    st.bind_text(2, kFolders[i % 3]);
    st.bind_text(3, std::string(kSubjects[i % 6]) + " " + std::to_string(i));
    st.bind_text(4, "Peer " + std::to_string(i % 50) + " <peer" + std::to_string(i % 50) + "@acme.com>");
    st.run();
    auto content = db.prepare(
        "insert into mail_content (\"content\", \"title_id\", \"plain\", \"html\", \"attachments\") "
        "values ('', ?, ?, '', '[]')");
    // The rowid is still that of the title just inserted; it has to be read before the content row
    // is run, which replaces it.
    content.bind_int64(1, db.last_insert_rowid());
    if (const char* plain = kPlain[i % 5]) content.bind_text(2, plain);
    else content.bind_null(2);
    content.run();
  }
  db.exec("commit");
}

// /select_all's answer as the scan gives it, from the statements the route
// ran before the word indexes.
json::object scanned(const std::string& db_path, bool contents, const std::string& word) {
  auto db = mb::sqlite::connection(db_path, mb::sqlite::open_mode::read_write, 5000);
  json::object out;
  for (const char* folder : kFolders) {
    auto st = db.prepare(contents ? list_queries::kContentWordIds : list_queries::kHeaderWordIds);
    st.bind_text(1, folder);
    st.bind_int64(2, 1);
    const std::string pattern = list_queries::contains(word);
    // The folder and the account take parameters 1 and 2, and the same pattern fills the rest: 3
    // and 4 for contents, 3 to 5 for headers.
    for (int i = 0; i < (contents ? 2 : 3); ++i) st.bind_text(3 + i, pattern);
    json::array ids;
    while (st.step()) ids.emplace_back(st.column_int64(0));
    // Braced initialisers are evaluated left to right, so the size is taken before ids is moved
    // away; "count" has to stay ahead of "idlist". A folder without a match still gets an entry,
    // with count 0.
    out[folder] = {{"count", static_cast<int64_t>(ids.size())}, {"idlist", std::move(ids)}};
  }
  return out;
}

// /get_match_address_ist's answer as reading every title gives it.
json::array scanned_addresses(const std::string& db_path, const std::string& keyword) {
  auto db = mb::sqlite::connection(db_path, mb::sqlite::open_mode::read_write, 5000);
  auto st = db.prepare(list_queries::address_texts_of_both(1));
  st.bind_int64(1, 1);
  // The account is parameter 1, and the keyword's pattern is bound four times, as parameters 2 to
  // 5.
  for (int i = 0; i < 4; ++i) st.bind_text(2 + i, list_queries::contains_literally(keyword));
  json::array texts;
  while (st.step()) texts.emplace_back(st.column_text(1));
  return texts;
}

TEST(OlderStoreSearch, RepliesAsTheScanWhileAndAfterTheRowsAreIndexed) {
  // Declared before the service, so that the directory outlives it.
  mb_test::TempDir dir;
  const std::string user_dir = dir.path().string();
  // The checks at the end depend on this number: ids run from 1 to 30000, and one subject in six
  // gives 5000 titles.
  write_older_store(user_dir, 30000);
  const std::string db_path = dir.file("db400.db3");
  // The expected answers are worked out here, before the service starts and can index anything.
  // The flag passed to scanned() has to agree with the type before the colon: true for 全文, false
  // for the header types.
  const struct {
    std::string keyword;
    json::object expected;
  } searches[] = {
      {"主题:LED", scanned(db_path, false, "LED")},
      {"主题:客户", scanned(db_path, false, "客户")},
      {"发件人:PEER4@ACME", scanned(db_path, false, "PEER4@ACME")},
      {"全文:contract", scanned(db_path, true, "contract")},
      {"全文:报价", scanned(db_path, true, "报价")},
  };
  // Guards against comparing empty answers with empty answers; the LED subject occurs in INBOX
  // alone.
  ASSERT_GT(searches[0].expected.at("INBOX").at("count").as_int64(), 0);
  const struct {
    std::string keyword;
    json::array expected;
  } lookups[] = {{"peer4", scanned_addresses(db_path, "peer4")},
                 {"ACME.COM", scanned_addresses(db_path, "ACME.COM")},
                 {"me@qq", scanned_addresses(db_path, "me@qq")}};
  // Each peer sends 600 of the titles, so 6,600 titles match, yet each address text is listed
  // once.
  ASSERT_EQ(lookups[0].expected.size(), 11u);  // peer4 and peer40-49 in From

  mb_test::ServiceOptions options;
  options.user_dir = user_dir;
  mb_test::Service svc(options);
  // A failed ASSERT inside the lambda ends that round of questions and not the test.
  auto ask_all = [&] {
    for (const auto& s : searches) {
      const json::value reply = call(svc, "/select_all", {{"keyword", s.keyword}, {"account_id", "1"}});
      ASSERT_EQ(reply.at("status"), 1) << json::serialize(reply);
      // JSON objects compare equal whatever their key order, so the order of folders is not
      // checked here, while the order of ids within a list is.
      EXPECT_EQ(reply.at("data"), s.expected) << s.keyword;
    }
    for (const auto& l : lookups) {
      const json::value reply = call(svc, "/get_match_address_ist", {{"mail_user_id", "7"}, {"keyword", l.keyword}});
      EXPECT_EQ(reply.at("data"), l.expected) << l.keyword;
    }
  };
  // While the pass runs (as long as it lasts), then once it is done.
  int asked_before_ready = 0;
  // If the pass ends before the first look at the log, no round is asked and 0 is recorded, which
  // is no failure. The cap of 200 rounds ends the loop while the pass is still running, and the
  // wait below then covers the rest.
  while (svc.log().find("search index ready: mail_content") == std::string::npos && asked_before_ready < 200) {
    ask_all();
    ++asked_before_ready;
  }
  RecordProperty("asked_before_ready", asked_before_ready);
  ASSERT_TRUE(svc.wait_for_log("search index ready: mail_content", std::chrono::seconds(60))) << svc.log();
  // Looked up without waiting, so this needs the mail_title line to be logged before the
  // mail_content one. The address texts get a wait of their own.
  EXPECT_NE(svc.log().find("search index ready: mail_title"), std::string::npos);
  ASSERT_TRUE(svc.wait_for_log("search index ready: search_address_texts", std::chrono::seconds(60))) << svc.log();
  ask_all();
  // Every older row is in the index now, and every title's addresses counted.
  EXPECT_EQ(mb_test::store_value(db_path, "select count(*) from search_index_state where \"indexed_below\" > 30000"), 3);
  // Asks the index itself, as right replies alone would not show that it was filled. Only the
  // subject at i % 6 == 2 holds the phrase, hence 30000 / 6.
  EXPECT_EQ(mb_test::store_value(db_path,
                                 "select count(*) from mail_title_search where mail_title_search match '\"客户回\"'"),
            5000);
}

}  // namespace
