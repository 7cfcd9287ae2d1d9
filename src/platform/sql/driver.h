// interface-ready
#pragma once
// The driver interface of the SQL layer: what a database client (libpq, MariaDB Connector/C,
// the openGauss client) implements so that the pool in db.h can use it.
//
// Rules every driver keeps:
// - One connection is used by one thread at a time; the pool guarantees it. A connection runs
//   one command at a time: while a DriverRows of it is open, other calls on the connection fail
//   (the driver says so with an error, never by blocking).
// - Every blocking call takes a Context and returns promptly once it ends, with the context's
//   error (ErrCanceled / ErrDeadlineExceeded, possibly wrapped). A driver that cannot bring the
//   connection back to a known state after an interruption reports isBad() afterwards.
// - ErrBadConn (matched with Error::Is) may be returned only when nothing of the request can
//   have reached the server: the pool then retries the request on another connection. Once a
//   request may have been sent, a failure is reported as another error, and isBad() tells the
//   pool to discard the connection.
// - Server errors are Error::Server values carrying the engine, code/SQLSTATE and fields in the
//   server's own words.
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sql/value.h"

namespace vorn::platform::sql {

enum class IsolationLevel {
  Default,  // the server's default; no isolation clause is sent
  ReadUncommitted,
  ReadCommitted,
  WriteCommitted,
  RepeatableRead,
  Snapshot,
  Serializable,
  Linearizable,
};
// "Default", "Read Uncommitted", "Read Committed", ... as in messages.
std::string_view IsolationLevelName(IsolationLevel level);

struct TxOptions {
  IsolationLevel Isolation = IsolationLevel::Default;
  bool ReadOnly = false;
};

// A result column. DatabaseTypeName is the driver's upper-case name of the column's type:
// PostgreSQL protocol: the pg_type name upper-cased ("INT8", "TIMESTAMPTZ", "_INT4" for an
// array of int4, "NUMERIC"); empty for a type the driver does not know by itself (user types).
// MySQL protocol: the names a MySQL-protocol driver gives ("UNSIGNED BIGINT", "VARCHAR", ...).
struct ColumnType {
  std::string Name;
  std::string DatabaseTypeName;
};

struct ExecResult {
  std::int64_t RowsAffected = 0;
  std::int64_t LastInsertId = 0;
  bool HasLastInsertId = false;  // false where the protocol has no such notion
};

// A cursor over the rows of one result. Rows stream: a driver keeps memory bounded by a few
// rows (or a small batch), never the whole result.
class DriverRows {
 public:
  virtual ~DriverRows() = default;
  // Known from the start; the same for every row.
  virtual const std::vector<ColumnType>& columns() const = 0;
  // Fills `dest` (sized to the column count by the caller; its strings may be reused) with the
  // next row and answers true, or answers false at the end of the rows. Blocking reads run
  // under the context of the query that made the rows.
  virtual Result<bool> next(std::vector<Value>& dest) = 0;
  // Ends the cursor, discarding what was not read (a driver may cancel the rest on the server),
  // and leaves the connection ready for its next command. Safe to call more than once.
  virtual Status close() = 0;
};

class DriverStmt {
 public:
  virtual ~DriverStmt() = default;
  // The number of placeholders, or -1 when the driver does not know.
  virtual int numInput() const = 0;
  virtual Result<ExecResult> exec(const Context& ctx, std::span<const Value> args) = 0;
  virtual Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::span<const Value> args) = 0;
  // Releases the statement on the server. The statement's rows must be closed first.
  virtual Status close() = 0;
};

class DriverConn {
 public:
  virtual ~DriverConn() = default;

  virtual Result<std::unique_ptr<DriverStmt>> prepare(const Context& ctx, std::string_view query) = 0;
  // A statement with arguments; with no arguments a driver may use its simple protocol.
  virtual Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view query,
                                                    std::span<const Value> args) = 0;
  virtual Result<ExecResult> exec(const Context& ctx, std::string_view query, std::span<const Value> args) = 0;
  // The rows of one SELECT that only reads, which the driver may fetch in batches (through a
  // cursor) where nobody can tell: the same rows, errors and cancellation as query gives, and a
  // caller's transaction sees the same. Only an error part-way may come before some of the rows
  // that query would have handed out first (those of its batch). By default it is query.
  virtual Result<std::unique_ptr<DriverRows>> querySelect(const Context& ctx, std::string_view query,
                                                          std::span<const Value> args) {
    return this->query(ctx, query, args);
  }

  // Starts a transaction with these options; an unsupported isolation level fails here.
  virtual Status begin(const Context& ctx, const TxOptions& opts) = 0;
  virtual Status commit(const Context& ctx) = 0;
  virtual Status rollback(const Context& ctx) = 0;

  // A round trip that proves the connection works.
  virtual Status ping(const Context& ctx) = 0;
  // Called before a used connection is handed out again: fails with ErrBadConn when the
  // connection cannot be reused (the pool then discards it and uses another).
  virtual Status reset(const Context& ctx) = 0;
  // True once the connection is unusable (broken, or left in an unknown state by an
  // interruption). The pool asks after every use and discards a bad connection.
  virtual bool isBad() const = 0;
  // Asked when the connection returns to the pool: false while it holds what the next user
  // must not inherit (an open transaction, table locks); the pool then closes it.
  virtual bool reusable() const { return true; }
  // Closes the connection; the object is destroyed after this. Safe to call once.
  virtual Status close() = 0;
};

// Opens connections with fixed settings.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<std::unique_ptr<DriverConn>> connect(const Context& ctx) = 0;
};

// A driver by name, for DB::Open (driver name, settings text).
class Driver {
 public:
  virtual ~Driver() = default;
  // Parses the settings text; its errors may quote the text, so callers that hold a password
  // in it must not pass such an error on.
  virtual Result<std::shared_ptr<Connector>> openConnector(std::string_view settings) = 0;
};

// The registry of drivers by name ("postgres", "mysql", "opengauss"). Registering a name twice
// replaces the earlier driver.
void Register(std::string_view name, std::shared_ptr<Driver> driver);
std::shared_ptr<Driver> LookupDriver(std::string_view name);

}  // namespace vorn::platform::sql
