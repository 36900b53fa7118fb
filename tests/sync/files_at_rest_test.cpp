// What the service leaves in the user folder is its user's alone: the modes
// of everything a sync with attachments creates, and a password an older
// version stored in clear, locked on its first read.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "harness/mail_account.h"
#include "harness/mail_fixtures.h"
#include "harness/store_file.h"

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
    ASSERT_EQ(svc.post("/login", {{"mail_user_id", "7"}, {"outline", "1"}}).json().at("status"), 1);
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

}  // namespace
