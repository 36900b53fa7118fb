// The word indexes on a real store file: every search through them (their
// candidates and the rows not yet indexed) gives the rows of its scan, for
// words of every kind, with rows indexed or waiting, while titles and
// contents are written, updated and deleted, and for a store whose rows
// predate the indexes.
#include "db/search_index.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "db/address_texts.h"
#include "db/create_db.h"
#include "db/dao.h"
#include "db/list_queries.h"
#include "db/search_directory.h"
#include "db/search_terms.h"
#include "store_support.h"

namespace {

namespace json = boost::json;
using store_test::run_loop;

json::array rows_of(mb::sqlite::connection& db, const std::string& sql, const json::array& values) {
  auto st = db.prepare(sql);
  int i = 1;
  for (const json::value& v : values) {
    if (v.is_int64()) st.bind_int64(i++, v.get_int64());
    else st.bind_text(i++, v.as_string());
  }
  json::array rows;
  while (st.step()) {
    json::array row;
    for (int c = 0; c < st.column_count(); ++c) {
      if (st.type(c) == mb::sqlite::column_type::integer) row.emplace_back(st.column_int64(c));
      else if (st.type(c) == mb::sqlite::column_type::null) row.emplace_back(nullptr);
      else row.emplace_back(json::string(st.column_text(c)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int64_t count_of(mb::sqlite::connection& db, const std::string& sql) {
  return rows_of(db, sql, {}).at(0).as_array().at(0).as_int64();
}

const char* const kFolders[] = {"INBOX", "&XfJT0ZAB-", "Junk"};

// What the routes ask, each through the scan and through the index.
class Searches {
 public:
  explicit Searches(mb::sqlite::connection& db) : db_(db) {}

  // Per folder, the ids the header or content search finds for `word`.
  std::map<std::string, json::array> scan_words(bool contents, const std::string& word, int64_t account) {
    std::map<std::string, json::array> out;
    for (const char* folder : kFolders) {
      json::array values{json::string(folder), account};
      for (int i = 0; i < (contents ? 2 : 3); ++i) values.emplace_back(json::string(list_queries::contains(word)));
      const std::string sql(contents ? list_queries::kContentWordIds : list_queries::kHeaderWordIds);
      for (const json::value& row : rows_of(db_, sql, values)) out[folder].push_back(row.as_array().at(0));
    }
    return out;
  }

  std::map<std::string, json::array> indexed_words(bool contents, const std::string& word, int64_t account) {
    json::array values;
    const search_terms::Lookup lookup = search_terms::lookup_pattern_word(word);
    const std::string ids = candidates(contents, lookup, values);
    values.emplace_back(account);
    for (int i = 0; i < (contents ? 2 : 3); ++i) values.emplace_back(json::string(list_queries::contains(word)));
    const bool exact = search_terms::exact(lookup);
    const std::string sql =
        contents ? list_queries::content_word_rows(ids, exact) : list_queries::header_word_rows(ids, exact);
    return by_folder(rows_of(db_, sql, values));
  }

  // Through the directory of where titles live, for a word the index
  // answers alone; nothing when it cannot answer.
  std::optional<std::map<std::string, json::array>> directory_words(const search_directory::Directory& directory,
                                                                    bool contents, const std::string& word,
                                                                    const json::value& account, bool* stale = nullptr) {
    const search_directory::Search search{
        contents ? search_directory::Over::contents : search_directory::Over::titles,
        search_terms::lookup_pattern_word(word), account, list_queries::contains(word)};
    db_.exec("begin");
    search_directory::Found found = search_directory::find(db_, directory, search);
    db_.exec("commit");
    if (stale) *stale = found.stale;
    if (!found.groups) return std::nullopt;
    std::map<std::string, json::array> out;
    for (auto& [folder, ids] : *found.groups) {
      EXPECT_EQ(out.count(folder), 0u) << "a folder in two groups";
      out[folder] = std::move(ids);
    }
    return out;
  }

  std::map<std::string, json::array> scan_contact(const std::string& address, int64_t account) {
    std::map<std::string, json::array> out;
    for (const char* folder : kFolders) {
      const std::string p = list_queries::contains_literally(address);
      json::array values{account, json::string(folder), json::string(p), json::string(p)};
      for (const json::value& row : rows_of(db_, std::string(list_queries::kContactIds), values)) {
        out[folder].push_back(row.as_array().at(0));
      }
    }
    return out;
  }

  std::map<std::string, json::array> indexed_contact(const std::string& address, int64_t account) {
    json::array values;
    const std::string ids = candidates(false, search_terms::lookup_literal(address), values);
    const std::string p = list_queries::contains_literally(address);
    values.emplace_back(account);
    values.emplace_back(json::string(p));
    values.emplace_back(json::string(p));
    std::map<std::string, json::array> found = by_folder(rows_of(db_, list_queries::contact_rows(ids), values));
    // The titles of the account in all folders, as /get_contact_maillist lists them.
    found["*"] = first_column(rows_of(db_, list_queries::contact_titles(ids), values));
    return found;
  }

  json::array scan_contact_titles(const std::string& address, int64_t account) {
    const std::string p = list_queries::contains_literally(address);
    return first_column(rows_of(db_,
                                "select \"id\" from mail_title where 1=1 and \"mail_uid_id\"=? " +
                                    std::string(list_queries::kContactTail),
                                {account, json::string(p), json::string(p)}));
  }

  json::array scan_address_texts(const std::string& column, const std::string& keyword) {
    return rows_of(db_, list_queries::address_texts(column, 2),
                   {1, 2, json::string(list_queries::contains_literally(keyword))});
  }

  // The texts of "from", then those of "to", as the route lists them.
  json::array scan_address_texts_of_both(const std::string& keyword) {
    json::array texts;
    for (const char* column : {"from", "to"}) {
      for (const json::value& row : scan_address_texts(column, keyword)) texts.push_back(row.as_array().at(0));
    }
    return texts;
  }

  // What the route's one statement gives: through the index, or scanning.
  json::array address_texts_of_both(const std::string& keyword, bool indexed) {
    json::array values;
    const std::string ids = indexed ? candidates(false, search_terms::lookup_literal(keyword), values) : "";
    values.emplace_back(1);
    values.emplace_back(2);
    for (int i = 0; i < 4; ++i) values.emplace_back(json::string(list_queries::contains_literally(keyword)));
    json::array texts;
    for (const json::value& row : rows_of(db_,
                                          indexed ? list_queries::address_texts_of_both(2, ids)
                                                  : list_queries::address_texts_of_both(2),
                                          values)) {
      texts.push_back(row.as_array().at(1));
    }
    return texts;
  }

  // The route's statement over the counted address texts (db/address_texts.h).
  json::array counted_address_texts(const std::string& keyword) {
    const json::array values =
        address_texts::matching_values(json::array{1, 2}, list_queries::contains_literally(keyword));
    return second_column(rows_of(db_, address_texts::matching(2), values));
  }

  json::array scan_related(const std::string& column, const std::vector<std::string>& addresses) {
    json::array values{int64_t{1000}, 1, 2};
    for (const std::string& a : addresses) values.emplace_back(json::string(list_queries::contains_literally(a)));
    return rows_of(db_, list_queries::related_titles(column, 2, addresses.size()), values);
  }

  json::array indexed_related(const std::string& column, const std::vector<std::string>& addresses) {
    json::array values;
    const std::string ids = candidates(false, search_terms::lookup_any_literal(addresses), values);
    values.emplace_back(int64_t{1000});
    values.emplace_back(1);
    values.emplace_back(2);
    for (const std::string& a : addresses) values.emplace_back(json::string(list_queries::contains_literally(a)));
    return rows_of(db_, list_queries::related_titles(column, 2, addresses.size(), ids), values);
  }

  // The rows whose indexed text holds every trigram of a literal word,
  // straight from the index: what it holds, not the rows waiting for it.
  json::array index_rows(bool contents, const std::string& word) {
    const auto lookup = search_terms::lookup_literal(word);
    const std::string index = contents ? "mail_content_search" : "mail_title_search";
    return first_column(rows_of(db_, "select rowid from " + index + " where " + index + " match ? order by 1",
                                {json::string(std::get<search_terms::Trigrams>(lookup).match)}));
  }

 private:
  // A lookup that scans reads every row: all ids (a superset, as the scan reads).
  std::string candidates(bool contents, const search_terms::Lookup& lookup, json::array& values) {
    const std::string index = contents ? "mail_content" : "mail_title";
    if (const auto* prefix = std::get_if<search_terms::TrigramPrefix>(&lookup)) {
      values.emplace_back(json::string(prefix->low));
      values.emplace_back(json::string(prefix->high));
      return list_queries::indexed_ids(index, true);
    }
    if (const auto* trigrams = std::get_if<search_terms::Trigrams>(&lookup)) {
      values.emplace_back(json::string(trigrams->match));
      return list_queries::indexed_ids(index, false);
    }
    return contents ? "(select \"id\" from mail_content)" : "(select \"id\" from mail_title)";
  }

  static json::array first_column(const json::array& rows) {
    json::array out;
    for (const json::value& row : rows) out.push_back(row.as_array().at(0));
    return out;
  }

  static json::array second_column(const json::array& rows) {
    json::array out;
    for (const json::value& row : rows) out.push_back(row.as_array().at(1));
    return out;
  }

  static std::map<std::string, json::array> by_folder(const json::array& rows) {
    std::map<std::string, json::array> out;
    for (const json::value& row : rows) out[std::string(row.as_array().at(0).as_string())].push_back(row.as_array().at(1));
    return out;
  }

  mb::sqlite::connection& db_;
};

// The words of the table: English in any case, Chinese two-character and
// single characters, rare and absent words, wildcards, quotes, non-ASCII
// letters with case, digits that a numeric column stores as a number, and
// words at the very end of a text. The two- and three-character words are
// those the index may answer alone: among them words whose letters the index
// folds otherwise than LIKE does (the Kelvin sign and the long s of
// write_folding_mail, É and é, Σ, σ and ς, fullwidth letters), punctuation,
// and the end marker's character.
const std::vector<std::string> kWords = {
    "alpha", "ALPHA", "Alpha Report", "客户", "报价", "报价单", "客", "户", "a", "zebra", "absent",
    "%", "_", "l_nch", "50%", "it's", "\"quoted\"", "École", "école", "É", "123", "12", "2", "",
    "ok", "OK", "ＡＢ", "e_o", "quarterly alpha report, third edition", "认", "确认", "t's", "ch 5",
    "\\", "%报价%单", "x.com", "path", "\\u62a5", "invoice",
    "oka", "OKA", "ay", "si", "SIR", "ir", "éco", "ÉCO", "Éc", "cole", "σας", "ΣΑΣ", "ας", "ασ",
    "ａｂ", "ＡＢＣ", "Ｃ", "lo", "lo\x01", "\x01\x01", "o\x01", "20", "202", "024", "$5,", "5,0",
    "'s ", "\"q", "ed\"", "ab", "cd", "zz", "xab", "%5", "2_2", "@x.", ".co", "lph", "LPH", "人", "客户希", "户希望", "望", "单%客", "%快%",
};

const std::vector<std::string> kAddresses = {"me@qq.com", "ann@x.com", "ANN@X.COM", "a_b%c@x.com", "x.com", "an", "客户", "bob", "",
                                             "zz@none.org"};

class SearchIndex : public testing::Test {
 protected:
  void SetUp() override { write_mail(db); }

  store_test::TempDir dir;
  // The store exists once the fixture's constructor has made it.
  mb::sqlite::connection db = (config::set_user_path(dir.path().string()), create_db(),
                               store_test::open_raw(dir.file("db400.db3")));

  // Titles and contents of two accounts in three folders, UIDs out of row
  // order, one UID twice in a folder.
  static void write_mail(mb::sqlite::connection& db) {
    struct T {
      const char* box;
      int uuid;
      const char* subject;
      const char* from;
      const char* to;
      int account;
    };
    const T titles[] = {
        {"INBOX", 12, "hello", "Alpha Bet <ab@x.com>", "bob@y.com", 1},
        {"INBOX", 10, "Quarterly ALPHA report, third edition", "me <me@qq.com>", "Ann Lee <ann@x.com>", 1},
        {"INBOX", 11, "l_nch 50% off", "me@qq.com", "alpha-team <team@x.com>", 1},
        {"&XfJT0ZAB-", 3, "关于LED灯带报价的确认", "张伟 <a_b%c@x.com>", "客户 <kehu@qq.com>", 1},
        {"Junk", 5, "it's \"quoted\"", "me@qq.com", "spam@spam.com", 1},
        {"Junk", 6, "École ÉCOLE", "ann@x.com", "x@x.org", 1},
        {"INBOX", 20, "Re: 客户报价", "me@qq.com", "ANN@X.COM", 1},
        {"INBOX", 20, "客户", "me@qq.com", "ok", 1},
        {"INBOX", 21, "ＡＢ ab OK", "", "", 1},
        {"&XfJT0ZAB-", 8, "zebra", "eve@w.com", "me@qq.com", 1},
        {"INBOX", 10, "alpha contract 报价单", "ann@x.com", "ann@x.com", 2},
        {"Junk", 9, "123", "12", "2", 2},
    };
    int64_t ids[std::size(titles)] = {};
    for (size_t i = 0; i < std::size(titles); ++i) {
      const T& t = titles[i];
      auto st = db.prepare(
          "insert into mail_title (\"msg_id\", \"uuid\", \"mail_box\", \"subject\", \"to\", \"from\", \"date\", "
          "\"gm_time\", \"tag\", \"mail_uid_id\") values ('', ?, ?, ?, ?, ?, 'd', ?, '[]', ?)");
      st.bind_int64(1, t.uuid);
      st.bind_text(2, t.box);
      st.bind_text(3, t.subject);
      st.bind_text(4, t.to);
      st.bind_text(5, t.from);
      st.bind_int64(6, 2000 + static_cast<int64_t>(i));
      st.bind_int64(7, t.account);
      st.run();
      ids[i] = db.last_insert_rowid();
    }
    struct C {
      int title;
      const char* plain;  // nullptr: null
      const char* attachments;
    };
    const C contents[] = {
        {1, "the contract draft, Alpha Report", R"([{"name": "\u62a5\u4ef7.pdf", "path": "/u/attachment/1.pdf"}])"},
        {2, "contract one", "[]"},
        {2, "contract two, l_nch", "[]"},
        {0, nullptr, R"([{"name": "报价.pdf", "path": "/u/attachment/2.pdf"}])"},
        {3, "您好，附件是最新的报价单，请查收。客户希望尽快下单。确认", "[]"},
        {4, "123", "[]"},
        {5, "École et école, 50% it's", "[]"},
        {11, "12", "[\"invoice\"]"},
    };
    for (const C& c : contents) {
      auto st = db.prepare(
          "insert into mail_content (\"content\", \"title_id\", \"plain\", \"html\", \"attachments\") "
          "values ('', ?, ?, '<p>invoice</p>', ?)");
      st.bind_int64(1, ids[c.title]);
      if (c.plain) st.bind_text(2, c.plain);
      else st.bind_null(2);
      st.bind_text(3, c.attachments);
      st.run();
    }
  }

  // Titles and contents whose letters the index folds otherwise than LIKE:
  // the Kelvin sign and the long s (indexed as "k" and "s"), Greek and Latin
  // letters with case beyond ASCII, fullwidth letters; beside them the same
  // words in plain letters, and numbers.
  static void write_folding_mail(mb::sqlite::connection& db) {
    const char* const subjects[] = {
        "o\u212Aay, \u017Fir",  "okay, sir",  "ΣΑΣ ΌΛΟΥΣ", "σας όλους", "ÉCOLE", "ＡＢＣ ａｂｃ", "2024 $5,000",
        "客户希望尽快下单",
    };
    for (const char* subject : subjects) {
      auto st = db.prepare(
          "insert into mail_title (\"msg_id\", \"uuid\", \"mail_box\", \"subject\", \"to\", \"from\", \"date\", "
          "\"gm_time\", \"tag\", \"mail_uid_id\") values ('', 50, 'INBOX', ?, 'eve@w.com', 'bob@w.com', 'd', 3000, '[]', 1)");
      st.bind_text(1, subject);
      st.run();
      auto content = db.prepare(
          "insert into mail_content (\"content\", \"title_id\", \"plain\", \"html\", \"attachments\") "
          "values ('', ?, ?, '', '[]')");
      content.bind_int64(1, db.last_insert_rowid());
      content.bind_text(2, std::string(subject) + "\nhello");
      content.run();
    }
  }

  // Titles and a content whose texts hold a NUL: LIKE reads them only up to
  // it, so "ab" and "ok" are found, "cd" and "zz" are not.
  static void write_nul_mail(mb::sqlite::connection& db) {
    using namespace std::string_literals;
    auto st = db.prepare(
        "insert into mail_title (\"msg_id\", \"uuid\", \"mail_box\", \"subject\", \"to\", \"from\", \"date\", "
        "\"gm_time\", \"tag\", \"mail_uid_id\") values ('', 60, 'INBOX', ?, ?, 'me@qq.com', 'd', 4000, '[]', 1)");
    st.bind_text(1, "xab\0cd"s);
    st.bind_text(2, "kehu@qq.com\0zz"s);
    st.run();
    auto content = db.prepare(
        "insert into mail_content (\"content\", \"title_id\", \"plain\", \"html\", \"attachments\") "
        "values ('', ?, ?, '', '[]')");
    content.bind_int64(1, db.last_insert_rowid());
    content.bind_text(2, "it is ok\0zz"s);
    content.run();
  }

  // Every search of the table, through the index and through the scan.
  void expect_index_answers_as_scan() {
    Searches s(db);
    const std::shared_ptr<const search_directory::Directory> directory = search_directory::Directory::read(db);
    ASSERT_TRUE(directory);
    for (const std::string& word : kWords) {
      SCOPED_TRACE("word '" + word + "'");
      for (int64_t account : {1, 2}) {
        EXPECT_EQ(s.indexed_words(false, word, account), s.scan_words(false, word, account));
        EXPECT_EQ(s.indexed_words(true, word, account), s.scan_words(true, word, account));
      }
      if (!search_terms::exact(search_terms::lookup_pattern_word(word))) continue;
      // The account as the client may send it: compared as the column
      // compares it; and one no title has.
      const std::pair<json::value, int64_t> accounts[] = {{1, 1}, {2, 2}, {"1", 1}, {"02", 2}, {3, 3}};
      for (const auto& [sent, account] : accounts) {
        SCOPED_TRACE("account " + json::serialize(sent));
        for (const bool contents : {false, true}) {
          const auto found = s.directory_words(*directory, contents, word, sent);
          ASSERT_TRUE(found) << contents;
          std::map<std::string, json::array> scan = s.scan_words(contents, word, account);
          std::erase_if(scan, [](const auto& folder) { return folder.second.empty(); });
          EXPECT_EQ(*found, scan) << contents;
        }
      }
    }
    for (const std::string& address : kAddresses) {
      SCOPED_TRACE("address '" + address + "'");
      for (int64_t account : {1, 2}) {
        std::map<std::string, json::array> indexed = s.indexed_contact(address, account);
        EXPECT_EQ(indexed["*"], s.scan_contact_titles(address, account));
        indexed.erase("*");
        EXPECT_EQ(indexed, s.scan_contact(address, account));
      }
      for (const bool indexed : {true, false}) {
        EXPECT_EQ(s.address_texts_of_both(address, indexed), s.scan_address_texts_of_both(address)) << indexed;
      }
      EXPECT_EQ(s.counted_address_texts(address), s.scan_address_texts_of_both(address));
    }
    for (const std::vector<std::string>& company : std::vector<std::vector<std::string>>{
             {"ann@x.com"}, {"ann@x.com", "kehu@qq.com"}, {"ANN@x.com", "me@qq.com"}, {"an"}, {"nobody@none.org"}}) {
      SCOPED_TRACE("addresses " + company.front());
      for (const char* column : {"from", "to"}) {
        EXPECT_EQ(s.indexed_related(column, company), s.scan_related(column, company));
      }
    }
  }
};

const char* const kSearchObjects[] = {
    "trigger mail_title_search_insert", "trigger mail_title_search_update", "trigger mail_title_search_delete",
    "trigger mail_content_search_insert", "trigger mail_content_search_update", "trigger mail_content_search_delete",
    "table mail_title_search_terms", "table mail_content_search_terms", "table mail_title_search",
    "table mail_content_search", "table search_index_state",
    "trigger search_address_texts_insert", "trigger search_address_texts_update", "trigger search_address_texts_delete",
    "table search_address_texts",
};

TEST_F(SearchIndex, AnswersAsTheScanForEveryKindOfWord) {
  MailDao dao(dir.file("db400.db3"));
  ASSERT_TRUE(run_loop(search_index::available(dao, search_index::kTitles)));
  ASSERT_TRUE(run_loop(search_index::available(dao, search_index::kContents)));
  // Every row waiting, then every row indexed, then some of each.
  EXPECT_FALSE(run_loop(search_index::complete(dao, search_index::kTitles)));
  expect_index_answers_as_scan();
  run_loop(search_index::index_pending(dao));
  EXPECT_TRUE(run_loop(search_index::complete(dao, search_index::kTitles)));
  EXPECT_TRUE(run_loop(search_index::complete(dao, search_index::kContents)));
  expect_index_answers_as_scan();
  write_mail(db);
  expect_index_answers_as_scan();
}

// Where the index alone answers a word, its rows are the LIKE test's even
// beside letters it folds otherwise; where it does not, the rows it gives
// that LIKE does not pass are left out.
TEST_F(SearchIndex, WordsTheIndexAnswersAloneAnswerAsTheScan) {
  write_folding_mail(db);
  MailDao dao(dir.file("db400.db3"));
  run_loop(search_index::index_pending(dao));
  Searches s(db);
  // What the index holds: "oka" in the Kelvin sign's title too, "σας" in
  // the capitals' too.
  EXPECT_EQ(s.index_rows(false, "oka"), (json::array{13, 14}));
  EXPECT_EQ(s.index_rows(false, "σας"), (json::array{15, 16}));
  EXPECT_EQ(s.index_rows(true, "éco"), (json::array{7, 13}));
  expect_index_answers_as_scan();
  // Rows waiting beside indexed ones.
  write_folding_mail(db);
  expect_index_answers_as_scan();
}

TEST_F(SearchIndex, IndexedRowsKeptInStepByUpdatesAndDeletesNewRowsWait) {
  MailDao dao(dir.file("db400.db3"));
  run_loop(search_index::index_pending(dao));
  Searches s(db);
  EXPECT_EQ(s.index_rows(false, "zebra"), (json::array{10}));
  db.exec("update mail_title set \"subject\" = 'okapi' where \"subject\" = 'zebra'");
  db.exec("update mail_title set \"to\" = 'zebra crossing <z@x.com>' where \"id\" = 1");
  db.exec("update mail_title set \"tag\" = '[\"\\\\Seen\"]' where \"id\" = 2");  // a column no index holds
  db.exec("delete from mail_title where \"id\" = 7");
  db.exec("update mail_content set \"plain\" = 'zebra' where \"id\" = 2");
  db.exec("delete from mail_content where \"id\" = 5");
  db.exec("insert into mail_title (\"msg_id\", \"uuid\", \"mail_box\", \"subject\", \"to\", \"from\", \"date\", "
          "\"tag\", \"mail_uid_id\") values ('', 40, 'Junk', 'ZEBRA 客户', 'a', 'b', 'd', '[]', 1)");
  // The index holds exactly the indexed rows with the word now: nothing
  // stale; the new row waits.
  EXPECT_EQ(s.index_rows(false, "zebra"), (json::array{1}));
  EXPECT_EQ(s.index_rows(false, "okapi"), (json::array{10}));
  EXPECT_EQ(s.index_rows(false, "客户报价"), json::array());
  EXPECT_EQ(s.index_rows(true, "zebra"), (json::array{2}));
  EXPECT_EQ(s.index_rows(true, "请查收"), json::array());
  EXPECT_FALSE(run_loop(search_index::complete(dao, search_index::kTitles)));
  expect_index_answers_as_scan();
  run_loop(search_index::index_pending(dao));
  EXPECT_EQ(s.index_rows(false, "zebra"), (json::array{1, 13}));
  expect_index_answers_as_scan();
}

// A store from before the indexes: its rows wait for index_pending, and rows
// changed or deleted meanwhile are neither lost nor doubled.
TEST_F(SearchIndex, OlderRowsIndexedLaterAndNeitherLostNorDoubled) {
  for (const char* object : kSearchObjects) db.exec(std::string("drop ") + object);
  write_mail(db);  // more rows an earlier version stored
  search_index::create(db);
  MailDao dao(dir.file("db400.db3"));
  EXPECT_TRUE(run_loop(search_index::available(dao, search_index::kTitles)));
  EXPECT_FALSE(run_loop(search_index::complete(dao, search_index::kTitles)));
  EXPECT_FALSE(run_loop(search_index::complete(dao, search_index::kContents)));

  // Written before the indexing reaches them: an older row changed and one
  // deleted, and new rows.
  db.exec("update mail_title set \"subject\" = 'okapi' where \"id\" = 10");
  db.exec("delete from mail_title where \"id\" = 22");
  db.exec("update mail_content set \"plain\" = 'zebra' where \"id\" = 2");
  write_mail(db);
  expect_index_answers_as_scan();

  run_loop(search_index::index_pending(dao));
  EXPECT_TRUE(run_loop(search_index::complete(dao, search_index::kTitles)));
  EXPECT_TRUE(run_loop(search_index::complete(dao, search_index::kContents)));
  Searches s(db);
  EXPECT_EQ(s.index_rows(false, "zebra"), (json::array{34}));
  EXPECT_EQ(s.index_rows(false, "okapi"), (json::array{10}));
  EXPECT_EQ(s.index_rows(false, "alpha contract"), (json::array{11, 23, 35}));
  EXPECT_EQ(s.index_rows(true, "zebra"), (json::array{2}));
  expect_index_answers_as_scan();

  // Once more (the next start) finds nothing to do and doubles nothing.
  run_loop(search_index::index_pending(dao));
  EXPECT_EQ(s.index_rows(false, "alpha contract"), (json::array{11, 23, 35}));
}

// The index holds a text up to its first NUL and then its end marker, as
// LIKE reads it; a row is forgotten in the same form.
TEST_F(SearchIndex, TextBeforeANulIsFoundAsTheScanFindsIt) {
  write_nul_mail(db);
  MailDao dao(dir.file("db400.db3"));
  run_loop(search_index::index_pending(dao));
  Searches s(db);
  const int64_t title = 13;
  const auto holds = [](const json::array& ids, int64_t id) { return std::count(ids.begin(), ids.end(), id) == 1; };
  EXPECT_TRUE(holds(s.indexed_words(false, "ab", 1)["INBOX"], title));
  EXPECT_TRUE(holds(s.indexed_words(true, "ok", 1)["INBOX"], title));
  expect_index_answers_as_scan();
  db.exec("update mail_title set \"subject\" = 'plain' where \"id\" = 13");
  db.exec("delete from mail_content where \"title_id\" = 13");
  EXPECT_EQ(count_of(db, "select count(*) from mail_content_search_terms where \"doc\" = 9"), 0);
  expect_index_answers_as_scan();
}

// A store whose index was written in the earlier form (the marker after the
// whole value, which the tokenizer never reaches past a NUL) has its rows
// with a NUL indexed again, and its triggers made again, by the indexing
// after the next start.
TEST_F(SearchIndex, AStoreIndexedInTheEarlierFormIsMendedByTheNextIndexing) {
  MailDao dao(dir.file("db400.db3"));
  run_loop(search_index::index_pending(dao));
  // The earlier triggers: today's, each value's form undone.
  const std::regex form(R"(substr\(cast\((\w+\.\"\w+\") as text\), 1, length\(cast\(\1 as text\)\)\))");
  const json::array triggers =
      rows_of(db, "select \"name\", \"sql\" from sqlite_master where \"type\" = 'trigger' and \"name\" like 'mail_%'", {});
  ASSERT_EQ(triggers.size(), 6u);
  for (const json::value& t : triggers) {
    db.exec("drop trigger " + std::string(t.as_array().at(0).as_string()));
    db.exec(std::regex_replace(std::string(t.as_array().at(1).as_string()), form, "$1"));
  }
  ASSERT_EQ(count_of(db, "select count(*) from sqlite_master where \"sql\" like '%length(cast(%'"), 0);
  // Indexed by the earlier triggers: below the mark, as rows stored after
  // the index had indexed them all.
  db.exec("update search_index_state set \"indexed_below\" = 100");
  write_nul_mail(db);
  write_nul_mail(db);
  Searches s(db);
  EXPECT_NE(s.indexed_words(false, "ab", 1), s.scan_words(false, "ab", 1)) << "the earlier form misses them";

  search_index::create(db);  // the next start leaves the earlier triggers as they are
  EXPECT_NE(s.indexed_words(false, "ab", 1), s.scan_words(false, "ab", 1));
  run_loop(search_index::index_pending(dao));
  run_loop(search_index::index_pending(dao));  // mends once only
  EXPECT_EQ(count_of(db, "select count(*) from sqlite_master where \"sql\" like '%length(cast(%'"), 6);
  expect_index_answers_as_scan();
  // Each row is forgotten in the form it has now.
  db.exec("delete from mail_title where \"id\" >= 13");
  db.exec("delete from mail_content where \"id\" >= 9");
  EXPECT_EQ(count_of(db, "select count(*) from mail_title_search_terms where \"doc\" >= 13"), 0);
  EXPECT_EQ(count_of(db, "select count(*) from mail_content_search_terms where \"doc\" >= 9"), 0);
  expect_index_answers_as_scan();
}

// The directory answers only while it is the store's: any row added,
// deleted or moved to another folder, account or title (by any connection)
// makes it stale; a change of text alone does not, as the words come from
// the index each time.
TEST_F(SearchIndex, TheDirectoryAnswersOnlyWhileNoRowHasMovedSinceItWasRead) {
  MailDao dao(dir.file("db400.db3"));
  run_loop(search_index::index_pending(dao));
  Searches s(db);
  const struct {
    const char* change;
    bool stale;
  } changes[] = {
      {"update mail_title set \"subject\" = '客户 again' where \"id\" = 1", false},
      {"update mail_content set \"plain\" = '客户' where \"id\" = 2", false},
      {"update mail_title set \"tag\" = '[]' where \"id\" = 3", false},
      {"update mail_title set \"mail_box\" = 'Junk' where \"id\" = 8", true},
      {"update mail_title set \"mail_uid_id\" = 2 where \"id\" = 4", true},
      {"update mail_content set \"title_id\" = 9 where \"id\" = 5", true},
      {"delete from mail_title where \"id\" = 7", true},
      {"delete from mail_content where \"id\" = 1", true},
      {"insert into mail_title (\"msg_id\", \"uuid\", \"mail_box\", \"subject\", \"to\", \"from\", \"date\", "
       "\"tag\", \"mail_uid_id\") values ('', 40, 'Junk', '客户', 'a', 'b', 'd', '[]', 1)",
       true},
      {"insert into mail_content (\"content\", \"title_id\", \"plain\", \"html\", \"attachments\") "
       "values ('', 13, '报价', '', '[]')",
       true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    const std::shared_ptr<const search_directory::Directory> directory = search_directory::Directory::read(db);
    ASSERT_TRUE(directory);
    db.exec(c.change);
    for (const std::string word : {"客户", "报价"}) {
      for (const bool contents : {false, true}) {
        bool stale = false;
        const auto found = s.directory_words(*directory, contents, word, 1, &stale);
        EXPECT_EQ(stale, c.stale);
        EXPECT_EQ(found.has_value(), !c.stale);
        if (!found) continue;
        std::map<std::string, json::array> scan = s.scan_words(contents, word, 1);
        std::erase_if(scan, [](const auto& folder) { return folder.second.empty(); });
        EXPECT_EQ(*found, scan);
      }
    }
  }
  expect_index_answers_as_scan();

  // Ids too sparse to place by id: the directory places nothing, and is
  // not stale until the store changes again.
  db.exec("insert into mail_title (\"id\", \"msg_id\", \"uuid\", \"mail_box\", \"subject\", \"to\", \"from\", "
          "\"date\", \"tag\", \"mail_uid_id\") values (900000000, '', 41, 'Junk', '客户', 'a', 'b', 'd', '[]', 1)");
  const std::shared_ptr<const search_directory::Directory> sparse = search_directory::Directory::read(db);
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->usable());
  bool stale = true;
  EXPECT_FALSE(s.directory_words(*sparse, false, "客户", 1, &stale));
  EXPECT_FALSE(stale);
}

// Each text is counted once per title that holds it, so that a text goes
// with the last title that held it, whichever way the title changed.
TEST_F(SearchIndex, AddressTextsAreCountedAsTitlesComeChangeAndGo) {
  MailDao dao(dir.file("db400.db3"));
  run_loop(search_index::index_pending(dao));
  EXPECT_EQ(count_of(db, "select \"titles\" from search_address_texts where \"kind\" = 0 and \"account\" = 1 and "
                        "\"text\" = 'me@qq.com'"),
            4);
  write_mail(db);  // counted titles beside waiting ones
  Searches s(db);
  const char* const changes[] = {
      "update mail_title set \"from\" = 'New Name <ann@x.com>' where \"id\" = 6",
      "update mail_title set \"to\" = 'me@qq.com' where \"id\" = 2",
      "update mail_title set \"mail_uid_id\" = 2 where \"id\" = 3",
      "update mail_title set \"subject\" = 'no address changed' where \"id\" = 1",
      "delete from mail_title where \"id\" = 5",
      "delete from mail_title where \"from\" = 'me@qq.com'",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    db.exec(change);
    for (const std::string& address : kAddresses) {
      EXPECT_EQ(s.counted_address_texts(address), s.scan_address_texts_of_both(address)) << address;
    }
  }
  EXPECT_EQ(count_of(db, "select count(*) from search_address_texts where \"titles\" <= 0"), 0);
  // The waiting titles counted in their turn, as the rest were.
  run_loop(search_index::index_pending(dao));
  for (const std::string& address : kAddresses) {
    EXPECT_EQ(s.counted_address_texts(address), s.scan_address_texts_of_both(address)) << address;
  }
  EXPECT_EQ(count_of(db, "select sum(\"titles\") from search_address_texts"),
            2 * count_of(db, "select count(*) from mail_title"));
  db.exec("delete from mail_title");
  EXPECT_EQ(count_of(db, "select count(*) from search_address_texts"), 0);
}

TEST(SearchIndexAbsent, AStoreWithoutItHasNone) {
  store_test::TempDir dir;
  {
    mb::sqlite::connection db(dir.file("plain.db3"), mb::sqlite::open_mode::create, 5000);
    db.exec("create table t (x)");
  }
  MailDao dao(dir.file("plain.db3"));
  EXPECT_FALSE(run_loop(search_index::available(dao, search_index::kTitles)));
  // The address look-up then reads the titles, rather than failing.
  EXPECT_FALSE(run_loop(search_index::counts_address_texts(dao)));
  mb::sqlite::connection db(dir.file("plain.db3"), mb::sqlite::open_mode::read_write, 5000);
  EXPECT_FALSE(search_directory::Directory::read(db));
}

}  // namespace
