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
// Everything here runs on the executor of the coroutine that calls it. Failures
// are thrown as mb::net::error whose what() is a readable reason
// ("connect to mail.example.com:993 timed out", "connection closed by peer").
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

namespace mb::net {

class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class security { plain, tls };

// Covers name resolution, the TCP connect over every address in turn, and the
// TLS handshake when `security::tls` is asked for.
inline constexpr std::chrono::milliseconds default_connect_timeout{30'000};

// Zero means "no time-out" for the per-operation limits below.
inline constexpr std::chrono::milliseconds no_timeout{0};

class stream {
 public:
  // Resolves `host`, tries its addresses in the resolver's order until one
  // accepts, then (for security::tls) runs the verified TLS handshake.
  static boost::asio::awaitable<std::unique_ptr<stream>> connect(
      std::string host, std::uint16_t port, security sec,
      std::chrono::milliseconds timeout = default_connect_timeout);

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
