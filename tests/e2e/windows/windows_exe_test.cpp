// The Windows build (mailbackend.exe) under Wine, driven over HTTP from Linux
// against the same private Dovecot and SMTP server as the rest of the suite.
// Runs when MB_WINDOWS_EXE names the .exe and WINEPREFIX a prepared prefix
// (scripts/windows/test.sh); otherwise every case is skipped.
//
// The user folder has Chinese characters and a blank in its name and is
// given to the service as a drive path (Wine's Z: is the Linux root), so the
// paths in replies take the Windows form: <folder>/attachment\<file>.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "harness/dovecot.h"
#include "harness/mail_account.h"
#include "harness/mail_fixtures.h"
#include "harness/service.h"
#include "harness/smtp_server.h"
#include "harness/temp_dir.h"
#include "platform/utf8_path.h"

namespace {

namespace json = boost::json;
using namespace mb_test;

const char* windows_exe() {
  const char* exe = std::getenv("MB_WINDOWS_EXE");
  return exe != nullptr && *exe != '\0' ? exe : nullptr;
}

// The Linux path as Wine's drive Z: shows it.
std::string drive_path(const std::string& linux_path) {
  std::string out = "Z:" + linux_path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// A user folder whose name holds Chinese characters and a blank, inside a
// temporary folder of the test's own.
struct WindowsUserFolder {
  TempDir temp{"mb-wine"};
  std::string path = mb::platform::path_utf8(temp.path()) + "/用户 文件夹";
  WindowsUserFolder() { std::filesystem::create_directory(mb::platform::utf8_path(path)); }
  std::string argument() const { return drive_path(path); }
};

ServiceOptions under_wine(const WindowsUserFolder& folder, std::vector<std::string> options = {}) {
  ServiceOptions o;
  o.launcher = {"/usr/bin/wine"};
  o.binary = windows_exe();
  o.user_dir = folder.path;
  o.user_dir_argument = folder.argument();
  o.options = std::move(options);
  o.env = {{"WINEDEBUG", "-all"}};
  o.start_timeout = std::chrono::milliseconds(120000);
  return o;
}

class WindowsExe : public testing::Test {
 protected:
  void SetUp() override {
    if (windows_exe() == nullptr) GTEST_SKIP() << "MB_WINDOWS_EXE is not set (scripts/windows/test.sh sets it)";
  }
};

// multipart/mixed with a Chinese subject and an attachment named 报价单.pdf.
std::string quote_message() {
  return raw_message({"From: 客户 <buyer@example.test>", "To: sales@example.test",
                      "Subject: =?UTF-8?B?5oql5Lu35Y2V?=", "Date: Tue, 15 Dec 2026 10:00:00 +0800",
                      "Message-ID: <quote-1@example.test>", "MIME-Version: 1.0",
                      "Content-Type: multipart/mixed; boundary=\"b1\""},
                     "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                     "请查收报价单。\r\n"
                     "--b1\r\nContent-Type: application/pdf\r\n"
                     "Content-Disposition: attachment; filename=\"=?UTF-8?B?5oql5Lu35Y2VLnBkZg==?=\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b1--\r\n");
}

TEST_F(WindowsExe, AccountFoldersHeadersBodiesAndAttachmentsInAChineseUserFolder) {
  const WindowsUserFolder folder;
  MailAccount env({"&g0l6P3ux-"}, nullptr, 0, under_wine(folder));
  EXPECT_NE(env.service().log().find("db create success"), std::string::npos);

  const json::value test = env.service().get("/test").json();
  EXPECT_EQ(test.at("data"), "ceshi") << test;

  const json::value login = env.service().post("/login", {{"mail_user_id", "7"}, {"outline", "0"}}).json();
  EXPECT_NE(login.at("status"), 0) << login;

  const json::value boxes = env.call("/update_boxlist");
  EXPECT_NE(boxes.at("status"), 0) << boxes;
  EXPECT_EQ(env.value("select count(*) from mail_box where mail_box_en = '&g0l6P3ux-'"), 1);

  add_mail(env, "INBOX", {quote_message(), numbered_message(2)});
  sync_titles(env, "INBOX");
  EXPECT_EQ(env.value("select count(*) from mail_title"), 2);
  EXPECT_EQ(text(env.value("select subject from mail_title where uuid = 1")), "报价单");

  const json::value bodies = env.call("/back_get_mail_content");
  ASSERT_EQ(bodies.at("status"), 3) << bodies;
  const std::string stored = text(env.value("select attachments from mail_content c join mail_title t "
                                            "on t.id = c.title_id where t.uuid = 1"));
  const json::array attachments = json::parse(stored).as_array();
  ASSERT_EQ(attachments.size(), 1u) << stored;
  EXPECT_EQ(text(attachments[0].at("name")), "报价单.pdf");
  // The folder joined as given, then "\" before the file: D:\data\u1/attachment\<seconds>_报价单.pdf.
  const std::string path = text(attachments[0].at("path"));
  const std::string prefix = folder.argument() + "/attachment\\";
  ASSERT_TRUE(path.starts_with(prefix)) << path;
  EXPECT_TRUE(path.ends_with("_报价单.pdf")) << path;
  const std::string on_linux = folder.path + "/attachment/" + path.substr(prefix.size());
  EXPECT_EQ(read_file(on_linux), "%PDF-1.4\n");
  EXPECT_NE(text(env.value("select plain from mail_content c join mail_title t on t.id = c.title_id "
                           "where t.uuid = 1")).find("请查收报价单"), std::string::npos);
}

TEST_F(WindowsExe, SendMailWithAChineseAttachmentReachesTheMailbox) {
  const WindowsUserFolder folder;
  mb::test::Dovecot& dovecot = mb::test::Dovecot::shared();
  const std::string password = "wine-secret";
  const std::string user = dovecot.unique_user(password);
  mb::test::SmtpServer::Options smtp_options;
  smtp_options.user = user;
  smtp_options.password = password;
  smtp_options.lmtp_port = dovecot.lmtp_port();
  mb::test::SmtpServer smtp(smtp_options);

  Service svc(under_wine(folder));
  json::object setting{{"imap_server_host", "localhost"}, {"imap_server_port", dovecot.plain_port()},
                       {"smtp_server_host", "localhost"}, {"smtp_server_port", smtp.port()},
                       {"exchange_server", 0},             {"enable_starttls", 0}};
  const json::value added = svc.post("/auth_login", {{"account", user},
                                                     {"userid", "7"},
                                                     {"pwd", password},
                                                     {"mail_setting", json::serialize(setting)}})
                                .json();
  ASSERT_EQ(added.at("errmsg"), "login imap server success") << added;

  write_file(folder.path + "/报价单.txt", "price list\n");
  json::array parts{json::object{{"type", "text/html"}, {"content", "<p>您好</p>"}},
                    json::object{{"type", "attachment"},
                                 {"file_path", folder.argument() + "\\报价单.txt"},
                                 {"filename", "报价单.txt"}}};
  const json::value sent =
      svc.post("/send_mail", {{"mail_account_name", user},
                              {"headers", json::serialize(json::object{{"subject", "季度报价"}, {"to", user}})},
                              {"parts", json::serialize(parts)},
                              {"receivers", json::serialize(json::array{json::value(user)})}})
          .json();
  EXPECT_EQ(sent.at("errmsg"), "success") << sent;
  const auto messages = smtp.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].tls);
  EXPECT_EQ(messages[0].login, user);
  EXPECT_NE(messages[0].data.find("cHJpY2UgbGlzdAo="), std::string::npos) << "the attachment's bytes, base64";
}

