/*
 * Decides whether a password login may go ahead, from the connection's encryption, the server's
 * announcement and the operator's switch.
 */
#include "imap/login_policy.h"

namespace mb::imap {

std::optional<std::string> login_refusal(bool tls, bool login_disabled, bool allow_plain_login) {
  if (tls && login_disabled) return "IMAP server refuses LOGIN (LOGINDISABLED) even over TLS";
  if (tls) return std::nullopt;
  // Tested before allow_plain_login, so the operator's switch cannot override a server that
  // refuses LOGIN.
  if (login_disabled) {
    return "IMAP server offers no encryption and announces LOGINDISABLED: it takes no password in clear "
           "(use port 993 or a server with STARTTLS)";
  }
  if (allow_plain_login) return std::nullopt;
  return "IMAP server offers no encryption (no STARTTLS): the password would go over the network in clear; "
         "use port 993, or start the service with --allow-plain-login to accept this server";
}

}  // namespace mb::imap
