/*
 * Turns raw IMAP bytes into response values in two stages. response_reader::feed() appends bytes,
 * and frame() searches them for the line end that closes a response, passing over literals
 * announced at line ends. next() then gives that whole span to parse_response(), which runs a
 * recursive-descent cursor and turns its three exceptions into a result status. Big literals leave
 * the buffer during the search; "{0}" and an entry in stand_ins_ let the parser find their bytes
 * again by offset. Once error_ is set, feed() ignores input and next() throws.
 */
#include "imap/parser.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "text/ascii.h"
#include "text/decimal.h"

namespace mb::imap {

namespace {

// Unwinding carries the three ways a parse can stop short; only the entry
// point catches them.
struct incomplete {
  // Total input length needed, counted from offset zero, not the number of bytes still missing.
  std::size_t min_size;
};
struct malformed {
  std::string what;
};
struct oversized {
  std::size_t at, data_at, size;
};

using mb::text::ascii_upper;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_status_word(std::string_view w) {
  return w == "OK" || w == "NO" || w == "BAD" || w == "PREAUTH" || w == "BYE";
}

class cursor {
 public:
  cursor(std::string_view in, const limits& lim, bool nested = false,
         std::vector<literal_stand_in>* stand_ins = nullptr)
      : in_(in), lim_(lim), nested_(nested), stand_ins_(stand_ins) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= in_.size(); }

  char peek() {
    if (pos_ >= in_.size()) more(pos_ + 1);
    return in_[pos_];
  }
  void advance() { ++pos_; }

  // Reached when the input ends too early. An unfinished line already over max_line is refused
  // here, since waiting for its end would let it grow without bound.
  [[noreturn]] void more(std::size_t min_size) {
    if (nested_) throw malformed{"truncated"};
    if (in_.size() - line_start_ > lim_.max_line) too_long();
    throw incomplete{min_size};
  }
  [[noreturn]] void too_long() {
    throw malformed{"response line longer than " + std::to_string(lim_.max_line) + " bytes"};
  }

  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }
  [[noreturn]] void fail(const std::string& what) {
    throw malformed{what + " at byte " + std::to_string(pos_)};
  }

  void skip_blanks() {
    while (!at_end() && in_[pos_] == ' ') ++pos_;
  }
  bool at_eol() { return peek() == '\r' || peek() == '\n'; }

  // Takes CRLF or a bare LF. The length is tested here as well because a line that arrived whole
  // may never pass through more().
  void eol() {
    if (peek() == '\r') {
      ++pos_;
      if (peek() != '\n') fail("CR without LF");
    } else if (peek() != '\n') {
      fail("expected end of line");
    }
    ++pos_;
    if (pos_ - line_start_ > lim_.max_line) too_long();
    line_start_ = pos_;
  }

  // The rest of the line (without its end); the line end must be there.
  std::string_view rest_of_line() {
    auto lf = in_.find('\n', pos_);
    if (lf == std::string_view::npos) more(in_.size() + 1);
    // For "OK done\r\n" the LF is at 8 and end becomes 7, so the text is "OK done" and the line
    // end stays unread: the caller must call eol() next.
    std::size_t end = (lf > pos_ && in_[lf - 1] == '\r') ? lf - 1 : lf;
    std::string_view text = in_.substr(pos_, end - pos_);
    if (text.find('\r') != std::string_view::npos) fail("CR inside a line");
    pos_ = end;
    return text;
  }

  std::uint64_t number(std::uint64_t max) {
    if (!is_digit(peek())) fail("expected a number");
    const std::size_t first = pos_;
    while (is_digit(peek())) {
      ++pos_;
      // Enough digits to exceed any bound we use; stop before a long run.
      if (pos_ - first > 20) fail("number too large");
    }
    // Twenty digits pass the check above but can still exceed 64 bits, so a failed conversion
    // counts as too large as well.
    const auto n = mb::text::parse_decimal<std::uint64_t>(in_.substr(first, pos_ - first));
    if (!n || *n > max) fail("number too large");
    return *n;
  }

