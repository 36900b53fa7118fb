#pragma once
// File names made from names found in mail (an attachment's name, a
// forwarded message's subject, a Content-Id), in a form that every platform
// the attachment folder may be moved to creates as it is. A name is never
// refused here: a file that cannot be created is a file lost. Pure functions
// over bytes.
#include <cstddef>
#include <string>
#include <string_view>

// The longest file name the attachment folder gets. File systems take 255
// bytes (ext4, APFS) or 255 UTF-16 units (NTFS) in one name; a name of 200
// UTF-8 bytes is within both, with room to spare for a copy's suffix.
inline constexpr std::size_t max_file_name_bytes = 200;

// `name` with what Windows refuses in a file name made harmless: control
// characters, `"`, `*`, `<`, `>`, `?`, `|` and bytes that are not UTF-8
// become "_"; trailing dots and blanks are dropped (Windows drops them when
// it creates the file, so the name recorded would not be the file's); a name
// Windows reserves for a device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9,
// their superscript-digit forms, CONIN$ and CONOUT$, in any case, alone or
// before any extension) gets "_" after that stem: "con.txt" -> "con_.txt".
// The path separators "/", "\" and ":" stay: names holding them are refused
// where paths are made.
std::string portable_file_name(std::string_view name);

// `name` cut to at most `max` bytes at a UTF-8 character boundary. Its
// extension (the last "." and up to 16 bytes after it, without blanks)
// stays whole after the cut stem, with `mark` between them, so that two
// names cut to the same stem can be told apart. Names within `max` are
// returned as they are.
std::string cut_file_name(std::string_view name, std::size_t max, std::string_view mark = {});

// The name the attachment folder stores `name` under: portable_file_name,
// then cut to max_file_name_bytes (with `mark_when_cut` when cut), then
// without the dots and blanks a cut may leave at the end.
std::string folder_file_name(std::string_view name, std::string_view mark_when_cut = {});
