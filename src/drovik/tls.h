#pragma once
// TLS for the client: which TLS variants a host is tried in, the client settings of each
// (server verification, roots, client certificate) built from the ssl* settings, and the
// in-protocol switch of a freshly dialled socket to TLS.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/conn.h"

namespace drovik {

class conn;

// The TLS client settings of one endpoint; read-only once built, shared by its connections.
struct TLSConfig {
  // Skips the library's own verification of chain and name (every mode but verify-full).
  bool InsecureSkipVerify = true;
  // The verify-ca check: the chain must reach the roots, whatever the name.
  bool verifyCA = false;
  // verify-full: the name (or IP address) the server's certificate must carry.
  std::string ServerName;
  struct state;
  std::shared_ptr<state> impl;  // roots, client certificate and the TLS context
};

using Settings = std::map<std::string, std::string>;

// The named error of a legacy encrypted key opened with the wrong "sslpassword".
extern const vorn::platform::Error ErrIncorrectPassword;  // "x509: decryption password incorrect"
// The answer 'N' (or anything but 'S') to the SSLRequest.
extern const vorn::platform::Error ErrSSLNotAllowed;  // "drovik: SSL is not enabled on the server"

// The ordered TLS variants for one TCP host; a null entry is a plain connection. `host` is the
// name that verify-full expects.
vorn::platform::Result<std::vector<std::shared_ptr<const TLSConfig>>> configTLS(const Settings& settings,
                                                                                const std::string& host);

// Loads the client certificate and key into `tls`; no certificate is no error.
vorn::platform::Status sslClientCertificates(TLSConfig& tls, const Settings& settings);
// Loads the roots named by "sslrootcert" (or its inline PEM) into `tls`.
vorn::platform::Status sslCertificateAuthority(TLSConfig& tls, const Settings& settings);

// Asks the server for TLS on `cn`'s socket and, on 'S', puts a TLS client over it. The one
// answer byte is read from the socket itself, so no cleartext byte is ever taken as TLS data.
// The handshake runs on the first write.
vorn::platform::Status startTLS(conn& cn, const TLSConfig& tls);

// True for a failure of the TLS handshake (verification, an alert), as the first write reports it.
bool isTLSHandshakeError(const vorn::platform::Error& e);

// A TLS client over `raw` (for tests of the switch's own steps and for the cancel request).
std::unique_ptr<vorn::platform::net::Conn> tlsClient(std::unique_ptr<vorn::platform::net::Conn> raw,
                                                     const TLSConfig& tls);

}  // namespace drovik
