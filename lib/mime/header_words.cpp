/*
 * Turns a raw header value into UTF-8 text in two passes. The first removes line breaks and
 * collects each well-formed encoded word with its offsets, charset and decoded bytes. The second
 * walks that list, copies the text between words and converts runs of neighbouring words through
 * text_in_declared_charset. Charset conversion is left to the second pass because bytes of
 * adjacent words may have to be joined first.
 */
#include "mime/header_words.h"

#include <optional>
#include <vector>

#include "mime/charset_text.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/utf8.h"

namespace mb::mime {
namespace {

struct encoded_word {
  size_t begin = 0, end = 0;  // the word's place in the text, "=?" to "?="
  std::string charset;        // without an RFC 2231 language suffix
  std::string bytes;          // the decoded octets
};

// An = without two hex digits after it stays as written: a=3D gives a=, while a=3 is unchanged.
std::string q_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && mb::text::hex_digit_value(text[i + 1]) >= 0 &&
               mb::text::hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(mb::text::hex_digit_value(text[i + 1]) * 16 + mb::text::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The encoded word starting at `at` ("=?"), or none when what stands there
// is not one.
std::optional<encoded_word> word_at(std::string_view text, size_t at) {
  const size_t q1 = text.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 == at + 2) return std::nullopt;
  if (q1 + 2 >= text.size() || text[q1 + 2] != '?') return std::nullopt;
  const char kind = text[q1 + 1];
  if (kind != 'b' && kind != 'B' && kind != 'q' && kind != 'Q') return std::nullopt;
  // Searching from q1 + 3 steps over the ? before the payload; in =?utf-8?q?=41?= that ? and the =
  // of =41 would otherwise pass for the closing mark.
  const size_t end = text.find("?=", q1 + 3);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view charset = text.substr(at + 2, q1 - at - 2);
  const std::string_view payload = text.substr(q1 + 3, end - q1 - 3);
  for (char c : charset) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return std::nullopt;
  }
  for (char c : payload) {
    if (c == '\r' || c == '\n') return std::nullopt;
  }
  encoded_word w;
  w.begin = at;
  w.end = end + 2;
  // Lowered and cut at the star, UTF-8*en becomes utf-8, so the plain comparison of charsets
  // between words works.
  w.charset = mb::text::ascii_lower(charset.substr(0, charset.find('*')));
  if (kind == 'b' || kind == 'B') {
    // Words cut short of their padding are common; decode what is there.
    std::string padded(payload);
    while (padded.size() % 4 != 0) padded += '=';
    auto decoded = mb::text::base64_decode_loose(padded);
    // The padding was worked out from the whole length, blanks and junk included, so it may not
    // fit; the payload as written gets a second try. A word that fails both contributes no bytes.
    if (!decoded) decoded = mb::text::base64_decode_loose(payload);
    w.bytes = decoded ? *decoded : std::string();
  } else {
    w.bytes = q_decode(payload);
  }
  return w;
}

bool only_white_space(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

std::string unfolded(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' || raw[i] == '\n') continue;
    out += raw[i];
  }
  return out;
}

}  // namespace

std::string decode_header_words(std::string_view raw) {
  // The offsets in words refer to this copy, not to raw.
  const std::string text = unfolded(raw);
  std::vector<encoded_word> words;
  for (size_t at = text.find("=?"); at != std::string::npos; at = text.find("=?", at)) {
    if (auto w = word_at(text, at)) {
      at = w->end;
      words.push_back(std::move(*w));
    } else {
      // Only the marker is skipped, so a real word that starts right after it is still found.
      at += 2;
    }
  }

  std::string out;
  size_t pos = 0;
  // No increment here: i jumps to j, which is at least i + 1, so each run is handled once.
  for (size_t i = 0; i < words.size();) {
    out += mb::text::utf8_else_latin1(std::string_view(text).substr(pos, words[i].begin - pos));
    // A run of words that only white space separates, split where the
    // charset changes; each same-charset stretch is decoded as one.
    std::string pending = words[i].bytes;
    std::string charset = words[i].charset;
    size_t j = i + 1;
    for (; j < words.size(); ++j) {
      std::string_view between = std::string_view(text).substr(words[j - 1].end, words[j].begin - words[j - 1].end);
      if (!only_white_space(between)) break;
      if (words[j].charset == charset) {
        pending += words[j].bytes;
      } else {
        // A new charset ends the stretch: pending goes out under the old one before this word's
        // bytes replace it.
        out += text_in_declared_charset(pending, charset, gb_labels::with_aliases);
        pending = words[j].bytes;
        charset = words[j].charset;
      }
    }
    out += text_in_declared_charset(pending, charset, gb_labels::with_aliases);
    pos = words[j - 1].end;
    i = j;
  }
  out += mb::text::utf8_else_latin1(std::string_view(text).substr(pos));
  return std::string(mb::text::trim_ascii_space(out));
}

}  // namespace mb::mime
