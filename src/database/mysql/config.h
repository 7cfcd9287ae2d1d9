#pragma once
// Settings of one MySQL-protocol connection and their text form,
// "user:password@tcp(host:port)/database?key=value&...".
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/error/error.h"

namespace vorn::database::mysql {

using std::chrono::milliseconds;

struct Config {
  std::string User;
  std::string Passwd;
  std::string Net = "tcp";  // "tcp" or "unix"
  std::string Addr;         // host:port ([v6]:port), or a socket path for "unix"
  std::string DBName;
  std::string Collation = "utf8mb4_general_ci";
  std::string Loc = "UTC";  // how time values are read; only UTC is served
  unsigned long MaxAllowedPacket = 64ul << 20;
  bool AllowNativePasswords = true;
  bool AllowCleartextPasswords = false;
  bool CheckConnLiveness = true;
  // UPDATE reports the rows it matched, not only those whose values changed, so a planned
  // change that rewrites equal values still counts as the one row it touched.
  bool ClientFoundRows = true;
  milliseconds Timeout{8000};        // dial, handshake included
  milliseconds ReadTimeout{120000};  // each network read
  milliseconds WriteTimeout{120000};
  std::string TLSConfig;  // "", "false", "true", "skip-verify", "preferred" or a registered name
  // Session variables set on every new connection, name to SQL value ("'+00:00'").
  std::map<std::string, std::string> Params;

  // The settings text; ParseDSN reads it back to an equal Config.
  std::string FormatDSN() const;
};

// The defaults: utf8mb4_general_ci, time_zone '+00:00', 64 MiB packets, 8 s dial, 120 s read and write, liveness
// check before reuse, found rows.
Config NewConfig();

// Checks what a Config names: network, TLS name, session variables, collation.
platform::Status ValidateConfig(const Config& cfg);

// Reads the settings text. Unknown keys are session variables. A TLS name is taken as written:
// whether it is registered is for ValidateConfig (and so NewConnector) to say.
platform::Result<Config> ParseDSN(std::string_view dsn);

// A TLS configuration that settings can name with tls=<name>.
struct TLSOptions {
  std::string CAFile;    // PEM bundle that verifies the server; empty: the system's store
  std::string CertFile;  // client certificate (PEM), optional
  std::string KeyFile;   // its key (PEM)
  bool InsecureSkipVerify = false;
};

// Registers `name` (not one of "true", "false", "skip-verify", "preferred").
platform::Status RegisterTLSConfig(const std::string& name, TLSOptions options);
void DeregisterTLSConfig(const std::string& name);
std::optional<TLSOptions> LookupTLSConfig(std::string_view name);

}  // namespace vorn::database::mysql
