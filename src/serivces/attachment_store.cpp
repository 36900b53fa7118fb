#include "serivces/attachment_store.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "config/config.h"
#include "files/write_once.h"
#include "log/log.h"
#include "platform/utf8_path.h"
#include "serivces/mail_file_name.h"
#include "serivces/part_failure_log.h"

namespace {

// Names that would not be a new file directly inside the folder. The path
// rule has already cut every separator out of a mail name, but a media subtype
// appended afterwards comes from mail too. A NUL would cut the name short at
// the system call, so the file written would not be the one the record names.
bool usable_file_name(std::string_view file_name) {
  return !file_name.empty() && file_name != "." && file_name != ".." &&
         file_name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string without_chars(std::string_view text, std::string_view drop) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

// "~" and eight hexadecimal digits of a hash of `text`: what keeps two long
// names apart once both are cut to the same stem.
std::string hash_mark(std::string_view text) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  static constexpr char digits[] = "0123456789abcdef";
  std::string mark = "~";
  for (int shift = 28; shift >= 0; shift -= 4) mark.push_back(digits[(hash >> shift) & 0xF]);
  return mark;
}

// The full path for `file_name`, or a thrown failure when the name is ruled out.
std::string file_path_for(std::string_view file_name) {
  if (!usable_file_name(file_name)) {
    throw std::runtime_error("unusable attachment file name: " + std::string(file_name));
  }
  return join_attachment_path(attachment_data_path(), file_name);
}

}  // namespace

std::string attachment_data_path() {
  const std::string& folder = config::atth_path();
  std::filesystem::create_directories(mb::platform::utf8_path(folder));  // no-op when present; throws on failure
  return folder;
}

void save_file(const std::string& path, std::string_view bytes) {
  try {
    mb::files::write_file_once(path, bytes);
  } catch (const std::exception& e) {
    log_part_failure(e.what());
  }
}

std::string_view last_path_component(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\:");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string join_attachment_path(const std::string& folder, std::string_view file_name) {
  // "\\" on Windows, "/" elsewhere.
  constexpr char separator = static_cast<char>(std::filesystem::path::preferred_separator);
  std::string path;
  path.reserve(folder.size() + 1 + file_name.size());
  path.append(folder).push_back(separator);
  path.append(file_name);
  return path;
}

std::optional<boost::json::object> store_attachment(std::string_view name, std::string_view bytes) {
  try {
    attachment_data_path();
    mb::log::debug("附件名:" + std::string(name));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::string seconds = std::to_string(now.count());
    const std::string base(last_path_component(name));
    const std::string first = file_path_for(folder_file_name(seconds + "_" + base));
    // Two messages may carry different files of one name within a second:
    // each keeps its own bytes under a name of its own, while the same bytes
    // saved again (the same message decoded twice) share the file. Names cut
    // to one stem are told apart the same way.
    const std::string path = mb::files::write_file_distinct(
        [&](unsigned n) {
          return n == 0 ? first : file_path_for(folder_file_name(seconds + "_" + std::to_string(n) + "_" + base));
        },
        bytes);
    const auto size = std::filesystem::file_size(mb::platform::utf8_path(path));

    boost::json::object record;
    record["name"] = name;
    record["path"] = path;
    record["size"] = static_cast<std::int64_t>(size);
    return record;
  } catch (const std::exception& e) {
    log_part_failure("attachment \"" + std::string(name) + "\" not saved: " + e.what());
    return std::nullopt;
  }
}

std::optional<boost::json::object> store_inline_file(std::string_view content_id,
                                                     std::string_view bytes,
                                                     std::optional<std::string_view> subtype) {
  try {
    const std::string id = without_chars(content_id, "<>");
    std::string file_name(last_path_component(without_chars(id, "?*")));
    if (subtype) file_name.append(".").append(*subtype);
    // An inline file has no time in its name and is shared by every message
    // that names it, so a cut name carries a mark of the whole one.
    const std::string path = file_path_for(folder_file_name(file_name, hash_mark(file_name)));
    save_file(path, bytes);

    boost::json::object record;
    record["content_id"] = id;
    record["file_path"] = path;
    return record;
  } catch (const std::exception& e) {
    log_part_failure("inline file <" + without_chars(content_id, "<>") + "> not saved: " + e.what());
    return std::nullopt;
  }
}
