/*
 * Carries one browser sign-in across three separate requests, linked only by the state text under
 * which oauth_sign_ins holds it. The start handler checks the arguments, picks a provider and
 * files the request; the callback takes that request out, trades the code for tokens, adds the
 * account and files the outcome; the status handler reads the stage and then the outcome for a
 * polling client. The callback therefore has to file an outcome for each request it takes, whether
 * the sign-in worked or not.
 */
#include "handle/mail_handler_oauth.h"

#include <boost/json/object.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "db/dao.h"
#include "handle/mail_handler_account.h"
#include "log/log.h"
#include "mime/html_text.h"
#include "oauth/requests.h"
#include "oauth/token_client.h"
#include "serivces/oauth_credential.h"
#include "serivces/oauth_signins.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The provider to sign in with: the one named, else the one serving the
// address's domain.
const mb::oauth::provider& choose_provider(const Arg& named, const std::string& address) {
  const mb::oauth::registry& providers = config::oauth_providers();
  // Raised before either lookup, so a configuration error is reported as itself and not as a
  // provider that cannot be found.
  if (!config::oauth_config_error().empty()) throw std::runtime_error(config::oauth_config_error());
  if (!named.is_null()) {
    const std::string name = named.str();
    // A provider that was named but is not found is an error; the address's domain is not tried as
    // a fallback.
    if (const auto* p = providers.by_name(name)) return *p;
    throw std::invalid_argument("no OAuth provider named '" + name + "' is configured (oauth.json)");
  }
  if (const auto* p = providers.for_address(address)) return *p;
  throw std::invalid_argument("no OAuth provider is configured for " + mail_domain(address) +
                              " (oauth.json, or name one with 'provider')");
}

// The page the browser shows at the end. It runs nothing and loads nothing.
mb::http::response sign_in_page(bool signed_in, std::string_view detail) {
  // The title is one of two fixed texts and goes in as it is. The detail can hold words sent by
  // the provider, so it is escaped before it enters the HTML.
  const std::string title = signed_in ? "Signed in" : "Sign-in failed";
  std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" +
                     title + "</h1><p>" + mb::mime::html_escaped(detail) + "</p><p>You can close this window.</p></body></html>\n";
  // A failed sign-in is answered with 200 as well; only the page text tells the two apart. The
  // page's own URL carries the state and the code, hence no-store and no-referrer.
  return mb::http::response{200,
                            {{"Content-Type", "text/html; charset=utf-8"},
                             // Runs nothing, loads nothing, and no page can frame it.
                             {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
                             {"Cache-Control", "no-store"},
                             {"Referrer-Policy", "no-referrer"}},
                            std::move(body)};
}

// Trades the code for tokens at the provider and adds the account as
// /auth_login does; the reply /auth_login would give.
asio::awaitable<ResultFormatter> finish_sign_in(MailDao& dao, AccountManager& accounts, OAuthSignIns::Request request,
                                                std::string code) {
  // The redirect_uri and verifier have to be the ones kept since the start: the provider compares
  // the first with the one in the authorization request and checks the second against the PKCE
  // challenge.
  const mb::oauth::http_reply reply = co_await mb::oauth::post_form(
      request.provider.token_endpoint,
      mb::oauth::code_grant_body(request.provider, code, request.redirect_uri, request.verifier));
  const mb::oauth::token_grant grant = mb::oauth::parse_token_response(reply.body);
  // Checked before the account is added, so a grant without a refresh token adds no account.
  if (grant.refresh_token.empty()) {
    throw std::runtime_error("the provider gave no refresh token: the account could not stay signed in "
                             "(does the provider entry ask for offline access?)");
  }
  auto oauth = std::make_shared<OAuthCredential>(request.address, request.provider, grant.refresh_token);
  // Has to come before the next call, which moves the credential away and leaves this pointer
  // empty.
  oauth->adopt(grant);
  co_return co_await add_verified_account(dao, accounts, request.address, request.userid, std::move(request.setting), "",
                                          std::move(oauth));
}

}  // namespace

