/*
 * Wraps a route's task() with finding its account and, when online, borrowing that account's mail
 * proxy. post() fills the members that task(), folder_validity() and require_proxy() read, so
 * those work only once it has run that far.
 */
#include "handle/imap_base_handler.h"

#include <stdexcept>

#include "db/dao.h"
#include "log/log.h"
#include "serivces/account_manager.h"
#include "serivces/mailproxy.h"
#include "serivces/sync_state.h"

boost::asio::awaitable<ResultFormatter> ImapBaseHandler::post() {
  const Arg name = getArg("mail_account_name", false);
  mail_account_name = name.is_null() ? std::string() : name.str();
  account = account_manager->getAccount(mail_account_name);
  // `account_id` is read only when the name finds nothing, so a request with a registered name may
  // leave it out.
  if (!account) account = account_manager->getAccountByid(getArg("account_id").str());
  if (!account) co_return ResultFormatter(0, "请先登录");

  if (!sync_state->online) co_return co_await task();

  mail_proxy = co_await account->get_mail_proxy();
  MailOutcome<ResultFormatter> reply = co_await attempt(task());
  if (reply.failure) {
    if (reply.failure->cause() == MailCause::folder_changed) {
      // Nothing was sent for the old UIDs; the titles taken under the old
      // value go, so the next header batch starts the folder afresh.
      mb::log::info(reply.failure->text() + "; its stored titles are removed");
      co_await mail_dao->forget_folder(account->id, reply.failure->mailbox(), reply.failure->uidvalidity());
    }
    // Rethrown only after the stored titles are gone; the frame then turns it into the status 0
    // reply.
    reply.failure->rethrow();
  }
  account->give_back_mail_proxy(mail_proxy);
  mail_proxy.reset();
  co_return std::move(*reply.value);
}

boost::asio::awaitable<std::optional<std::uint32_t>> ImapBaseHandler::folder_validity(const std::string& mail_box) {
  co_return co_await mail_dao->query_uidvalidity(account->id, mail_box);
}

MailProxy& ImapBaseHandler::require_proxy() const {
  if (!mail_proxy) throw std::runtime_error("offline: no connection to the mail server");
  return *mail_proxy;
}
