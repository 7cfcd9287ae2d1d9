/*
 * Opens a connection pool for one of several engines, proves it with a ping, and then answers
 * catalog questions through it. Open turns a saved connection into driver settings,
 * openPlatformDatabase picks the driver, and the resulting pool moves into an Adapter together
 * with its engine and database names. Those two names steer the later calls: the engine selects
 * the SQL dialect and quoting, and for OceanBase the database doubles as the schema. Reads that
 * must work both on the pool and inside a transaction go through queryer, which forwards to
 * whichever it was built from.
 */
#include "database/adapter.h"

#include <chrono>
#include <optional>

#include "database/mysql/driver.h"
#include "database/postgres/driver.h"
#include "drovik/config.h"
#include "drovik/driver.h"
#include "platform/net/conn.h"
#include "platform/net/tunnel.h"
#include "platform/text/format.h"

namespace vorn::database {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
namespace sql = platform::sql;
using namespace std::chrono_literals;

// ---- queryer ----

Result<sql::Rows> queryer::QueryContext(const Context& ctx, std::string_view query, sql::Args args) const {
  // Each constructor sets exactly one of the two pointers, so a null tx_ means db_ is valid.
  return tx_ ? tx_->QueryContext(ctx, query, args) : db_->QueryContext(ctx, query, args);
}

Result<sql::Rows> queryer::QuerySelectContext(const Context& ctx, std::string_view query, sql::Args args) const {
  return tx_ ? tx_->QuerySelectContext(ctx, query, args) : db_->QuerySelectContext(ctx, query, args);
}

sql::Row queryer::QueryRowContext(const Context& ctx, std::string_view query, sql::Args args) const {
  return tx_ ? tx_->QueryRowContext(ctx, query, args) : db_->QueryRowContext(ctx, query, args);
}

// ---- opening ----

namespace {

// A MySQL config, when present, decides alone: driver and settings are then not looked at.
// Otherwise the driver name chooses, and a name other than the two tested here goes to the general
// Open at the end.
Result<sql::DB> openPlatformDatabase(std::string_view driver, std::string_view settings,
                                     const std::optional<mysql::Config>& mysqlConfig) {
  if (mysqlConfig) {
    auto connector = mysql::NewConnector(*mysqlConfig);
    if (!connector) return Fail(connector.error());
    return sql::DB::OpenDB(*connector);
  }
  if (driver == "postgres") {
    // libpq opens its own sockets and offers no hook before connect, so these connections
    // cannot carry the tunnel packet-size control.
    auto connector = postgres::NewConnector(settings);
    if (!connector) return Fail(connector.error());
    return sql::DB::OpenDB(*connector);
  }
  if (driver == "opengauss") {
    auto config = drovik::ParseConfig(settings);
    if (!config) return Fail(config.error());
    // Every socket, the cancel connections' included, goes through the platform dialer with the
    // connect limit and the tunnel packet-size control.
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>((*config)->ConnectTimeout);
    (*config)->DialFunc = [timeout](const Context& ctx, std::string_view network, std::string_view address) {
      // The dialer is built afresh for each socket, and the timeout is captured by value because
      // this function, which computed it, has returned by the time later connections are dialed.
      platform::net::Dialer d;
      d.Timeout = timeout;
      d.Control = platform::net::limitWindowsTunnelPacket;
      return d.DialContext(ctx, network, address);
    };
    return sql::DB::OpenDB(drovik::SQLConnector(drovik::NewConnectorConfig(*config)));
  }
  // Open finds a driver by its name, so registration has to come first.
  mysql::Register();
  return sql::DB::Open(driver, settings);
}

}  // namespace

Result<sql::DB> openAndPing(const Context& ctx, std::string_view driver, std::string_view settings) {
  // The empty MySQL member makes openPlatformDatabase go by the driver name and settings text.
  return openAndPing(ctx, DSN{.Driver = std::string(driver), .Settings = std::string(settings), .MySQL = {}});
}

Result<sql::DB> openAndPing(const Context& ctx, const DSN& dsn) {
  auto db = openPlatformDatabase(dsn.Driver, dsn.Settings, dsn.MySQL);
  if (!db) {
    return Fail("数据库驱动无法解析连接配置。");
  }
  db->SetMaxOpenConns(4);
  db->SetMaxIdleConns(2);
  db->SetConnMaxIdleTime(5min);
  if (auto st = db->PingContext(ctx); !st) {
    (void)db->Close();
    // The ping's own error is passed on unchanged, because Open tests it for ErrSSLNotSupported.
    return Fail(st.error());
  }
  return db;
}

Result<Adapter> Open(const Context& ctx, domain::Connection connection, std::string_view password,
                     std::string_view database) {
  std::string db(database);
  // With no database asked for and none listed, db stays empty; the adapter then still opens if
  // the server accepts that, but scopedSchema refuses to work on OceanBase.
  if (db.empty() && !connection.Databases.empty()) db = connection.Databases.front();
  auto dsn = connectionDSN(connection, password, db);
  if (!dsn) return Fail(dsn.error());

  // Both attempts share this one limit: if the first takes 4 seconds, the retry without SSL has 6
  // left.
  auto [openCtx, cancel] = Context::WithTimeout(ctx, 10s);
  auto pool = openAndPing(openCtx, *dsn);
  if (!pool && connection.Engine == domain::EngineKingbaseES && pool.error().Is(postgres::ErrSSLNotSupported)) {
    // Only an SSL mode the user left open ("prefer" or none) falls back to a plain connection.
    std::string configured = configuredTLSMode(connection.ConnectionString);
    // Any other configured mode, such as "require", keeps the first error, so a connection that
    // demands SSL is not downgraded.
    if (configured.empty() || configured == "prefer") {
      auto plain = connectionDSNWithSSLMode(connection, password, db, "disable");
      if (!plain) return Fail(plain.error());
      pool = openAndPing(openCtx, *plain);
    }
  }
  // After a retry this is the retry's error. %w keeps the cause inside the new error, behind the
  // prefix.
  if (!pool) return Fail(platform::Errorf("连接数据库失败: %w", pool.error()));
  return Adapter(std::move(*pool), connection.Engine, std::move(db));
}

// ---- the adapter ----

Adapter& Adapter::operator=(Adapter&& other) noexcept {
  // Without this test a self-assignment would close the very pool it is about to keep. The old
  // pool is closed before its handle is overwritten, and its close error is dropped because a
  // noexcept assignment cannot return it.
  if (this != &other) {
    (void)Close();
    db_ = std::move(other.db_);
    engine_ = std::move(other.engine_);
    database_ = std::move(other.database_);
  }
  return *this;
}

// Runs for default-constructed and moved-from adapters as well, so Close is also called on a DB
// that holds no pool.
Adapter::~Adapter() { (void)Close(); }

Status Adapter::Close() { return db_.Close(); }

Result<Info> Adapter::Info(const Context& ctx) {
  database::Info info;
  info.Engine = engine_;
  if (engine_ == domain::EngineOceanBase) {
    // DATABASE() is NULL when no database is selected; COALESCE turns that into the empty string
    // that info.Database can take.
    auto st = db_.QueryRowContext(ctx, "SELECT VERSION(), COALESCE(DATABASE(), ''), CURRENT_USER()")
                  .Scan(info.Version, info.Database, info.User);
    if (!st) return Fail(st.error());
    info.Schema = info.Database;
    info.Mode = "MySQL";
    info.Protocol = "mysql";
    return info;
  }
  // current_schema() is NULL when the search path names no existing schema, hence the optional.
  std::optional<std::string> schema;
  auto st = db_.QueryRowContext(ctx, "SELECT version(), current_database(), current_schema(), current_user")
                .Scan(info.Version, info.Database, schema, info.User);
  if (!st) return Fail(st.error());
  info.Schema = schema.value_or("");
  info.Protocol = "postgresql";
  std::string mode;
  // Not every server knows these settings, and an unknown one is an error in SHOW. Neither failure
  // fails Info: the second setting is tried, then the mode stays empty.
  if (!db_.QueryRowContext(ctx, "SHOW sql_compatibility").Scan(mode)) {
    mode.clear();
    if (!db_.QueryRowContext(ctx, "SHOW database_mode").Scan(mode)) mode.clear();
  }
  info.Mode = std::move(mode);
  return info;
}

// Results are all or nothing: a scan or cursor error discards the values already collected.
Result<std::vector<std::string>> oneColumn(const Context& ctx, queryer q, std::string_view query) {
  auto rows = q.QueryContext(ctx, query);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string value;
    if (rows->Values().empty()) break;
    if (auto st = sql::ScanValue(rows->Values()[0], value); !st) {
      (void)rows->Close();
      return Fail(st.error());
    }
    out.push_back(std::move(value));
  }
  // Next returns false both at the end and on a failure, so only Err tells a complete list from a
  // truncated one.
  Status err = rows->Err();
  (void)rows->Close();
  if (!err) return Fail(err.error());
  return out;
}

