/*
 * Registers, adds, changes and removes mail accounts, keeping two places in step: the stored
 * records and the in-memory registry. Stored secrets are sealed, either a password or, for a
 * browser sign-in, a refresh token, and the sealed form itself tells which. Where a new password
 * or new server settings are given, a real login comes first and the store is written only after
 * it succeeds. Arguments are checked by small helpers that throw with a reason, which the frame or
 * status3_on_failure() turns into the reply.
 */
#include "handle/mail_handler_account.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include <optional>
#include <stdexcept>

#include "config/config.h"
#include "db/dao.h"
#include "handle/mail_handler_box.h"
#include "serivces/account_manager.h"
#include "serivces/sync_state.h"
#include "serivces/util.h"
#include "text/decimal.h"

namespace asio = boost::asio;
namespace json = boost::json;

// The mail domain: the text after the last at sign.
std::string mail_domain(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) throw std::invalid_argument("not a mail address (no '@'): " + std::string(address));
  return std::string(address.substr(at + 1));
}

// `name` serves only to label the failure, so the client can tell which argument or setting was
// wrong.
int64_t signed_whole_number(std::string_view name, std::string_view text) {
  const auto value = mb::text::parse_signed_decimal<int64_t>(text);
  if (!value) throw std::invalid_argument(std::string(name) + " is not a whole number: '" + std::string(text) + "'");
  return *value;
}

json::object parse_setting(const std::string& text) {
  boost::system::error_code ec;
  // The error_code form keeps the parser from throwing its own exception, so that the reason can
  // say which argument was malformed.
  json::value parsed = json::parse(text, ec);
  if (ec) throw std::invalid_argument("mail_setting is not JSON: " + ec.message());
  if (!parsed.is_object()) throw std::invalid_argument("mail_setting is not a JSON object");
  return std::move(parsed.as_object());
}

namespace {

// The result refers into `setting` and is valid only while that object lives unchanged.
const json::value& setting_value(const json::object& setting, std::string_view key) {
  const auto it = setting.find(key);
  if (it == setting.end()) throw std::invalid_argument("mail setting lacks '" + std::string(key) + "'");
  return it->value();
}

std::string setting_text(const json::object& setting, std::string_view key) {
  const json::value& v = setting_value(setting, key);
  if (!v.is_string()) throw std::invalid_argument("mail setting '" + std::string(key) + "' is not text");
  return std::string(v.get_string());
}

int setting_port(const json::object& setting, std::string_view key) {
  const json::value& v = setting_value(setting, key);
  // The number 993 and the text "993" both give 993, and 0 is accepted. 65536, -1 and the
  // fractional form 993.0 match no branch and reach the throw at the end, while text that is no
  // whole number already fails inside signed_whole_number().
  if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 65535) return static_cast<int>(v.get_int64());
  if (v.is_uint64() && v.get_uint64() <= 65535) return static_cast<int>(v.get_uint64());
  if (v.is_string()) {
    const int64_t n = signed_whole_number("mail setting '" + std::string(key) + "'", v.get_string());
    if (n >= 0 && n <= 65535) return static_cast<int>(n);
  }
  throw std::invalid_argument("mail setting '" + std::string(key) + "' is not a port number");
}

// Only the number 1 switches a setting on; the text "1" does not.
bool setting_flag(const json::object& setting, std::string_view key) {
  // The same 1 may be held as a signed, unsigned or floating number, so each kind is compared. A
  // JSON true leaves the setting off, and a missing key throws instead of counting as off.
  const json::value& v = setting_value(setting, key);
  return (v.is_int64() && v.get_int64() == 1) || (v.is_uint64() && v.get_uint64() == 1) ||
         (v.is_double() && v.get_double() == 1.0);
}

