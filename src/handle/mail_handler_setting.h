#pragma once
// Mail-server setting routes: the rows of mail_setting, one per mail domain.
// They work on the store alone.
#include "handle/base_handler.h"

// /get_setting: the setting for the domain of `mail_account_name` (the text
// after its last '@', compared exactly); data null when there is none.
class GetSetting : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};

// /add_setting: `setting` is a JSON object of mail_setting columns. With "id":
// updates that row and empties the account registry (accounts are rebuilt
// from settings at the next /login). Without: adds a row for a new host.
class AddSetting : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};

// /del_setting: deletes the setting `id`; registered accounts keep the
// servers they were built with.
class DelSetting : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};
