#pragma once
// Stateless mail text utilities shared by the mailbox operations, the body
// parsers and the routes. All run on the event-loop thread; none writes a file
// or talks to the network, except that the password key file is created on
// first use (see password_key.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Folder display name of a raw IMAP folder name (modified UTF-7 as listed):
// the three Chinese drafts/sent/deleted names first become their English
// names, then the well-known English names become Chinese ones. Exact,
// case-sensitive; any other name comes back as given.
std::string GetMailboxCnByEn(std::string_view raw_name);

// Whether a stored folder name (a title's `mail_box`) is the sent folder.
bool is_sent_folder(std::string_view mail_box);

// Every run in angle brackets: from each "<", the longest run without white
// space (Unicode) that ends right before a ">"; the run may itself hold "<"
// and ">". Scanning resumes after the closing ">".
std::vector<std::string> address_formats(std::string_view text);

// The first of address_formats(text), or `text` itself when there is none.
std::string address_format(std::string_view text);

// Seconds since the epoch of a message date read as wall-clock time in the
// machine's local zone (daylight saving as that zone has it on that date).
// Anything from the first "+" on is ignored, so a "+hhmm" offset plays no
// part; the rest must be exactly one of "[Wkd, ]d Mon yyyy hh:mm:ss" or
// "d-Mon-yyyy hh:mm:ss". Absent when it fits neither or the day does not exist.
std::optional<std::int64_t> gmTimestampFromAscTime(std::string_view date);

// The stored form of an account password: "enc1:" + base64(nonce | AES-256-GCM
// ciphertext | tag) under the installation's key (password_key.h). A random
// nonce per call, so two locks of one password differ. Throws when the key is
// unavailable. Neither function logs the password, its stored form or the key.
std::string lock_password(std::string_view password);

// The password back from its stored form. A value without the "enc1:" marker
// is a password an earlier version kept in clear and comes back unchanged; a
// marked value that does not decrypt under the key throws.
std::string unlock_password(std::string_view stored);

// Whether a stored password is in the locked form (else: kept in clear by an
// earlier version).
bool password_is_locked(std::string_view stored);

// The stored form of an OAuth account's sign-in, in the same column as a
// password: "oauth1:" + provider name + ":" + the sealed refresh token (as
// for passwords, with the marker and provider name bound into the tag), so
// an account that signs in with OAuth is told apart from a password one and
// the name cannot be swapped. The name must not hold ':'.
struct StoredSignIn {
  std::string provider;
  std::string refresh_token;
};
bool is_oauth_sign_in(std::string_view stored);
std::string lock_refresh_token(std::string_view provider, std::string_view refresh_token);
// Throws when `stored` is not such a value or does not decrypt.
StoredSignIn unlock_refresh_token(std::string_view stored);