// Its logins are counted in `registry`, whether or not it joins it.
std::shared_ptr<Account> make_account(AccountManager& registry, int64_t id, std::string name, std::string password,
                                      const json::object& setting, std::string host) {
  // Read one after another so that a failure always names the first
  // missing key.
  std::string imap_host = setting_text(setting, "imap_server_host");
  const int imap_port = setting_port(setting, "imap_server_port");
  std::string smtp_host = setting_text(setting, "smtp_server_host");
  const int smtp_port = setting_port(setting, "smtp_server_port");
  // The key `exchange_server` is what decides SSL for IMAP; SMTP has its own key, read next.
  const bool imap_ssl = setting_flag(setting, "exchange_server");
  const bool smtp_tls = setting_flag(setting, "enable_starttls");
  auto account = std::make_shared<Account>(id, std::move(name), std::move(password), std::move(smtp_host),
                                           smtp_port, std::move(imap_host), imap_port, imap_ssl, smtp_tls,
                                           std::move(host));
  // A plain pointer into the registry, so the registry must outlive the account, even one that is
  // never registered.
  account->logged_in = &registry.logged_in;
  return account;
}

// Logs `ac` in with a login result of the caller's own and waits for the
// outcome; throws the login's failure.
asio::awaitable<void> login_and_wait(std::shared_ptr<Account> ac) {
  // `ac` is taken by value so that this frame keeps the account alive while it waits, which
  // matters for the temporary account that EditSettingPwd passes in.
  auto result = std::make_shared<ConnResult>(co_await asio::this_coro::executor);
  ac->login(ac, result);
  co_await result->wait();
}

// Takes the rows by value so that the first record can be moved out; further rows are dropped.
json::object first_record(json::array rows, std::string_view what) {
  if (rows.empty() || !rows.front().is_object()) throw std::runtime_error("no account record with " + std::string(what));
  return std::move(rows.front().as_object());
}

}  // namespace

asio::awaitable<ResultFormatter> LoginHandle::task() {
  const Arg outline = getArg("outline", false);
  // An absent `outline` or the text "0" means online; other text, or the name sent twice, means
  // offline. The list test must come before str(), which throws for a list. The flag is shared by
  // all handlers, so this switches the IMAP-backed routes for later requests of every user.
  sync_state->online = outline.is_null() || (!outline.is_list() && outline.str() == "0");

  const std::string mail_user_id = getArg("mail_user_id").str();
  json::array records = co_await mail_dao->query_account(where("mail_user_id", json::value(mail_user_id)));
  for (json::value& row : records) {
    json::object& record = row.as_object();
    const std::string name(record.at("mail_account_name").as_string());
    const std::string stored(record.at("mail_account_psd").as_string());
    // An account that signs in through the browser keeps a sealed refresh
    // token there instead of a password.
    const bool oauth = is_oauth_sign_in(stored);
    // The OAuth test is needed here because a sealed refresh token must not be sealed again as if
    // it were a password.
    if (!oauth && !password_is_locked(stored)) {
      // Kept in clear by an earlier version (start-up locks those it finds):
      // locked now, on its first read, a password changed meanwhile left
      // alone; the reply carries the locked form, never the clear one.
      std::string locked = lock_password(stored);
      json::array values;
      values.emplace_back(locked);
      values.push_back(record.at("id"));
      values.emplace_back(stored);
      co_await mail_dao->excute_sql(
          "update mail_account set mail_account_psd = ? where id = ? and mail_account_psd = ?", std::move(values));
      record["mail_account_psd"] = std::move(locked);
    }
    // Comes after the locking step, so the record of an account that is already registered is
    // still locked. The registered object itself is left as it is.
    if (account_manager->hasAccount(name)) continue;
    const std::string host(record.at("mail_setting_host").as_string());
    std::string password = oauth ? std::string() : unlock_password(stored);
    const json::value setting = co_await getSetting(host);
    // Ends the whole request at the first account without a setting; accounts registered earlier
    // in the loop stay registered.
    if (!setting.is_object()) throw std::runtime_error("no mail server setting for host '" + host + "'");
    auto ac = make_account(*account_manager, record.at("id").to_number<int64_t>(), name, std::move(password),
                           setting.as_object(), host);
    // Attached before the account enters the registry, so no other request can find it without its
    // credential.
    if (oauth) ac->oauth = restore_oauth_sign_in(*mail_dao, ac->id, name, stored);
    account_manager->updateAccount(std::move(ac));
  }
  co_return ResultFormatter(1, "存在邮件", std::move(records));
}

