#pragma once
// Synchronisation routes: copying one account's mail into the store, one
// small batch per call. Neither route keeps a position: the next header
// window follows from the highest stored UID of the folder, the next bodies
// from the titles that still lack a content record.
//
// Guarantees beyond the plain batch (all kept on the event-loop thread):
//   - header batches of one (account, folder) run one after another, so two
//     calls at once never store a message twice;
//   - a title's body is fetched by one request at a time and stored only
//     when the title still has no content record (also against
//     /get_mail_content), so a title never gets a second content record;
//   - a message that both body parsers reject (or that is larger than the
//     IMAP client accepts) is not chosen again by body batches of this
//     process: it would fail the same way every time and hold a place.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "handle/imap_base_handler.h"

class MailDao;
class MailProxy;

// /back_get_mail_title: the next window of up to 51 message headers of
// `mail_box`, stored as titles; status 3 "单次同步完成" with the count. The
// folder's UIDVALIDITY is recorded at its first batch; when the server
// reports another, the folder's stored titles and contents are removed and
// the window starts again at the top of the folder.
class BackGetMailTitle : public ImapBaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;

  // Stores each header record not yet stored for (folder, account) as a
  // title; gives how many were stored. A record that fails is logged and
  // skipped.
  boost::asio::awaitable<int64_t> syncMailListToDb(std::string mail_box, boost::json::array headers);

 private:
  boost::asio::awaitable<boost::json::array> next_window(MailProxy& proxy, const std::string& mail_box,
                                                        std::optional<std::uint32_t> uidvalidity);
};

// /back_get_mail_content: up to 4 titles of the account without content,
// highest UID first, fetched, decoded and stored; status 3 "单次同步完成"
// with one entry per stored body (serivces/body_batch.h). A folder's
// messages of the batch come in one UID FETCH (asked for one by one when
// that fails), and the batch's contents go into the store in one
// transaction. While it parses and stores, the messages of the titles the
// next batch will take are fetched over the same connection and kept for it
// (serivces/body_readahead.h), also after the reply has gone out.
class BackGetMailContent : public ImapBaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};

// The title record made of one header record of `mail_box` for the account.
boost::json::object title_record_of(boost::json::object header, const std::string& mail_box,
                                    int64_t account_id);
