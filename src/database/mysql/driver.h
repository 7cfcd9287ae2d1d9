#pragma once
// The MySQL-protocol driver of the SQL layer, on MariaDB Connector/C.
//
// Values arrive typed (prepared statements): signed integers as int64, UNSIGNED ones as uint64,
// FLOAT as float, DOUBLE as double; DECIMAL, BIT, JSON, spatial values and binary strings as
// bytes; character data as text; dates and times as the server's own text ("2024-01-02
// 03:04:05.120", "-838:59:59", "0000-00-00"). Column type names are the MySQL-protocol names
// ("UNSIGNED BIGINT", "VARCHAR", "BLOB" or "TEXT" by the binary character set, ...).
//
// UPDATE counts the rows it matched (found rows), so a write of equal values counts its row.
// When a call's context ends, the connection's socket is shut down, the server thread is
// killed from a second connection, the call returns the context's error and the connection
// counts as bad.
//
// Client library errors that mean no connection could be made (2002, 2003) carry
// ErrorKind::Network, a connection the server closed (2006, 2013) ErrorKind::EndOfStream, and a
// dial that ran out of its own limit ErrorKind::Timeout.
//
// A statement with arguments run through exec is prepared once per connection and kept (the 32
// most recently used texts), so running it again is one round trip. Rows closed early while
// the result is still going are stopped on the server (KILL QUERY from a second connection)
// outside a transaction, and read to their end inside one. A connection given back inside a
// transaction, with autocommit off or holding LOCK TABLES is not reused.
#include <memory>

#include "database/mysql/config.h"
#include "platform/sql/driver.h"

namespace vorn::database::mysql {

// Registers the driver under the name "mysql" (settings text: Config::FormatDSN). Idempotent.
void Register();

// A connector with fixed settings; fails when the settings name an unknown TLS configuration.
platform::Result<std::shared_ptr<platform::sql::Connector>> NewConnector(const Config& cfg);

// The MySQL-protocol type name of a result column (exposed for tests and readers).
struct FieldInfo {
  int Type = 0;            // enum_field_types
  unsigned Flags = 0;      // column flags
  unsigned CharsetNr = 0;  // 63: binary
  bool JSONFormat = false; // the server marked the column as JSON
};
std::string TypeName(const FieldInfo& f);

}  // namespace vorn::database::mysql
