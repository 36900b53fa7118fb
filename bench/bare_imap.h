#pragma once
// A bare IMAP client for benchmarks: sends one command, reads until its
// tagged line, parses nothing. It stands for the cost of the commands
// themselves (the server's work and the round trips), against which our
// client's own costs show.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/stream.h"

namespace bench {

class bare_session {
 public:
  // Connects with TLS from the first byte and logs in.
  static boost::asio::awaitable<bare_session> open(std::uint16_t tls_port, const std::string& user,
                                                   const std::string& password) {
    bare_session b;
    b.stream_ = co_await mb::net::stream::connect("localhost", tls_port, mb::net::security::tls);
    char greeting[4096];
    co_await b.stream_->read_some(greeting, sizeof greeting);
    co_await b.command("LOGIN \"" + user + "\" \"" + password + "\"");
    co_return b;
  }

  // The whole answer's size in bytes.
  boost::asio::awaitable<std::size_t> command(const std::string& text) {
    const std::string t = "B" + std::to_string(++tag_);
    co_await stream_->write(t + " " + text + "\r\n");
    const std::string done = "\r\n" + t + " ";
    buf_.clear();
    char chunk[65536];
    std::size_t scanned = 0;
    std::size_t tagged = std::string::npos;  // where the tagged line starts, once seen
    for (;;) {
      std::size_t n = co_await stream_->read_some(chunk, sizeof chunk);
      buf_.append(chunk, n);
      if (tagged == std::string::npos) {
        if (buf_.compare(0, done.size() - 2, done, 2) == 0) {
          tagged = 0;
        } else {
          // The CRLF before the tag may have come with the previous read.
          const auto at = buf_.find(done, scanned > done.size() ? scanned - done.size() : 0);
          if (at != std::string::npos) tagged = at + 2;
        }
      }
      // The tagged line's own CRLF may come with a later read than its tag.
      if (tagged != std::string::npos && buf_.find("\r\n", tagged) != std::string::npos) co_return buf_.size();
      scanned = buf_.size();
    }
  }

 private:
  std::unique_ptr<mb::net::stream> stream_;
  std::string buf_;
  int tag_ = 0;
};

// What opens each window of a header sequence.
enum class window_start { select, noop, nothing };

inline const char* window_start_name(window_start s) {
  switch (s) {
    case window_start::select: return "SELECT";
    case window_start::noop: return "NOOP";
    case window_start::nothing: return "nothing";
  }
  return "";
}

// The header batches' commands over UIDs 1..messages in windows of
// `window`: the start command, the header fields, the flags. Seconds.
inline boost::asio::awaitable<double> bare_header_windows(std::uint16_t tls_port, const std::string& user,
                                                          const std::string& password, int messages, int window,
                                                          window_start start_with) {
  static const char* const fields = "BODY.PEEK[HEADER.FIELDS (message-id from to subject date cc bcc)]";
  auto s = co_await bare_session::open(tls_port, user, password);
  co_await s.command("SELECT INBOX");
  const auto t0 = std::chrono::steady_clock::now();
  for (int first = 1; first <= messages; first += window) {
    const std::string set = std::to_string(first) + ":" + std::to_string(first + window - 1);
    if (start_with == window_start::select) co_await s.command("SELECT INBOX");
    if (start_with == window_start::noop) co_await s.command("NOOP");
    co_await s.command("UID FETCH " + set + " " + fields);
    co_await s.command("UID FETCH " + set + " (FLAGS)");
  }
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