asio::awaitable<ResultFormatter> AuthLoginHandler::post() {
  // status3_on_failure() holds this lambda in its own coroutine frame, so the captured `this`
  // stays reachable while the steps below are suspended. The arguments are read inside it so that
  // a bad value also gets status 3.
  return status3_on_failure([this]() -> asio::awaitable<ResultFormatter> {
    const std::string address = getArg("account").str();
    const std::string userid = getArg("userid").str();
    const std::string pwd = getArg("pwd").str();
    json::object setting = parse_setting(getArg("mail_setting").str());
    co_return co_await add_verified_account(*mail_dao, *account_manager, address, userid, std::move(setting), pwd, nullptr);
  });
}

asio::awaitable<ResultFormatter> add_verified_account(MailDao& dao, AccountManager& accounts, std::string address,
                                                      std::string userid, json::object setting, std::string password,
                                                      std::shared_ptr<OAuthCredential> oauth) {
  const json::array existing = co_await dao.query_account(where("mail_account_name", json::value(address)));
  const std::string domain = mail_domain(address);
  if (!existing.empty()) co_return ResultFormatter(3, "已存在此邮箱，请勿重新添加");

  // -1 stands in for the id, which is known only once the record has been added. `oauth` is null
  // for a password account.
  std::shared_ptr<Account> ac = make_account(accounts, -1, address, password, setting, domain);
  ac->oauth = oauth;
  // Nothing has been stored or registered yet, so a failed login leaves no trace of the account.
  co_await login_and_wait(ac);

  json::object record;
  record["mail_account_name"] = address;
  // The refresh token is read after the login, so one replaced during it is stored in its new
  // form.
  record["mail_account_psd"] = oauth ? lock_refresh_token(oauth->provider().name, oauth->refresh_token())
                                     : lock_password(password);
  record["mail_setting_host"] = domain;
  // A `userid` that is no whole number fails here, still ahead of the first write.
  record["mail_user_id"] = signed_whole_number("userid", userid);
  ac->id = co_await dao.add_account(std::move(record));
  // Needs the id from add_account(), since the hook updates the row by that id.
  if (oauth) keep_refresh_token_stored(dao, *oauth, ac->id);
  accounts.updateAccount(ac);

  // A setting with an "id" is already stored and is updated. Otherwise a new one is added under
  // the mail domain, the same value as the account's `mail_setting_host`, by which LoginHandle
  // later finds it through getSetting().
  if (setting.contains("id")) {
    co_await dao.update_setting(setting);
  } else {
    setting["host"] = domain;
    setting["host_type"] = 0;
    setting["enable_smtp_server_ssl"] = 0;
    co_await dao.add_setting(std::move(setting));
  }

  // The account is stored and registered by now, and a failure from here on undoes neither.
  const std::shared_ptr<MailProxy> proxy = co_await ac->get_mail_proxy();
  co_await add_box_records(dao, co_await fetch_box_records(*proxy, ac->id));

  // Read back so that the reply shows the record as stored, with its id and the sealed secret.
  json::object stored = first_record(co_await dao.query_account(where("id", ac->id)), "id " + std::to_string(ac->id));
  co_return ResultFormatter(3, "login imap server success", std::move(stored));
}

void keep_refresh_token_stored(MailDao& dao, OAuthCredential& oauth, int64_t account_id) {
  // The hook holds `dao` by reference, so the store must outlive the credential. The provider name
  // is copied, since each new token is sealed together with it.
  oauth.on_refresh_token_changed = [&dao, account_id,
                                    provider = oauth.provider().name](std::string refresh_token) -> asio::awaitable<void> {
    json::array values;
    values.emplace_back(lock_refresh_token(provider, refresh_token));
    values.emplace_back(account_id);
    co_await dao.excute_sql("update mail_account set mail_account_psd = ? where id = ?", std::move(values));
  };
}

std::shared_ptr<OAuthCredential> restore_oauth_sign_in(MailDao& dao, int64_t account_id, const std::string& address,
                                                       const std::string& stored) {
  StoredSignIn sign_in = unlock_refresh_token(stored);
  const mb::oauth::provider* known = config::oauth_providers().by_name(sign_in.provider);
  // A provider no longer in the file still gets a credential: its refresh
  // fails with a reason naming the provider, and the account's routes say so.
  mb::oauth::provider provider;
  if (known) provider = *known;
  // Set even when the provider is unknown, because the refresh failure and the re-sealing of
  // tokens both use this name.
  provider.name = sign_in.provider;
  auto oauth = std::make_shared<OAuthCredential>(address, std::move(provider), std::move(sign_in.refresh_token));
  keep_refresh_token_stored(dao, *oauth, account_id);
  return oauth;
}

