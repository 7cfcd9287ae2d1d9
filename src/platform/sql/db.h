#pragma once
// The SQL access layer: a pool of driver connections (DB) and the handles callers use on it:
// Tx, Rows, Row, Stmt and Conn.
//
// - DB is a cheap handle; copies share one pool, and it is safe for use from many threads.
//   Tx, Rows, Stmt and Conn belong to one thread at a time.
// - Connections open lazily, at most MaxOpenConns at a time; a caller waits for a free one
//   under its context. At most MaxIdleConns stay open unused, each for at most ConnMaxIdleTime.
// - A connection the driver reports bad is closed and never reused. A request that failed with
//   ErrBadConn (nothing reached the server) is retried: twice on pooled connections, then once
//   on a fresh one.
// - Rows and Row hold their connection until they are closed, read to the end or destroyed.
// - A Tx holds its connection until Commit or Rollback; its destructor rolls back. When the
//   context of the transaction (or of a statement in it) ends, the transaction is rolled back
//   or, when that cannot be done promptly, its connection is discarded: no connection returns
//   to the pool inside a transaction.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sql/driver.h"
#include "platform/sql/value.h"

namespace vorn::platform::sql {

// Positional arguments: `{1, "x", nullptr}` or a vector of values. It only refers to the
// values, so build it within the call.
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Value> list) : span_(list.begin(), list.size()) {}
  Args(std::span<const Value> span) : span_(span) {}
  Args(const std::vector<Value>& v) : span_(v) {}
  std::span<const Value> span() const { return span_; }

 private:
  std::span<const Value> span_;
};

struct DBStats {
  int MaxOpenConnections = 0;
  int OpenConnections = 0;
  int InUse = 0;
  int Idle = 0;
  std::int64_t WaitCount = 0;
  std::chrono::nanoseconds WaitDuration{0};
  std::int64_t MaxIdleClosed = 0;
  std::int64_t MaxIdleTimeClosed = 0;
  std::int64_t MaxLifetimeClosed = 0;
};

namespace detail {
struct Pool;
struct PooledConn;
struct ConnLease;   // a connection taken from the pool, returned when released
struct TxState;
}  // namespace detail

// Typed reading of a column value (Rows::Scan, Row::Scan). Supported destinations:
// Value (the value as delivered), std::string (text, bytes or a number's decimal text),
// std::int64_t / int / std::uint64_t, double, float, bool, Bytes, Time, and std::optional of
// any of these (empty for NULL). NULL into a non-optional destination is an error, as is a
// value that does not convert exactly.
template <class T>
Status ScanValue(const Value& v, T& dest);

class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Advances to the next row; false at the end or on error (then see Err). Reaching the end
  // closes the rows and releases the connection.
  bool Next();
  // The error that stopped Next, if any.
  Status Err() const;
  // Closes the rows early; releases the connection. Safe to call more than once.
  Status Close();

  std::vector<std::string> Columns() const;
  const std::vector<ColumnType>& ColumnTypes() const;
  // The current row, valid until the next call of Next.
  const std::vector<Value>& Values() const { return row_; }

  // Internal: made by the layer.
  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);

  // Copies the current row into the destinations, one per column.
  template <class... T>
  Status Scan(T&... dest) {
    if (sizeof...(T) != row_.size()) return scanCountError(sizeof...(T));
    std::size_t i = 0;
    Status st;
    (void)((st = scanAt(i++, dest)).has_value() && ...);
    return st;
  }

 private:
  friend class DB;
  friend class Tx;
  friend class Conn;
  friend class Stmt;
  friend class Row;
  Status scanCountError(std::size_t n) const;
  template <class T>
  Status scanAt(std::size_t i, T& dest) {
    Status st = ScanValue(row_[i], dest);
    if (!st) return scanError(i, st.error());
    return st;
  }
  Status scanError(std::size_t i, const Error& e) const;

  std::unique_ptr<Impl> impl_;
  std::vector<Value> row_;
};

// The first row of a query (QueryRowContext). Scan answers ErrNoRows when there is none.
class Row {
 public:
  Row(Error err) : err_(std::move(err)) {}
  Row(Rows rows) : rows_(std::move(rows)) {}

  template <class... T>
  Status Scan(T&... dest) {
    if (err_) return Fail(*err_);
    if (!rows_.Next()) {
      Status e = rows_.Err();
      rows_.Close();
      if (!e) return e;
      return Fail(ErrNoRows);
    }
    Status st = rows_.Scan(dest...);
    Status c = rows_.Close();
    if (!st) return st;
    return c;
  }
  Status Err() const {
    if (err_) return Fail(*err_);
    return {};
  }

 private:
  std::optional<Error> err_;
  Rows rows_;
};

class Stmt {
 public:
  Stmt();
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();