// The PostgreSQL-style query leaves out templates and databases the current user may not connect
// to, so the list holds only names worth offering to Open.
Result<std::vector<std::string>> Adapter::Databases(const Context& ctx) {
  if (engine_ == domain::EngineOceanBase) return oneColumn(ctx, db_, "SHOW DATABASES");
  return oneColumn(ctx, db_,
                   "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate"
                   " AND has_database_privilege(datname, 'CONNECT') ORDER BY datname");
}

Result<std::vector<std::string>> Adapter::Schemas(const Context& ctx) {
  if (engine_ == domain::EngineOceanBase) {
    // No selected database gives an empty list here, whereas scopedSchema treats the same state as
    // an error.
    if (database_.empty()) return std::vector<std::string>{};
    return std::vector<std::string>{database_};
  }
  // substr, not LIKE 'pg_%': in a pattern "_" matches any character, which would hide a schema
  // such as "pg1data".
  return oneColumn(ctx, db_,
                   "SELECT schema_name FROM information_schema.schemata"
                   " WHERE schema_name <> 'information_schema' AND schema_name <> 'pg_catalog'"
                   " AND substr(schema_name, 1, 3) <> 'pg_' ORDER BY schema_name");
}

Result<std::string> Adapter::scopedSchema(const Context& ctx, queryer q, std::string_view schema) const {
  if (schema.find('\0') != std::string_view::npos) return Fail("Schema 名称无效。");
  if (engine_ == domain::EngineOceanBase) {
    if (database_.empty()) return Fail("请选择数据库。");
    // The comparison is exact, case included: with "shop" selected, "Shop" is refused.
    if (!schema.empty() && schema != database_) return Fail("请求的数据库与已选择的连接范围不一致。");
    return database_;
  }
  // A given name is returned without checking that it exists; for an unknown schema, Tables then
  // simply finds no rows.
  if (!schema.empty()) return std::string(schema);
  std::optional<std::string> current;
  if (auto st = q.QueryRowContext(ctx, "SELECT current_schema()").Scan(current); !st) return Fail(st.error());
  if (!current) return Fail("当前连接没有可用 Schema。");
  return *current;
}

