/*
 * Makes the random and hashed texts of a sign-in. Random bytes and SHA-256 digests both pass
 * through the same unpadded base64url step, so the results can stand in a URL without escaping.
 * The challenge is computed from the finished verifier, so the verifier has to exist first.
 */
#include "oauth/pkce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "text/base64.h"

namespace mb::oauth {

std::string base64url(std::string_view bytes) {
  // For 32 bytes this gives 44 characters, the last one '=', so 43 remain after the padding is
  // dropped.
  std::string text = mb::text::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

std::string random_urlsafe(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("no random bytes for the sign-in");
  }
  return base64url(raw);
}

std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), size));
}

pkce_pair make_pkce() {
  pkce_pair pair;
  pair.verifier = random_urlsafe(32);
  pair.challenge = s256_challenge(pair.verifier);
  return pair;
}

}  // namespace mb::oauth
