// The system's roots on POSIX: OpenSSL's default certificate file and folder.
#include <openssl/x509.h>

namespace drovik {

bool loadSystemRoots(X509_STORE* store) { return X509_STORE_set_default_paths(store) == 1; }

}  // namespace drovik
