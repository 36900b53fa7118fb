// How the store commits: write-ahead log with synchronous=NORMAL where the
// folder allows it, the rollback journal where it does not. On real files;
// "unix-dotfile" is SQLite's own file layer without shared memory, as a
// network folder behaves.
#include "db/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.h"
#include "db/create_db.h"
#include "db/db.h"
#include "harness/stderr_capture.h"
#include "store_support.h"

namespace fs = std::filesystem;
using store_test::open_raw;
using store_test::read_bytes;
using store_test::run_loop;
using store_test::scalar;
using store_test::text;
using testing::HasSubstr;

namespace {

// Byte 18 of the file header: 1 for the rollback journal, 2 for WAL.
int journal_byte(const std::string& path) { return static_cast<unsigned char>(read_bytes(path).at(18)); }

std::string new_store(const store_test::TempDir& dir) {
  config::set_user_path(dir.path().string());
  mb::test::StderrCapture quiet;
  create_db();
  return config::db_path();
}

boost::json::object account(const char* name) {
  return {{"mail_user_id", 1}, {"mail_account_name", name}, {"mail_account_psd", "p"}, {"mail_setting_host", "qq.com"}};
}

TEST(StoreJournal, ANewStoreCommitsThroughTheWriteAheadLog) {
  store_test::TempDir dir;
  const std::string path = new_store(dir);
  EXPECT_EQ(journal_byte(path), 2);

  DB db(path, 2);
  run_loop(db.insert("mail_account", account("a@qq.com")));
  // Every pool connection: NORMAL (1), not SQLite's default FULL (2).
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(run_loop(db.query_sql("PRAGMA synchronous", {})).at(0).at(0), 1);
  EXPECT_TRUE(fs::exists(path + "-wal"));
  EXPECT_TRUE(fs::exists(path + "-shm"));
  auto other = open_raw(path);
  EXPECT_EQ(text(other, "select mail_account_name from mail_account"), "a@qq.com");
}

// The process dies right after a commit, with nothing copied back from the
// log: the next opener still finds the row.
TEST(StoreJournal, ACommittedRowOutlivesAKilledProcess) {
  store_test::TempDir dir;
  const std::string path = new_store(dir);
  const std::string before = read_bytes(path);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      DB db(path, 1);
      run_loop(db.insert("mail_account", account("kept@qq.com")));
      raise(SIGKILL);  // while the pool's connection is still open
    } catch (...) {
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(read_bytes(path) == before) << "the row lives in the log until a checkpoint";
  ASSERT_TRUE(fs::exists(path + "-wal"));
  EXPECT_GT(fs::file_size(path + "-wal"), 0u);

  auto db = open_raw(path);
  EXPECT_EQ(text(db, "select mail_account_name from mail_account"), "kept@qq.com");
}

TEST(StoreJournal, WithoutSharedMemoryTheRollbackJournalIsKeptAndLogged) {
  struct Case {
    const char* what;
    bool was_write_ahead;
  };
  const Case cases[] = {{"a store that never used the log", false},
                        {"a store in WAL mode moved where shared memory is missing", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_test::TempDir dir;
    const std::string path = dir.file("db400.db3");
    {
      mb::sqlite::connection db(path, mb::sqlite::open_mode::create, 5000);
      db.exec("create table t (x); insert into t values (7)");
      if (c.was_write_ahead) {
        EXPECT_EQ(use_write_ahead_log(db), "wal");
        db.exec("insert into t values (8)");
      }
    }
    ASSERT_EQ(journal_byte(path), c.was_write_ahead ? 2 : 1);

    mb::test::StderrCapture log;
    {
      mb::sqlite::connection db(path, mb::sqlite::open_mode::read_write, 5000, "unix-dotfile");
      EXPECT_EQ(use_write_ahead_log(db), "delete");
      db.exec("insert into t values (9)");
      tune_connection(db);
      EXPECT_EQ(scalar(db, "PRAGMA synchronous"), 2) << "FULL stays with the rollback journal";
    }
    EXPECT_THAT(log.text(), HasSubstr("write-ahead log unavailable, using the rollback journal"));
    EXPECT_EQ(journal_byte(path), 1);
    auto db = open_raw(path);
    EXPECT_EQ(scalar(db, "select sum(x) from t"), c.was_write_ahead ? 24 : 16);
  }
}

}  // namespace
