#pragma once
// Route handlers served in-process, without the service process: a fresh
// store file, an account registry holding one account of a fresh user of a
// real Dovecot, what the synchronisation requests share, and the loop the
// routes run on. Handlers are made by make_handler on these, as the route
// table makes them:
//   mb_test::RouteAccount account;
//   account.seed().append("INBOX", {message});
//   json::value v = account.call<BackGetMailTitle>("/back_get_mail_title", {{"mail_box", "INBOX"}});
// call() adds the account's name (mail_account_name).
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "handle/handler_tree.h"
#include "harness/dovecot.h"
#include "harness/run_awaitable.h"
#include "harness/temp_dir.h"
#include "http/server.h"
#include "serivces/account_manager.h"
#include "serivces/oauth_signins.h"
#include "serivces/sync_state.h"

class MailDao;

namespace mb_test {

class RouteAccount {
 public:
  using Args = std::vector<std::pair<std::string, std::string>>;

  // The account has id `account_id` and reaches `server` over TLS from the
  // first byte, or, when `imap_port` is set (a proxy in front of the
  // server's plain port), over plain IMAP there. With `traced_login` the
  // test logs the account in at once, on a connection that records every
  // command it sends (take_wire()); otherwise the first route logs in.
  explicit RouteAccount(std::int64_t account_id = 7, mb::test::Dovecot& server = mb::test::Dovecot::shared(),
                        std::uint16_t imap_port = 0, bool traced_login = false);
  ~RouteAccount();
  RouteAccount(const RouteAccount&) = delete;
  RouteAccount& operator=(const RouteAccount&) = delete;

  mb::test::ImapSeeder& seed() { return seeder_; }
  const std::string& user() const { return user_; }
  std::int64_t account_id() const { return account_id_; }
  boost::asio::io_context& io() { return io_; }
  MailDao& dao() { return *dao_; }
  HandlerServices services() { return {*dao_, accounts_, sign_ins_, sync_}; }

  // A POST request for `path` on the account, with `args` besides its name.
  mb::http::request request(const std::string& path, const Args& args = {}) const;

  // One request served by a fresh Handler; its reply's JSON.
  template <class Handler>
  boost::json::value call(const std::string& path, const Args& args = {}) {
    const auto handler = make_handler<Handler>(services());
    return boost::json::parse(mb::test::run_awaitable(io_, handler->serve(request(path, args))).body);
  }

  // The labels of the commands the traced connection sent since the last
  // call, in order.
  std::vector<std::string> take_wire() { return std::exchange(wire_, {}); }

 private:
  // The loop comes first so that it outlives the account's connection.
  boost::asio::io_context io_;
  TempDir dir_{"mb-routes"};
  std::int64_t account_id_;
  std::string user_;
  mb::test::ImapSeeder seeder_;
  std::unique_ptr<MailDao> dao_;
  AccountManager accounts_;
  OAuthSignIns sign_ins_;
  SyncState sync_;
  std::vector<std::string> wire_;
};

}  // namespace mb_test
