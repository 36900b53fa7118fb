#pragma once
// The texts of a sign-in that found no encrypted way to a server: neither its
// configured port (no STARTTLS, refused, silent) nor its implicit-TLS port.
// IMAP and SMTP say it in the same words, so a user reads one cause one way.
#include <cstdint>
#include <string>

namespace mb::net {

struct fallback_failure {
  std::string service;  // "IMAP", "SMTP"
  std::string host;
  std::uint16_t port = 0;      // the configured port
  std::uint16_t tls_port = 0;  // the implicit-TLS port tried after it
  std::string port_failure;    // why the configured port was not reached

  std::string tls_port_failure;
  // The configured port answered without offering encryption (rather than
  // not answering at all).
  bool unencrypted = false;
  // A bearer token, which --allow-plain-login never lets go in clear.
  bool bearer = false;
  // The server announced that it takes no password in clear (IMAP's
  // LOGINDISABLED), which no option changes.
  bool login_disabled = false;
};

std::string fallback_failure_text(const fallback_failure& f);

}  // namespace mb::net
