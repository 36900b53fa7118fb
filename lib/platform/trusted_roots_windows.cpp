#include "platform/trusted_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>

#include "platform/process.h"

namespace mb::platform {

namespace {

// Adds every certificate of one system store; how many were taken.
int add_store(X509_STORE* store, const wchar_t* name) {
  const HCERTSTORE system = ::CertOpenSystemStoreW(0, name);
  if (system == nullptr) return 0;
  int added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(system, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    // A certificate present in both stores is refused the second time; that is fine.
    if (X509_STORE_add_cert(store, x509) == 1) ++added;
    X509_free(x509);
  }
  ::CertCloseStore(system, 0);
  return added;
}

}  // namespace

bool load_trusted_roots(SSL_CTX* context) {
  if (const std::optional<std::string> file = environment_value("SSL_CERT_FILE"); file && !file->empty())
    return SSL_CTX_load_verify_locations(context, file->c_str(), nullptr) == 1;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  const int roots = add_store(store, L"ROOT");
  add_store(store, L"CA");
  return roots > 0;
}

}  // namespace mb::platform
