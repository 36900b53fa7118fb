#pragma once
// The real service beside the shared private Dovecot with one mail account of
// its own already added through /auth_login (so registered, folders listed,
// online), for end-to-end tests of the mail routes:
//   mb_test::MailAccount env;
//   env.seed().append("INBOX", {message});
//   auto v = env.call("/back_get_mail_title", {{"mail_box", "INBOX"}});
// call() adds the account arguments (mail_account_name, account_id).
#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/dovecot.h"
#include "harness/service.h"
#include "harness/store_file.h"
#include "harness/wait_until.h"

namespace mb_test {

class MailAccount {
 public:
  // `folders` are created on the server before the account is added, so
  // their folder records exist. `server` replaces the shared Dovecot, and
  // `imap_port` (a proxy in front of it) the port the account connects to.
  // `service` chooses the binary (benchmarks); `user` reuses the server user
  // of another MailAccount, mail included.
  explicit MailAccount(const std::vector<std::string>& folders = {}, mb::test::Dovecot* server = nullptr,
                       uint16_t imap_port = 0, ServiceOptions service = {}, const std::string& user = {})
      : dovecot_(server != nullptr ? *server : mb::test::Dovecot::shared()),
        svc_(std::make_unique<Service>(std::move(service))) {
    user_ = user.empty() ? dovecot_.unique_user(password_) : user;
    {
      mb::test::ImapSeeder s(dovecot_.plain_port(), user_, password_);
      for (const auto& f : folders) s.create(f);
    }
    boost::json::object setting;
    setting["imap_server_host"] = "localhost";
    setting["imap_server_port"] = imap_port != 0 ? imap_port : dovecot_.plain_port();
    setting["smtp_server_host"] = "localhost";
    setting["smtp_server_port"] = 2525;
    setting["exchange_server"] = 0;
    setting["enable_starttls"] = 0;
    const HttpResponse r = svc_->post("/auth_login", {{"account", user_},
                                                      {"userid", "7"},
                                                      {"pwd", password_},
                                                      {"mail_setting", boost::json::serialize(setting)}});
    const boost::json::value v = r.json();
    if (v.at("errmsg") != "login imap server success") throw std::runtime_error("auth_login failed: " + r.body);
    account_id_ = std::to_string(v.at("data").at("id").to_number<int64_t>());
  }

  const std::string& user() const { return user_; }
  const std::string& account_id() const { return account_id_; }
  const std::string& password() const { return password_; }
  Service& service() { return *svc_; }
  mb::test::Dovecot& dovecot() { return dovecot_; }

  // A seeding session of the account's own user, opened on first use.
  mb::test::ImapSeeder& seed() {
    if (!seeder_) seeder_ = std::make_unique<mb::test::ImapSeeder>(dovecot_.plain_port(), user_, password_);
    return *seeder_;
  }

  // The route's JSON reply; the account arguments come first.
  boost::json::value call(const std::string& route, Fields fields = {}) const {
    fields.insert(fields.begin(), {{"mail_account_name", user_}, {"account_id", account_id_}});
    return svc_->post(route, fields).json();
  }

  // Sets the online flag off (true) or on through /login.
  void set_offline(bool offline) const {
    svc_->post("/login", {{"outline", offline ? "1" : "0"}, {"mail_user_id", "7"}});
  }

  boost::json::array rows(const std::string& sql) const { return store_rows(svc_->db_path(), sql); }
  boost::json::value value(const std::string& sql) const { return store_value(svc_->db_path(), sql); }

 private:
  // The Dovecot first: it points SSL_CERT_FILE at its CA, which the service
  // inherits.
  mb::test::Dovecot& dovecot_;
  std::unique_ptr<Service> svc_;
  std::string password_ = "sync-secret";
  std::string user_;
  std::string account_id_;
  std::unique_ptr<mb::test::ImapSeeder> seeder_;
};

// A message with CRLF line ends made of exactly the given header lines (each
// without its line end) and body.
inline std::string raw_message(const std::vector<std::string>& headers, const std::string& body = "hello\r\n") {
  std::string m;
  for (const auto& h : headers) m += h + "\r\n";
  return m + "\r\n" + body;
}

}  // namespace mb_test