namespace {

domain::DbTable newTable(std::string name, std::string kind, std::string comment) {
  domain::DbTable t;
  t.Name = std::move(name);
  t.Kind = std::move(kind);
  t.Comment = std::move(comment);
  // Rows is set explicitly to an empty list, since only the table's heading data is read here.
  t.Rows = std::vector<domain::Row>{};
  return t;
}

// Takes both vocabularies: one-letter relkind codes and the TABLE_TYPE words of
// information_schema. Materialized views ("m") count as views; ordinary and partitioned tables and
// "BASE TABLE" fall through to "table".
std::string tableKind(std::string_view kind) {
  if (kind == "f") return "foreign-table";
  if (kind == "v" || kind == "m" || kind == "VIEW" || kind == "SYSTEM VIEW") return "view";
  return "table";
}

}  // namespace

Result<std::vector<domain::DbTable>> Adapter::Tables(const Context& ctx, std::string_view schema) {
  auto scoped = scopedSchema(ctx, db_, schema);
  if (!scoped) return Fail(scoped.error());
  const bool ocean = engine_ == domain::EngineOceanBase;
  // Both queries return name, kind and comment in the same order, so one scan loop serves them.
  // The placeholder differs by dialect, ? or $1, and the schema is bound as a value, so it must
  // not be quoted.
  const char* query =
      ocean ? "SELECT TABLE_NAME, TABLE_TYPE, COALESCE(TABLE_COMMENT, '') FROM information_schema.TABLES"
              " WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME"
            : "SELECT c.relname, c.relkind::text, COALESCE(obj_description(c.oid, 'pg_class'), '')"
              " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
              " WHERE n.nspname = $1 AND c.relkind IN ('r', 'p', 'v', 'm', 'f') ORDER BY c.relname";
  auto rows = db_.QueryContext(ctx, query, {*scoped});
  if (!rows) return Fail(rows.error());
  std::vector<domain::DbTable> out;
  while (rows->Next()) {
    std::string name, kind, comment;
    if (auto st = rows->Scan(name, kind, comment); !st) {
      (void)rows->Close();
      return Fail(st.error());
    }
    out.push_back(newTable(std::move(name), tableKind(kind), std::move(comment)));
  }
  Status err = rows->Err();
  (void)rows->Close();
  if (!err) return Fail(err.error());
  return out;
}

std::string Quote(std::string_view engine, std::string_view identifier) {
  const char q = engine == domain::EngineOceanBase ? '`' : '"';
  std::string out(1, q);
  for (char c : identifier) {
    // Doubling the quote character keeps it from ending the identifier: a"b becomes "a""b", while
    // for OceanBase the same name becomes `a"b` because only backticks are doubled there.
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::string Adapter::Quote(std::string_view identifier) const { return database::Quote(engine_, identifier); }

std::string Adapter::Qualified(std::string_view schema, std::string_view name) const {
  if (schema.empty() && engine_ == domain::EngineOceanBase) schema = database_;
  // On the other engines an unqualified name is left for the server's search path to resolve.
  if (schema.empty()) return Quote(name);
  // Each part is quoted separately, so a dot inside a name stays part of it: schema a and table
  // b.c give "a"."b.c".
  return Quote(schema) + "." + Quote(name);
}

// An open transaction occupies one of the pool's four connections until it ends.
Result<sql::Tx> Adapter::BeginTx(const Context& ctx, const sql::TxOptions& options) {
  return db_.BeginTx(ctx, options);
}

// Runs on the pool, outside any transaction from BeginTx; statements belonging to one must go
// through its Tx.
Result<sql::ExecResult> Adapter::ExecContext(const Context& ctx, std::string_view query, sql::Args args) {
  return db_.ExecContext(ctx, query, args);
}

Result<sql::Rows> Adapter::QueryContext(const Context& ctx, std::string_view query, sql::Args args) {
  return db_.QueryContext(ctx, query, args);
}

}  // namespace vorn::database
