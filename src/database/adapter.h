#pragma once
// The adapter: a small connection pool on one database of one engine ("OceanBase",
// "KingbaseES", "openGauss"), made by Open from a saved connection, with server identification,
// catalog listing and identifier quoting. The catalog, row and target readers take a queryer,
// so they run the same on the pool or inside a caller's transaction.
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"
#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/record.h"
#include "platform/sql/db.h"

namespace vorn::database {

// Server identification, sent to the browser as JSON.
struct Info {
  std::string Engine{};
  std::string Version{};
  std::string Mode{};      // OceanBase: "MySQL"; else sql_compatibility, else database_mode, else empty
  std::string Database{};
  std::string Schema{};    // OceanBase: the current database
  std::string Protocol{};  // "mysql" or "postgresql"
  std::string User{};
  bool operator==(const Info&) const = default;
};

// The two query operations that the pool and an open transaction both offer. It only refers to
// the pool or transaction, which must outlive it.
class queryer {
 public:
  queryer(platform::sql::DB& db) : db_(&db) {}
  queryer(platform::sql::Tx& tx) : tx_(&tx) {}

  platform::Result<platform::sql::Rows> QueryContext(const platform::Context& ctx, std::string_view query,
                                                     platform::sql::Args args = {}) const;
  // A SELECT that only reads, whose rows may come in batches (sql::DB::QuerySelectContext).
  platform::Result<platform::sql::Rows> QuerySelectContext(const platform::Context& ctx, std::string_view query,
                                                           platform::sql::Args args = {}) const;
  platform::sql::Row QueryRowContext(const platform::Context& ctx, std::string_view query,
                                     platform::sql::Args args = {}) const;

 private:
  platform::sql::DB* db_ = nullptr;
  platform::sql::Tx* tx_ = nullptr;
};

class Adapter {
 public:
  Adapter() = default;  // a closed adapter
  Adapter(Adapter&&) noexcept = default;
  Adapter& operator=(Adapter&& other) noexcept;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;
  ~Adapter();  // closes the pool

  // Closes the pool; the error is the pool's.
  platform::Status Close();

  const std::string& engine() const { return engine_; }
  const std::string& database() const { return database_; }

  platform::Result<database::Info> Info(const platform::Context& ctx);
  platform::Result<std::vector<std::string>> Databases(const platform::Context& ctx);
  platform::Result<std::vector<std::string>> Schemas(const platform::Context& ctx);
  // The tables and views of a schema (empty: the current one), without their structure.
  platform::Result<std::vector<domain::DbTable>> Tables(const platform::Context& ctx, std::string_view schema);

  // The identifier quoted for this adapter's engine.
  std::string Quote(std::string_view identifier) const;
  // "schema"."name", or the name alone when there is no schema (OceanBase: the adapter's
  // database stands for an empty schema).
  std::string Qualified(std::string_view schema, std::string_view name) const;

  platform::Result<platform::sql::Tx> BeginTx(const platform::Context& ctx,
                                              const platform::sql::TxOptions& options = {});
  platform::Result<platform::sql::ExecResult> ExecContext(const platform::Context& ctx, std::string_view query,
                                                          platform::sql::Args args = {});
  platform::Result<platform::sql::Rows> QueryContext(const platform::Context& ctx, std::string_view query,
                                                     platform::sql::Args args = {});

  // ---- table structure (structure.cpp) and target re-checks (pg_column_facts.cpp) ----

  // The structure of a table, view or foreign table, read on the pool or inside `tx`.
  platform::Result<domain::DbTable> Table(const platform::Context& ctx, std::string_view schema, std::string_view name);
  platform::Result<domain::DbTable> TxTable(const platform::Context& ctx, platform::sql::Tx& tx,
                                            std::string_view schema, std::string_view name);
  // Whether any foreign key (the table's own included) references the table; `tx` may be null.
  platform::Result<bool> HasIncomingForeignKey(const platform::Context& ctx, platform::sql::Tx* tx,
                                               std::string_view schema, std::string_view table);
  // Whether the target is still the build and mode the plan was made for (false without `tx`).
  platform::Result<bool> CheckPGProtectedTarget(const platform::Context& ctx, platform::sql::Tx* tx,
                                                std::string_view version, std::string_view mode);
  platform::Result<bool> CheckOpenGaussSparseTarget(const platform::Context& ctx, platform::sql::Tx* tx,
                                                    std::string_view version, std::string_view mode);
  // Whether the table is plain enough for updates that keep target-local fields; with `tx` the
  // table is locked (SHARE ROW EXCLUSIVE, until the transaction ends) and the build re-checked.
  platform::Result<bool> CheckLocalFieldUpdateTarget(const platform::Context& ctx, platform::sql::Tx* tx,
                                                     std::string_view schema, std::string_view table,
                                                     std::string_view version, std::string_view mode);
  // The structure reader on any queryer (the row reader and the catalog references use it).
  platform::Result<domain::DbTable> readTable(const platform::Context& ctx, queryer q, std::string_view schema,
                                              std::string_view name) const;

  // ---- for the readers of this package ----

  // The pool as a queryer, or the transaction when one is given.
  queryer on(platform::sql::Tx* tx) { return tx ? queryer(*tx) : queryer(db_); }
  // The schema a reader works in: OceanBase: the adapter's database (a different non-empty
  // schema is refused); otherwise the schema given, or the current schema of the queryer.
  platform::Result<std::string> scopedSchema(const platform::Context& ctx, queryer q, std::string_view schema) const;

 private:
  friend platform::Result<Adapter> Open(const platform::Context&, domain::Connection, std::string_view,
                                        std::string_view);
  Adapter(platform::sql::DB db, std::string engine, std::string database)
      : db_(std::move(db)), engine_(std::move(engine)), database_(std::move(database)) {}

  platform::sql::DB db_;
  std::string engine_;
  std::string database_;
};

// Opens a pool on `database` of the connection (empty: its first listed database) and proves it
// with one ping; a KingbaseES server without SSL is tried once more without SSL unless the
// connection string asks for SSL. Failures read "连接数据库失败: " and the cause.
platform::Result<Adapter> Open(const platform::Context& ctx, domain::Connection connection, std::string_view password,
                               std::string_view database);

// OceanBase: `name` with backticks doubled; every other engine: "name" with quotes doubled.
std::string Quote(std::string_view engine, std::string_view identifier);

// The first column of every row of the query, as text; the cursor is closed on every path.
platform::Result<std::vector<std::string>> oneColumn(const platform::Context& ctx, queryer q, std::string_view query);

// Opens the pool for a driver name and settings text with the adapter's limits (4 open, 2 idle,
// 5 minutes idle) and pings it under `ctx`. A settings text the driver refuses gives a fixed
// message, since the driver's own may quote the password.
platform::Result<platform::sql::DB> openAndPing(const platform::Context& ctx, std::string_view driver,
                                                std::string_view settings);
// The same for the settings connectionDSN built (the MySQL protocol's as they are).
platform::Result<platform::sql::DB> openAndPing(const platform::Context& ctx, const DSN& dsn);

}  // namespace vorn::database

template <>
struct vorn::platform::json::Record<vorn::database::Info> {
  using T = vorn::database::Info;
  static constexpr std::string_view name = "Info";
  static constexpr auto fields =
      std::make_tuple(Field("engine", &T::Engine), Field("version", &T::Version), Field("mode", &T::Mode),
                      Field("database", &T::Database), Field("schema", &T::Schema),
                      Field("protocol", &T::Protocol), Field("user", &T::User));
};
