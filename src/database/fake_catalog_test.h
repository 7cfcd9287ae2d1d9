/*
 * Lets tests use a real sql::DB with no server behind it. The constructor puts the handler in a
 * shared State and opens the pool over a Connector. The connections and statements made from that
 * Connector end in one function, run, which records the call, asks the handler and turns its
 * FakeResult into rows or an error. They share the same State, so a new handler or a cleared call
 * list also takes effect on connections that are already open. Preparing, pinging and transaction
 * control succeed without reaching the handler and leave no record.
 */
#pragma once
// A pool whose one driver answers prepared results: for the catalog queries of engines that
// no local server can stand in for. Each query goes to a handler that sees the SQL text and
// the arguments; every query is recorded.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/sql/db.h"
#include "platform/sql/driver.h"

namespace vorn::database::testing {

namespace sql = platform::sql;

// What a handler returns. When error is set, rows and columns are ignored. A default FakeResult is
// a success with no rows and no columns.
struct FakeResult {
  std::vector<std::vector<sql::Value>> rows{};
  std::optional<platform::Error> error{};  // the query fails with this error
  int columns = -1;                      // the column count; -1: from the first row (0 without rows)
};

// Owns copies of the text and arguments, so a test can inspect it after the query's own buffers
// are gone.
struct FakeCall {
  std::string query;
  std::vector<sql::Value> args;
};

using FakeHandler = std::function<FakeResult(const std::string& query, const std::vector<sql::Value>& args)>;

class FakeCatalog {
 public:
  // The handler must be callable: calling an empty std::function throws at the first query.
  explicit FakeCatalog(FakeHandler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    db_ = sql::DB::OpenDB(std::make_shared<Connector>(state_));
  }
  // A destructor has nowhere to report a failed close, so the status is dropped.
  ~FakeCatalog() { (void)db_.Close(); }

  sql::DB& db() { return db_; }
  // Answers the queries from now on through `handler`.
  void setHandler(FakeHandler handler) {
    // A query that has already copied the old handler still finishes with it.
    std::lock_guard lock(state_->mu);
    state_->handler = std::move(handler);
  }
  void clearCalls() {
    std::lock_guard lock(state_->mu);
    state_->calls.clear();
  }
  // Returns a snapshot, so the caller can walk it without the lock while other queries are being
  // recorded.
  std::vector<FakeCall> calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }
  // The calls whose SQL contains `part`.
  int count(const std::string& part) const {
    // A call counts once however often it holds the text. The search is case-sensitive, and an
    // empty part matches each call.
    int n = 0;
    for (const FakeCall& c : calls())
      if (c.query.find(part) != std::string::npos) ++n;
    return n;
  }

 private:
  // mu guards both fields; the pool may run queries from several threads.
  struct State {
    std::mutex mu;
    FakeHandler handler;
    std::vector<FakeCall> calls;
  };

  class Rows : public sql::DriverRows {
   public:
    explicit Rows(FakeResult r) : result_(std::move(r)) {
      // An explicit count wins, even 0. With columns = 3 and no rows the names are c0, c1, c2;
      // with -1 and a first row of two values they are c0, c1.
      const std::size_t n = result_.columns >= 0 ? static_cast<std::size_t>(result_.columns)
                            : result_.rows.empty() ? 0
                                                   : result_.rows[0].size();
      for (std::size_t i = 0; i < n; ++i) columns_.push_back({"c" + std::to_string(i), ""});
    }
    const std::vector<sql::ColumnType>& columns() const override { return columns_; }
    platform::Result<bool> next(std::vector<sql::Value>& dest) override {
      if (at_ >= result_.rows.size()) return false;
      // The row replaces dest whole, so its length is the handler's and is not fitted to the
      // column count.
      dest = result_.rows[at_++];
      return true;
    }
    platform::Status close() override { return {}; }

   private:
    FakeResult result_;
    std::vector<sql::ColumnType> columns_;
    std::size_t at_ = 0;
  };