  Result<ExecResult> ExecContext(const Context& ctx, Args args = {});
  Result<Rows> QueryContext(const Context& ctx, Args args = {});
  Row QueryRowContext(const Context& ctx, Args args = {});
  Status Close();

 private:
  friend class DB;
  friend class Tx;
  friend class Conn;
  struct Impl;
  explicit Stmt(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Tx {
 public:
  Tx() = default;
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Rolls back unless committed or rolled back already.
  ~Tx();

  Status Commit();
  Status Rollback();

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, Args args = {});
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, Args args = {});
  // A SELECT that only reads, whose rows the driver may fetch in batches (DriverConn::querySelect).
  Result<Rows> QuerySelectContext(const Context& ctx, std::string_view query, Args args = {});
  Row QueryRowContext(const Context& ctx, std::string_view query, Args args = {});
  Result<Stmt> PrepareContext(const Context& ctx, std::string_view query);

 private:
  friend class DB;
  friend class Conn;
  Result<Rows> query(const Context& ctx, std::string_view query, Args args, bool select);
  explicit Tx(std::shared_ptr<detail::TxState> s);
  std::shared_ptr<detail::TxState> s_;
};

// One connection of the pool, reserved for the caller until Close (or destruction).
class Conn {
 public:
  Conn() = default;
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, Args args = {});
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, Args args = {});
  Row QueryRowContext(const Context& ctx, std::string_view query, Args args = {});
  Result<Stmt> PrepareContext(const Context& ctx, std::string_view query);
  Result<Tx> BeginTx(const Context& ctx, const TxOptions& opts = {});
  Status PingContext(const Context& ctx);
  // Gives the driver connection to `fn` (for driver-specific operations). The connection must
  // be left ready for its next command.
  template <class F>
  auto Raw(F&& fn) -> decltype(fn(std::declval<DriverConn&>()));
  // Returns the connection to the pool.
  Status Close();

 private:
  friend class DB;
  explicit Conn(std::shared_ptr<detail::ConnLease> lease);
  DriverConn* driverConn();
  std::shared_ptr<detail::ConnLease> lease_;
};

class DB {
 public:
  DB() = default;  // a closed, empty handle; every operation fails with ErrConnDone

  // Opens a pool on a registered driver. No connection is made yet; use PingContext.
  static Result<DB> Open(std::string_view driverName, std::string_view settings);
  static DB OpenDB(std::shared_ptr<Connector> connector);

  // Limits. n <= 0 means unlimited open connections, and no idle ones.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  // d <= 0: idle connections are kept without a time limit.
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);

  Status PingContext(const Context& ctx);
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, Args args = {});
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, Args args = {});
  // A SELECT that only reads, whose rows the driver may fetch in batches (DriverConn::querySelect).
  Result<Rows> QuerySelectContext(const Context& ctx, std::string_view query, Args args = {});
  Row QueryRowContext(const Context& ctx, std::string_view query, Args args = {});
  // The statement is checked by preparing it on one connection; it then runs on whichever
  // connection is free.
  Result<Stmt> PrepareContext(const Context& ctx, std::string_view query);
  Result<Tx> BeginTx(const Context& ctx, const TxOptions& opts = {});
  Result<Conn> Connection(const Context& ctx);

  DBStats Stats() const;
  // Closes idle connections and refuses new work; connections in use close when released.
  // Waiters fail with ErrConnDone.
  Status Close();

  explicit operator bool() const { return static_cast<bool>(pool_); }

 private:
  friend class Stmt;
  Result<Rows> query(const Context& ctx, std::string_view query, Args args, bool select);
  explicit DB(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

// ---- implementation details of the templates above ----

template <class F>
auto Conn::Raw(F&& fn) -> decltype(fn(std::declval<DriverConn&>())) {
  DriverConn* c = driverConn();
  if (!c) return Fail(ErrConnDone);
  return fn(*c);
}

Status scanInto(const Value& v, Value& dest);
Status scanInto(const Value& v, std::string& dest);
Status scanInto(const Value& v, std::int64_t& dest);
Status scanInto(const Value& v, int& dest);
Status scanInto(const Value& v, std::uint64_t& dest);
Status scanInto(const Value& v, double& dest);
Status scanInto(const Value& v, float& dest);
Status scanInto(const Value& v, bool& dest);
Status scanInto(const Value& v, Bytes& dest);
Status scanInto(const Value& v, Time& dest);

template <class T>
Status ScanValue(const Value& v, T& dest) {
  return scanInto(v, dest);
}
template <class T>
Status ScanValue(const Value& v, std::optional<T>& dest) {
  if (v.isNull()) {
    dest.reset();
    return {};
  }
  T tmp{};
  Status st = scanInto(v, tmp);
  if (st) dest = std::move(tmp);
  return st;
}

}  // namespace vorn::platform::sql
