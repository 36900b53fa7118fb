/*
 * Turns account secrets into text that can be stored, and back, under the key that password_key()
 * gives. A stored value is a readable head followed by base64, and the head selects the path:
 * passwords go through lock_password and unlock_password, refresh tokens through their own pair.
 * Both pairs share seal and unseal, and the head is handed to these as associated data, so a value
 * opens only under the head it was sealed with.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "serivces/password_key.h"
#include "serivces/util.h"
#include "text/base64.h"

namespace {

// The marker names the format, so a later format can sit beside this one; it
// is also bound into the tag, so the marker cannot be swapped either.
constexpr std::string_view kMarker = "enc1:";
// An OAuth account keeps its refresh token instead: "oauth1:<provider>:" +
// the sealed token, the provider name bound into the tag with the marker.
constexpr std::string_view kOAuthMarker = "oauth1:";
// Twelve bytes is OpenSSL's default nonce length for GCM, so no call sets it. Both sizes are part
// of the stored layout: with other values, unseal would cut existing values in the wrong places.
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

struct ctx_free {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, ctx_free>;

// Holds the key only as long as one operation needs it.
class key_bytes {
 public:
  key_bytes() : bytes_(password_key()) {}
  // Also runs when fail() throws out of seal or unseal, so the key is wiped on the error paths
  // too.
  ~key_bytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  key_bytes(const key_bytes&) = delete;
  key_bytes& operator=(const key_bytes&) = delete;
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }

 private:
  std::string bytes_;
};

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

// AES-256-GCM under the installation's key with a random nonce; `marker` is
// bound into the tag as associated data. base64(nonce | ciphertext | tag).
std::string seal(std::string_view marker, std::string_view secret) {
  // The limit also keeps the size within int, which EVP_EncryptUpdate takes.
  if (secret.size() > (1U << 20)) fail("secret too long to store");
  const key_bytes key;
  // GCM does not pad: an 8-byte secret gives 12 + 8 + 16 = 36 bytes before base64.
  std::string sealed(kNonceSize + secret.size() + kTagSize, '\0');
  unsigned char* nonce = bytes_of(sealed);
  if (RAND_bytes(nonce, kNonceSize) != 1) fail("no random bytes for a nonce");

  const cipher_ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  unsigned char* out = nonce + kNonceSize;
  // The order is fixed: the marker goes in with a null output, as associated data, before the
  // secret, and the tag can be read only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(marker), static_cast<int>(marker.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n, bytes_of(secret), static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + secret.size()) != 1) {
    fail("encryption failed");
  }
  return mb::text::base64_encode(sealed);
}

std::string unseal(std::string_view marker, std::string_view encoded, const char* unreadable) {
  const std::optional<std::string> sealed = mb::text::base64_decode(encoded);
  // An empty secret seals to exactly 28 bytes. Anything shorter would make the subtraction for the
  // ciphertext length below wrap around.
  if (!sealed || sealed->size() < static_cast<std::size_t>(kNonceSize + kTagSize)) fail(unreadable);

  const key_bytes key;
  const std::string_view all(*sealed);
  const std::string_view nonce = all.substr(0, kNonceSize);
  const std::string_view cipher = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  // A copy, because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag(all.substr(all.size() - kTagSize));
  std::string secret(cipher.size(), '\0');

  const cipher_ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(marker), static_cast<int>(marker.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes_of(secret), &n, bytes_of(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes_of(secret) + n, &n) != 1) {
    // The tag is checked only in the final step, so by then the buffer may hold unverified
    // plaintext; it is wiped and not given out.
    OPENSSL_cleanse(secret.data(), secret.size());
    fail(unreadable);
  }
  return secret;
}

}  // namespace

std::string lock_password(std::string_view password) {
  return std::string(kMarker) + seal(kMarker, password);
}

std::string unlock_password(std::string_view stored) {
  if (!stored.starts_with(kMarker)) return std::string(stored);  // kept in clear by an earlier version
  return unseal(kMarker, stored.substr(kMarker.size()), "stored password does not decrypt with this installation's key");
}

bool password_is_locked(std::string_view stored) { return stored.starts_with(kMarker); }

bool is_oauth_sign_in(std::string_view stored) { return stored.starts_with(kOAuthMarker); }

std::string lock_refresh_token(std::string_view provider, std::string_view refresh_token) {
  // unlock_refresh_token ends the name at the first colon: "a:b" would come back as "a", with a
  // head that no longer matches the tag.
  if (provider.empty() || provider.find(':') != std::string_view::npos) fail("unusable OAuth provider name");
  const std::string head = std::string(kOAuthMarker) + std::string(provider) + ":";
  return head + seal(head, refresh_token);
}

StoredSignIn unlock_refresh_token(std::string_view stored) {
  constexpr const char* kUnreadable = "stored OAuth sign-in does not decrypt with this installation's key";
  if (!stored.starts_with(kOAuthMarker)) fail("not a stored OAuth sign-in");
  // In "oauth1:mail:QUJD" the search starts at 7 and finds the colon at 11: the head is the first
  // 12 characters, the provider the 4 from position 7. A colon at 7 itself means an empty name.
  const size_t colon = stored.find(':', kOAuthMarker.size());
  if (colon == std::string_view::npos || colon == kOAuthMarker.size()) fail(kUnreadable);
  const std::string_view head = stored.substr(0, colon + 1);
  return StoredSignIn{std::string(stored.substr(kOAuthMarker.size(), colon - kOAuthMarker.size())),
                      unseal(head, stored.substr(colon + 1), kUnreadable)};
}
