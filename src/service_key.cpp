/*
 * Makes the key a client must show, leaves it in the user folder and checks Authorization values
 * against it. write_service_key returns the same text it put in the file, and shows_service_key is
 * given that text by its caller, so nothing is kept here between calls.
 */
#include "service_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/files.h"
#include "platform/utf8_path.h"
#include "text/ascii.h"

namespace {

constexpr std::size_t kKeyBytes = 32;

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("no random bytes for the service key");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // High half first: the byte 0xA7 becomes "a7". The unsigned type keeps the table index from
  // going negative.
  for (unsigned char c : raw) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 0x0F]);
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return hex;
}

}  // namespace

std::string write_service_key(const std::string& user_path) {
  const std::string path = user_path + "/" + kServiceKeyFileName;
  const std::string key = random_hex(kKeyBytes);
  // The random part keeps a temporary file left by an interrupted start from blocking this one.
  const std::string fresh = path + "." + random_hex(8) + ".tmp";
  std::optional<mb::platform::file> out = mb::platform::file::create_new(fresh, 0600);
  if (!out) throw std::runtime_error("cannot write the service key: " + fresh + " is taken");
  try {
    out->write_all(key);
    // Flushed before the rename, so the final name does not come to stand for content that has not
    // reached the disk.
    out->flush_to_disk();
    out->close();
    // The rename replaces whatever stands under the name, a link included,
    // without following it.
    std::filesystem::rename(mb::platform::utf8_path(fresh), mb::platform::utf8_path(path));
  } catch (...) {
    // With an error code, a failed removal does not throw and hide the first error.
    std::error_code ignored;
    std::filesystem::remove(mb::platform::utf8_path(fresh), ignored);
    throw;
  }
  return key;
}

std::string missing_service_key_reason() {
  // Appended, not added up: g++ 12 misreads the sum of these (-Warray-bounds).
  std::string reason = "request refused: the service requires its key (the header \"Authorization: Bearer KEY\", KEY "
                       "the content of the file ";
  reason += kServiceKeyFileName;
  reason += " in the user folder)";
  return reason;
}

bool shows_service_key(std::optional<std::string_view> authorization, std::string_view key) {
  if (!authorization || key.empty()) return false;
  const std::string_view value = mb::text::trim_ascii_space(*authorization);
  constexpr std::string_view scheme = "bearer ";
  // The lengths must agree first, as CRYPTO_memcmp reads key.size() bytes from both sides; a
  // 64-digit key needs a value of 7 + 64 = 71 characters.
  if (value.size() != scheme.size() + key.size() || !mb::text::ascii_iequals(value.substr(0, scheme.size()), scheme))
    return false;
  return CRYPTO_memcmp(value.data() + scheme.size(), key.data(), key.size()) == 0;
}
