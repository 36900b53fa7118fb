#pragma once
// Whether LOGIN may be sent on an IMAP connection, decided from what the
// server offers once STARTTLS has been tried. LOGIN carries the password as
// it is: over a connection without TLS anyone on the path reads it, and a
// server that lists no STARTTLS may be one whose offer an attacker on the
// network removed. So LOGIN goes only over TLS, unless the operator accepts
// a legacy server knowingly (--allow-plain-login). A server announcing
// LOGINDISABLED refuses LOGIN anyway: it is never sent then.
#include <optional>
#include <string>

namespace mb::imap {

// Nothing when LOGIN may be sent; otherwise the failure text for the client.
std::optional<std::string> login_refusal(bool tls, bool login_disabled, bool allow_plain_login);

}  // namespace mb::imap
