// The account registry on its own: registration order, replacement by name,
// and the account id as the routes send it (Python int() rules: blanks and
// tabs around it, a sign before it).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "serivces/account_manager.h"

namespace {

std::shared_ptr<Account> account(int64_t id, const std::string& name) {
  return std::make_shared<Account>(id, name, "secret", "smtp.example.test", 465, "imap.example.test", 993, true,
                                   false, "example.test");
}

TEST(AccountRegistry, ById) {
  AccountManager registry;
  registry.updateAccount(account(7, "a@example.test"));
  registry.updateAccount(account(-3, "b@example.test"));
  registry.updateAccount(account(7, "c@example.test"));  // same id: the first registered wins
  const struct {
    std::string text;
    std::optional<std::string> found;  // nullopt: refused
  } cases[] = {
      {"7", "a@example.test"},  {" \t7\t ", "a@example.test"}, {"+7", "a@example.test"},
      {"007", "a@example.test"}, {"-3", "b@example.test"},      {"8", ""},
      {"", std::nullopt},        {" ", std::nullopt},           {"7a", std::nullopt},
      {"1_0", std::nullopt},     {"7\n", std::nullopt},         {"- 3", std::nullopt},
      {"++7", std::nullopt},     {"7.0", std::nullopt},         {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    if (!c.found) {
      EXPECT_THROW(registry.getAccountByid(c.text), std::invalid_argument) << '"' << c.text << '"';
      continue;
    }
    const std::shared_ptr<Account> found = registry.getAccountByid(c.text);
    EXPECT_EQ(found ? found->username : "", *c.found) << '"' << c.text << '"';
  }
}

TEST(AccountRegistry, ByNameReplacesAndRemoves) {
  AccountManager registry;
  registry.updateAccount(account(1, "a@example.test"));
  registry.updateAccount(account(2, "a@example.test"));
  ASSERT_TRUE(registry.hasAccount("a@example.test"));
  EXPECT_EQ(registry.getAccount("a@example.test")->id, 2);
  EXPECT_EQ(registry.getAccount("A@example.test"), nullptr) << "names are matched exactly";
  registry.removeAccount("a@example.test");
  EXPECT_FALSE(registry.hasAccount("a@example.test"));
}

}  // namespace
