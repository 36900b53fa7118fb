/*
 * Turns an arbitrary text into a file name in two passes: characters are replaced first, then the
 * length is cut. folder_file_name runs both and trims the end once more, since a cut can expose a
 * new trailing dot or blank. The cut has to come second, as the "_" put after a device name adds a
 * byte. Nothing here keeps state between calls, and an empty input gives an empty name.
 */
#include "serivces/mail_file_name.h"

#include "text/ascii.h"
#include "text/utf8.h"

namespace {

constexpr std::size_t max_extension_bytes = 16;  // with its dot

bool refused_by_windows(char32_t c) {
  return c < 0x20 || c == 0x7f || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|';
}

bool is_device_name(std::string_view stem) {
  static constexpr std::string_view plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  const std::string upper = mb::text::ascii_upper(stem);
  for (std::string_view name : plain) {
    if (upper == name) return true;
  }
  if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT"))) return false;
  // "COM10" leaves "10" and is no device. The superscripts take two bytes each in UTF-8, so they
  // are compared as strings.
  const std::string_view number = std::string_view(upper).substr(3);
  // COM0 and LPT0 are free; the superscripts one to three count as digits.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

void drop_trailing_dots_and_blanks(std::string& name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
}

// Where the extension of `name` starts, or npos when it has none.
std::size_t extension_at(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A name whose only dot comes first, like ".profile", is all stem.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > max_extension_bytes) {
    return std::string_view::npos;
  }
  if (name.find(' ', dot) != std::string_view::npos) return std::string_view::npos;
  return dot;
}

// The longest prefix of `text` of at most `max` bytes that does not split a
// UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte left out: while it is a continuation byte, the cut lies inside a
  // character and moves back.
  std::size_t end = max;
  // A character is at most four bytes: three continuation bytes to step over.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
  return text.substr(0, end);
}

}  // namespace

std::string portable_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const mb::text::utf8_step step = mb::text::utf8_next(name, pos);
    if (!step.valid || refused_by_windows(step.code_point)) {
      out.push_back('_');
    } else {
      out.append(name.substr(pos, step.length));
    }
    pos += step.length;
  }
  drop_trailing_dots_and_blanks(out);
  // The first dot counts here, not the last as in extension_at: "con.tar.gz" becomes
  // "con_.tar.gz".
  std::size_t stem_end = out.find('.');
  if (stem_end == std::string::npos) stem_end = out.size();
  while (stem_end > 0 && out[stem_end - 1] == ' ') --stem_end;
  const std::string_view stem = std::string_view(out).substr(0, stem_end);
  if (!is_device_name(stem)) return out;
  return std::string(stem) + "_" + out.substr(stem_end);
}

std::string cut_file_name(std::string_view name, std::size_t max, std::string_view mark) {
  if (name.size() <= max) return std::string(name);
  std::size_t dot = extension_at(name);
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  // An extension that leaves no room for the stem is given up, and the whole name is then cut as
  // stem. With the check on mark below, this keeps the stem's size from wrapping below zero.
  if (extension.size() + mark.size() >= max) {
    extension = {};
    dot = std::string_view::npos;
  }
  if (mark.size() >= max) mark = {};
  const std::string_view stem = name.substr(0, dot == std::string_view::npos ? name.size() : dot);
  // With max 200, ".pdf" and a mark of 3 bytes, the stem gets at most 193 bytes.
  std::string out(utf8_prefix(stem, max - extension.size() - mark.size()));
  out.append(mark).append(extension);
  return out;
}

std::string folder_file_name(std::string_view name, std::string_view mark_when_cut) {
  std::string out = cut_file_name(portable_file_name(name), max_file_name_bytes, mark_when_cut);
  drop_trailing_dots_and_blanks(out);
  return out;
}
