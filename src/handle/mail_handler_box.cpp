/*
 * Refreshes an account's folder list from the mail server and serves the stored one.
 * UpdateBoxList::task has fetch_box_records build the new records in display order, then deletes
 * the old ones, inserts the new and answers from the store; GetBoxList::task only reads the store.
 * A changed UIDVALIDITY makes the store forget that folder's titles on the way.
 */
#include "handle/mail_handler_box.h"

#include <ctime>
#include <map>

#include "db/dao.h"
#include "log/log.h"
#include "serivces/account_manager.h"
#include "serivces/mailproxy.h"
#include "serivces/util.h"

namespace json = boost::json;

std::vector<std::string> UpdateBoxList::sort_box(const std::vector<std::string>& names) {
  static const std::map<std::string, int, std::less<>> fixed_slots = {
      {"收件箱", 0}, {"已发送", 1}, {"草稿箱", 2}, {"已删除", 3}, {"垃圾邮件", 4}};
  // The map's key order does the sorting: 0 to 4 are the fixed places, and keys from the counter
  // follow them.
  std::map<int, std::string> slots;
  int counter = 5;
  for (const std::string& name : names) {
    const auto fixed = fixed_slots.find(GetMailboxCnByEn(name));
    slots[fixed != fixed_slots.end() ? fixed->second : counter] = name;
    // Advances for fixed names too, so the keys from 5 up stay unique and in input order; gaps do
    // no harm. For A, a folder shown as 收件箱, then B, the keys are 5, 0 and 7, which puts the 收件箱
    // folder first, then A, then B.
    ++counter;
  }
  std::vector<std::string> ordered;
  ordered.reserve(slots.size());
  for (auto& [slot, name] : slots) ordered.push_back(std::move(name));
  return ordered;
}

boost::asio::awaitable<std::vector<json::object>> fetch_box_records(MailProxy& proxy, int64_t account_id,
                                                                   MailDao* dao) {
  const json::object info = co_await proxy.getBoxInfo();
  if (dao != nullptr) {
    // A folder whose UIDVALIDITY moved since its titles were stored holds
    // other messages under those UIDs now: forget what was stored.
    for (const auto& folder : info) {
      const std::string name(folder.key());
      const json::value* now = folder.value().as_object().if_contains("UIDVALIDITY");
      // The range is tested first because the conversion to 32 bits below throws on a larger
      // value.
      if (now == nullptr || !now->is_number() || now->to_number<std::uint64_t>() > UINT32_MAX) continue;
      const auto value = now->to_number<std::uint32_t>();
      const auto known = co_await dao->query_uidvalidity(account_id, name);
      if (!known || *known == value) continue;
      mb::log::info(FolderChanged(name, value).what() + std::string("; its stored titles are removed"));
      co_await dao->forget_folder(account_id, name, value);
    }
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<std::string> names;
  names.reserve(info.size());
  for (const auto& entry : info) names.emplace_back(entry.key());

  std::vector<json::object> records;
  for (const std::string& name : UpdateBoxList::sort_box(names)) {
    json::object record;
    // Throws when the server's entry has no EXISTS, which ends a refresh before any stored record
    // is deleted.
    record["mail_count"] = info.at(name).as_object().at("EXISTS");
    record["account_id"] = account_id;
    record["mail_box_en"] = name;
    record["mail_box_cn"] = GetMailboxCnByEn(name);
    record["update_time"] = now;
    records.push_back(std::move(record));
  }
  co_return records;
}

boost::asio::awaitable<void> add_box_records(MailDao& dao, std::vector<json::object> records) {
  for (json::object& record : records) co_await dao.add_box(std::move(record));
}

boost::asio::awaitable<ResultFormatter> UpdateBoxList::task() {
  getArg("mail_account_name");
  const std::string account_id = getArg("account_id").str();
  MailProxy& proxy = require_proxy();

  // Fetched before the delete, so that a server failure leaves the stored list as it was.
  std::vector<json::object> records = co_await fetch_box_records(proxy, account->id, mail_dao);
  co_await mail_dao->del_box(json::value(account_id));
  co_await add_box_records(*mail_dao, std::move(records));
  co_return ResultFormatter(1, "", co_await mail_dao->query_box(where("account_id", json::value(account_id))));
}

boost::asio::awaitable<ResultFormatter> GetBoxList::task() {
  const std::string account_id = getArg("account_id").str();
  co_return ResultFormatter(1, "", co_await mail_dao->query_box(where("account_id", json::value(account_id))));
}
