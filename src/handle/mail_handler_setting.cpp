/*
 * Serves the stored mail-server settings through mail_dao, with no contact to a mail server.
 * Reading goes by the domain of an address, while updating and deleting go by id. Of the changes,
 * only an update also empties the account registry.
 */
#include "handle/mail_handler_setting.h"

#include <stdexcept>

#include <boost/json/parse.hpp>

#include "db/dao.h"
#include "serivces/account_manager.h"

boost::asio::awaitable<ResultFormatter> GetSetting::task() {
  const std::string mail_account_name = getArg("mail_account_name").str();
  // The name "x@y@z" looks up "z", and a name ending in '@' looks up the empty text.
  const size_t at = mail_account_name.rfind('@');
  if (at == std::string::npos) throw std::runtime_error("mail_account_name has no '@': " + mail_account_name);
  co_return ResultFormatter(1, "", co_await getSetting(mail_account_name.substr(at + 1)));
}

boost::asio::awaitable<ResultFormatter> AddSetting::task() {
  boost::json::value parsed = boost::json::parse(getArg("setting").str());
  // Checked first because get_object below needs the value to be an object.
  if (!parsed.is_object()) throw std::runtime_error("setting is not a JSON object");
  boost::json::object setting = std::move(parsed.get_object());

  if (setting.contains("id")) {
    co_await mail_dao->update_setting(setting);  // takes "id" out of `setting`
    // Runs only once the update has succeeded; if that throws, the registered accounts stay.
    account_manager->removeAll();
    co_return ResultFormatter(1, "", std::move(setting));
  }

  const auto host = setting.find("host");
  if (host == setting.end()) throw std::runtime_error("setting has no \"host\"");
  Conditions by_host;  // built outside the co_await (async/co_await_temporaries.h)
  by_host.emplace_back("host", host->value());
  if (!(co_await mail_dao->query_setting(std::move(by_host))).empty()) {
    co_return ResultFormatter(0, "此host设置已存在");
  }
  // Replaced in place when sent, added at the end otherwise.
  setting["host_type"] = 0;
  // A new row gets 0 even when the client sent 1; the update path above passes on the value it was
  // sent.
  setting["enable_smtp_server_ssl"] = 0;
  const int64_t id = co_await mail_dao->add_setting(std::move(setting));
  co_return ResultFormatter(1, "", id);
}

boost::asio::awaitable<ResultFormatter> DelSetting::task() {
  co_await mail_dao->del_setting(getArg("id").json());
  co_return ResultFormatter(2);
}
