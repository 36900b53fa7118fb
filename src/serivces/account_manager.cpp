#include "serivces/account_manager.h"

#include <boost/asio/this_coro.hpp>

#include <stdexcept>

#include "log/log.h"
#include "serivces/mail_failure.h"
#include "serivces/mailproxy.h"
#include "text/ascii.h"
#include "text/decimal.h"

// Out of line: the read-ahead cache is only declared in the header.
Account::~Account() = default;

boost::asio::awaitable<std::shared_ptr<MailProxy>> Account::get_mail_proxy() {
  // The request that awaits us may be the account's last holder.
  auto self = shared_from_this();
  if (!loop_) loop_ = co_await boost::asio::this_coro::executor;
  std::string reason;
  if (!idle_proxy_set) {
    auto settled = own_login_running() ? own_login_ : login(self, nullptr);
    // The account has taken a failure in (its slots stay empty): told below,
    // with the reason /auth_login gives for the same cause.
    const auto settled_as = co_await attempt(settled->wait());
    if (settled_as.failure) reason = settled_as.failure->text();
  }
  if (!idle_proxy_set && oauth && oauth->needs_sign_in()) throw std::runtime_error(oauth->sign_in_again_message());
  if (!idle_proxy_set) throw std::runtime_error(username + "登录异常" + (reason.empty() ? "" : "：" + reason));
  busy_proxy_set = idle_proxy_set;
  co_return busy_proxy_set;
}

boost::asio::awaitable<void> Account::renew_lost_proxy(std::shared_ptr<MailProxy>& proxy) {
  if (!proxy || proxy->client->connected) co_return;
  auto next = co_await attempt(get_mail_proxy());
  if (next.failure) {
    mb::log::error("no new connection for " + username + ": " + next.failure->text());
    co_return;
  }
  proxy = std::move(*next.value);
}

void Account::give_back_mail_proxy(const std::shared_ptr<MailProxy>& /*proxy*/) {
  if (busy_proxy_set) idle_proxy_set = busy_proxy_set;
}

std::shared_ptr<ConnResult> Account::login(std::shared_ptr<Account> ac, std::shared_ptr<ConnResult> conn_result) {
  mb::log::info("create new client");
  if (conn_result) loop_ = conn_result->get_executor();
  if (!loop_) throw std::logic_error("login before the account knows its event loop");
  // The login's one result. Its callback runs as the login is decided,
  // before anyone waiting on the result resumes: the account takes the
  // outcome in, then the caller hears. The callback holds the account only
  // until then.
  auto settled = std::make_shared<ConnResult>(
      loop_, [ac, conn_result](std::shared_ptr<IMAP4Client> client, std::exception_ptr failure) {
        if (client) {
          ac->onLoginImapSuccess(client, conn_result);
        } else {
          ac->onLoginImapFailed(failure, conn_result);
        }
        // Decided: kept, it would keep the client alive.
        if (ac->own_login_ && !ac->own_login_->pending()) ac->own_login_.reset();
      });
  loginImap(*ac, settled);
  if (!conn_result) own_login_ = settled;
  return settled;
}

void Account::onLoginImapSuccess(std::shared_ptr<IMAP4Client> client, const std::shared_ptr<ConnResult>& conn_result) {
  if (logged_in) logged_in->add(client);
  client->setLostListener(shared_from_this());
  idle_proxy_set = std::make_shared<MailProxy>(client);
  if (conn_result) conn_result->succeed(std::move(client));
}

void Account::onLoginImapFailed(std::exception_ptr failure, const std::shared_ptr<ConnResult>& conn_result) {
  if (conn_result) conn_result->fail(std::move(failure));
}

void Account::onConnectionLost(IMAP4Client& /*client*/) {
  mb::log::error(username + "掉线了，尝试重新连接或者重新登录");
  idle_proxy_set.reset();
  busy_proxy_set.reset();
  if (own_login_running()) return;  // its outcome becomes the current proxy
  // Nobody hears the outcome: on success the new proxy is current; on failure
  // the slots stay empty and the next request logs in itself.
  try {
    login(shared_from_this(), nullptr);
  } catch (const std::exception& e) {
    mb::log::error(username + " cannot log in again: " + e.what());
  }
}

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
  // Blanks and tabs around the number, and a "+" or a "-" before it.
  std::string_view digits = mb::text::trim_ascii(id, " \t");
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const auto value = mb::text::parse_signed_decimal<int64_t>(digits);
  if (!value) throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(id) + "'");
  return getAccountByid(*value);
}

std::shared_ptr<Account> AccountManager::getAccountByid(int64_t id) const {
  for (const auto& [key, value] : accounts_) {
    if (value->id == id) return value;
  }
  return nullptr;
}

void AccountManager::removeAll() { accounts_.clear(); }
