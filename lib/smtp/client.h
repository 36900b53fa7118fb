#pragma once
// Submits one message over SMTP on the shared transport (mb::net::stream):
// certificates are verified against the default trust store and the host
// name, as for IMAP. With `env.tls_from_start` the connection is TLS from the
// first byte; otherwise it starts plain and upgrades with STARTTLS whenever
// the server offers it (and fails when `require_tls` and it does not). AUTH is
// always required. Runs on the executor of the calling coroutine; completes
// when the server accepted the message, else throws mb::smtp::error (or
// mb::net::error for connection faults) with the reason.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "smtp/dialogue.h"

namespace mb::smtp {

// Port 465 is submission over TLS from the first byte (RFC 8314); nobody
// speaks plain SMTP there.
inline constexpr bool tls_from_start_on(std::uint16_t port) { return port == 465; }

boost::asio::awaitable<void> submit(std::string host, std::uint16_t port, envelope env);

}  // namespace mb::smtp
