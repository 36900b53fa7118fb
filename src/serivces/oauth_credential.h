#pragma once
// The OAuth sign-in of one account: the provider it signed in with, its
// refresh token, and the access token of the moment. Lives on the event-loop
// thread beside the account. The refresh token stays in memory in the clear
// (like a password) and is stored only sealed; no token is ever logged or
// put into a reply.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "oauth/providers.h"
#include "oauth/requests.h"
#include "oauth/token_source.h"

class OAuthCredential : public mb::oauth::token_source {
 public:
  using clock = std::chrono::steady_clock;
  // Told when the provider hands out a new refresh token with a refresh (it
  // may rotate them): the stored one must follow.
  using RefreshTokenChanged = std::function<boost::asio::awaitable<void>(std::string refresh_token)>;

  OAuthCredential(std::string username, mb::oauth::provider provider, std::string refresh_token);
  ~OAuthCredential() override;

  // The tokens of a finished grant (code or refresh).
  void adopt(const mb::oauth::token_grant& grant);

  // Refreshes first when the access token has less than five minutes left.
  // Both throw, before anything else, when `host` is not one of the
  // provider's mail servers (mb::oauth::serves_mail_host).
  boost::asio::awaitable<std::string> current(std::string_view host) override;
  boost::asio::awaitable<std::string> renewed(std::string_view host) override;

  const std::string& username() const { return username_; }
  const mb::oauth::provider& provider() const { return provider_; }
  const std::string& refresh_token() const { return refresh_token_; }
  // The provider refused the refresh token: only a new browser sign-in helps.
  bool needs_sign_in() const { return needs_sign_in_; }
  // The errmsg of every route of the account once that has happened.
  std::string sign_in_again_message() const;

  RefreshTokenChanged on_refresh_token_changed;

 private:
  // One refresh at a time: a second caller waits for the one under way.
  boost::asio::awaitable<void> refresh();
  boost::asio::awaitable<void> run_refresh();
  void check_mail_host(std::string_view host) const;

  std::string username_;
  mb::oauth::provider provider_;
  std::string refresh_token_;
  std::string access_token_;
  clock::time_point expires_at_{};
  bool needs_sign_in_ = false;
  // The refresh under way, which later callers wait for; each carries its
  // own outcome, so a waiter never reads a later refresh's.
  struct Refresh;
  std::shared_ptr<Refresh> refreshing_;
};
