/*
 * Cuts the server's byte stream into replies: feed appends to buffer_, and next parses from its
 * start, removing bytes only once a whole reply is there. A partial reply is therefore parsed
 * again on the following call, and no other parsing state is kept.
 */
#include "smtp/reply.h"

namespace mb::smtp {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Makes a bad line fit for an error message: at most 80 bytes, with control characters shown as
// '?'.
std::string printable(std::string_view line) {
  std::string out;
  for (char c : line.substr(0, 80)) out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
  return out;
}

}  // namespace

std::string reply::text() const {
  std::string out = std::to_string(code);
  for (const auto& line : lines) {
    if (line.empty()) continue;
    out += ' ';
    out += line;
  }
  return out;
}

void reply_reader::feed(std::string_view bytes) { buffer_.append(bytes); }

std::optional<reply> reply_reader::next() {
  reply out;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = buffer_.find('\n', pos);
    if (end == std::string::npos) {
      // Bounds a line whose end has not arrived, which would otherwise let the buffer grow with
      // every feed.
      if (buffer_.size() - pos > max_line) throw error("SMTP server sent an over-long reply line");
      return std::nullopt;
    }
    std::string_view line(buffer_.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max_line) throw error("SMTP server sent an over-long reply line");
    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      throw error("SMTP server sent a malformed reply: " + printable(line));
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // An empty list means this is the first line, which sets the code the others must repeat.
    if (!out.lines.empty() && code != out.code) {
      throw error("SMTP server changed the code inside one reply: " + printable(line));
    }
    out.code = code;
    // A bare "250" still adds an empty entry, so lines counts every line received and parse_ehlo
    // can skip index 0.
    out.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view{});
    if (out.lines.size() > max_lines) throw error("SMTP server sent an over-long reply");
    pos = end + 1;
    if (line.size() == 3 || line[3] == ' ') {
      // Bytes after this reply stay for the next call, and has_pending_bytes reports them.
      buffer_.erase(0, pos);
      return out;
    }
  }
}

}  // namespace mb::smtp
