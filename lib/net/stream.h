#pragma once
// The byte transport under the IMAP and SMTP clients: one TCP connection,
// plain or TLS (from the first byte, or upgraded later by STARTTLS).
//
// TLS always verifies: the peer's chain against the default trust store
// (OpenSSL's default verify paths, which honour SSL_CERT_FILE / SSL_CERT_DIR),
// the certificate must match the host name we were asked to connect to (or the
// IP address, when that is what we were given), and the name goes out as SNI.
// There is no switch to turn any of this off.
//
// Connecting tries every address the name resolves to, each with a bound of
// its own, IPv6 and IPv4 raced as RFC 8305 describes: the addresses are taken
// in the resolver's order with the families interleaved, and the next one is
// started when the one before has failed, or has not connected within 250 ms
// (a broken IPv6 route costs a quarter second, not the platform's minute).
// The first to connect wins and the others are dropped. One overall bound
// covers the whole attempt: resolution, the race, the proxy's handshake and
// the TLS handshake.
//
// When the process has a proxy for the host (net/proxy.h), the race is to the
// proxy, the host's name goes to the proxy to resolve, and TLS runs end to end
// through the tunnel with the certificate checked against the host.
//
// Everything here runs on the executor of the coroutine that calls it. Failures
// are thrown as mb::net::error whose what() is a readable reason
// ("connect to mail.example.com:993 timed out", "connection closed by peer")
// and whose kind() tells callers what went wrong without reading the text.
//
// Lifetime: a stream may be destroyed or closed while an operation of it is
// pending; the pending operation then fails ("connection closed") instead of
// touching freed memory. Only one read and one write may be pending at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <functional>

namespace mb::net {

// What kind of fault a connection met.
enum class failure {
  other,
  resolve,    // the name has no address
  refused,    // every address refused the connection
  timed_out,  // an address or the whole attempt passed its bound
  tls,        // the handshake failed or the certificate was not accepted
  proxy,      // the proxy could not be reached, refused, or did not let us in
  closed,     // the peer or we ended the connection
};

class error : public std::runtime_error {
 public:
  explicit error(const std::string& text, failure kind = failure::other)
      : std::runtime_error(text), kind_(kind) {}
  failure kind() const { return kind_; }

 private:
  failure kind_;
};

enum class security { plain, tls };

// Covers name resolution, the TCP connect over every address in turn, and the
// TLS handshake when `security::tls` is asked for.
inline constexpr std::chrono::milliseconds default_connect_timeout{30'000};
// One address's own bound within the race.
inline constexpr std::chrono::milliseconds default_address_timeout{10'000};
// RFC 8305's Connection Attempt Delay.
inline constexpr std::chrono::milliseconds default_attempt_delay{250};

struct connect_options {
  std::chrono::milliseconds timeout = default_connect_timeout;  // the whole attempt
  std::chrono::milliseconds address_timeout = default_address_timeout;
  std::chrono::milliseconds attempt_delay = default_attempt_delay;
  // The addresses (IPv6 or IPv4 text) a host name stands for, in place of
  // the system resolver; empty: the system resolver. For tests that need a
  // name with addresses no resolver here gives.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
};

// Zero means "no time-out" for the per-operation limits below.
inline constexpr std::chrono::milliseconds no_timeout{0};

class stream {
 public:
  // Resolves `host`, races its addresses until one accepts, then (for
  // security::tls) runs the verified TLS handshake.
  static boost::asio::awaitable<std::unique_ptr<stream>> connect(
      std::string host, std::uint16_t port, security sec,
      std::chrono::milliseconds timeout = default_connect_timeout);
  static boost::asio::awaitable<std::unique_ptr<stream>> connect(std::string host, std::uint16_t port,
                                                                 security sec, connect_options options);

  ~stream();
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  // Upgrades a plain stream in place (after the protocol's STARTTLS was
  // accepted), with the same verification as a TLS connect. The caller must
  // not hold unread plain bytes from the peer: they would bypass TLS.
  boost::asio::awaitable<void> start_tls(std::chrono::milliseconds timeout = default_connect_timeout);

  // Reads at least one byte into [data, data+size). End of stream throws
  // error("connection closed by peer"). A time-out closes the stream.
  boost::asio::awaitable<std::size_t> read_some(char* data, std::size_t size,
                                                std::chrono::milliseconds timeout = no_timeout);

  // Writes all of `data`. A time-out closes the stream.
  boost::asio::awaitable<void> write(std::string_view data,
                                     std::chrono::milliseconds timeout = no_timeout);

  // Drops the connection at once (no TLS close_notify); pending operations
  // fail. Idempotent.
  void close() noexcept;

  bool is_open() const noexcept;
  bool is_tls() const noexcept;
  const std::string& host() const noexcept;
  std::uint16_t port() const noexcept;
  boost::asio::any_io_executor get_executor() const;

  struct impl;

 private:
  explicit stream(std::shared_ptr<impl> state);
  std::shared_ptr<impl> impl_;
};

}  // namespace mb::net
