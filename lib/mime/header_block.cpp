#include "mime/header_block.h"

#include <gmime/gmime.h>

#include "mime/gmime_ptr.h"
#include "mime/message_parse.h"
#include "text/ascii.h"

namespace mb::mime {

namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// One line of a header block, its line end included: a field's first line
// (`name` set) or a fold of it (`name` empty). `begin`/`end` are its offsets.
struct header_line {
  std::string_view text;
  std::string_view name;
  size_t begin = 0;
  size_t end = 0;
};

// Walks the header block at the start of `text`, up to its empty line or the
// end, handing every line to `visit`. A line that is neither "Name:value" (a
// name of letters, digits and '-', and '_' when allowed) nor a fold after a
// field, or a `visit` that answers false, ends the walk with nullopt;
// otherwise it answers where the block ended (its empty line, or the end).
template <typename Visit>
std::optional<size_t> walk_header_lines(std::string_view text, bool underscore_in_names, Visit&& visit) {
  bool any_field = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    const size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    const std::string_view line = text.substr(pos, next - pos);
    if (line == "\n" || line == "\r\n") break;
    std::string_view name;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!any_field) return std::nullopt;
    } else {
      size_t colon = 0;
      while (colon < line.size() && (is_name_char(line[colon]) || (underscore_in_names && line[colon] == '_'))) ++colon;
      if (colon == 0 || colon == line.size() || line[colon] != ':') return std::nullopt;
      name = line.substr(0, colon);
      any_field = true;
    }
    if (!visit(header_line{line, name, pos, next})) return std::nullopt;
    pos = next;
  }
  return pos;
}

// Whether `text` starts with a header block: lines of "Name:value" (a name
// of letters, digits, '-' and '_') or folds of them, up to an empty line or
// the end. Text whose first line merely looks like a field ("Note: ...")
// and goes on as prose is not one.
bool starts_with_header_block(std::string_view text) {
  bool any = false;
  return walk_header_lines(text, true, [&](const header_line&) { return any = true; }) && any;
}

}  // namespace

std::optional<std::vector<header_field>> split_well_formed_header(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<header_field> fields;
  const auto end = walk_header_lines(text, false, [&](const header_line& line) {
    if (line.name.empty()) {
      fields.back().raw_value.append(line.text);
      return true;
    }
    // GMime gives a message's Content-* fields to its body part.
    if (line.name.size() >= 8 && mb::text::ascii_lower(line.name.substr(0, 8)) == "content-") return false;
    fields.push_back(header_field{std::string(line.name), std::string(line.text.substr(line.name.size() + 1))});
    return true;
  });
  if (!end) return std::nullopt;
  return fields;
}

std::vector<header_field> header_fields_by_gmime(std::string_view text) {
  auto message = construct_message(text);
  std::vector<header_field> out;
  if (!message) return out;
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
  const int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(h);
    const char* raw = g_mime_header_get_raw_value(h);
    out.push_back(header_field{name ? name : "", raw ? raw : ""});
  }
  return out;
}

std::vector<header_field> header_fields(std::string_view text) {
  if (auto fields = split_well_formed_header(text)) return *std::move(fields);
  return header_fields_by_gmime(text);
}

size_t header_block_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) break;  // a last line without its end is no blank line before a header
    const std::string_view line = text.substr(pos, eol - pos);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) break;
    pos = eol + 1;
  }
  if (pos == 0 || !starts_with_header_block(text.substr(pos))) return 0;
  return pos;
}

std::optional<std::string> with_body_fields_only(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::pair<size_t, size_t>> kept;  // [begin, end) of the fields kept, folds included
  bool keeping = false;
  bool dropped = false;
  const auto end = walk_header_lines(text, false, [&](const header_line& line) {
    if (!line.name.empty()) {
      const std::string name = mb::text::ascii_lower(line.name);
      keeping = kept.empty() || name.starts_with("content-") || name == "mime-version";
      dropped = dropped || !keeping;
    }
    if (keeping) {
      if (!kept.empty() && kept.back().second == line.begin)
        kept.back().second = line.end;
      else
        kept.emplace_back(line.begin, line.end);
    }
    return true;
  });
  if (!end || !dropped) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (const auto& [begin, stop] : kept) out.append(text.substr(begin, stop - begin));
  out.append(text.substr(*end));
  return out;
}

}  // namespace mb::mime