  // Atom characters, with a FETCH section "[...]" and partial "<...>" glued
  // on. In a response code, ']' ends the atom.
  std::string atom(bool in_code) {
    std::string text;
    for (;;) {
      // Only a nested cursor may end an atom at the end of its input. On the main input the atom
      // might go on in the next read, so peek() asks for more instead.
      if (nested_ && at_end()) break;
      char c = peek();
      if (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '"' ||
          c == '{' || (in_code && c == ']') || static_cast<unsigned char>(c) < 0x20)
        break;
      ++pos_;
      text += c;
      // The atom ends after its section and optional partial range, so "BODY[TEXT]<0>" is one text
      // and whatever follows it starts a new item.
      if (c == '[' && !in_code) {
        section(text);
        if (peek() == '<') {
          while (peek() != '>') {
            if (at_eol()) fail("unterminated partial range");
            text += in_[pos_++];
          }
          text += in_[pos_++];
        }
        break;
      }
    }
    if (text.empty()) fail("unexpected character");
    return text;
  }

  void section(std::string& text) {
    for (;;) {
      char c = peek();
      if (c == '\r' || c == '\n') fail("unterminated section");
      // Going through quoted() also keeps a ']' inside quotes from ending the section.
      // [HEADER.FIELDS ("FROM")] is stored as [HEADER.FIELDS (FROM)].
      if (c == '"') {
        text += quoted();  // field names may be quoted; keep them bare
        continue;
      }
      ++pos_;
      text += c;
      if (c == ']') return;
    }
  }

  std::string quoted() {
    expect('"');
    std::string text;
    for (;;) {
      char c = peek();
      ++pos_;
      if (c == '"') return text;
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // string. An escaped line break is still refused by the test below.
      if (c == '\\') {
        c = peek();
        ++pos_;
      }
      if (c == '\r' || c == '\n') fail("line break in a quoted string");
      text += c;
    }
  }

  std::string literal() {
    std::size_t at = pos_;
    expect('{');
    // The bound of 2^62 keeps pos_ + n, computed further down, from wrapping in 64 bits.
    std::uint64_t size = number(UINT64_C(1) << 62);
    if (peek() == '+') ++pos_;
    expect('}');
    eol();
    // Thrown before looking for the bytes themselves, so the announcement alone is enough to
    // report the size and both offsets.
    if (size > lim_.max_literal) throw oversized{at, pos_, static_cast<std::size_t>(size)};
    std::size_t n = static_cast<std::size_t>(size);
    if (n == 0 && stand_ins_ != nullptr) {
      for (auto& kept : *stand_ins_) {
        if (kept.at != at) continue;
        line_start_ = pos_;
        return std::move(kept.bytes);
      }
    }
    // With the data starting at offset 10 and n = 100, the parse asks for 110 bytes in total, so
    // it need not be tried again on each small read.
    if (in_.size() - pos_ < n) {
      if (nested_) fail("literal in a nested context");
      throw incomplete{pos_ + n};
    }
    std::string text(in_.substr(pos_, n));
    pos_ += n;
    line_start_ = pos_;
    return text;
  }

  value item(std::size_t depth, bool in_code) {
    // Counts nested values too, since each goes through this method. The cursor for response code
    // arguments has its own count.
    if (++items_ > lim_.max_items)
      fail("more than " + std::to_string(lim_.max_items) + " items in one response");
    value v;
    char c = peek();
    if (c == '(') {
      // Each '(' costs one level of recursion, so this bounds the call stack. With max_depth 64,
      // lists at depths 0 to 63 are read and a 65th nested '(' fails.
      if (depth >= lim_.max_depth) fail("lists nested too deeply");
      ++pos_;
      v.type = value::kind::list;
      for (;;) {
        skip_blanks();
        if (peek() == ')') {
          ++pos_;
          return v;
        }
        // A literal consumes the line end after its announcement itself, so a line end seen here
        // means the list was cut off.
        if (at_eol()) fail("unterminated list");
        v.items.push_back(item(depth + 1, in_code));
      }
    }
    if (c == '"') {
      v.type = value::kind::string;
      v.text = quoted();
      return v;
    }
    if (c == '{') {
      v.type = value::kind::string;
      v.text = literal();
      return v;
    }
    v.text = atom(in_code);
    // Only an unquoted NIL gets here; a quoted "NIL" has already been returned as a string.
    if (v.text.size() == 3 && ascii_upper(v.text) == "NIL") {
      v.type = value::kind::nil;
      v.text.clear();
    } else if (v.text.size() <= 19 &&
               std::all_of(v.text.begin(), v.text.end(), [](char d) { return is_digit(d); })) {
      // A run of 20 or more digits is not refused: it falls through to the atom branch and keeps
      // its text.
      v.type = value::kind::number;
      v.number = mb::text::parse_decimal<std::uint64_t>(v.text).value_or(0);  // 19 digits always fit
    } else {
      v.type = value::kind::atom;
    }
    return v;
  }

