#include "serivces/password_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "config/config.h"
#include "files/write_once.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "text/ascii.h"
#include "text/base64.h"

namespace {

constexpr std::size_t kKeySize = 32;

// Wipes key material when it goes out of scope on the failure paths.
struct scrubbed {
  std::string bytes;
  ~scrubbed() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() != 2 * kKeySize) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = mb::text::hex_digit_value(hex[i]), lo = mb::text::hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string key_from_environment(std::string_view value) {
  if (auto key = from_hex(value)) return *key;
  if (auto key = mb::text::base64_decode(value); key && key->size() == kKeySize) return *key;
  throw std::runtime_error(std::string(kPasswordKeyEnv) +
                           " must be 64 hexadecimal digits or the base64 form of 32 bytes");
}

std::string key_from_file(const std::string& path) {
  scrubbed fresh{std::string(kKeySize, '\0')};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.bytes.data()), kKeySize) != 1) {
    throw std::runtime_error("no random bytes for a new password key");
  }
  // Write-once: if another process created the file first, its key is the one.
  mb::files::write_file_once(path, fresh.bytes, 0600);

  std::ifstream in(mb::platform::utf8_path(path), std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("cannot read password key file " + path);
  scrubbed key{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
  if (key.bytes.size() != kKeySize) {
    throw std::runtime_error("password key file " + path + " does not hold a 32-byte key");
  }
  // A copy rather than a move: the scrubbed buffer is wiped on the way out
  // either way, and g++ 12 misreads the move of a string it thinks may be short.
  return std::string(key.bytes.data(), key.bytes.size());
}

}  // namespace

std::string password_key_file_path() {
  return config::user_path() + "/" + kPasswordKeyFileName;
}

std::string password_key() {
  const std::optional<std::string> env = mb::platform::environment_value(kPasswordKeyEnv);
  if (env && !env->empty()) return key_from_environment(*env);
  if (config::user_path().empty()) {
    throw std::runtime_error("no user folder to keep the password key in");
  }
  return key_from_file(password_key_file_path());
}
