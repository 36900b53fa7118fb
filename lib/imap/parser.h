#pragma once
// The IMAP response parser: a pure, incremental function over bytes. Give it
// everything received that is not yet consumed; it says whether a whole
// response is there (and how many bytes it took), that more bytes are needed
// (and at least how many in total, so a big literal is not re-scanned on every
// read), or that the bytes are not IMAP. It never reads a socket.
//
// Tolerated beyond RFC 3501, as real servers need: bare LF line ends, any
// case in keywords, a status response without text, runs of blanks.
#include <cstddef>
#include <string>
#include <string_view>

#include "imap/response.h"

namespace mb::imap {

struct limits {
  // Longest stretch of a response without a CRLF (literals do not count).
  std::size_t max_line = 16u << 20;
  // Largest literal kept; a bigger one is reported as oversized_literal so
  // the reader can drop it and fail only the command it belongs to.
  std::size_t max_literal = 64u << 20;
  // Deepest nesting of parenthesised lists.
  std::size_t max_depth = 64;
};

struct parse_result {
  enum class kind { complete, need_more, error, oversized_literal };
  kind status = kind::need_more;
  // complete: bytes consumed. need_more: parse again once the input holds at
  // least this many bytes.
  std::size_t size = 0;
  std::string error;  // error: what is wrong
  // oversized_literal: the literal announcement "{n}\r\n" spans
  // [literal_at, literal_data_at), and n = literal_size bytes follow.
  std::size_t literal_at = 0;
  std::size_t literal_data_at = 0;
  std::size_t literal_size = 0;
};

parse_result parse_response(std::string_view input, response& out, const limits& lim = {});

// Feeds received bytes, hands out whole responses. Drops an oversized literal
// as it streams past (it never sits in memory) and marks the response it
// belonged to `oversized`. A malformed response leaves the reader unusable:
// the connection is then given up, since nothing after it can be trusted.
class response_reader {
 public:
  explicit response_reader(limits lim = {}) : limits_(lim) {}

  void feed(std::string_view bytes);
  // The next whole response, or false when more bytes are needed. Throws
  // std::runtime_error (the parser's text) on malformed input.
  bool next(response& out);
  // Bytes received and not yet handed out as responses.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  limits limits_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t need_ = 1;       // don't parse before this many bytes are buffered
  std::size_t skip_ = 0;       // bytes of a dropped literal still to come
  bool oversized_ = false;     // the response being read lost a literal
};

}  // namespace mb::imap
