// The RAII layer over SQLite on a real file: what it must never do silently
// (create a store that is not there, keep writes of a transaction that did
// not commit, cut values at a zero byte, keep old bindings for the next run)
// and the failures it hands on with SQLite's own code and text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "harness/temp_dir.h"
#include "sqlite/sqlite.h"

namespace {

using mb::sqlite::column_type;
using mb::sqlite::connection;
using mb::sqlite::open_mode;
using mb::sqlite::transaction;

int64_t count_rows(connection& db) {
  auto st = db.prepare("select count(*) from t");
  EXPECT_TRUE(st.step());
  return st.column_int64(0);
}

TEST(Sqlite, OpeningAMissingFileForReadingAndWritingCreatesNothing) {
  mb_test::TempDir dir;
  const std::string path = dir.file("missing.db3");
  try {
    connection db(path, open_mode::read_write, 100);
    FAIL() << "opened a file that is not there";
  } catch (const mb::sqlite::error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Sqlite, ATransactionKeepsItsWritesOnlyWhenCommitted) {
  mb_test::TempDir dir;
  connection db(dir.file("store.db3"), open_mode::create, 100);
  db.exec("create table t (v integer)");
  {
    transaction tx(db);
    db.exec("insert into t values (1)");
  }
  EXPECT_EQ(count_rows(db), 0);
  {
    transaction tx(db, transaction::kind::immediate);
    db.exec("insert into t values (2)");
    tx.commit();
  }
  EXPECT_EQ(count_rows(db), 1);
  // A transaction left by a failure mid-way is rolled back and the
  // connection takes the next one.
  try {
    transaction tx(db);
    db.exec("insert into t values (3)");
    db.exec("insert into no_such_table values (4)");
    tx.commit();
  } catch (const mb::sqlite::error&) {
  }
  EXPECT_EQ(count_rows(db), 1);
  transaction again(db);
  again.commit();
}

TEST(Sqlite, TextAndBlobValuesKeepEveryByte) {
  mb_test::TempDir dir;
  connection db(dir.file("store.db3"), open_mode::create, 100);
  db.exec("create table t (v)");
  const std::string text("a\0b \xe4\xb8\xad", 7);
  auto insert = db.prepare("insert into t values (?)");
  insert.bind_text(1, text);
  insert.run();
  db.exec("insert into t values (x'00ff0041')");
  auto st = db.prepare("select v from t order by rowid");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.type(0), column_type::text);
  EXPECT_EQ(st.column_text(0), text);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.type(0), column_type::blob);
  EXPECT_EQ(st.column_text(0), std::string_view("\x00\xff\x00\x41", 4));
  EXPECT_FALSE(st.step());
}

TEST(Sqlite, AResetStatementRunsAgainWithNothingBound) {
  mb_test::TempDir dir;
  connection db(dir.file("store.db3"), open_mode::create, 100);
  db.exec("create table t (v)");
  auto insert = db.prepare("insert into t values (?)");
  insert.bind_int64(1, 42);
  insert.run();
  insert.reset();
  insert.run();
  auto st = db.prepare("select v from t order by rowid");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int64(0), 42);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.type(0), column_type::null);
}

TEST(Sqlite, FailuresCarrySqlitesCodeAndText) {
  mb_test::TempDir dir;
  connection db(dir.file("store.db3"), open_mode::create, 100);
  db.exec("create table t (v integer primary key)");
  db.exec("insert into t values (1)");
  try {
    auto st = db.prepare("insert into t values (?)");
    st.bind_int64(1, 1);
    st.run();
    FAIL() << "a second row with the same key was taken";
  } catch (const mb::sqlite::error& e) {
    EXPECT_EQ(e.code() & 0xff, 19) << e.what();  // SQLITE_CONSTRAINT
    EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos) << e.what();
  }
  try {
    db.prepare("select v from nowhere");
    FAIL() << "a statement on a missing table was prepared";
  } catch (const mb::sqlite::error& e) {
    EXPECT_NE(std::string(e.what()).find("nowhere"), std::string::npos) << e.what();
  }
}

// A writer waits for another connection's lock up to its busy timeout, then
// fails with SQLITE_BUSY rather than waiting for ever.
TEST(Sqlite, AWriterWaitsForALockUpToItsTimeout) {
  mb_test::TempDir dir;
  const std::string path = dir.file("store.db3");
  connection holder(path, open_mode::create, 100);
  holder.exec("create table t (v)");
  transaction held(holder, transaction::kind::immediate);
  connection writer(path, open_mode::read_write, 200);
  const auto start = std::chrono::steady_clock::now();
  try {
    writer.exec("insert into t values (1)");
    FAIL() << "wrote past another connection's lock";
  } catch (const mb::sqlite::error& e) {
    EXPECT_EQ(e.code() & 0xff, 5) << e.what();  // SQLITE_BUSY
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

}  // namespace
