// Windows has no OpenSSL default paths: the roots come from the system's
// certificate store, unless SSL_CERT_FILE names the one file to trust.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "platform/trusted_roots.h"

namespace {

using context_ptr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

int certificates_in(SSL_CTX* ctx) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
}

TEST(PlatformTrustedRoots, TheCertificateStoreFillsTheContext) {
  ::_putenv("SSL_CERT_FILE=");
  context_ptr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(mb::platform::load_trusted_roots(ctx.get()));
  EXPECT_GT(certificates_in(ctx.get()), 0);
}

TEST(PlatformTrustedRoots, SslCertFileReplacesTheStore) {
  const mb_test::TempDir dir;
  const std::string missing = dir.file("no-such-ca.pem");
  ::_putenv(("SSL_CERT_FILE=" + missing).c_str());
  context_ptr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  // Named but unreadable: nothing is trusted, rather than the whole store.
  EXPECT_FALSE(mb::platform::load_trusted_roots(ctx.get()));
  EXPECT_EQ(certificates_in(ctx.get()), 0);
  ::_putenv("SSL_CERT_FILE=");
}

}  // namespace
