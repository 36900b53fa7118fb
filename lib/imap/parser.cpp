#include "imap/parser.h"

#include <algorithm>
#include <stdexcept>

namespace mb::imap {

namespace {

// Unwinding carries the three ways a parse can stop short; only the entry
// point catches them.
struct incomplete {
  std::size_t min_size;
};
struct malformed {
  std::string what;
};
struct oversized {
  std::size_t at, data_at, size;
};

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string to_upper(std::string s) {
  for (char& c : s) c = upper(c);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_status_word(std::string_view w) {
  return w == "OK" || w == "NO" || w == "BAD" || w == "PREAUTH" || w == "BYE";
}

class cursor {
 public:
  cursor(std::string_view in, const limits& lim, bool nested = false)
      : in_(in), lim_(lim), nested_(nested) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= in_.size(); }

  char peek() {
    if (pos_ >= in_.size()) more(pos_ + 1);
    return in_[pos_];
  }
  void advance() { ++pos_; }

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
    std::size_t end = (lf > pos_ && in_[lf - 1] == '\r') ? lf - 1 : lf;
    std::string_view text = in_.substr(pos_, end - pos_);
    if (text.find('\r') != std::string_view::npos) fail("CR inside a line");
    pos_ = end;
    return text;
  }

  std::uint64_t number(std::uint64_t max) {
    if (!is_digit(peek())) fail("expected a number");
    std::uint64_t n = 0;
    while (is_digit(peek())) {
      n = n * 10 + static_cast<std::uint64_t>(in_[pos_] - '0');
      if (n > max) fail("number too large");
      ++pos_;
    }
    return n;
  }

  // Atom characters, with a FETCH section "[...]" and partial "<...>" glued
  // on. In a response code, ']' ends the atom.
  std::string atom(bool in_code) {
    std::string text;
    for (;;) {
      if (nested_ && at_end()) break;
      char c = peek();
      if (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '"' ||
          c == '{' || (in_code && c == ']') || static_cast<unsigned char>(c) < 0x20)
        break;
      ++pos_;
      text += c;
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
    std::uint64_t size = number(UINT64_C(1) << 62);
    if (peek() == '+') ++pos_;
    expect('}');
    eol();
    if (size > lim_.max_literal) throw oversized{at, pos_, static_cast<std::size_t>(size)};
    std::size_t n = static_cast<std::size_t>(size);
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
    value v;
    char c = peek();
    if (c == '(') {
      if (depth >= lim_.max_depth) fail("lists nested too deeply");
      ++pos_;
      v.type = value::kind::list;
      for (;;) {
        skip_blanks();
        if (peek() == ')') {
          ++pos_;
          return v;
        }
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
    if (v.text.size() == 3 && to_upper(v.text) == "NIL") {
      v.type = value::kind::nil;
      v.text.clear();
    } else if (v.text.size() <= 19 &&
               std::all_of(v.text.begin(), v.text.end(), [](char d) { return is_digit(d); })) {
      v.type = value::kind::number;
      v.number = std::stoull(v.text);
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
  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;
};

// resp-text: ["[" code "]" SP] text, then the line end.
void resp_text(cursor& c, response& out, const limits& lim) {
  c.skip_blanks();
  std::string_view line = c.rest_of_line();
  std::size_t close = std::string_view::npos;
  if (!line.empty() && line.front() == '[') close = line.find(']');
  // A '[' that is never closed is only text.
  if (close != std::string_view::npos) {
    std::string_view raw = line.substr(1, close - 1);
    out.code_raw = std::string(raw);
    std::size_t name_end = std::min(raw.find(' '), raw.size());
    out.code = to_upper(std::string(raw.substr(0, name_end)));
    if (name_end < raw.size()) {
      std::string_view args = raw.substr(name_end + 1);
      try {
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
      out.number = static_cast<std::uint32_t>(c.number(UINT32_MAX));
      c.expect(' ');
      c.skip_blanks();
      out.name = to_upper(c.atom(false));
      c.items_to_eol(out.data);
      return;
    }
    std::string word = to_upper(c.atom(false));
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
  out.status = to_upper(c.atom(false));
  if (out.status != "OK" && out.status != "NO" && out.status != "BAD")
    c.fail("tagged response with status " + out.status);
  resp_text(c, out, lim);
}

}  // namespace

bool value::is_atom(std::string_view upper_name) const {
  if (type != kind::atom || text.size() != upper_name.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (upper(text[i]) != upper_name[i]) return false;
  return true;
}

std::string response::resp_text() const {
  if (code_raw.empty() && code.empty()) return text;
  return "[" + code_raw + "]" + (text.empty() ? "" : " " + text);
}

namespace {
const value* fetch_item_where(const response& r, std::string_view name, bool prefix) {
  if (r.name != "FETCH" || r.data.empty() || r.data[0].type != value::kind::list) return nullptr;
  const auto& items = r.data[0].items;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const std::string& key = items[i].text;
    if (key.size() < name.size() || (!prefix && key.size() != name.size())) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = upper(key[k]) == upper(name[k]);
    if (same) return &items[i + 1];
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

parse_result parse_response(std::string_view input, response& out, const limits& lim) {
  out = response{};
  parse_result r;
  cursor c(input, lim);
  try {
    parse(c, out, lim);
    r.status = parse_result::kind::complete;
    r.size = c.pos();
  } catch (const incomplete& i) {
    r.status = parse_result::kind::need_more;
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

void response_reader::feed(std::string_view bytes) {
  if (skip_ > 0) {
    std::size_t k = std::min(skip_, bytes.size());
    skip_ -= k;
    bytes.remove_prefix(k);
  }
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= (1u << 20)) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

bool response_reader::next(response& out) {
  for (;;) {
    if (buffered() < need_ || skip_ > 0) return false;
    std::string_view view(buffer_);
    view.remove_prefix(start_);
    parse_result r = parse_response(view, out, limits_);
    switch (r.status) {
      case parse_result::kind::complete:
        start_ += r.size;
        need_ = 1;
        out.oversized = oversized_;
        oversized_ = false;
        return true;
      case parse_result::kind::need_more:
        need_ = r.size;
        return false;
      case parse_result::kind::error:
        throw std::runtime_error(r.error);
      case parse_result::kind::oversized_literal: {
        // Stand an empty literal in for the big one and let its bytes stream
        // past: the response stays whole, only its owner learns of the loss.
        std::size_t at = start_ + r.literal_at;
        std::size_t data_at = start_ + r.literal_data_at;
        std::size_t present = std::min(buffer_.size() - data_at, r.literal_size);
        buffer_.replace(at, data_at - at + present, "{0}\r\n");
        skip_ = r.literal_size - present;
        oversized_ = true;
        need_ = 1;
        break;
      }
    }
  }
}

}  // namespace mb::imap
