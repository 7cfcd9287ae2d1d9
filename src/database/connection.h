#pragma once
// The settings text each engine's driver is given, built from a saved connection, and the
// password-free connection string that is stored with it.
//
//   OceanBase   driver "mysql":     the MySQL-protocol settings themselves (a mysql::Config),
//                                    not their text, whose user field ends at the first ":"
//   KingbaseES  driver "postgres":  postgresql://user:password@host:port/db?binary_parameters=yes
//                                    &connect_timeout=8&extra_float_digits=3&sslmode=...&timezone=UTC
//   openGauss   driver "opengauss": the same URL without binary_parameters
//
// Every text built here may hold the password: it must never reach a message.
#include <optional>
#include <string>
#include <string_view>

#include "database/mysql/config.h"
#include "domain/records.h"
#include "platform/error/error.h"

namespace vorn::database {

// A driver name and the settings for it: a text for the PostgreSQL family, the parsed settings
// for the MySQL protocol (given to its connector as they are).
struct DSN {
  std::string Driver;
  std::string Settings;
  std::optional<mysql::Config> MySQL;
};

// Checks the connection and builds its driver settings for `database` with `password`.
platform::Result<DSN> connectionDSN(const domain::Connection& connection, std::string_view password,
                                    std::string_view database);

// The settings of connectionDSN for a PostgreSQL-family engine with the SSL mode replaced by
// `sslMode`, every other setting built the same way. The one SSL retry of Open uses it, so no
// part of the user, password or database text can be mistaken for the mode.
platform::Result<DSN> connectionDSNWithSSLMode(const domain::Connection& connection, std::string_view password,
                                               std::string_view database, std::string_view sslMode);

// The SSL mode a connection string names, lower-cased; empty when it names none. A key=value text
// gives its last "sslmode" field (the key in any case, single quotes trimmed); a URL gives its
// first "sslmode" query value, or nothing when it does not parse.
std::string configuredTLSMode(std::string_view text);

// A value of a key=value connection string: single-quoted, backslash and quote escaped.
std::string quoteDSNField(std::string_view text);

// The connection string stored for a saved connection: empty when it has none, else its
// password-free normal form (OceanBase: user@tcp(address)/database[?tls=...]; the PostgreSQL
// family: host=... port=... user=... dbname=... sslmode=...).
platform::Result<std::string> SafeConnectionString(const domain::Connection& connection);

}  // namespace vorn::database
