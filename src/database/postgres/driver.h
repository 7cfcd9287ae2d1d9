#pragma once
// The PostgreSQL-protocol driver of the SQL layer, on libpq.
//
// Settings: a postgresql:// URL (or libpq key=value text). Besides libpq's own keys it takes
//   binary_parameters=yes   byte-string arguments go as binary-format parameters (their bytes
//                           unchanged, the type left to the server); otherwise as bytea text
//   any key libpq does not know (timezone, extra_float_digits, ...) becomes a run-time setting
//   sent at start-up (options=-c key=value), as libpq refuses unknown keys.
// Every connection uses client_encoding UTF8 (unless the settings name one; in a SQL_ASCII
// database, which the server cannot convert, SQL_ASCII, so text arrives as stored) and DateStyle
// ISO.
// libpq's connect_timeout is kept although connections are made asynchronously.
//
// Values (text result format): int2/int4/int8 -> Int64; float4 -> Float (parsed at 32 bits);
// float8 -> Double; bool -> Bool; bytea -> Bytes; date, time, timetz, timestamp, timestamptz ->
// Time (a text the driver cannot read as a time, such as "infinity", stays Text); everything
// else -> Text, exactly as the server sent it. Column type names: TypeNameOf (types.h).
//
// Errors: server errors are Error::Server with engine "postgres", the SQLSTATE, the primary
// message and every field by its one-byte code; their text is "pq: " and the primary message.
// A server without SSL when the settings require it fails with ErrorKind::SSLNotSupported.
// A refused start-up is a server error too (a missing password counts as SQLSTATE 28P01); a
// connection that could not be made or was lost has ErrorKind::Network, libpq's connect limit
// ErrorKind::Timeout.
// When the context of a call ends, the running statement is cancelled on the server (PQcancel)
// and the call returns the context's error. No wait outlasts a grace of 1.5 s after that: not the
// cancel request, not the statement's answer to it, not the release of a prepared statement; a
// connection that does not make it in time is given up.
// Rows closed early while the statement is still sending are cancelled outside a transaction
// (inside one, where a cancel would abort it, the rest is read).
// A read-only SELECT asked for through querySelect is read through a cursor (DECLARE ... NO SCROLL
// CURSOR, FETCH FORWARD n): in the caller's transaction, or outside one in a transaction of its
// own that ends with the rows. Batches aim at about 1 MiB of values each, the next one asked for
// before the rows of the last are handed out; closed early, the cursor (or its transaction) is
// closed instead of cancelled. A syntax error's position points into the caller's text.
// A text argument or query text holding NUL is refused before anything is sent: libpq would
// cut it there.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/sql/driver.h"

namespace vorn::database::postgres {

// The error of a server that refused SSL which the settings required.
extern const platform::Error ErrSSLNotSupported;  // "pq: SSL is not enabled on the server"

// Parsed settings: libpq keywords and values, plus our own.
struct Settings {
  std::vector<std::pair<std::string, std::string>> Params;  // libpq keyword, value
  bool BinaryParameters = false;
  int ConnectTimeoutSeconds = 0;  // 0: none
  bool ClientEncodingGiven = false;
};

// Parses the settings text. Errors may quote parts of the text.
platform::Result<Settings> ParseSettings(std::string_view settings);

platform::Result<std::shared_ptr<platform::sql::Connector>> NewConnector(std::string_view settings);

// Registers the driver under the name "postgres".
void RegisterDriver();

}  // namespace vorn::database::postgres
