#include "handle/imap_base_handler.h"

#include <stdexcept>

#include "config/config.h"
#include "serivces/account_manager.h"
#include "serivces/mailproxy.h"

boost::asio::awaitable<ResultFormatter> ImapBaseHandler::post() {
  const Arg name = getArg("mail_account_name", false);
  mail_account_name = name.is_null() ? std::string() : name.str();
  account = accountManagerInstance.getAccount(mail_account_name);
  if (!account) account = accountManagerInstance.getAccountByid(getArg("account_id").str());
  if (!account) co_return ResultFormatter(0, "请先登录");

  if (!config::is_online()) co_return co_await task();

  mail_proxy = co_await account->get_mail_proxy();
  ResultFormatter reply = co_await task();
  account->give_back_mail_proxy(mail_proxy);
  mail_proxy.reset();
  co_return reply;
}

MailProxy& ImapBaseHandler::require_proxy() const {
  if (!mail_proxy) throw std::runtime_error("offline: no connection to the mail server");
  return *mail_proxy;
}