  // Items up to the end of the line (consumed).
  void items_to_eol(std::vector<value>& out) {
    for (;;) {
      skip_blanks();
      if (at_eol()) {
        eol();
        return;
      }
      out.push_back(item(0, false));
    }
  }

 private:
  std::string_view in_;
  const limits& lim_;
  bool nested_;
  std::vector<literal_stand_in>* stand_ins_;
  std::size_t pos_ = 0;
  // Where the current line began, for the max_line checks. It moves past each line end and each
  // literal, which is why literal bytes do not count towards the limit.
  std::size_t line_start_ = 0;
  std::size_t items_ = 0;
};

// resp-text: ["[" code "]" SP] text, then the line end.
void resp_text(cursor& c, response& out, const limits& lim) {
  c.skip_blanks();
  std::string_view line = c.rest_of_line();
  std::size_t close = std::string_view::npos;
  if (!line.empty() && line.front() == '[') close = line.find(']');
  // A '[' that is never closed is only text.
  if (close != std::string_view::npos) {
    // For "[UIDVALIDITY 42] ok", close is 15, raw is "UIDVALIDITY 42", name_end is 11 and the
    // arguments are "42". Without a blank, name_end is the full length and no arguments are
    // parsed.
    std::string_view raw = line.substr(1, close - 1);
    out.code_raw = std::string(raw);
    std::size_t name_end = std::min(raw.find(' '), raw.size());
    out.code = ascii_upper(std::string(raw.substr(0, name_end)));
    if (name_end < raw.size()) {
      std::string_view args = raw.substr(name_end + 1);
      try {
        // Nested, so a truncated argument throws malformed, which is caught below. An incomplete
        // thrown here would escape and make the caller wait for bytes although the line is already
        // whole.
        cursor sub(args, lim, true);
        while (true) {
          sub.skip_blanks();
          if (sub.at_end()) break;
          out.code_args.push_back(sub.item(1, true));
        }
      } catch (const malformed&) {
        // Codes with free text ("[ALERT] ...", vendor codes) keep code_raw.
        out.code_args.clear();
      }
    }
    line.remove_prefix(close + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  }
  out.text = std::string(line);
  c.eol();
}

// The first byte picks the form: '+' is a continuation request, '*' is untagged, and anything else
// starts a tag. Each path consumes the final line end, so that pos() is the size of the response.
void parse(cursor& c, response& out, const limits& lim) {
  char first = c.peek();
  if (first == '+') {
    c.advance();
    out.type = response::kind::continuation;
    if (c.peek() == ' ') c.advance();
    out.text = std::string(c.rest_of_line());
    c.eol();
    return;
  }
  if (first == '*') {
    c.advance();
    out.type = response::kind::untagged;
    c.expect(' ');
    c.skip_blanks();
    if (is_digit(c.peek())) {
      // The bound passed to number() makes the narrowing cast lossless; a larger value is
      // malformed.
      out.number = static_cast<std::uint32_t>(c.number(UINT32_MAX));
      c.expect(' ');
      c.skip_blanks();
      out.name = ascii_upper(c.atom(false));
      c.items_to_eol(out.data);
      return;
    }
    std::string word = ascii_upper(c.atom(false));
    if (is_status_word(word)) {
      out.status = word;
      resp_text(c, out, lim);
      return;
    }
    out.name = word;
    c.items_to_eol(out.data);
    return;
  }
  out.type = response::kind::tagged;
  out.tag = c.atom(false);
  c.expect(' ');
  c.skip_blanks();
  out.status = ascii_upper(c.atom(false));
  if (out.status != "OK" && out.status != "NO" && out.status != "BAD")
    c.fail("tagged response with status " + out.status);
  resp_text(c, out, lim);
}

}  // namespace

