// /add_setting and the account registry, on a real store file: a changed
// setting empties the registry, anything else leaves it alone.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "db/create_db.h"
#include "db/dao.h"
#include "handle/handler_tree.h"
#include "handle/mail_handler_setting.h"
#include "harness/temp_dir.h"
#include "serivces/account_manager.h"
#include "serivces/oauth_signins.h"
#include "serivces/sync_state.h"

namespace {

// The store every test of this binary works on, made before any runs.
std::unique_ptr<MailDao> store;
// Each request served below gets this same registry, so the test can look at it afterwards and see
// what the handler did.
AccountManager registry;

class StoreEnvironment : public testing::Environment {
 public:
  // The order matters: the user path is set before create_db() and config::db_path() run, and the
  // store is opened last, once the database has been created.
  void SetUp() override {
    dir_ = std::make_unique<mb_test::TempDir>("mb-handle");
    config::set_user_path(dir_->path());
    create_db();
    store = std::make_unique<MailDao>(config::db_path());
  }
  // The store is dropped before the folder object, so it is not left open on a file whose folder
  // is going away.
  void TearDown() override {
    store.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<mb_test::TempDir> dir_;
};
// googletest takes ownership of the environment, hence the bare new. Registration happens during
// static initialisation, before main runs the tests.
[[maybe_unused]] testing::Environment* const store_environment = testing::AddGlobalTestEnvironment(new StoreEnvironment);

// Sign-ins and sync state are new for each call; only the store and the registry carry over from
// one request to the next.
boost::json::value serve_add_setting(const std::string& setting) {
  OAuthSignIns sign_ins;
  SyncState sync;
  const auto handler = make_handler<AddSetting>({*store, registry, sign_ins, sync});
  mb::http::request req;
  req.method = "POST";
  req.path = req.target = "/add_setting";
  req.args["setting"] = {setting};
  boost::asio::io_context ioc;
  auto reply = boost::asio::co_spawn(ioc, handler->serve(std::move(req)), boost::asio::use_future);
  // The coroutine runs inside this call. Without it nothing would complete the future and
  // reply.get() would block.
  ioc.run();
  return boost::json::parse(reply.get().body);
}

TEST(AddSetting, EmptiesTheRegistryOnlyAfterAnUpdate) {
  const struct {
    const char* name;
    std::string setting;
    int status;
    bool registry_emptied;
  } cases[] = {
      {"update", R"({"id": 1, "smtp_server_port": 25})", 1, true},
      {"update_of_no_row", R"({"id": 424242, "smtp_server_port": 25})", 1, true},
      {"failed_update", R"({"id": 1, "no_such_column": 25})", 0, false},
      {"new_host", R"({"host": "fresh.example", "imap_server_host": "i", "smtp_server_host": "s"})", 1, false},
      {"existing_host", R"({"host": "qq.com", "imap_server_host": "i", "smtp_server_host": "s"})", 0, false},
  };
  for (const auto& c : cases) {
    // Each case starts with exactly one account, so whether it is still there afterwards depends
    // on that case's request alone.
    registry.removeAll();
    registry.updateAccount(std::make_shared<Account>(7, "someone@qq.com", "secret", "smtp.qq.com", 465,
                                                     "imap.qq.com", 993, true, false, "qq.com"));
    const boost::json::value reply = serve_add_setting(c.setting);
    EXPECT_EQ(reply.at("status"), c.status) << c.name << ": " << boost::json::serialize(reply);
    EXPECT_EQ(registry.hasAccount("someone@qq.com"), !c.registry_emptied) << c.name;
  }
  registry.removeAll();
}

}  // namespace