asio::awaitable<ResultFormatter> ChangePwdHandler::post() {
  const std::string name = getArg("mail_account_name").str();
  const std::string pwd = getArg("pwd").str();
  const std::shared_ptr<Account> ac = account_manager->getAccount(name);
  if (!ac) throw std::runtime_error("请先登录");
  if (ac->oauth) throw std::runtime_error(name + " signs in through the browser (OAuth) and has no password to change");

  // The login works on the registered account itself, so the new password has to be put there
  // first. attempt() hands the failure back as a value, which leaves room to restore the old one
  // before replying.
  std::string previous = ac->password;
  ac->password = pwd;
  if (const auto failed = co_await attempt(login_and_wait(ac))) {
    ac->password = std::move(previous);
    co_return failure_reply(failed->text(), 0, LogFailure::no);
  }

  // Reached only after the login succeeded, so a refused password is never stored.
  json::object record =
      first_record(co_await mail_dao->query_account(where("mail_account_name", json::value(name))), "name " + name);
  record["mail_account_psd"] = lock_password(pwd);
  co_await mail_dao->update_account(record);
  co_return ResultFormatter(2, "修改成功");
}

asio::awaitable<ResultFormatter> EditSettingPwd::post() {
  return status3_on_failure([this]() -> asio::awaitable<ResultFormatter> {
    const std::string id = getArg("id").str();
    const std::string address = getArg("account").str();
    const std::string pwd = getArg("pwd").str();
    json::object setting = parse_setting(getArg("mail_setting").str());
    const std::string domain = mail_domain(address);
    // A browser sign-in has no password to replace: storing one would leave
    // the registered account and its stored form disagreeing.
    for (const json::value& row : co_await mail_dao->query_account(where("id", json::value(id)))) {
      const json::value& stored = row.as_object().at("mail_account_psd");
      if (stored.is_string() && is_oauth_sign_in(stored.get_string())) {
        throw std::runtime_error(address + " signs in through the browser (OAuth) and has no password to change");
      }
    }

    // A test account only: never registered.
    co_await login_and_wait(make_account(*account_manager, -1, address, pwd, setting, domain));

    // This route only updates an existing setting, so one without an id is refused before anything
    // is written.
    if (!setting.contains("id")) throw std::invalid_argument("mail setting lacks 'id'");
    co_await mail_dao->update_setting(setting);
    std::string locked = lock_password(pwd);
    json::object record = first_record(co_await mail_dao->query_account(where("id", json::value(id))), "id " + id);
    if (record.at("mail_account_psd") != json::value(locked)) {
      record["mail_account_psd"] = std::move(locked);
      co_await mail_dao->update_account(record);
    }
    // Success also has status 3, so the client has to tell it from a failure by the message.
    co_return ResultFormatter(3, "修改成功");
  });
}

asio::awaitable<ResultFormatter> DelAccountHandler::post() {
  const std::string account_id = getArg("account_id").str();
  const std::shared_ptr<Account> ac = account_manager->getAccountByid(account_id);
  if (!ac) throw std::runtime_error("请先登录");
  // Leaves the registry first, so requests arriving while the rows are being deleted no longer
  // find the account. `ac` keeps the object alive for its id below.
  account_manager->removeAccount(ac->username);

  const json::array id{ac->id};
  co_await mail_dao->excute_sql("delete from mail_box where account_id = ?", id);
  // `mail_uid_id` is matched against the account id here. The titles must go before the contents,
  // because the next statement picks contents by their missing title and would otherwise keep this
  // account's.
  co_await mail_dao->excute_sql("delete from mail_title where mail_uid_id = ?", id);
  // Contents whose title is gone, whichever account they belonged to.
  co_await mail_dao->excute_sql("delete from mail_content where title_id not in (select id from mail_title)", json::array());
  // The account row goes last: if an earlier delete fails, the record is still there for /login to
  // register again, and the removal can be repeated.
  co_await mail_dao->excute_sql("delete from mail_account where id = ?", id);
  co_return ResultFormatter(2, "删除成功");
}
