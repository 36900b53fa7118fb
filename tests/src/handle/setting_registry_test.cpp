// /add_setting and the account registry, on a real store file: a changed
// setting empties the registry, anything else leaves it alone.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "handle/mail_handler_setting.h"
#include "harness/process_store.h"
#include "serivces/account_manager.h"

namespace {

// The store file is the process's own, so a row added by one case is still there for the next.
boost::json::value serve_add_setting(const std::string& setting) {
  return mb_test::serve_on_process_store<AddSetting>("/add_setting", {{"setting", setting}});
}

TEST(AddSetting, EmptiesTheRegistryOnlyAfterAnUpdate) {
  AccountManager& registry = mb_test::process_registry();
  const struct {
    const char* name;
    std::string setting;
    int status;
    // An update that matches no row still replies 1 and still empties the registry, while a failed
    // update and both host cases keep it.
    bool registry_emptied;
  } cases[] = {
      {"update", R"({"id": 1, "smtp_server_port": 25})", 1, true},
      {"update_of_no_row", R"({"id": 424242, "smtp_server_port": 25})", 1, true},
      {"failed_update", R"({"id": 1, "no_such_column": 25})", 0, false},
      {"new_host", R"({"host": "fresh.example", "imap_server_host": "i", "smtp_server_host": "s"})", 1, false},
      {"existing_host", R"({"host": "qq.com", "imap_server_host": "i", "smtp_server_host": "s"})", 0, false},
  };
  for (const auto& c : cases) {
    // Each case starts with exactly one known account, whatever the previous case left, so
    // hasAccount alone shows whether the registry was emptied.
    registry.removeAll();
    registry.updateAccount(std::make_shared<Account>(7, "someone@qq.com", "secret", "smtp.qq.com", 465,
                                                     "imap.qq.com", 993, true, false, "qq.com"));
    const boost::json::value reply = serve_add_setting(c.setting);
    EXPECT_EQ(reply.at("status"), c.status) << c.name << ": " << boost::json::serialize(reply);
    EXPECT_EQ(registry.hasAccount("someone@qq.com"), !c.registry_emptied) << c.name;
  }
  // The registry is shared by the whole process, so the test account must not stay behind for
  // other tests.
  registry.removeAll();
}

}  // namespace
