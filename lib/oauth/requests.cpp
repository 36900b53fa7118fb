/*
 * Writes the authorization URL, the token request bodies and the XOAUTH2 text, and reads the token
 * endpoint's answer. Queries and bodies grow field by field through add_field, which does the
 * escaping, so callers pass plain values. One sign-in must give the same redirect_uri to
 * authorization_url and code_grant_body, and the verifier that belongs to its challenge, because
 * the provider compares them. No state is kept between calls.
 */
#include "oauth/requests.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "text/ascii.h"
#include "text/base64.h"
#include "text/decimal.h"
#include "text/percent.h"

namespace mb::oauth {

namespace json = boost::json;

namespace {

// Only the value is escaped; the key goes in as it is and must already be fit for a URL. An empty
// `out` marks the first field, which gets no '&' before it.
void add_field(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back('&');
  out.append(key);
  out.push_back('=');
  out.append(mb::text::percent_encode(value));
}

// OAuth wants the scopes as one value parted by spaces; add_field escapes the spaces afterwards.
std::string joined_scopes(const provider& p) {
  std::string scopes;
  for (const auto& s : p.scopes) {
    if (!scopes.empty()) scopes.push_back(' ');
    scopes.append(s);
  }
  return scopes;
}

// Without a secret the field is left out altogether rather than sent empty.
void add_client(std::string& out, const provider& p) {
  add_field(out, "client_id", p.client_id);
  if (!p.client_secret.empty()) add_field(out, "client_secret", p.client_secret);
}

}  // namespace

std::string authorization_url(const provider& p, std::string_view redirect_uri, std::string_view state,
                              std::string_view challenge, std::string_view login_hint) {
  std::string query;
  add_field(query, "response_type", "code");
  add_field(query, "client_id", p.client_id);
  add_field(query, "redirect_uri", redirect_uri);
  add_field(query, "scope", joined_scopes(p));
  add_field(query, "state", state);
  add_field(query, "code_challenge", challenge);
  add_field(query, "code_challenge_method", "S256");
  if (!login_hint.empty()) add_field(query, "login_hint", login_hint);
  for (const auto& [name, value] : p.authorization_parameters) add_field(query, name, value);
  // An endpoint may already carry a query: one ending in "/auth?a=1" goes on with '&', one ending
  // in "/auth" with '?'.
  const char joint = p.authorization_endpoint.find('?') == std::string::npos ? '?' : '&';
  return p.authorization_endpoint + joint + query;
}

std::string code_grant_body(const provider& p, std::string_view code, std::string_view redirect_uri,
                            std::string_view verifier) {
  std::string body;
  add_field(body, "grant_type", "authorization_code");
  add_field(body, "code", code);
  add_field(body, "redirect_uri", redirect_uri);
  add_field(body, "code_verifier", verifier);
  add_client(body, p);
  return body;
}

std::string refresh_grant_body(const provider& p, std::string_view refresh_token) {
  std::string body;
  add_field(body, "grant_type", "refresh_token");
  add_field(body, "refresh_token", refresh_token);
  add_field(body, "scope", joined_scopes(p));
  add_client(body, p);
  return body;
}

token_grant parse_token_response(std::string_view body) {
  boost::system::error_code ec;
  json::value root = json::parse(body, ec);
  if (ec || !root.is_object()) throw token_error("invalid_response", "the token endpoint did not answer JSON");
  const json::object& o = root.get_object();
  // A member of the wrong type reads as missing, so an access_token that is a number is reported
  // below as no token.
  auto text_of = [&](std::string_view key) -> std::string {
    const json::value* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  // Looked at before anything else, so the caller gets the provider's own code, such as
  // "invalid_grant", and not a complaint about a missing access token.
  if (const std::string error = text_of("error"); !error.empty()) {
    const std::string description = text_of("error_description");
    throw token_error(error, "the provider refused: " + error + (description.empty() ? "" : " (" + description + ")"));
  }
  token_grant grant;
  grant.access_token = text_of("access_token");
  if (grant.access_token.empty()) throw token_error("invalid_response", "the token endpoint gave no access token");
  // A missing type is accepted, and the comparison ignores case, so "bearer" passes too.
  if (const std::string type = text_of("token_type"); !type.empty() && !text::ascii_iequals(type, "Bearer")) {
    throw token_error("invalid_response", "the token endpoint gave a token of type " + type + ", not Bearer");
  }
  grant.refresh_token = text_of("refresh_token");
  if (const json::value* v = o.if_contains("expires_in")) {
    // Every form a number can take, each cut to the bound before it is a
    // long; a lifetime that is not a positive number keeps the default.
    const auto lifetime = [&grant](std::uint64_t seconds) {
      if (seconds > 0) grant.expires_in = static_cast<long>(std::min<std::uint64_t>(seconds, max_token_lifetime));
    };
    // Boost.JSON stores an integer as int64 when it fits and as uint64 only when it is larger.
    // Zero and negative numbers match no branch here and leave the 3600 in place.
    if (v->is_int64() && v->get_int64() > 0) {
      lifetime(static_cast<std::uint64_t>(v->get_int64()));
    } else if (v->is_uint64()) {
      lifetime(v->get_uint64());
    } else if (v->is_double() && v->get_double() >= 1) {  // NaN fails the comparison
      // The bound is checked before the cast, since converting a double too large for the integer
      // type is undefined: 3599.5 becomes 3599, and 1e300 becomes 86400 without being cast.
      lifetime(v->get_double() < max_token_lifetime ? static_cast<std::uint64_t>(v->get_double()) : max_token_lifetime);
    } else if (v->is_string()) {
      // Some providers send the number as a string; too many digits is long enough.
      const std::string_view digits(v->get_string());
      // Up to nine digits are parsed and cannot overflow; "3600" gives 3600. Ten or more take the
      // bound without parsing.
      if (text::all_decimal_digits(digits))
        lifetime(digits.size() > 9 ? max_token_lifetime : *text::parse_decimal<std::uint64_t>(digits));
    }
  }
  return grant;
}

std::string xoauth2_initial_response(std::string_view user, std::string_view access_token) {
  std::string raw = "user=";
  raw.append(user);
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the 'a'
  // of "auth" would become part of the escape.
  raw.append("\x01" "auth=Bearer ");
  raw.append(access_token);
  raw.append("\x01\x01");
  return text::base64_encode(raw);
}

}  // namespace mb::oauth
