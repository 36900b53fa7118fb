#pragma once
// Proof Key for Code Exchange (RFC 7636, method S256) and the other random
// values of a browser sign-in. The verifier never leaves this process until
// the token request; the challenge goes into the authorization URL.
#include <string>
#include <string_view>

namespace mb::oauth {

// `bytes` random bytes from OpenSSL's generator, as unpadded base64url
// (RFC 4648 section 5). Throws std::runtime_error when no randomness is had.
std::string random_urlsafe(std::size_t bytes);

// base64url(SHA-256(verifier)), unpadded.
std::string s256_challenge(std::string_view verifier);

struct pkce_pair {
  std::string verifier;   // 43 characters: 32 random bytes
  std::string challenge;
};

pkce_pair make_pkce();

// Unpadded base64url of `bytes`.
std::string base64url(std::string_view bytes);

}  // namespace mb::oauth
