// create_db and update_db on real files in a private user folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "config/config.h"
#include "db/create_db.h"
#include "store_support.h"

namespace fs = std::filesystem;
using store_test::open_raw;
using store_test::read_bytes;
using store_test::scalar;
using store_test::text;
using testing::HasSubstr;

namespace {

// Runs create_db for the user folder `dir` and hands back what it logged.
std::string create_db_in(const store_test::TempDir& dir) {
  // create_db takes no argument, so the folder reaches it only through this setting. It stays in
  // force after the call, so a later create_db without a new path would work on the same folder.
  config::set_user_path(dir.path().string());
  // GoogleTest allows one stderr capture at a time. A capture left open when create_db throws
  // would abort the next CaptureStderr, so the handler below ends it and discards the text before
  // passing the exception on. FailedUpgradeLeavesTheOlderFileAsItWas depends on that, since it
  // provokes several throws in a row.
  testing::internal::CaptureStderr();
  try {
    create_db();
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  return testing::internal::GetCapturedStderr();
}

// Checks a fresh store in three steps: the exact statement text of its tables, the default
// mail_setting rows, and the id that the next inserted setting gets.
TEST(CreateDb, EmptyFolderGetsTheSixTablesAndDefaultSettings) {
  store_test::TempDir dir;
  EXPECT_THAT(create_db_in(dir), HasSubstr("db create success"));
  // A raw connection reads the file itself, so the checks do not pass through the code that wrote
  // it.
  auto db = open_raw(dir.file("db400.db3"));

  // SQLite keeps the statement text as written, but for its leading keywords.
  const std::map<std::string, std::string> expected = {
      {"mail_setting",
       "CREATE TABLE mail_setting (\"id\" integer not null primary key autoincrement, \"host\" varchar(255) not "
       "null, \"host_type\" integer default 0, \"type\" varchar(16) not null default \"imap4\", "
       "\"imap_server_host\" varchar(255) not null, \"imap_server_port\" integer not null default 993, "
       "\"smtp_server_host\" varchar(255) not null, \"smtp_server_port\" integer not null default 465, "
       "\"enable_smtp_server_ssl\" integer default 1, \"enable_starttls\" integer default 0, "
       "\"exchange_server\" integer default 0)"},
      {"mail_account",
       "CREATE TABLE mail_account (\"id\" integer not null primary key autoincrement, \"mail_user_id\" integer "
       "not null, \"mail_account_name\" varchar(255) not null, \"mail_account_psd\" varchar(255) not null, "
       "\"status\" integer default 0, \"mail_setting_host\" varchar(255) not null)"},
      {"mail_box",
       "CREATE TABLE mail_box (\"id\" integer not null primary key autoincrement, \"mail_count\" integer not "
       "null, \"account_id\" integer not null, \"mail_box_en\" varchar(255) not null, \"mail_box_cn\" "
       "varchar(255) not null, \"update_time\" integer  NOT NULL DEFAULT 0)"},
      {"mail_title",
       "CREATE TABLE mail_title (\"id\" integer not null primary key autoincrement, \"msg_id\" varchar(512) not "
       "null, \"uuid\" integer not null, \"mail_box\" varchar(128) not null, \"subject\" varchar(255) not null, "
       "\"to\" varchar(255) not null, \"cc\" varchar(255), \"bcc\" varchar(255), \"from\" varchar(255) not "
       "null, \"date\" varchar(255) not null, \"gm_time\" int, \"tag\" varchar(255), \"mail_uid_id\" integer "
       "not null references \"mail_account\" (\"id\"))"},
      {"mail_content",
       "CREATE TABLE mail_content (\"id\" integer not null primary key autoincrement, \"content\" text, "
       "\"title_id\" integer not null references \"mail_title\" (\"id\"), \"plain\" buffer, \"html\" buffer, "
       "\"attachments\" text)"},
      {"mail_box_uidvalidity",
       "CREATE TABLE mail_box_uidvalidity (\"account_id\" integer not null, \"mail_box\" text not null, "
       "\"uidvalidity\" integer not null, primary key (\"account_id\", \"mail_box\"))"},
  };
  // Filled by table name from sqlite_master and compared as a whole map, so an unexpected extra
  // table fails the test just as an absent or altered one does.
  std::map<std::string, std::string> found;
  // The word indexes, their shadow tables and their state are the search's own (tests/db/search_index_test.cpp).
  auto st = db.prepare(
      "select name, sql from sqlite_master where type = 'table' and name <> 'sqlite_sequence' "
      "and name not like 'mail\\_%\\_search%' escape '\\' and name not like 'search\\_%' escape '\\'");
  while (st.step()) found.emplace(st.column_text(0), st.column_text(1));
  EXPECT_EQ(found, expected);

  // The default rows follow the fixed shape: ports 143/25, one domain per
  // row, hosts formed from the domain with the prefixes for each row.
  struct Row {
    std::string host, imap, smtp;
  };
  std::vector<Row> rows;
  // The column numbers used below follow this select list, not the table's own order. The order by
  // id matters too, because the host rules further down depend on a row's position.
  auto rs = db.prepare(
      "select \"id\", \"host\", \"host_type\", \"type\", \"imap_server_host\", \"imap_server_port\", "
      "\"smtp_server_host\", \"smtp_server_port\", \"enable_smtp_server_ssl\", \"enable_starttls\", "
      "\"exchange_server\" from mail_setting order by \"id\"");
  while (rs.step()) {
    SCOPED_TRACE(rs.column_text(1));
    // rows still lacks the current row here, so the first row must have id 1, the second id 2 and
    // so on, with no gap.
    EXPECT_EQ(rs.column_int64(0), static_cast<int64_t>(rows.size() + 1));
    EXPECT_EQ(rs.column_int64(2), 0);
    EXPECT_EQ(rs.column_text(3), "imap4");
    // 143 and 25 must have been written by the insert itself: a row that left the ports out would
    // show the column defaults, 993 and 465.
    EXPECT_EQ(rs.column_int64(5), 143);
    EXPECT_EQ(rs.column_int64(7), 25);
    EXPECT_EQ(rs.column_int64(8), 1);
    EXPECT_EQ(rs.column_int64(9), 0);
    EXPECT_EQ(rs.column_int64(10), 0);
    // SQLite's text for a column is valid only until the next step, so each value is copied into a
    // string of its own.
    rows.push_back({std::string(rs.column_text(1)), std::string(rs.column_text(4)), std::string(rs.column_text(6))});
  }
  // An assertion rather than an expectation, because the loop below indexes rows[3] and rows[10]
  // and would read out of range on a short result.
  ASSERT_EQ(rows.size(), 18u);
  std::set<std::string> domains;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Ids start at 1 and the vector at 0, so rows[3] is the row with id 4 and rows[10] the row
    // with id 11. The branches below test ids but index the vector.
    const size_t id = i + 1;
    const Row& r = rows[i];
    SCOPED_TRACE(r.host);
    domains.insert(r.host);
    // Row 5 has a domain of its own but uses the servers of row 4. Row 4 takes the plain branch,
    // so both end up with "imap." and "smtp." before row 4's domain.
    if (id == 5) {
      EXPECT_EQ(r.imap, rows[3].imap);
      EXPECT_EQ(r.smtp, rows[3].smtp);
    } else if (id >= 10 && id <= 13) {
      // Ids 10 to 13 share one pair of servers, named after the domain of id 11. For id 11 itself
      // that is its own domain; the other three point at a domain that is not theirs.
      EXPECT_EQ(r.imap, "imap-mail." + rows[10].host);
      EXPECT_EQ(r.smtp, "smtp-mail." + rows[10].host);
    } else if (id == 15) {
      // Id 15 has an extra "mail." label between the prefix and its own domain.
      EXPECT_EQ(r.imap, "imap.mail." + r.host);
      EXPECT_EQ(r.smtp, "smtp.mail." + r.host);
    } else {
      EXPECT_EQ(r.imap, "imap." + r.host);
      EXPECT_EQ(r.smtp, "smtp." + r.host);
    }
  }
  // The set drops duplicates, so equal sizes mean that no domain occurs twice among the 18 rows.
  EXPECT_EQ(domains.size(), rows.size());

  // The columns left out have defaults, so these three are enough. Autoincrement continues after
  // the highest id the table has ever used, so 19 also shows that no default row beyond 18 was
  // inserted and then deleted.
  db.exec("insert into mail_setting (\"host\", \"imap_server_host\", \"smtp_server_host\") values ('n.org', 'i', 's')");
  EXPECT_EQ(db.last_insert_rowid(), 19);
}

// With db400.db3 present, a further start must change neither that file nor a db.db3 next to it,
// although db.db3 alone would lead to an upgrade.
TEST(CreateDb, ExistingStoreIsLeftByteForByte) {
  store_test::TempDir dir;
  create_db_in(dir);
  {
    // The added account makes this store differ from a newly made one, so recreating it would show
    // in the byte comparison. The inner scope ends the connection before the file is copied and
    // read.
    auto db = open_raw(dir.file("db400.db3"));
    db.exec("insert into mail_account (\"mail_user_id\", \"mail_account_name\", \"mail_account_psd\", "
            "\"mail_setting_host\") values (3, 'a@qq.com', 'p', 'qq.com')");
  }
  // An older file beside it is not touched either.
  fs::copy_file(dir.file("db400.db3"), dir.file("db.db3"));
  const std::string store = read_bytes(dir.file("db400.db3"));
  const std::string older = read_bytes(dir.file("db.db3"));

  // Both files exist at this point. The log has to show that the current store was found and that
  // the presence of db.db3 did not start an upgrade.
  const std::string log = create_db_in(dir);
  EXPECT_THAT(log, HasSubstr("db exist"));
  EXPECT_THAT(log, Not(HasSubstr("db need update")));
  EXPECT_EQ(read_bytes(dir.file("db400.db3")), store);
  EXPECT_EQ(read_bytes(dir.file("db.db3")), older);
}

// The previous layout as far as the upgrade reads it; the other tables are
// already in today's form and are carried over as they are.
void make_older_store(const std::string& path, const std::string& extra_sql) {
  // The connection is local, so it is gone when the function returns and callers can read or
  // upgrade the file without a second connection open on it.
  mb::sqlite::connection db(path, mb::sqlite::open_mode::create, 5000);
  // Folders in this layout name their account by mail_account_name and mail_user_id, and keep
  // their count in box_exists. Accounts 4 and 11 have the same name under users 70 and 71, so only
  // the pair finds the right account. extra_sql runs last, so it can add rows to these tables or
  // drop them.
  db.exec(
      "create table mail_setting (\"id\" integer not null primary key autoincrement, \"host\" varchar(255) not null, "
      "\"host_type\" integer default 0, \"type\" varchar(16) not null default \"imap4\", \"imap_server_host\" "
      "varchar(255) not null, \"imap_server_port\" integer not null default 993, \"smtp_server_host\" varchar(255) "
      "not null, \"smtp_server_port\" integer not null default 465, \"enable_smtp_server_ssl\" integer default 1, "
      "\"enable_starttls\" integer default 0, \"exchange_server\" integer default 0);"
      "insert into mail_setting (\"host\", \"imap_server_host\", \"smtp_server_host\") values ('qq.com', 'imap.qq.com', 'smtp.qq.com');"
      "create table mail_account (\"id\" integer not null primary key autoincrement, \"mail_user_id\" integer not null, "
      "\"mail_account_name\" varchar(255) not null, \"mail_account_psd\" varchar(255) not null, \"status\" integer "
      "default 0, \"mail_setting_host\" varchar(255) not null);"
      "insert into mail_account values (4, 70, 'a@qq.com', 'p', 0, 'qq.com');"
      "insert into mail_account values (9, 71, 'b@163.com', 'p', 0, '163.com');"
      "insert into mail_account values (11, 71, 'a@qq.com', 'p', 0, 'qq.com');"
      "create table mail_title (\"id\" integer not null primary key autoincrement, \"msg_id\" varchar(512) not null, "
      "\"uuid\" integer not null, \"mail_box\" varchar(128) not null, \"subject\" varchar(255) not null, \"to\" "
      "varchar(255) not null, \"cc\" varchar(255), \"bcc\" varchar(255), \"from\" varchar(255) not null, \"date\" "
      "varchar(255) not null, \"gm_time\" int, \"tag\" varchar(255), \"mail_uid_id\" integer not null);"
      "insert into mail_title values (1, '<m@x>', 5, 'INBOX', 's', 't', '', '', 'f', 'd', 0, '[]', 4);"
      "create table mail_content (\"id\" integer not null primary key autoincrement, \"content\" text, "
      "\"title_id\" integer not null, \"plain\" buffer, \"html\" buffer, \"attachments\" text);"
      "create table mail_box (\"id\" integer not null primary key autoincrement, \"mail_account_name\" "
      "varchar(255) not null, \"mail_user_id\" integer not null, \"mail_box_en\" varchar(255) not null, "
      "\"mail_box_cn\" varchar(255) not null);"
      "insert into mail_box values (3, 'a@qq.com', 70, 'INBOX', '收件箱');"
      "insert into mail_box values (6, 'b@163.com', 71, '&XfJT0ZAB-', '已发送');"
      "insert into mail_box values (8, 'a@qq.com', 71, 'Junk', '垃圾邮件');"
      "create table box_exists (\"box_id\" integer not null, \"mail_exists\" integer not null);"
      "insert into box_exists values (3, 120);"
      "insert into box_exists values (6, 0);"
      "insert into box_exists values (8, 33);" +
      extra_sql);
}

// Follows one upgrade from db.db3 to db400.db3: what is logged, which folders survive and with
// which values, and what is carried over unchanged.
TEST(CreateDb, OlderStoreIsUpgradedAndMoved) {
  store_test::TempDir dir;
  // The folder with id 15 comes after two that cannot be converted, which shows that the upgrade
  // goes on past them and that they leave no gap in the new ids.
  make_older_store(dir.file("db.db3"),
                   // no account with this name and user
                   "insert into mail_box values (12, 'gone@qq.com', 70, 'Lost', '失物');"
                   // no count
                   "insert into mail_box values (14, 'a@qq.com', 70, 'Drafts', '草稿箱');"
                   "insert into mail_box values (15, 'b@163.com', 71, 'INBOX', '收件箱');"
                   "insert into box_exists values (15, 7);");
  const std::string log = create_db_in(dir);
  EXPECT_THAT(log, HasSubstr("db need update"));
  EXPECT_THAT(log, Not(HasSubstr("db create success")));
  // A folder that is dropped is named in the log, so the loss can be traced.
  EXPECT_THAT(log, HasSubstr("box Lost"));
  EXPECT_THAT(log, HasSubstr("box Drafts"));
  // The upgrade moves the store rather than copying it: the old name must be gone and the new one
  // must be a regular file.
  EXPECT_FALSE(fs::exists(dir.file("db.db3")));
  ASSERT_TRUE(fs::is_regular_file(dir.file("db400.db3")));

  auto db = open_raw(dir.file("db400.db3"));
  // The members stand in the column order of the new mail_box, and the defaulted comparison lets
  // whole vectors be compared.
  struct Box {
    int64_t id, count, account;
    std::string en, cn;
    int64_t update_time;
    bool operator==(const Box&) const = default;
  };
  std::vector<Box> boxes;
  // Selecting * and reading by position makes this a check of the column order as well as of the
  // values.
  auto st = db.prepare("select * from mail_box order by \"id\"");
  while (st.step()) {
    boxes.push_back({st.column_int64(0), st.column_int64(1), st.column_int64(2), std::string(st.column_text(3)),
                     std::string(st.column_text(4)), st.column_int64(5)});
  }
  const std::vector<Box> expected = {
      {1, 120, 4, "INBOX", "收件箱", 0},
      {2, 0, 9, "&XfJT0ZAB-", "已发送", 0},
      {3, 33, 11, "Junk", "垃圾邮件", 0},
      {4, 7, 9, "INBOX", "收件箱", 0},
  };
  EXPECT_TRUE(boxes == expected) << "folder rows differ";
  // The counts now live in mail_box, so the separate count table must be gone, and the temporary
  // table name must not remain in the finished store.
  EXPECT_EQ(scalar(db, "select count(*) from sqlite_master where name = 'box_exists'"), 0);
  EXPECT_EQ(scalar(db, "select count(*) from sqlite_master where name = 'mail_box_temp'"), 0);
  // Column order and constraints as a freshly made folder table.
  EXPECT_THAT(text(db, "select sql from sqlite_master where name = 'mail_box'"),
              HasSubstr("(\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, \"mail_count\" integer NOT NULL, "
                        "\"account_id\" integer NOT NULL, \"mail_box_en\" varchar(255) NOT NULL, \"mail_box_cn\" "
                        "varchar(255) NOT NULL, \"update_time\" integer  NOT NULL DEFAULT 0)"));
  // Everything else is carried over; no default settings are added.
  EXPECT_EQ(scalar(db, "select count(*) from mail_setting"), 1);
  EXPECT_EQ(scalar(db, "select count(*) from mail_account"), 3);
  EXPECT_EQ(text(db, "select \"msg_id\" from mail_title where \"id\" = 1"), "<m@x>");
}

// Lists the names of explicitly created indexes only. SQLite stores a null sql for the indexes it
// builds itself for constraints, such as the two-column primary key of mail_box_uidvalidity, and
// the query leaves those out.
std::set<std::string> index_names(const std::string& path) {
  auto db = open_raw(path);
  std::set<std::string> names;
  auto st = db.prepare("select name from sqlite_master where type = 'index' and sql is not null");
  while (st.step()) names.emplace(st.column_text(0));
  return names;
}

// Whichever way the store came to be, start-up leaves the lookup indexes on
// it, and a store that already has them is not written.
TEST(CreateDb, EveryStartLeavesTheLookupIndexes) {
  // The lookup indexes, and the word searches' indexes of row by id.
  const std::set<std::string> expected = {"mail_content_title",    "mail_title_account_time", "mail_title_account_uuid",
                                           "mail_title_box_uuid",   "mail_title_id_account_box", "mail_content_id_title"};
  // prepare is a plain function pointer, so the lambdas in the table must not capture anything;
  // all they need comes in through the folder argument.
  struct Case {
    const char* what;
    void (*prepare)(const store_test::TempDir&);
  };
  const Case cases[] = {
      {"new store", [](const store_test::TempDir&) {}},
      {"older store upgraded", [](const store_test::TempDir& dir) { make_older_store(dir.file("db.db3"), ""); }},
      {"kept store made before the indexes",
       [](const store_test::TempDir& dir) {
         // The first start makes a complete store, then all six indexes are dropped, which leaves
         // a store in today's layout without them. The connection ends with the lambda, before the
         // start under test.
         create_db_in(dir);
         auto db = open_raw(dir.file("db400.db3"));
         db.exec("drop index mail_title_box_uuid; drop index mail_title_account_time; drop index mail_content_title; "
                 "drop index mail_title_account_uuid; drop index mail_title_id_account_box; drop index mail_content_id_title");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder, so no case can pass on a store left by the one before it.
    store_test::TempDir dir;
    c.prepare(dir);
    create_db_in(dir);
    EXPECT_EQ(index_names(dir.file("db400.db3")), expected);
    // The first start may have added indexes. The bytes are taken after it, so the second start is
    // compared with a store that already has them and must write nothing.
    const std::string bytes = read_bytes(dir.file("db400.db3"));
    create_db_in(dir);
    EXPECT_EQ(read_bytes(dir.file("db400.db3")), bytes);
  }
}

// An upgrade that fails partway must leave db.db3 identical to the byte and no db400.db3 behind.
TEST(CreateDb, FailedUpgradeLeavesTheOlderFileAsItWas) {
  struct Case {
    const char* what;
    std::string extra_sql;
  };
  // Each statement breaks the upgrade in a different way: the first two remove a table it reads,
  // and the third already occupies the name mail_box_temp.
  const Case cases[] = {
      {"no count table", "drop table box_exists;"},
      {"no account table", "drop table mail_account;"},
      {"a leftover temporary table", "create table mail_box_temp (x);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_test::TempDir dir;
    make_older_store(dir.file("db.db3"), c.extra_sql);
    const std::string before = read_bytes(dir.file("db.db3"));
    // The capture inside create_db_in is closed on this path, which is what lets the next case
    // start its own.
    EXPECT_ANY_THROW(create_db_in(dir));
    EXPECT_EQ(read_bytes(dir.file("db.db3")), before);
    // A db400.db3 left here would be taken as the existing store at the next start, and the data
    // in db.db3 would then not be upgraded.
    EXPECT_FALSE(fs::exists(dir.file("db400.db3")));
  }
}

TEST(CreateDb, CreationThatCannotOpenTheFileFails) {
  store_test::TempDir dir;
  // The path is a subfolder that was never made. SQLite creates a database file but not its parent
  // directories, so opening must fail, and the failure has to reach the caller.
  config::set_user_path(dir.file("missing"));
  EXPECT_ANY_THROW(create_db());
  EXPECT_FALSE(fs::exists(dir.file("missing/db400.db3")));
}

}  // namespace
