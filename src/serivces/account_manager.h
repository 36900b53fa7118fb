#pragma once
// Accounts as the running service knows them, and the registry of them by
// mail address. Everything here lives on the event-loop thread; no locks.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Account {
 public:
  Account(int64_t id, std::string username, std::string password, std::string smtp_host,
          int smtp_port, std::string imap_host, int imap_port, bool imap_ssl, bool smtp_tls,
          std::string host)
      : id(id),
        username(std::move(username)),
        password(std::move(password)),
        smtp_host(std::move(smtp_host)),
        smtp_port(smtp_port),
        imap_host(std::move(imap_host)),
        imap_port(imap_port),
        imap_ssl(imap_ssl),
        smtp_tls(smtp_tls),
        host(std::move(host)) {}
  virtual ~Account() = default;

  int64_t id;            // mail_account.id; -1 for an account built only to test a login
  std::string username;  // the mail address: login name and registry key
  std::string password;  // in the clear, in memory only; never logged
  std::string smtp_host;
  int smtp_port;
  std::string imap_host;
  int imap_port;
  bool imap_ssl;  // setting's exchange_server == 1: TLS from the first byte
  bool smtp_tls;  // setting's enable_starttls == 1: submission requires TLS
  std::string host;  // the mail domain (after the last '@')
};

class AccountManager {
 public:
  // Single instance: every call hands back the same registry.
  static AccountManager& instance();

  // Registers under account->username, replacing an earlier one (logged).
  void updateAccount(std::shared_ptr<Account> account);
  bool hasAccount(std::string_view name) const;
  void removeAccount(std::string_view name);
  std::shared_ptr<Account> getAccount(std::string_view name) const;
  // `id` must be a whole number in decimal; anything else throws
  // std::invalid_argument. First account in registry order with that id.
  std::shared_ptr<Account> getAccountByid(std::string_view id) const;
  std::shared_ptr<Account> getAccountByid(int64_t id) const;
  void removeAll();

 private:
  AccountManager() = default;
  // Registration order matters for getAccountByid, so a vector, not a map;
  // a user has a handful of accounts.
  std::vector<std::pair<std::string, std::shared_ptr<Account>>> accounts_;
};

extern AccountManager& accountManagerInstance;
