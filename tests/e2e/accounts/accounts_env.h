#pragma once
// One real service (the binary over HTTP) beside the shared private Dovecot,
// with what the account tests need: users whose passwords are remembered so
// that the whole log and the store file can be searched for them at the end,
// a restart on the same user folder, and direct reads of the store file.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/dovecot.h"
#include "harness/service.h"
#include "harness/temp_dir.h"
#include "sqlite/sqlite.h"

namespace accounts_test {

using mb_test::Fields;
using mb_test::HttpResponse;

inline size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

inline std::string text(const boost::json::value& v) { return std::string(v.as_string()); }

class AccountsTest : public ::testing::Test {
 protected:
  // The Dovecot comes first: it points SSL_CERT_FILE at its CA, which the
  // service inherits.
  mb::test::Dovecot& dovecot = mb::test::Dovecot::shared();
  mb_test::TempDir user_dir{"mb-accounts"};
  std::unique_ptr<mb_test::Service> svc = start();
  std::string earlier_logs;
  std::vector<std::string> passwords;

  std::unique_ptr<mb_test::Service> start() {
    mb_test::ServiceOptions options;
    options.user_dir = user_dir.path().string();
    return std::make_unique<mb_test::Service>(options);
  }

  // Stops the service and starts it again on the same user folder: a fresh
  // registry, online flag on, the same store.
  void restart() {
    svc->stop();
    earlier_logs += svc->log();
    svc = start();
  }

  std::string whole_log() const { return earlier_logs + svc->log(); }

  // No password of the test in any log line or anywhere in the store file.
  void TearDown() override {
    svc->stop();
    const std::string log = whole_log();
    const std::string store = mb_test::read_file(user_dir.path().string() + "/db400.db3");
    for (const std::string& p : passwords) {
      EXPECT_EQ(log.find(p), std::string::npos) << "password in the log";
      EXPECT_EQ(store.find(p), std::string::npos) << "password in clear in the store";
    }
  }

  // A password no log line could hold by chance.
  std::string password(const std::string& tag) {
    static std::atomic<unsigned> n{0};
    std::string p = "Pw" + tag + "-" + std::to_string(++n) + "-q7Zk";
    passwords.push_back(p);
    return p;
  }

  // A fresh Dovecot user (an address in example.test) with that password.
  std::string new_user(const std::string& pwd) { return dovecot.unique_user(pwd); }

  // Gives the Dovecot user a new password and waits until the server takes
  // it (Dovecot looks at its users file at most once a second).
  void set_server_password(const std::string& user, const std::string& pwd) {
    dovecot.add_user(user, pwd);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      try {
        mb::test::ImapSeeder probe(dovecot.plain_port(), user, pwd);
        return;
      } catch (const std::exception&) {
        if (std::chrono::steady_clock::now() > end) throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The mail_setting argument for the Dovecot: its plain port (STARTTLS
  // offered), or its TLS port with TLS from the first byte.
  std::string setting_json(std::optional<int64_t> id = std::nullopt, bool tls = false) const {
    boost::json::object s;
    if (id) s["id"] = *id;
    s["imap_server_host"] = "localhost";
    s["imap_server_port"] = tls ? dovecot.tls_port() : dovecot.plain_port();
    s["smtp_server_host"] = "localhost";
    s["smtp_server_port"] = 2525;
    s["exchange_server"] = tls ? 1 : 0;
    s["enable_starttls"] = 0;
    return boost::json::serialize(s);
  }

  HttpResponse auth_login(const std::string& user, const std::string& pwd, const std::string& userid = "7",
                          std::optional<std::string> setting = std::nullopt) {
    return svc->post("/auth_login",
                     {{"account", user}, {"userid", userid}, {"pwd", pwd}, {"mail_setting", setting ? *setting : setting_json()}});
  }

  // Adds the account through /auth_login and gives its id.
  int64_t add_account(const std::string& user, const std::string& pwd, const std::string& userid = "7") {
    const HttpResponse r = auth_login(user, pwd, userid);
    const boost::json::value v = r.json();
    EXPECT_EQ(v.at("errmsg"), "login imap server success") << r.body;
    return v.at("data").at("id").to_number<int64_t>();
  }

  // Rows of a query on the store file, every column as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) const {
    mb::sqlite::connection db(svc->db_path(), mb::sqlite::open_mode::read_write, 5000);
    mb::sqlite::statement st = db.prepare(sql);
    std::vector<std::vector<std::string>> out;
    while (st.step()) {
      std::vector<std::string> row;
      for (int c = 0; c < st.column_count(); ++c)
        row.emplace_back(st.type(c) == mb::sqlite::column_type::null ? "NULL" : std::string(st.column_text(c)));
      out.push_back(std::move(row));
    }
    return out;
  }
  void exec(const std::string& sql) const {
    mb::sqlite::connection db(svc->db_path(), mb::sqlite::open_mode::read_write, 5000);
    db.exec(sql);
  }

  // Waits until the whole log holds `text` at least `n` times.
  bool wait_for_count(const std::string& text, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (count_of(whole_log(), text) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

}  // namespace accounts_test