// Only the atom's own text is folded, so upper_name must already be in upper case or it never
// matches.
bool value::is_atom(std::string_view upper_name) const {
  if (type != kind::atom || text.size() != upper_name.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_upper(text[i]) != upper_name[i]) return false;
  return true;
}

// Rebuilt from code_raw, so the code keeps the server's spelling: code_raw "UIDNEXT 5" and text
// "ok" give "[UIDNEXT 5] ok".
std::string response::resp_text() const {
  if (code_raw.empty() && code.empty()) return text;
  return "[" + code_raw + "]" + (text.empty() ? "" : " " + text);
}

namespace {
// Returns the first match as a pointer into r, valid only while r lives and its data is unchanged.
const value* fetch_item_where(const response& r, std::string_view name, bool prefix) {
  if (r.name != "FETCH" || r.data.empty() || r.data[0].type != value::kind::list) return nullptr;
  const auto& items = r.data[0].items;
  // The list alternates names and values, hence the step of two; a last name without a value is
  // ignored.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const std::string& key = items[i].text;
    if (key.size() < name.size() || (!prefix && key.size() != name.size())) continue;
    if (mb::text::ascii_iequals(std::string_view(key).substr(0, name.size()), name)) return &items[i + 1];
  }
  return nullptr;
}
}  // namespace

const value* fetch_item(const response& r, std::string_view name) {
  return fetch_item_where(r, name, false);
}
const value* fetch_item_prefix(const response& r, std::string_view name_prefix) {
  return fetch_item_where(r, name_prefix, true);
}

parse_result parse_response(std::string_view input, response& out, const limits& lim,
                            std::vector<literal_stand_in>* stand_ins) {
  // Clears whatever an earlier call left in out. If the parse does not complete, out may be partly
  // filled, so the status must be checked first.
  out = response{};
  parse_result r;
  cursor c(input, lim, false, stand_ins);
  try {
    parse(c, out, lim);
    r.status = parse_result::kind::complete;
    r.size = c.pos();
  } catch (const incomplete& i) {
    r.status = parse_result::kind::need_more;
    // Asks for at least one byte more than was given, so a caller that waits for this size cannot
    // retry on the same input forever.
    r.size = std::max(i.min_size, input.size() + 1);
  } catch (const malformed& m) {
    r.status = parse_result::kind::error;
    r.error = "malformed server response: " + m.what;
  } catch (const oversized& o) {
    r.status = parse_result::kind::oversized_literal;
    r.literal_at = o.at;
    r.literal_data_at = o.data_at;
    r.literal_size = o.size;
  }
  return r;
}

namespace {

// Whether a response that starts with `line` is made of items (and so may
// announce literals at its line ends) rather than a status text: the
// parser reads status responses and continuation requests to the line end.
bool holds_items(std::string_view line) {
  if (line.empty() || line.front() != '*') return false;
  line.remove_prefix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  // In "* 3 FETCH (...)" the word is "3", which is no status, so literals are looked for. In "* OK
  // done {5}" it is "OK", and the braces are plain text.
  const std::string word(line.substr(0, std::min(line.find(' '), line.size())));
  return !is_status_word(ascii_upper(word));
}

// The size a line announces with a literal "{n}" or "{n+}" at its end.
std::optional<std::uint64_t> announced_literal(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // For "a {12}" the size is 6 and open is 2, so two characters are taken from offset 3: "12".
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  const auto n = mb::text::parse_decimal<std::uint64_t>(digits);
  // Beyond the parser's own bound it is no literal but a malformed line.
  if (!n || *n > (UINT64_C(1) << 62)) return std::nullopt;
  return n;
}

}  // namespace

std::size_t response_reader::collected_bytes() const {
  std::size_t n = 0;
  for (const auto& kept : stand_ins_) n += kept.bytes.size();
  return n;
}

std::string response_reader::line_too_long() const {
  return "malformed server response: response line longer than " + std::to_string(limits_.max_line) +
         " bytes";
}

std::string response_reader::over_budget() const {
  return "server response over the budget of " + std::to_string(limits_.max_response) + " bytes";
}

