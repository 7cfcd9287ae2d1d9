// The system's roots on POSIX are OpenSSL's default file and folder; SSL_CERT_FILE names the
// file in place of the system's, and OpenSSL reads it each time a store loads the defaults.
#include <cstdlib>
#include <optional>

#include "platform/fs/fs.h"
#include "support/servers.h"

namespace vorn::testsupport {
namespace {

class certFileRoot final : public TrustedRoot {
 public:
  explicit certFileRoot(const std::string& pemFile) {
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved_ = v;
    ::setenv("SSL_CERT_FILE", pemFile.c_str(), 1);
  }
  ~certFileRoot() override {
    if (saved_)
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

std::unique_ptr<TrustedRoot> TrustRoot(const std::string& pemFile, std::string& error) {
  if (auto pem = platform::fs::ReadFile(pemFile); !pem) {
    error = pem.error().message();
    return nullptr;
  }
  return std::make_unique<certFileRoot>(pemFile);
}

}  // namespace vorn::testsupport
