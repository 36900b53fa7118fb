#pragma once
// Which way to a server's TLS worked, remembered per service and host for the
// life of the process. A setting without TLS from the first byte first tries
// its own port with STARTTLS; when that port offers no STARTTLS, refuses or
// stays silent, the same host's implicit-TLS port is used instead (IMAP 993,
// SMTP 465). Once that has worked, later connections go straight there
// instead of asking the dead or unencrypted port again each time. Stored
// settings are never rewritten: a restart asks afresh.
//
// Safe to use from any thread; the service uses it on its event loop.
#include <cstdint>
#include <string_view>

namespace mb::net {

// Whether connections to `host` on `configured_port` for `service` ("imap",
// "smtp") go straight to the implicit-TLS port.
bool uses_implicit_tls(std::string_view service, std::string_view host, std::uint16_t configured_port);
// Records which way worked last.
void remember_implicit_tls(std::string_view service, std::string_view host, std::uint16_t configured_port,
                           bool implicit);

}  // namespace mb::net