// Clears only what belongs to one response. start_ and handed_out_ live on across responses, so
// next() updates both before calling this.
void response_reader::reset_frame() {
  scan_ = line_start_ = 0;
  first_line_ = true;
  items_ = in_quote_ = escaped_ = complete_ = oversized_ = false;
  inline_left_ = 0;
  stand_ins_.clear();
  current_bytes_ = 0;
}

void response_reader::give_up(std::string why) {
  // Swapping with empty objects releases the memory, which clear() need not do. complete_ may stay
  // set, which is harmless because next() tests error_ first.
  error_ = std::move(why);
  std::string().swap(buffer_);
  start_ = 0;
  std::vector<literal_stand_in>().swap(stand_ins_);
  skip_ = collect_left_ = 0;
}

void response_reader::feed(std::string_view bytes) {
  if (!error_.empty()) return;  // nothing more is read from this server
  // Bytes of a literal under way go straight where it is kept, or nowhere.
  if (skip_ > 0) {
    std::size_t k = std::min(skip_, bytes.size());
    skip_ -= k;
    bytes.remove_prefix(k);
  }
  if (collect_left_ > 0 && !bytes.empty()) {
    std::size_t k = std::min(collect_left_, bytes.size());
    stand_ins_.back().bytes.append(bytes.substr(0, k));
    collect_left_ -= k;
    bytes.remove_prefix(k);
  }
  if (start_ == buffer_.size()) {
    // After a big response, give its memory back rather than keep it.
    if (buffer_.capacity() > (1u << 20)) std::string().swap(buffer_);
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= (1u << 20)) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  make_room(bytes.size());
  buffer_.append(bytes);
  frame();
}

void response_reader::make_room(std::size_t more) {
  const std::size_t needed = buffer_.size() + more;
  if (needed <= buffer_.capacity()) return;
  // Doubling would, near the budget, copy a whole response's worth into a
  // buffer twice its size: once the next size comes near the budget, take
  // all a response can need (with room for the read that crosses it) in
  // this one step, so a response at the budget is never copied.
  const std::uint64_t ceiling = limits_.max_response + (1u << 20);
  // With the default limits the ceiling is 129 MiB. If 40 MiB are needed and the capacity is 33
  // MiB, doubling gives 66; twice that is over 129, so 129 MiB is reserved at once.
  std::uint64_t size = std::max<std::uint64_t>(needed, 2 * buffer_.capacity());
  if (2 * size > ceiling) size = std::max<std::uint64_t>(needed, ceiling);
  buffer_.reserve(static_cast<std::size_t>(size));
}

// Handles literal bytes that arrived in the same read as their announcement and so are already
// buffered at scan_. Later ones are taken by feed() before they reach the buffer.
void response_reader::take_literal_bytes() {
  const std::size_t at = start_ + scan_;
  const std::size_t present = buffer_.size() - at;
  if (skip_ > 0) {
    const std::size_t k = std::min(present, skip_);
    buffer_.erase(at, k);
    skip_ -= k;
  } else if (collect_left_ > 0) {
    const std::size_t k = std::min(present, collect_left_);
    stand_ins_.back().bytes.append(buffer_, at, k);
    buffer_.erase(at, k);
    collect_left_ -= k;
  }
}

