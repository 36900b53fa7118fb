#pragma once
// Submits one message over SMTP on the shared transport (mb::net::stream):
// certificates are verified against the default trust store and the host
// name, as for IMAP. With `env.tls_from_start` the connection is TLS from the
// first byte; otherwise it starts plain and upgrades with STARTTLS whenever
// the server offers it. When the port offers no STARTTLS (and the password may
// not go in clear, or the account requires TLS), refuses the connection, or
// does not greet within the connect bound, the same host's implicit-TLS port
// (465) is used instead with the same checks, and which way worked is
// remembered for the process (net/tls_memory.h). AUTH is always required.
// Runs on the executor of the calling coroutine; completes when the server
// accepted the message, else throws mb::smtp::error (or mb::net::error for
// connection faults) with the reason.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "net/stream.h"
#include "smtp/dialogue.h"

namespace mb::smtp {

// Port 465 is submission over TLS from the first byte (RFC 8314); nobody
// speaks plain SMTP there.
inline constexpr bool tls_from_start_on(std::uint16_t port) { return port == 465; }

struct submit_options {
  std::uint16_t implicit_tls_port = 465;  // tests point it elsewhere
  net::connect_options connect;
};

boost::asio::awaitable<void> submit(std::string host, std::uint16_t port, envelope env,
                                    submit_options options = {});

}  // namespace mb::smtp
