/*
 * Sets up the store, registry and single account that in-process route handlers work on. The
 * constructor's order matters: the user path is set before create_db() and db_path() are called,
 * and the account is registered before any login. An optional traced login then runs on io_, the
 * same loop that later serves the routes.
 */
#include "harness/route_account.h"

#include <boost/asio/this_coro.hpp>

#include "config/config.h"
#include "db/create_db.h"
#include "db/dao.h"
#include "serivces/imap.h"

namespace mb_test {

RouteAccount::RouteAccount(std::int64_t account_id, mb::test::Dovecot& server, std::uint16_t imap_port,
                           bool traced_login)
    : account_id_(account_id), user_(server.unique_user()), seeder_(server.plain_port(), user_, "secret") {
  config::set_user_path(dir_.path().string());
  create_db();
  // Port 0 means TLS, so plain login is allowed only when a port is given; the destructor switches
  // it off again.
  config::set_allow_plain_login(imap_port != 0);
  dao_ = std::make_unique<MailDao>(config::db_path());
  const bool tls = imap_port == 0;
  auto account = std::make_shared<Account>(account_id_, user_, "secret", "", 0, "localhost",
                                           tls ? server.tls_port() : imap_port, tls, false, "example.test");
  accounts_.updateAccount(account);
  if (!traced_login) return;
  // The routes take this connection as the account's current one.
  mb::test::run_awaitable(io_, [this, account]() -> boost::asio::awaitable<void> {
    mb::imap::connection_options options;
    options.trace = [this](const std::string& label) { wire_.push_back(label); };
    // The login delivers its outcome through this shared object, and wait() below suspends until
    // it arrives.
    auto result = std::make_shared<ConnResult>(co_await boost::asio::this_coro::executor);
    loginImap(*account, result, options);
    account->onLoginImapSuccess(co_await result->wait(), nullptr);
  }());
}

RouteAccount::~RouteAccount() { config::set_allow_plain_login(false); }

mb::http::request RouteAccount::request(const std::string& path, const Args& args) const {
  mb::http::request req;
  req.method = "POST";
  req.path = req.target = path;
  req.args["mail_account_name"] = {user_};
  // Each assignment replaces the earlier value, so the last of several equal names wins, and
  // `args` can even override mail_account_name.
  for (const auto& [name, value] : args) req.args[name] = {value};
  return req;
}

}  // namespace mb_test