TEST_F(WindowsExe, AStoreOutlivesAnEndedProcess) {
  const WindowsUserFolder folder;
  {
    MailAccount env({}, nullptr, 0, under_wine(folder));
    add_mail(env, "INBOX", numbered_messages(3));
    sync_titles(env, "INBOX");
    // Ended without warning (TerminateProcess, a crash, power loss): what was
    // committed stays.
    ::kill(env.service().pid(), SIGKILL);
    env.service().stop();
  }
  Service again(under_wine(folder));
  EXPECT_NE(again.log().find("db exist"), std::string::npos) << again.log();
  EXPECT_EQ(store_value(again.db_path(), "select count(*) from mail_title"), 3);
  EXPECT_EQ(store_value(again.db_path(), "select count(*) from mail_account"), 1);
}

TEST_F(WindowsExe, CtrlCStopsItCleanly) {
  // Wine turns SIGINT into the console's Ctrl+C event, as a console window
  // gives it on Windows: the service closes the store and ends by itself.
  const WindowsUserFolder folder;
  Service svc(under_wine(folder));
  ASSERT_EQ(svc.get("/test").json().at("status"), 1);
  ::kill(svc.pid(), SIGINT);
  EXPECT_TRUE(svc.wait_for_log("stopping on Ctrl+C", std::chrono::milliseconds(30000))) << svc.log();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (svc.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(svc.running()) << "still running 30 s after Ctrl+C\n" << svc.log();
  EXPECT_EQ(svc.stop(), 0) << svc.log();
  EXPECT_NE(svc.log().find("stopped"), std::string::npos) << svc.log();
}

TEST_F(WindowsExe, ATakenPortIsPassedOver) {
  // Wine's netstat lists no listening sockets, so the port check finds the
  // port free; listening there then fails and the next port is taken.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const uint16_t port = taken.local_endpoint().port();
  const WindowsUserFolder folder;
  ServiceOptions options = under_wine(folder);
  options.port = port;
  Service svc(options);
  EXPECT_GT(svc.port(), port);
  EXPECT_EQ(svc.get("/test").json().at("status"), 1);
}

}  // namespace
