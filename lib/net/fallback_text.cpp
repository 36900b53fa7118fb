/*
 * Words one error message from the recorded causes, separating a configured port that was not
 * reached from one that answered without encryption.
 */
#include "net/fallback_text.h"

namespace mb::net {

std::string fallback_failure_text(const fallback_failure& f) {
  const std::string server = f.service + " server " + f.host;
  const std::string port = std::to_string(f.port), tls_port = std::to_string(f.tls_port);
  if (!f.unencrypted) {
    return server + " cannot be reached: port " + port + ": " + f.port_failure + "; port " + tls_port + ": " +
           f.tls_port_failure;
  }
  std::string text = server + " offers no encryption: port " + port + " has no STARTTLS and port " + tls_port +
                     " with TLS cannot be reached (" + f.tls_port_failure + ")";
  // The order matters: the --allow-plain-login hint comes last, after the two cases in which that
  // option would not help.
  if (f.bearer) return text + "; a sign-in token is never sent in clear";
  if (f.login_disabled) return text + "; the server takes no password in clear (LOGINDISABLED)";
  return text + "; to send the password in clear anyway, start the service with --allow-plain-login " + f.host;
}

}  // namespace mb::net
