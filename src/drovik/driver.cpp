/*
 * Adapts the client's connector, connections, statements and rows to the SQL layer's interfaces.
 * The registered driver turns settings into a connector, which opens connections, which in turn
 * hand out statements and rows. A connection shares one flag with its statements and rows: it is
 * set while a result is open, and preparing, running, transaction, ping and reset calls fail until
 * those rows are closed. Closing the connection itself is not held back by the flag. Character
 * data is turned into text on its way to the caller.
 */
#include "drovik/driver.h"

#include <mutex>

#include "drovik/stmt.h"

namespace drovik {

namespace psql = vorn::platform::sql;
using vorn::platform::Context;
using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Status;

namespace {

const platform::Error ErrRowsOpen("drovik: the connection has an open result; close its rows first");

// If RowsAffected gives no count, 0 is reported rather than an error.
psql::ExecResult execResult(const driverResult& r) {
  auto n = r.RowsAffected();
  return psql::ExecResult{.RowsAffected = n ? *n : 0, .LastInsertId = 0, .HasLastInsertId = false};
}

// Rows of one result; while they are open, the connection runs nothing else.
class sqlRows final : public psql::DriverRows {
 public:
  // Constructing the rows marks the connection busy, and close() clears the mark. Columns with OID
  // 17 or 88 keep their values as bytes; next() delivers the others as text.
  sqlRows(std::unique_ptr<rows> r, std::shared_ptr<bool> open) : rows_(std::move(r)), open_(std::move(open)) {
    *open_ = true;
    cols_.reserve(rows_->header.colNames.size());
    for (std::size_t i = 0; i < rows_->header.colNames.size(); ++i) {
      cols_.push_back({rows_->header.colNames[i], rows_->ColumnTypeDatabaseTypeName(i)});
      std::uint32_t oid = rows_->header.colTyps[i].OID;
      textual_.push_back(oid != 17 && oid != 88);
    }
  }
  // Rows dropped without close() must still clear the shared flag, or the connection would go on
  // refusing work.
  ~sqlRows() override { (void)close(); }
  const std::vector<psql::ColumnType>& columns() const override { return cols_; }
  // dest may carry the previous row's values: text goes back to bytes before the fetch and becomes
  // text again after it, by moving the buffers rather than copying them. Both loops stop at the
  // shorter of dest and the column list.
  Result<bool> next(std::vector<psql::Value>& dest) override {
    if (closed_) return false;
    // The codec fills text columns as bytes in place: hand their buffers back to it first.
    for (std::size_t i = 0; i < dest.size() && i < textual_.size(); ++i)
      if (textual_[i] && dest[i].kind() == psql::Value::Kind::Text) {
        std::string buf = std::move(dest[i].setText());
        dest[i].setBytes() = std::move(buf);
      }
    auto r = rows_->Next(dest);
    // At the end or on an error the second conversion is skipped, so a text column may be left
    // holding bytes.
    if (!r || !*r) return r;
    // The client hands the raw text of types it has no rule for (numeric, json, arrays, an
    // infinite timestamp) as bytes; the layer delivers character data as text, bytes only for
    // the binary types.
    for (std::size_t i = 0; i < dest.size() && i < textual_.size(); ++i)
      if (textual_[i] && dest[i].kind() == psql::Value::Kind::Bytes) {
        std::string raw = std::move(dest[i].setBytes());
        dest[i].setText() = std::move(raw);
      }
    return r;
  }
  Status close() override {
    if (closed_) return {};
    closed_ = true;
    // The flag is cleared even if closing fails. The error is returned this once, and later calls
    // report success.
    auto st = rows_->Close();
    *open_ = false;
    return st;
  }

 private:
  std::unique_ptr<rows> rows_;
  // Shared ownership keeps the flag valid whichever of the connection, its statements and its rows
  // is destroyed last.
  std::shared_ptr<bool> open_;
  std::vector<psql::ColumnType> cols_;
  std::vector<bool> textual_;  // columns whose values are character data
  bool closed_ = false;
};

// A result with no rows at all (an empty query text).
class noRows final : public psql::DriverRows {
 public:
  const std::vector<psql::ColumnType>& columns() const override { return cols_; }
  Result<bool> next(std::vector<psql::Value>&) override { return false; }
  Status close() override { return {}; }

