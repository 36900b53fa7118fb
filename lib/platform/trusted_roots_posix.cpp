/*
 * Leaves the choice of roots to OpenSSL's default verify paths.
 */
#include "platform/trusted_roots.h"

#include <openssl/ssl.h>

namespace mb::platform {

bool load_trusted_roots(SSL_CTX* context) { return SSL_CTX_set_default_verify_paths(context) == 1; }

}  // namespace mb::platform
