// What the service leaves in the user folder is its user's alone: the modes
// of everything a sync with attachments creates, a password an older version
// stored in clear, locked on its first read, and an older version's user
// folder as the next start leaves it.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "harness/mail_account.h"
#include "harness/mail_fixtures.h"
#include "harness/store_file.h"
#include "sqlite/sqlite.h"

namespace {

namespace fs = std::filesystem;
using namespace mb_test;

TEST(FilesAtRest, OwnerOnlyAfterASyncWithAttachments) {
  MailAccount env;
  add_mail(env, "INBOX", {with_chinese_attachment()});
  sync_titles(env, "INBOX");
  const boost::json::value bodies = env.call("/back_get_mail_content");
  ASSERT_EQ(bodies.at("data").as_array().size(), 1u) << bodies;

  const fs::path dir = env.service().user_dir();
  // Each kind the service makes must be there to be looked at.
  for (const char* name : {"db400.db3", "db400.db3-wal", "db400.db3-shm", "mailbackend.key", "attachment"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  int attachment_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0) << entry.path();
    EXPECT_EQ(info.st_mode & 077, 0u) << entry.path() << " has mode " << std::oct << (info.st_mode & 0777);
    if (entry.is_regular_file() && entry.path().parent_path().filename() == "attachment") ++attachment_files;
  }
  EXPECT_GE(attachment_files, 1);
}

TEST(FilesAtRest, AClearPasswordIsLockedOnItsFirstRead) {
  TempDir user;
  const auto stored = [&] {
    return std::string(
        store_value(user.path() / "db400.db3", "select mail_account_psd from mail_account where id = 1").as_string());
  };
  {
    ServiceOptions options;
    options.user_dir = user.path();
    Service svc(options);
    // As an older version left it.
    store_rows(svc.db_path(),
               "insert into mail_account (id, mail_user_id, mail_account_name, mail_account_psd, mail_setting_host) "
               "values (1, 7, 'old@qq.com', 'clear-secret', 'qq.com')");
    const HttpResponse login = svc.post("/login", {{"mail_user_id", "7"}, {"outline", "1"}});
    ASSERT_EQ(login.json().at("status"), 1);
    EXPECT_EQ(login.body.find("clear-secret"), std::string::npos) << "the reply carries the locked form";
    EXPECT_TRUE(stored().starts_with("enc1:")) << stored();
    EXPECT_EQ(stored().find("clear-secret"), std::string::npos);
  }
  // The next start reads it back under the same key, and leaves it as it is.
  const std::string locked = stored();
  ServiceOptions options;
  options.user_dir = user.path();
  Service svc(options);
  EXPECT_EQ(svc.post("/login", {{"mail_user_id", "7"}, {"outline", "1"}}).json().at("status"), 1);
  EXPECT_EQ(stored(), locked);
}

// An older version's user folder as it leaves it when it ends in a crash:
// a password kept in clear, the remains of one deleted, the write-ahead log
// still beside the store, and everything readable by all (0644 and 0755).
TEST(FilesAtRest, WhatAnOlderVersionLeftIsLockedAndOwnerOnlyAfterStart) {
  TempDir user;
  TempDir elsewhere;
  const std::string store = user.file("db400.db3");
  const fs::path attachments = user.path() / "attachment";
  {
    ServiceOptions options;
    options.user_dir = user.path();
    Service older(options);
    // Its store connections open: the test's own close below then leaves
    // the log as it is.
    ASSERT_EQ(older.post("/get_setting", {{"mail_account_name", "a@qq.com"}}).json().at("status"), 1);
    // What older versions deleted stayed in free pages (Debian's SQLite
    // zeroes them by default, others do not): a long value spills into
    // pages of its own, freed with the row.
    mb::sqlite::connection db(store, mb::sqlite::open_mode::read_write, 5000);
    db.exec("PRAGMA secure_delete=OFF;"
            "insert into mail_account (id, mail_user_id, mail_account_name, mail_account_psd, mail_setting_host) "
            "values (1, 7, 'old@qq.com', 'clear-secret', 'qq.com'), "
            "(2, 7, 'gone@qq.com', hex(zeroblob(4000)) || 'gone-secret', 'qq.com');"
            "delete from mail_account where id = 2");
    db.close();
    ::kill(older.pid(), SIGKILL);
    older.stop();
  }
  for (const char* secret : {"clear-secret", "gone-secret"})
    ASSERT_NE(read_file(store + "-wal").find(secret), std::string::npos) << "the log must hold " << secret;
  write_file(user.file("mailbackend.key"), std::string(32, 'k'));
  fs::create_directories(attachments / "2019");
  write_file((attachments / "1550000000_a.txt").string(), "a");
  write_file((attachments / "2019" / "b.png").string(), "b");
  write_file(elsewhere.file("not-ours.txt"), "c");
  fs::create_symlink(elsewhere.file("not-ours.txt"), attachments / "link.txt");
  for (const fs::path& path : {fs::path(store), fs::path(store + "-wal"), fs::path(store + "-shm"),
                               user.path() / "mailbackend.key", attachments / "1550000000_a.txt",
                               attachments / "2019" / "b.png", fs::path(elsewhere.file("not-ours.txt"))})
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0) << path;
  for (const fs::path& path : {attachments, attachments / "2019"}) ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;

  ServiceOptions options;
  options.user_dir = user.path();
  Service svc(options);
  const HttpResponse login = svc.post("/login", {{"mail_user_id", "7"}, {"outline", "1"}});
  EXPECT_EQ(login.body.find("clear-secret"), std::string::npos) << login.body;
  EXPECT_TRUE(std::string(login.json().at("data").at(0).at("mail_account_psd").as_string()).starts_with("enc1:"));
  EXPECT_TRUE(svc.log().find("locked 1 password(s)") != std::string::npos) << svc.log();
  for (const std::string& file : {store, store + "-wal"}) {
    if (!fs::exists(file)) continue;
    const std::string bytes = read_file(file);
    for (const char* secret : {"clear-secret", "gone-secret"})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << file;
  }
  for (const auto& entry : fs::recursive_directory_iterator(user.path())) {
    if (entry.is_symlink()) continue;
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0) << entry.path();
    EXPECT_EQ(info.st_mode & 0777, entry.is_directory() ? 0700u : 0600u)
        << entry.path() << " has mode " << std::oct << (info.st_mode & 0777);
  }
  struct stat outside {};
  ASSERT_EQ(::stat(elsewhere.file("not-ours.txt").c_str(), &outside), 0);
  EXPECT_EQ(outside.st_mode & 0777, 0644u) << "a link's target outside the folder is not the service's to change";
}

}  // namespace