  static platform::Result<std::unique_ptr<sql::DriverRows>> run(State& s, std::string_view query,
                                                                 std::span<const sql::Value> args) {
    // The view and the span belong to the caller; the record needs its own copies.
    FakeCall call{std::string(query), std::vector<sql::Value>(args.begin(), args.end())};
    FakeHandler handler;
    {
      // The lock covers only the recording and the copy of the handler. The handler runs after it
      // is released, so it can itself call setHandler or count; under this non-recursive mutex
      // that would deadlock. Recording first means failing queries are counted too.
      std::lock_guard lock(s.mu);
      s.calls.push_back(call);
      handler = s.handler;
    }
    FakeResult r = handler(call.query, call.args);
    if (r.error) return std::unexpected(*r.error);
    return std::unique_ptr<sql::DriverRows>(std::make_unique<Rows>(std::move(r)));
  }

  class Stmt : public sql::DriverStmt {
   public:
    Stmt(std::shared_ptr<State> s, std::string q) : s_(std::move(s)), q_(std::move(q)) {}
    // No count is given, because the SQL text is not parsed for placeholders.
    int numInput() const override { return -1; }
    platform::Result<sql::ExecResult> exec(const platform::Context&, std::span<const sql::Value> args) override {
      // The handler sees an exec just as it sees a query, but only its error matters: rows are
      // dropped and the result is a default ExecResult.
      auto r = run(*s_, q_, args);
      if (!r) return std::unexpected(r.error());
      return sql::ExecResult{};
    }
    platform::Result<std::unique_ptr<sql::DriverRows>> query(const platform::Context&,
                                                              std::span<const sql::Value> args) override {
      return run(*s_, q_, args);
    }
    platform::Status close() override { return {}; }

   private:
    std::shared_ptr<State> s_;
    std::string q_;
  };

  class Conn : public sql::DriverConn {
   public:
    explicit Conn(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // Preparing is not recorded; each later execution of the statement is.
    platform::Result<std::unique_ptr<sql::DriverStmt>> prepare(const platform::Context&,
                                                                std::string_view q) override {
      return std::unique_ptr<sql::DriverStmt>(std::make_unique<Stmt>(s_, std::string(q)));
    }
    platform::Result<std::unique_ptr<sql::DriverRows>> query(const platform::Context&, std::string_view q,
                                                              std::span<const sql::Value> args) override {
      return run(*s_, q, args);
    }
    platform::Result<sql::ExecResult> exec(const platform::Context&, std::string_view q,
                                           std::span<const sql::Value> args) override {
      auto r = run(*s_, q, args);
      if (!r) return std::unexpected(r.error());
      return sql::ExecResult{};
    }
    platform::Status begin(const platform::Context&, const sql::TxOptions&) override { return {}; }
    platform::Status commit(const platform::Context&) override { return {}; }
    platform::Status rollback(const platform::Context&) override { return {}; }
    platform::Status ping(const platform::Context&) override { return {}; }
    platform::Status reset(const platform::Context&) override { return {}; }
    bool isBad() const override { return false; }
    platform::Status close() override { return {}; }

   private:
    std::shared_ptr<State> s_;
  };

  class Connector : public sql::Connector {
   public:
    explicit Connector(std::shared_ptr<State> s) : s_(std::move(s)) {}
    platform::Result<std::unique_ptr<sql::DriverConn>> connect(const platform::Context&) override {
      return std::unique_ptr<sql::DriverConn>(std::make_unique<Conn>(s_));
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state_;
  sql::DB db_;
};

// Helpers for handlers.
inline bool contains(const std::string& query, std::string_view part) {
  return query.find(part) != std::string::npos;
}
// The column count follows from the row: two values make two columns.
inline FakeResult one(std::vector<sql::Value> row) { return FakeResult{.rows = {std::move(row)}}; }
// An empty result that still has a shape: none(3) has three columns and no rows.
inline FakeResult none(int columns) { return FakeResult{.columns = columns}; }

}  // namespace vorn::database::testing
