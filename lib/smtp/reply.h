#pragma once
// SMTP replies (RFC 5321 section 4.2): one or more lines "ddd-text" ending
// with "ddd text" (or a bare "ddd"). Pure parsing over bytes, no sockets.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mb::smtp {

// Every failure of a submission, with a readable reason; when the server
// refused something, the reason carries its reply text.
class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server refused an OAuth bearer token: a new token may be accepted.
class token_refused : public error {
 public:
  using error::error;
};

struct reply {
  int code = 0;
  std::vector<std::string> lines;  // the text after "ddd-" / "ddd ", one per line

  // "535 5.7.8 Authentication failed", continuation lines joined with a space:
  // the form a failure shows the user.
  std::string text() const;
};

// Collects bytes from the server and hands out complete replies in order.
class reply_reader {
 public:
  // Lines and replies are bounded so a hostile server cannot make us buffer
  // without end: a line past 8 KiB or a reply past 200 lines is an error.
  static constexpr std::size_t max_line = 8192;
  static constexpr std::size_t max_lines = 200;

  void feed(std::string_view bytes);
  // The next complete reply, or nothing while more bytes are needed. Throws
  // error on a line that is not a reply line.
  std::optional<reply> next();
  // Bytes received but not yet part of a returned reply. After a STARTTLS
  // reply there must be none: they came before encryption.
  bool has_pending_bytes() const { return !buffer_.empty(); }

 private:
  std::string buffer_;
};

}  // namespace mb::smtp
