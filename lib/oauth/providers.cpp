/*
 * Turns the operator's JSON into a list of providers and finds the one for a name or a mail
 * address. Parsing starts each entry from the built-in of the same name, lays the file's fields
 * over it and checks the merged result, so what parse lets through has a client id and https
 * endpoints. Domains and mail hosts are stored in lower case because the lookups lower-case only
 * the text they are asked about and then compare exactly. The lookups return pointers into the
 * registry's own vector, so a result must not outlive the registry.
 */
#include "oauth/providers.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "text/ascii.h"

namespace mb::oauth {

namespace json = boost::json;

namespace {

// Exchange Online's IMAP and SMTP servers, for personal and work mailboxes
// alike (the older outlook.com names included).
const std::vector<std::string> kMicrosoftMailHosts = {"outlook.office365.com", "outlook.office.com",
                                                      "smtp.office365.com", "imap-mail.outlook.com",
                                                      "smtp-mail.outlook.com"};

}  // namespace

// The two empty strings after the name are the client id and secret, which parse fills from the
// file. The initializers go by position, so a field added in the middle of provider must be added
// here at the same place.
std::optional<provider> builtin_provider(std::string_view name) {
  // Personal Microsoft mailboxes; "common" also takes work accounts, but the
  // work tenants' domains are the operator's to list (microsoft-work).
  if (name == "microsoft") {
    return provider{"microsoft", "", "",
                    "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
                    "https://login.microsoftonline.com/common/oauth2/v2.0/token",
                    {"offline_access", "https://outlook.office.com/IMAP.AccessAsUser.All",
                     "https://outlook.office.com/SMTP.Send"},
                    {"hotmail.com", "outlook.com", "live.com", "msn.com"},
                    {},
                    kMicrosoftMailHosts};
  }
  if (name == "microsoft-work") {
    // No domains here, so for_address cannot choose this provider until the file lists some.
    return provider{"microsoft-work", "", "",
                    "https://login.microsoftonline.com/organizations/oauth2/v2.0/authorize",
                    "https://login.microsoftonline.com/organizations/oauth2/v2.0/token",
                    {"offline_access", "https://outlook.office.com/IMAP.AccessAsUser.All",
                     "https://outlook.office.com/SMTP.Send"},
                    {},
                    {},
                    kMicrosoftMailHosts};
  }
  if (name == "google") {
    return provider{"google", "", "",
                    "https://accounts.google.com/o/oauth2/v2/auth",
                    "https://oauth2.googleapis.com/token",
                    {"https://mail.google.com/"},
                    {"gmail.com", "googlemail.com"},
                    {{"access_type", "offline"}, {"prompt", "consent"}},
                    {"imap.gmail.com", "smtp.gmail.com"}};
  }
  return std::nullopt;
}

// Strips one final dot, lower-cases and then wants an exact match: "IMAP.Gmail.com." is found as
// "imap.gmail.com", while a subdomain of a listed host is not.
bool serves_mail_host(const provider& p, std::string_view host) {
  if (p.mail_hosts.empty()) return true;
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string wanted = text::ascii_lower(host);
  for (const std::string& h : p.mail_hosts) {
    if (h == wanted) return true;
  }
  return false;
}

namespace {

// A missing member, null and "" all come back as an empty string, so callers treat the three
// alike; any other type is an error.
std::string string_member(const json::object& o, std::string_view key, const std::string& where) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) throw config_error(where + ": \"" + std::string(key) + "\" must be a string");
  return std::string(v->get_string());
}

// Unlike string_member this keeps "not given" apart from "given but empty": missing or null is
// nullopt and leaves the built-in list alone, while [] replaces it with an empty one.
std::optional<std::vector<std::string>> list_member(const json::object& o, std::string_view key,
                                                    const std::string& where) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) throw config_error(where + ": \"" + std::string(key) + "\" must be a list of strings");
  std::vector<std::string> out;
  for (const json::value& item : v->get_array()) {
    if (!item.is_string()) throw config_error(where + ": \"" + std::string(key) + "\" must be a list of strings");
    out.emplace_back(item.get_string());
  }
  return out;
}

