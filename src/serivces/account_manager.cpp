#include "serivces/account_manager.h"

#include <charconv>
#include <stdexcept>

#include "log/log.h"

AccountManager& AccountManager::instance() {
  static AccountManager registry;
  return registry;
}

AccountManager& accountManagerInstance = AccountManager::instance();

void AccountManager::updateAccount(std::shared_ptr<Account> account) {
  const std::string name = account->username;
  for (auto& [key, value] : accounts_) {
    if (key == name) {
      mb::log::info("account{" + name + "} has existed, update the detail");
      value = std::move(account);
      return;
    }
  }
  accounts_.emplace_back(name, std::move(account));
}

bool AccountManager::hasAccount(std::string_view name) const { return getAccount(name) != nullptr; }

void AccountManager::removeAccount(std::string_view name) {
  std::erase_if(accounts_, [&](const auto& entry) { return entry.first == name; });
}

std::shared_ptr<Account> AccountManager::getAccount(std::string_view name) const {
  for (const auto& [key, value] : accounts_) {
    if (key == name) return value;
  }
  return nullptr;
}

std::shared_ptr<Account> AccountManager::getAccountByid(std::string_view id) const {
  std::string_view digits = id;
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(id) + "'");
  }
  return getAccountByid(value);
}

std::shared_ptr<Account> AccountManager::getAccountByid(int64_t id) const {
  for (const auto& [key, value] : accounts_) {
    if (value->id == id) return value;
  }
  return nullptr;
}

void AccountManager::removeAll() { accounts_.clear(); }