 private:
  std::vector<psql::ColumnType> cols_;
};

// A successful result may hold a null pointer, for which noRows stands in. That leaves the flag
// unset, so the connection can be used again at once.
Result<std::unique_ptr<psql::DriverRows>> wrapRows(Result<std::unique_ptr<rows>> r, const std::shared_ptr<bool>& open) {
  if (!r) return Fail(r.error());
  if (!*r) return std::unique_ptr<psql::DriverRows>(std::make_unique<noRows>());
  return std::unique_ptr<psql::DriverRows>(std::make_unique<sqlRows>(std::move(*r), open));
}

class sqlStmt final : public psql::DriverStmt {
 public:
  sqlStmt(std::unique_ptr<preparedStmt> s, std::shared_ptr<bool> open) : s_(std::move(s)), open_(std::move(open)) {}
  ~sqlStmt() override { (void)close(); }
  int numInput() const override { return s_->NumInput(); }
  Result<psql::ExecResult> exec(const Context& ctx, std::span<const psql::Value> args) override {
    if (*open_) return Fail(ErrRowsOpen);
    auto r = s_->ExecContext(ctx, args);
    if (!r) return Fail(r.error());
    return execResult(*r);
  }
  Result<std::unique_ptr<psql::DriverRows>> query(const Context& ctx, std::span<const psql::Value> args) override {
    if (*open_) return Fail(ErrRowsOpen);
    return wrapRows(s_->QueryContext(ctx, args), open_);
  }
  Status close() override {
    if (closed_) return {};
    // Refused with closed_ still false, so the call can be repeated once the rows are closed.
    if (*open_) return Fail(ErrRowsOpen);
    closed_ = true;
    return s_->Close();
  }

 private:
  std::unique_ptr<preparedStmt> s_;
  std::shared_ptr<bool> open_;
  bool closed_ = false;
};

class sqlConn final : public psql::DriverConn {
 public:
  explicit sqlConn(std::unique_ptr<conn> cn) : cn_(std::move(cn)) {}
  ~sqlConn() override { (void)close(); }

  Result<std::unique_ptr<psql::DriverStmt>> prepare(const Context& ctx, std::string_view query) override {
    if (*open_) return Fail(ErrRowsOpen);
    auto s = cn_->PrepareContext(ctx, query);
    if (!s) return Fail(s.error());
    return std::unique_ptr<psql::DriverStmt>(std::make_unique<sqlStmt>(std::move(*s), open_));
  }
  Result<std::unique_ptr<psql::DriverRows>> query(const Context& ctx, std::string_view query,
                                                  std::span<const psql::Value> args) override {
    if (*open_) return Fail(ErrRowsOpen);
    return wrapRows(cn_->QueryContext(ctx, query, args), open_);
  }
  Result<psql::ExecResult> exec(const Context& ctx, std::string_view query,
                                std::span<const psql::Value> args) override {
    if (*open_) return Fail(ErrRowsOpen);
    auto r = cn_->ExecContext(ctx, query, args);
    if (!r) return Fail(r.error());
    return execResult(*r);
  }
  Status begin(const Context& ctx, const psql::TxOptions& opts) override {
    if (*open_) return Fail(ErrRowsOpen);
    return cn_->BeginTx(ctx, opts);
  }
  Status commit(const Context&) override {
    if (*open_) return Fail(ErrRowsOpen);
    return cn_->Commit();
  }
  Status rollback(const Context&) override {
    if (*open_) return Fail(ErrRowsOpen);
    return cn_->Rollback();
  }
  Status ping(const Context& ctx) override {
    if (*open_) return Fail(ErrRowsOpen);
    return cn_->Ping(ctx);
  }
  Status reset(const Context&) override {
    // Open rows give ErrBadConn here and not ErrRowsOpen, so the caller sees a bad connection
    // rather than a call made too early.
    if (*open_) return Fail(vorn::platform::ErrBadConn);
    return cn_->reset();
  }
  bool isBad() const override { return cn_->isBad(); }
  // An unfinished transaction or COPY is state left by the previous user, which the next one must
  // not inherit.
  bool reusable() const override { return !cn_->isInTransaction() && !cn_->inCopy; }
  Status close() override {
    if (closed_) return {};
    closed_ = true;
    return cn_->Close();
  }

 private:
  std::unique_ptr<conn> cn_;
  std::shared_ptr<bool> open_ = std::make_shared<bool>(false);
  bool closed_ = false;
};

class sqlConnector final : public psql::Connector {
 public:
  explicit sqlConnector(drovik::Connector c) : c_(std::move(c)) {}
  // A successful call wraps its connection in a new sqlConn with a flag of its own, so open rows
  // on one connection do not block another.
  Result<std::unique_ptr<psql::DriverConn>> connect(const Context& ctx) override {
    auto cn = c_.Connect(ctx);
    if (!cn) return Fail(cn.error());
    return SQLConn(std::move(*cn));
  }

 private:
  drovik::Connector c_;
};

class sqlDriver final : public psql::Driver {
 public:
  Result<std::shared_ptr<psql::Connector>> openConnector(std::string_view settings) override {
    auto c = NewConnector(settings);
    if (!c) return Fail(c.error());
    return SQLConnector(std::move(*c));
  }
};

}  // namespace

std::shared_ptr<psql::Connector> SQLConnector(drovik::Connector connector) {
  return std::make_shared<sqlConnector>(std::move(connector));
}

std::unique_ptr<psql::DriverConn> SQLConn(std::unique_ptr<conn> cn) { return std::make_unique<sqlConn>(std::move(cn)); }

void Register() {
  static std::once_flag once;
  // Both names share one driver object. With call_once, concurrent first calls also wait until the
  // registration is done.
  std::call_once(once, [] {
    auto d = std::make_shared<sqlDriver>();
    psql::Register("opengauss", d);
    psql::Register("mogdb", d);
  });
}

}  // namespace drovik
