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
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // Bytes of one response, lines and literals together (a dropped literal
  // counts too), whether a command asked for it or the server sent it
  // unbidden: past this the reader gives up before the bytes are in memory.
  std::uint64_t max_response = 128u << 20;
  // Values one response may hold, nested or not: a line of "()()()..."
  // within max_line would otherwise become millions of values, each many
  // times the two bytes it was sent as.
  std::size_t max_items = 100'000;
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

// A literal's bytes kept apart from the input: the input holds "{0}" at
// offset `at` (of its "{") in its place, and the parser moves `bytes` into
// the value there. The reader keeps big literals this way, so their bytes are
// never copied from the input buffer into the response.
struct literal_stand_in {
  std::size_t at = 0;
  std::string bytes;
};

parse_result parse_response(std::string_view input, response& out, const limits& lim = {},
                            std::vector<literal_stand_in>* stand_ins = nullptr);

// Feeds received bytes, hands out whole responses. Each byte is looked at
// once while the reader finds where a response ends (its lines, and the
// literals announced at their ends); only a whole response is parsed, once.
// Drops an oversized literal as it streams past (it never sits in memory) and
// marks the response it belonged to `oversized`; keeps a big literal in a
// string of its own, filled as it arrives. A malformed response, a line over
// the limit or a response over max_response leaves the reader unusable and
// lets go of what it held: the connection is then given up, since nothing
// after it can be trusted.
class response_reader {
 public:
  explicit response_reader(limits lim = {}) : limits_(lim) {}

  void feed(std::string_view bytes);
  // The next whole response, or false when more bytes are needed. Throws
  // std::runtime_error (the parser's text) on malformed input.
  bool next(response& out);
  // Bytes received and not yet handed out as responses.
  std::size_t buffered() const { return buffer_.size() - start_ + collected_bytes(); }
  // Bytes of every response handed out so far plus those of the response
  // being read, counting an announced literal in full as soon as it is
  // announced (dropped ones too): a budget sees a big answer coming before
  // its bytes are in memory.
  std::uint64_t committed_bytes() const { return handed_out_ + current_bytes_; }

 private:
  // Literals from this size up are kept in a string of their own.
  static constexpr std::size_t stand_in_from = 256 * 1024;

  void frame();             // advance the end-of-response search over new bytes
  void take_literal_bytes();  // move buffered bytes of a kept or dropped literal out
  std::size_t collected_bytes() const;
  void reset_frame();
  void give_up(std::string why);  // unusable from now on; frees what it held
  std::string line_too_long() const;
  std::string over_budget() const;
  void make_room(std::size_t more);

  limits limits_;
  std::string buffer_;
  std::size_t start_ = 0;       // where the response being read begins
  // The search, in offsets from start_: bytes before scan_ have been looked
  // at; line_start_ is where the current line began.
  std::size_t scan_ = 0;
  std::size_t line_start_ = 0;
  bool first_line_ = true;      // the response's first line decides its kind
  bool items_ = false;          // a response whose lines may announce literals
  bool in_quote_ = false;
  bool escaped_ = false;
  std::size_t inline_left_ = 0;  // bytes of a small literal still to pass over
  bool complete_ = false;       // [start_, start_ + scan_) is one whole response
  std::size_t skip_ = 0;        // bytes of a dropped literal still to come
  std::size_t collect_left_ = 0;  // bytes of a kept literal still to come
  std::vector<literal_stand_in> stand_ins_;
  bool oversized_ = false;      // the response being read lost a literal
  std::string error_;           // set once the input is found malformed
  std::uint64_t handed_out_ = 0;
  std::uint64_t current_bytes_ = 0;
};

}  // namespace mb::imap
