// SIGTERM (how a desktop client or the system ends the service) ends it
// cleanly: what was committed is in db400.db3 itself, with no write-ahead
// log beside it, whether the service was idle or in the middle of a body
// batch, and the process returns with status 0 also when requests are still
// stuck on a mail server.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "harness/fault_proxy.h"
#include "harness/mail_account.h"
#include "harness/mail_fixtures.h"
#include "harness/store_file.h"
#include "harness/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace mb_test;

// The store file alone, copied as a user or support would copy it.
std::string copy_of_store_file(const std::string& db_path, const TempDir& into) {
  const std::string copy = (into.path() / "copy.db3").string();
  fs::copy_file(db_path, copy);
  return copy;
}

TEST(GracefulStop, AnIdleServiceLeavesEveryCommittedRowInTheStoreFile) {
  Service svc;
  const json::value added =
      svc.post("/add_setting", {{"setting", R"({"host": "stop.test", "imap_server_host": "i", "smtp_server_host": "s"})"}})
          .json();
  ASSERT_EQ(added.at("status"), 1) << added;
  ASSERT_TRUE(fs::exists(svc.db_path() + "-wal"));

  EXPECT_EQ(svc.stop(), 0);
  EXPECT_NE(svc.log().find("stopped"), std::string::npos) << svc.log();
  EXPECT_FALSE(fs::exists(svc.db_path() + "-wal"));
  TempDir copies;
  const std::string copy = copy_of_store_file(svc.db_path(), copies);
  EXPECT_EQ(store_value(copy, "select count(*) from mail_setting where host = 'stop.test'"), 1);
  EXPECT_EQ(store_value(copy, "pragma integrity_check"), "ok");
}

TEST(GracefulStop, ABodyBatchUnderWayFinishesAndItsRowsAreInTheStoreFile) {
  MailAccount env;
  add_mail(env, "INBOX", numbered_messages(60));
  sync_titles(env, "INBOX");

  // Body batches back to back until the service is gone; each reply tells
  // how many bodies it stored.
  std::atomic<int> batches{0};
  std::atomic<int> stored{0};
  std::thread client([&] {
    for (;;) {
      json::value v;
      try {
        v = env.call("/back_get_mail_content");
      } catch (const std::exception&) {
        return;  // refused: the service has stopped
      }
      if (!v.at("data").is_array() || v.at("data").as_array().empty()) return;
      stored += static_cast<int>(v.at("data").as_array().size());
      ++batches;
    }
  });
  while (batches < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(env.service().pid(), SIGTERM);
  client.join();
  EXPECT_EQ(env.service().stop(), 0);

  ASSERT_GT(stored.load(), 0);
  EXPECT_FALSE(fs::exists(env.service().db_path() + "-wal"));
  TempDir copies;
  const std::string copy = copy_of_store_file(env.service().db_path(), copies);
  // Every body a reply reported is in the file, and nothing beyond them.
  EXPECT_EQ(store_value(copy, "select count(*) from mail_content"), stored.load());
  EXPECT_EQ(store_value(copy, "select count(*) from mail_title"), 60);
  EXPECT_EQ(store_value(copy, "pragma integrity_check"), "ok");
  EXPECT_NE(env.service().log().find("stopping on signal 15"), std::string::npos);
}

// Requests still waiting on a server that went silent when the stop comes
// are given up after their grace and destroyed with the event loop: a body
// batch holding its titles' turns, a header batch holding its folder's turn,
// and requests waiting for each of those turns. What they held must still
// be there while they go, and nothing of theirs may be left for after: the
// process ends on its own with status 0 (under AddressSanitizer, a leak or a
// use after free would show here as another status).
TEST(GracefulStop, RequestsStuckOnASilentServerGoWithTheLoop) {
  mb::test::FaultProxy proxy(mb::test::Dovecot::shared().plain_port());
  MailAccount env({}, nullptr, proxy.port());
  add_mail(env, "INBOX", numbered_messages(12));
  sync_titles(env, "INBOX");
  const std::string newest = title_id_of(env, "INBOX", 12);

  proxy.stall(true);
  const Fields folder = {{"mail_box", "INBOX"}};
  const std::vector<std::pair<std::string, Fields>> stuck = {
      {"/back_get_mail_content", {}},                   // holds the turns of UIDs 12 down to 9
      {"/back_get_mail_title", folder},                 // holds the folder's turn
      {"/get_mail_content", {{"title_id", newest}}},    // waits for UID 12's turn
      {"/back_get_mail_title", folder},                 // waits for the folder's turn
  };
  std::vector<std::future<void>> clients;
  for (const auto& request : stuck) {
    // Copied by name: clang 14 cannot capture a structured binding.
    clients.push_back(std::async(std::launch::async, [&env, route = request.first, fields = request.second] {
      try {
        env.call(route, fields);
      } catch (const std::exception&) {
        // No reply: the service gave the request up and ended.
      }
    }));
    // In this order, so that each waits where it is meant to.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_GT(proxy.held_bytes(), 0u) << "the requests reached the server";

  ::kill(env.service().pid(), SIGTERM);
  EXPECT_TRUE(wait_until([&] { return env.service().log().find("\nstopped\n") != std::string::npos; },
                         std::chrono::seconds(20)))
      << env.service().log();
  // It ends by itself: a second signal here would only cut its wind-down short.
  EXPECT_EQ(env.service().wait_exit(std::chrono::seconds(20)), std::optional<int>(0)) << env.service().log();
  for (auto& client : clients) client.get();

  const std::string log = env.service().log();
  EXPECT_NE(log.find(std::to_string(stuck.size()) + " requests still running after 5 s"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(env.service().db_path() + "-wal"));
  EXPECT_EQ(store_value(env.service().db_path(), "select count(*) from mail_title"), 12);
  proxy.stall(false);
}

}  // namespace
