#pragma once
// Attachment and inline files: written once into the attachment folder
// (config::atth_path()) and never replaced, renamed or deleted. Both body
// parsers store through here, on the thread the parse runs on (the event
// loop, or the store's writer thread for a body batch): files are created
// exclusively, so two parses at once never mix their bytes.
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

// The attachment folder, created with its missing parents first. Throws
// (std::filesystem::filesystem_error) when it cannot be created.
std::string attachment_data_path();

// Writes `bytes` to `path` unless a file or folder already stands there. The
// bytes reach the final name only complete (temporary file + link), so a crash
// never leaves a short file that the write-once rule would then keep. A failure
// is logged at error level as its text alone and goes no further.
void save_file(const std::string& path, std::string_view bytes);

// What is left of a name taken from mail once everything up to and including
// its last "/", "\" or ":" is dropped.
std::string_view last_path_component(std::string_view name);

// `folder` joined with `file_name` by the platform's separator.
std::string join_attachment_path(const std::string& folder, std::string_view file_name);

// Saves an attachment as "<unix seconds>_<last path component of name>", or,
// when that name holds other bytes already, as the first free
// "<unix seconds>_<n>_<name>" (n = 1, 2, ...; identical bytes share a file),
// and gives {name, path, size}: `name` as given, `size` read back from the file
// system. The file name is in the form every platform takes, at most 200
// bytes (folder_file_name, mail_file_name.h). None when the part could not be
// saved (folder creation failed, the name is ruled out, the write failed); the
// failure is logged here with the message being parsed (part_failure_log.h),
// so callers need not log it again.
std::optional<boost::json::object> store_attachment(std::string_view name, std::string_view bytes);

// Saves an inline part under its Content-Id (the header value, brackets and
// all) and gives {content_id, file_path}; `content_id` is the value without
// "<" and ">". The file name further drops "?" and "*", keeps the last path
// component and, when `subtype` is given, gets "." + subtype appended, and is
// then put in the form every platform takes (folder_file_name; a name cut to
// 200 bytes carries a hash of the whole, as messages share inline files by
// name). The record is given even when the write itself failed; none (logged
// at error level) when the folder cannot be created or the file name is ruled
// out.
std::optional<boost::json::object> store_inline_file(
    std::string_view content_id, std::string_view bytes,
    std::optional<std::string_view> subtype = std::nullopt);