// Resumes where the last call stopped, so its state must survive between reads. It pauses while a
// big literal is still arriving, and also once a response is complete, leaving later bytes
// buffered until next() has handed that one out.
void response_reader::frame() {
  while (!complete_ && error_.empty() && skip_ == 0 && collect_left_ == 0) {
    const std::size_t end = buffer_.size() - start_;
    const char* base = buffer_.data() + start_;
    // A small literal stays in the buffer and is stepped over unread, so quotes and line ends
    // inside it mean nothing. Its size was added to current_bytes_ when it was announced and is
    // not added again.
    if (inline_left_ > 0) {
      const std::size_t k = std::min(inline_left_, end - scan_);
      scan_ += k;
      inline_left_ -= k;
      if (inline_left_ > 0) return;
      line_start_ = scan_;  // literal bytes belong to no line
      continue;
    }
    std::size_t i = scan_;
    for (; i < end; ++i) {
      const char c = base[i];
      if (c == '\n') break;
      if (in_quote_) {
        if (escaped_)
          escaped_ = false;
        else if (c == '\\')
          escaped_ = true;
        else if (c == '"')
          in_quote_ = false;
      } else if (c == '"') {
        in_quote_ = true;
      }
    }
    current_bytes_ += i - scan_;
    scan_ = i;
    if (current_bytes_ > limits_.max_response) {
      give_up(over_budget());
      return;
    }
    if (i == end) {
      // Tested without waiting for the LF, so a line that never ends cannot fill the buffer.
      if (scan_ - line_start_ > limits_.max_line) give_up(line_too_long());
      return;
    }
    ++scan_;  // the LF
    ++current_bytes_;
    if (scan_ - line_start_ > limits_.max_line) {
      give_up(line_too_long());
      return;
    }
    std::string_view line(base + line_start_, i - line_start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first_line_) {
      items_ = holds_items(line);
      first_line_ = false;
    }
    // Quote state does not carry over a line end. A line that ends inside an open quote announces
    // no literal, even if its last characters look like "{5}".
    const bool quote_open = in_quote_;
    in_quote_ = escaped_ = false;
    const std::optional<std::uint64_t> n =
        items_ && !quote_open ? announced_literal(line) : std::nullopt;
    if (!n) {
      complete_ = true;
      return;
    }
    // The sum cannot wrap with the default limits: announced_literal() returns at most 2^62, and
    // current_bytes_ was just checked against the budget.
    current_bytes_ += *n;
    if (current_bytes_ > limits_.max_response) {
      // Counted as announced, so the literal's bytes never come in.
      give_up(over_budget());
      return;
    }
    if (*n > limits_.max_literal || *n >= stand_in_from) {
      // The literal's bytes do not stay in the buffer: "{0}" stands in for
      // the announcement, and its bytes are dropped (over the limit) or
      // kept in a string of their own.
      const std::size_t brace = line_start_ + line.rfind('{');
      // "{300000}\r\n" becomes "{0}\r\n", and scan_ lands just after those 5 bytes, where the
      // literal's data begins.
      buffer_.replace(start_ + brace, scan_ - brace, "{0}\r\n");
      scan_ = brace + 5;
      if (*n > limits_.max_literal) {
        skip_ = static_cast<std::size_t>(*n);
        oversized_ = true;
      } else {
        // brace is relative to start_, as are the offsets the parser sees, because next() passes
        // it a view beginning there. A dropped literal gets no entry and so parses as empty.
        stand_ins_.push_back({brace, std::string()});
        // The full size can be reserved on the server's word only because max_literal and
        // max_response have both been checked by now.
        stand_ins_.back().bytes.reserve(static_cast<std::size_t>(*n));
        collect_left_ = static_cast<std::size_t>(*n);
      }
      take_literal_bytes();
      line_start_ = scan_;
      continue;
    }
    inline_left_ = static_cast<std::size_t>(*n);
    // An empty literal never enters the inline branch above, so the new line start is set here.
    if (inline_left_ == 0) line_start_ = scan_;
  }
}

bool response_reader::next(response& out) {
  for (;;) {
    if (!error_.empty()) throw std::runtime_error(error_);
    if (!complete_) return false;
    std::string_view view(buffer_);
    view = view.substr(start_, scan_);
    parse_result r = parse_response(view, out, limits_, &stand_ins_);
    switch (r.status) {
      case parse_result::kind::complete:
        out.oversized = oversized_;
        // Added before reset_frame() clears current_bytes_, so that committed_bytes() does not
        // lose this response.
        handed_out_ += current_bytes_;
        // A parse that ends early leaves the rest to be searched again.
        start_ += std::min(r.size, scan_);
        reset_frame();
        // The next response may already be buffered, and without this search a following next()
        // would report that more bytes are needed. If the search fails, this response is still
        // returned and the error is thrown by the next call.
        frame();
        return true;
      case parse_result::kind::need_more:
        // The parser reads on where the search saw an end: search on, with
        // every line end a place a literal may be announced.
        complete_ = false;
        items_ = true;
        frame();
        break;
      case parse_result::kind::error:
        give_up(r.error);
        break;
      case parse_result::kind::oversized_literal:
        // frame() replaces each announcement over the limit that it finds, so one met here means
        // the search and the parser read the line differently.
        give_up("malformed server response: literal over the limit left in place");
        break;
    }
  }
}

}  // namespace mb::imap
