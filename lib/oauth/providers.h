#pragma once
// The OAuth providers an operator has registered this program with, read from
// a JSON file (oauth.json in the user folder, or --oauth-config):
//
//   {"providers": [{"name": "microsoft", "client_id": "…",
//                   "client_secret": "…",            (only where issued)
//                   "authorization_endpoint": "…", "token_endpoint": "…",
//                   "scopes": ["…"], "domains": ["outlook.com", …],
//                   "mail_hosts": ["imap.example.net", …]}]}
//
// "microsoft", "microsoft-work" and "google" bring their endpoints, scopes,
// mail hosts and (for the consumer services) mail domains; a file entry of
// that name needs only its client_id and may override the rest. Client ids
// never have defaults: the app registration is the operator's.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mb::oauth {

struct provider {
  std::string name;
  std::string client_id;
  std::string client_secret;  // empty when the provider issues none to desktop apps
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::vector<std::string> scopes;
  std::vector<std::string> domains;  // lower case
  // More fields of the authorization URL the provider needs (Google gives a
  // refresh token only with access_type=offline).
  std::vector<std::pair<std::string, std::string>> authorization_parameters;
  // The IMAP and SMTP servers its bearer tokens may go to (lower case): a
  // mail setting changed after the sign-in cannot send them anywhere else.
  // Empty: any server (a provider of the operator's that lists none).
  std::vector<std::string> mail_hosts = {};
};

class config_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class registry {
 public:
  registry() = default;
  explicit registry(std::vector<provider> providers) : providers_(std::move(providers)) {}

  // Throws config_error naming what is wrong (unknown key types, a provider
  // without client id or endpoints, an endpoint that is not https).
  static registry parse(std::string_view json_text);

  const provider* by_name(std::string_view name) const;
  // The provider that serves the address's mail domain (case-insensitive).
  const provider* for_address(std::string_view address) const;
  bool empty() const { return providers_.empty(); }
  const std::vector<provider>& all() const { return providers_; }

 private:
  std::vector<provider> providers_;
};

// The built-in endpoints, scopes, domains and mail hosts of a provider name;
// none for other names.
std::optional<provider> builtin_provider(std::string_view name);

// Whether `p`'s bearer tokens may go to the mail server `host` (compared
// without regard to case or a final dot).
bool serves_mail_host(const provider& p, std::string_view host);

}  // namespace mb::oauth
