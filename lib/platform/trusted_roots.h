#pragma once
// The certificates a TLS client trusts: the system's roots. POSIX takes
// OpenSSL's default paths; Windows has none of those, so the roots (and the
// intermediate CAs) come from the Windows certificate store. On both,
// SSL_CERT_FILE, when set, names the one file to trust instead (tests point
// it at their throwaway CA).
typedef struct ssl_ctx_st SSL_CTX;

namespace mb::platform {

// False when nothing could be loaded; the context then trusts nothing and
// every handshake fails its certificate check.
bool load_trusted_roots(SSL_CTX* context);

}  // namespace mb::platform
