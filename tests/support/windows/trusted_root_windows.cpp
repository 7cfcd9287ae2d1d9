// The system's roots on Windows are the ROOT certificate store: the certificate goes into the
// current user's and is deleted from it again. (On an interactive Windows desktop the system
// asks the user to confirm a new root; under Wine and on a service account it does not.)
#include <windows.h>
#include <wincrypt.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/fs/fs.h"
#include "support/servers.h"

namespace vorn::testsupport {
namespace {

class storeRoot final : public TrustedRoot {
 public:
  storeRoot(HCERTSTORE store, PCCERT_CONTEXT cert) : store_(store), cert_(cert) {}
  ~storeRoot() override {
    ::CertDeleteCertificateFromStore(cert_);  // frees the context too
    ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    ::CertCloseStore(store_, 0);
  }

 private:
  HCERTSTORE store_;
  PCCERT_CONTEXT cert_;
};

std::string lastError(const char* what) { return std::string(what) + " failed: " + std::to_string(::GetLastError()); }

}  // namespace

std::unique_ptr<TrustedRoot> TrustRoot(const std::string& pemFile, std::string& error) {
  auto pem = platform::fs::ReadFile(pemFile);
  if (!pem) {
    error = pem.error().message();
    return nullptr;
  }
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) {
    error = pemFile + " holds no certificate";
    return nullptr;
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  X509_free(x);
  if (n <= 0) {
    error = "cannot encode the certificate of " + pemFile;
    return nullptr;
  }
  HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (!store) {
    OPENSSL_free(der);
    error = lastError("CertOpenStore");
    return nullptr;
  }
  PCCERT_CONTEXT cert = nullptr;
  BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(n),
                                                  CERT_STORE_ADD_REPLACE_EXISTING, &cert);
  OPENSSL_free(der);
  // Windows writes the store at once; Wine only when its changes are committed, and until then
  // a second opening of the ROOT store (the driver's) does not see them.
  if (!added || !::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
    error = lastError(added ? "CertControlStore" : "CertAddEncodedCertificateToStore");
    if (cert) ::CertDeleteCertificateFromStore(cert);
    ::CertCloseStore(store, 0);
    return nullptr;
  }
  return std::make_unique<storeRoot>(store, cert);
}

}  // namespace vorn::testsupport
