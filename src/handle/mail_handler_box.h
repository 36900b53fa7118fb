#pragma once
// Folder routes: /update_boxlist refreshes an account's folder records from
// the server, /get_boxlist serves the stored ones.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "handle/base_handler.h"
#include "handle/imap_base_handler.h"

class MailDao;
class MailProxy;

class UpdateBoxList : public ImapBaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;

  // Display order: 收件箱, 已发送, 草稿箱, 已删除, 垃圾邮件 first (by display
  // name), then every other folder in input order. Of two folders with the
  // same fixed display name only the later one is kept.
  static std::vector<std::string> sort_box(const std::vector<std::string>& names);
};

class GetBoxList : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};

// The folder records of one refresh for `account_id`, in display order: the
// server's folders with their message counts, display names and one common
// update time (taken when the folder list has arrived). With `dao`, a folder
// whose UIDVALIDITY differs from the one recorded has its stored titles and
// contents removed and the new value recorded.
boost::asio::awaitable<std::vector<boost::json::object>> fetch_box_records(MailProxy& proxy, int64_t account_id,
                                                                           MailDao* dao = nullptr);
// Inserts the records one after another, in order.
boost::asio::awaitable<void> add_box_records(MailDao& dao, std::vector<boost::json::object> records);
