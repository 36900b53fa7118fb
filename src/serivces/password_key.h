#pragma once
// The installation's key for stored account passwords: a setting of the
// installation, never a constant of the program.
//
// Source, in this order:
//  1. the environment variable MAILBACKEND_KEY, when set and not empty:
//     64 hexadecimal digits, or the base64 form of 32 bytes;
//  2. the file "mailbackend.key" in the user folder (beside the store): exactly
//     32 bytes, created on first use from the system's random source with
//     mode 0600 (written once: concurrent first uses agree on one key).
// Losing the key makes stored passwords unreadable; the accounts then need
// their passwords entered again.
#include <string>

inline constexpr const char* kPasswordKeyEnv = "MAILBACKEND_KEY";
inline constexpr const char* kPasswordKeyFileName = "mailbackend.key";

// The 32 key bytes. Throws std::runtime_error when no usable key can be had;
// the text names the source but never holds key material.
std::string password_key();

// Where the key file lives for the current user folder.
std::string password_key_file_path();