asio::awaitable<ResultFormatter> OAuthStart::post() {
  const std::string address = getArg("account").str();
  const std::string userid = getArg("userid").str();
  json::object setting = parse_setting(getArg("mail_setting").str());
  const Arg named = getArg("provider", false);
  // Checked now, before the user is sent to the browser for nothing.
  mail_domain(address);
  // Called for the check alone; the value is dropped, and a failure leaves before any sign-in is
  // filed.
  signed_whole_number("userid", userid);
  const mb::oauth::provider& provider = choose_provider(named, address);

  // Looked up before the sign-in is filed, so an address that is already stored gets neither URL
  // nor state.
  const json::array existing = co_await mail_dao->query_account(where("mail_account_name", json::value(address)));
  if (!existing.empty()) co_return ResultFormatter(3, "已存在此邮箱，请勿重新添加");

  // RFC 8252 section 7.3: the loopback address literally, on the port we
  // listen on; providers accept any port for a loopback redirect.
  if (config::http_address() != "127.0.0.1" && config::http_address() != "0.0.0.0") {
    // Listening on all IPv4 interfaces includes loopback, so that passes too. Bound to one other
    // interface, the service would not receive the redirect built below.
    throw std::runtime_error("browser sign-in needs the service on the loopback address, where the browser is sent "
                             "back; it listens on " + config::http_address());
  }
  // Kept with the request, because the token exchange has to repeat the same text.
  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(config::http_port()) + "/oauth_callback";
  // The setting and redirect_uri are moved from here and must not be read afterwards; address and
  // provider are not, and the log line still uses them.
  auto [url, state] = oauth_sign_ins->start(
      {address, userid, std::move(setting), provider, std::move(redirect_uri), ""});
  mb::log::info("OAuth sign-in of " + address + " at " + provider.name + " started");
  co_return ResultFormatter(1, "", json::object{{"url", std::move(url)}, {"state", std::move(state)}});
}

asio::awaitable<ResultFormatter> OAuthCallback::post() {
  const Arg state_arg = getArg("state", false);
  // A missing state becomes the empty text and goes through the same lookup as an unknown one.
  const std::string state = state_arg.is_null() ? "" : state_arg.str();
  std::optional<OAuthSignIns::Request> request = oauth_sign_ins->take(state);
  if (!request) {
    finishWithPage(sign_in_page(false, "This sign-in is unknown, was already used or has expired. "
                                       "Start it again from the CRM."));
    co_return ResultFormatter(0, "unknown sign-in state");
  }

  ResultFormatter result;
  const Arg error = getArg("error", false);
  const Arg code = getArg("code", false);
  // An error wins even when a code came with it. A code given more than once arrives as a list and
  // is refused, since nothing tells which one to trade.
  if (!error.is_null() || code.is_null() || code.is_list()) {
    // The user declined, or the provider refused the client: its own words.
    std::string reason = "the provider did not sign you in: " +
                         (error.is_null() ? std::string("no single code") : error.is_list() ? std::string("error") : error.str());
    // With error "access_denied" and description "User declined" the reason ends in "access_denied
    // (User declined)". A repeated description is left out.
    if (const Arg d = getArg("error_description", false); !d.is_null() && !d.is_list()) reason += " (" + d.str() + ")";
    result = failure_reply(reason);
  } else {
    // Copied now because the step below moves the request away, and the log line after it still
    // needs the address.
    const std::string address = request->address;
    // Named, built outside the co_await (async/co_await_temporaries.h).
    auto step = [&]() -> asio::awaitable<ResultFormatter> {
      co_return co_await finish_sign_in(*mail_dao, *account_manager, std::move(*request), code.str());
    };
    // A std::exception from the exchange comes back as a reply, so the page is still shown and the
    // outcome still filed.
    result = co_await status3_on_failure(step);
    if (result.data.is_object()) mb::log::info("OAuth sign-in of " + address + " finished");
  }
  const OAuthSignIns::Outcome outcome{
      result.status, result.errmsg.is_string() ? std::string(result.errmsg.get_string()) : "", result.data};
  // Success is read from the data being an object, not from the status, because status 3 is used
  // for failures as well.
  const bool signed_in = outcome.data.is_object();
  finishWithPage(sign_in_page(signed_in, signed_in ? "Your mailbox is added. Return to the CRM." : outcome.errmsg));
  // Returning without this call after the request was taken would leave the polling client with no
  // outcome to read.
  oauth_sign_ins->finish(state, outcome);
  co_return ResultFormatter(outcome.status, outcome.errmsg, outcome.data);
}

asio::awaitable<ResultFormatter> OAuthStatus::post() {
  const std::string state = getArg("state").str();
  OAuthSignIns& signins = *oauth_sign_ins;
  switch (signins.stage(state)) {
    // A poll does not wait for the browser: it is answered at once, and the client has to ask
    // again.
    case OAuthSignIns::Stage::waiting_for_browser:
    case OAuthSignIns::Stage::signing_in:
      co_return ResultFormatter(1, "waiting for the browser sign-in", json::object{{"pending", true}});
    case OAuthSignIns::Stage::unknown:
    case OAuthSignIns::Stage::finished:
      break;
  }
  // Read once: an outcome can expire between two looks. None for an
  // unknown or expired sign-in.
  const std::optional<OAuthSignIns::Outcome> outcome = signins.outcome(state);
  if (!outcome) co_return ResultFormatter(0, "unknown or expired sign-in: start it again with /oauth_start");
  co_return ResultFormatter(outcome->status, outcome->errmsg, outcome->data);
}
