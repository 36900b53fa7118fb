#pragma once
// Message routes: one stored message, named by its title id (`title_id`).
// Server steps are awaited before the local change that follows them, so a
// local title is only ever removed after its server operation succeeded.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "handle/imap_base_handler.h"

class MailDao;
class MailProxy;

// /get_mail_content: the stored content record ("本地有"), else the body
// fetched, decoded and stored now ("服务器上取得"). When online the message
// is then marked read by setRead, which runs after the reply is written.
class GetMailContent : public ImapBaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};

// Marks the title read on the server and in its `tag` unless `tag` already
// holds \Seen. Never fails: a failure is logged as "设置已读" + its text.
// Keeps `proxy` alive until done.
boost::asio::awaitable<void> setRead(boost::json::object title, std::shared_ptr<MailProxy> proxy, MailDao& dao);

// /loadatth: saves the message's attachments anew and rewrites the stored
// attachment list with non-ASCII characters as they are.
class LoadAtth : public ImapBaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};

// /tag: `op` is seen, unseen, trash, del or dellocal (exactly).
class TagMail : public ImapBaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};

// /move_mail: moves the message to `to_box` on the server and drops the
// local title; the target folder's next header batch brings it back.
class MoveMail : public ImapBaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};