void require_https(const std::string& url, std::string_view what, const std::string& where) {
  if (url.empty()) throw config_error(where + ": no " + std::string(what));
  if (!text::ascii_iequals(url.substr(0, std::min<std::size_t>(url.size(), 8)), "https://")) {
    throw config_error(where + ": the " + std::string(what) + " must be an https:// URL");
  }
}

}  // namespace

registry registry::parse(std::string_view json_text) {
  boost::system::error_code ec;
  json::value root = json::parse(json_text, ec);
  if (ec) throw config_error("not JSON: " + ec.message());
  if (!root.is_object()) throw config_error("the top level must be an object with \"providers\"");
  const json::value* list = root.get_object().if_contains("providers");
  if (list == nullptr || !list->is_array()) throw config_error("\"providers\" must be a list");

  std::vector<provider> providers;
  for (const json::value& entry : list->get_array()) {
    // Used in messages until the name is known. It counts the entries already accepted, so the
    // first entry is "provider 1".
    const std::string where = "provider " + std::to_string(providers.size() + 1);
    if (!entry.is_object()) throw config_error(where + " must be an object");
    const json::object& o = entry.get_object();
    const std::string name = string_member(o, "name", where);
    if (name.empty()) throw config_error(where + ": no \"name\"");
    // A name without a built-in starts with empty endpoints and passes the checks below only if
    // the file gives both. The authorization parameters come from the built-in alone; no member of
    // the file sets them.
    provider p = builtin_provider(name).value_or(provider{name, "", "", "", "", {}, {}, {}});
    const std::string named = "provider \"" + name + "\"";
    p.client_id = string_member(o, "client_id", named);
    p.client_secret = string_member(o, "client_secret", named);
    // An empty string does not override, so a built-in endpoint cannot be blanked out by the file.
    if (auto v = string_member(o, "authorization_endpoint", named); !v.empty()) p.authorization_endpoint = v;
    if (auto v = string_member(o, "token_endpoint", named); !v.empty()) p.token_endpoint = v;
    if (auto v = list_member(o, "scopes", named)) p.scopes = std::move(*v);
    if (auto v = list_member(o, "domains", named)) p.domains = std::move(*v);
    if (auto v = list_member(o, "mail_hosts", named)) p.mail_hosts = std::move(*v);
    // Runs after the overrides, so lists from the file are brought to the form that for_address
    // and serves_mail_host compare with.
    for (auto& d : p.domains) d = text::ascii_lower(d);
    for (auto& h : p.mail_hosts) {
      if (h.ends_with('.')) h.pop_back();
      h = text::ascii_lower(h);
    }
    // The checks come after the merge; earlier they would reject a built-in entry that rightly
    // leaves out its endpoints.
    if (p.client_id.empty()) throw config_error(named + ": no \"client_id\"");
    require_https(p.authorization_endpoint, "authorization_endpoint", named);
    require_https(p.token_endpoint, "token_endpoint", named);
    providers.push_back(std::move(p));
  }
  return registry(std::move(providers));
}

// Names compare with case. Parsing accepts the same name twice, and the first entry in file order
// is then the one found.
const provider* registry::by_name(std::string_view name) const {
  for (const provider& p : providers_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const provider* registry::for_address(std::string_view address) const {
  // The last '@' divides the address, since a quoted local part may hold one itself. No '@', or
  // nothing after it, means no provider.
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 == address.size()) return nullptr;
  const std::string domain = text::ascii_lower(address.substr(at + 1));
  for (const provider& p : providers_) {
    for (const std::string& d : p.domains) {
      // Whole domains only: "mail.gmail.com" does not match "gmail.com". When two providers list
      // the same domain, the earlier one in the file wins.
      if (d == domain) return &p;
    }
  }
  return nullptr;
}

}  // namespace mb::oauth
