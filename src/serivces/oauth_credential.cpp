/*
 * Keeps one account supplied with a usable access token. Callers ask through current or renewed;
 * both check the mail host first, then may go through refresh, which lets one run_refresh work at
 * a time and shares its outcome with whoever waits. run_refresh posts the refresh token to the
 * provider and passes the parsed answer to adopt, which replaces the tokens in memory. Once the
 * provider answers invalid_grant, needs_sign_in_ stays set and later refreshes fail before a
 * request goes out.
 */
#include "serivces/oauth_credential.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <stdexcept>

#include "async/one_shot.h"
#include "log/log.h"
#include "serivces/mail_failure.h"
#include "oauth/token_client.h"

namespace asio = boost::asio;

namespace {
// A token this close to its end may run out between the check and its use.
constexpr std::chrono::minutes kRefreshMargin{5};
}  // namespace

OAuthCredential::OAuthCredential(std::string username, mb::oauth::provider provider, std::string refresh_token)
    : username_(std::move(username)), provider_(std::move(provider)), refresh_token_(std::move(refresh_token)) {}

OAuthCredential::~OAuthCredential() = default;

void OAuthCredential::adopt(const mb::oauth::token_grant& grant) {
  access_token_ = grant.access_token;
  // A negative lifetime counts as 0, so the next current() refreshes; a huge one is cut to
  // max_token_lifetime. With 3600 seconds, current() hands the token out unrefreshed for the first
  // 55 minutes.
  expires_at_ = clock::now() + std::chrono::seconds(std::clamp(grant.expires_in, 0L, mb::oauth::max_token_lifetime));
  if (!grant.refresh_token.empty()) refresh_token_ = grant.refresh_token;
}

std::string OAuthCredential::sign_in_again_message() const {
  return username_ + ": the " + provider_.name +
         " sign-in is no longer accepted; sign in again in the browser (/oauth_start)";
}

void OAuthCredential::check_mail_host(std::string_view host) const {
  if (mb::oauth::serves_mail_host(provider_, host)) return;
  std::string allowed;
  for (const std::string& h : provider_.mail_hosts) allowed += (allowed.empty() ? "" : ", ") + h;
  throw std::runtime_error("the " + provider_.name + " sign-in of " + username_ + " is not sent to " +
                           std::string(host) + ": its tokens go only to " + allowed +
                           " (\"mail_hosts\" of the provider in oauth.json)");
}

asio::awaitable<std::string> OAuthCredential::current(std::string_view host) {
  check_mail_host(host);
  if (access_token_.empty() || clock::now() + kRefreshMargin >= expires_at_) co_await refresh();
  co_return access_token_;
}

asio::awaitable<std::string> OAuthCredential::renewed(std::string_view host) {
  check_mail_host(host);
  // Dropped first so that, if the refresh fails, a later current() cannot hand out the token the
  // caller wanted replaced: it finds none and refreshes.
  access_token_.clear();
  co_await refresh();
  co_return access_token_;
}

struct OAuthCredential::Refresh {
  explicit Refresh(const asio::any_io_executor& ex) : done(ex) {}
  mb::async::one_shot done;
  std::optional<std::string> failure;
};

asio::awaitable<void> OAuthCredential::refresh() {
  if (needs_sign_in_) throw std::runtime_error(sign_in_again_message());
  std::shared_ptr<Refresh> refresh = refreshing_;
  if (refresh) {
    // The local shared_ptr keeps this outcome readable after refreshing_ is reset or points to a
    // newer refresh.
    co_await refresh->done.wait();
  } else {
    refresh = std::make_shared<Refresh>(co_await asio::this_coro::executor);
    refreshing_ = refresh;
    // The failure is kept as a value: an exception leaving here would skip the reset and the fire
    // below, and the waiters would never wake.
    if (const auto failed = co_await attempt(run_refresh())) refresh->failure = failed->text();
    // Cleared before the waiters are woken, so a caller arriving later starts a refresh of its own
    // rather than joining a finished one.
    refreshing_.reset();
    refresh->done.fire();
  }
  if (needs_sign_in_) throw std::runtime_error(sign_in_again_message());
  if (refresh->failure) throw std::runtime_error(*refresh->failure);
}

asio::awaitable<void> OAuthCredential::run_refresh() {
  if (provider_.token_endpoint.empty()) {
    throw std::runtime_error("the OAuth provider '" + provider_.name + "' of " + username_ +
                             " is not configured (oauth.json)");
  }
  mb::log::info("refreshing the OAuth access token of " + username_ + " at " + provider_.name);
  const mb::oauth::http_reply reply =
      co_await mb::oauth::post_form(provider_.token_endpoint, mb::oauth::refresh_grant_body(provider_, refresh_token_));
  mb::oauth::token_grant grant;
  try {
    grant = mb::oauth::parse_token_response(reply.body);
  } catch (const mb::oauth::token_error& e) {
    // invalid_grant: revoked, expired or rotated away. Asking again will not help.
    if (e.code() == "invalid_grant") {
      needs_sign_in_ = true;
      mb::log::error(sign_in_again_message() + " (" + e.what() + ")");
    }
    throw;
  }
  const std::string previous = refresh_token_;
  adopt(grant);
  if (refresh_token_ == previous || !on_refresh_token_changed) co_return;
  // The access token is good either way; only the stored refresh token is
  // behind, and the next rotation stores it again.
  if (const auto unstored = co_await attempt(on_refresh_token_changed(refresh_token_)))
    mb::log::error("cannot store the new OAuth refresh token of " + username_ + ": " + unstored->text());
}
