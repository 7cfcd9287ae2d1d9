// The system's roots on Windows: the certificates of the ROOT store (crypt32).
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

namespace drovik {

bool loadSystemRoots(X509_STORE* store) {
  HCERTSTORE sys = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!sys) return false;
  bool any = false;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(sys, nullptr); c;
       c = ::CertEnumCertificatesInStore(sys, c)) {
    const unsigned char* p = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;
    any = X509_STORE_add_cert(store, x) == 1 || any;
    X509_free(x);
  }
  ::CertCloseStore(sys, 0);
  return any;
}

}  // namespace drovik
