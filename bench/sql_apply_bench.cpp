// Applying 15,000 single-row statements of a data plan (7,500 guarded updates and 7,500 inserts of
// an upsert table) as applying does: the statements of BuildChanges, one at a time with their
// arguments in one transaction, each affected-row count checked. Against it, in the same run and
// interleaved, the server's own client runs a script of the same statements (the plan's preview,
// values as literals) in one transaction. Both protocols; the median times and their ratio are
// printed. Before each timed run the table is reset (not timed). On the MySQL protocol the
// server's counts of statement commands during one apply show the round trips per statement.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "database/mysql/config.h"
#include "database/mysql/driver.h"
#include "database/postgres/driver.h"
#include "platform/sql/db.h"
#include "transfer/data_statements.h"
#include "transfer/statements.h"
#include "transfer/tables_test.h"

namespace {

using namespace vorn;
using platform::Context;
namespace sql = platform::sql;
namespace json = platform::json;
using vorn::bench::env;

// The same database name is used on both servers. It is created when absent and stays after the
// run; only its table is rebuilt.
constexpr const char* kDB = "vorn_apply_bench";
// These two counts fix the key ranges: ids 1 to 7500 are in the table before each apply, ids 7501
// to 15000 are new. The plan, the refill statements and the final check all derive from them.
constexpr int kUpdates = 7500;
constexpr int kInserts = 7500;

// Exits through std::exit, which runs no destructors of local objects, so after a failure the
// script file in /tmp stays behind.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// For statements whose result matters only as success or failure; the affected-row count is not
// looked at.
void must(const platform::Result<sql::ExecResult>& r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message());
}

// One server under test. The path in script is repeated inside the client command, so the two must
// be changed together or the client would read a different file from the one written.
struct Side {
  const char* name;
  std::string engine;  // the plan's target engine
  sql::DB db;
  std::string reset;   // one statement that refills the table with the rows before the apply
  std::string client;  // the shell command that runs the script file
  std::string script;  // where the script lies
};

sql::DB openPG(const std::string& db) {
  auto c = database::postgres::NewConnector(
      "postgresql://" + env("VORN_PG_USER", "postgres") + ":" + env("VORN_PG_PASSWORD") + "@" +
      env("VORN_PG_HOST", "127.0.0.1") + ":" + env("VORN_PG_PORT") + "/" + db +
      "?sslmode=disable&timezone=UTC&extra_float_digits=3&binary_parameters=yes");
  if (!c) die("settings: " + c.error().message());
  return sql::DB::OpenDB(*c);
}

// An empty db gives a connection without a default database, which main needs to create the bench
// database before anything can connect to it.
sql::DB openMySQL(const std::string& db) {
  database::mysql::Register();
  database::mysql::Config c = database::mysql::NewConfig();
  c.User = env("VORN_MYSQL_USER", "root");
  c.Passwd = env("VORN_MYSQL_PASSWORD");
  c.Addr = env("VORN_MYSQL_HOST", "127.0.0.1") + ":" + env("VORN_MYSQL_PORT");
  c.DBName = db;
  auto connector = database::mysql::NewConnector(c);
  if (!connector) die("settings: " + connector.error().message());
  return sql::DB::OpenDB(*connector);
}

std::string name(int i) { return "name " + std::to_string(i); }
// Builds the decimal as text with exactly two fraction digits, as decimal(12,2) holds it. For i =
// 37 and shift 0 the tens digit is 37 % 100 / 10 = 3, giving "37.35"; shift 1 gives "38.35". The
// refill statements compute the same value in SQL: 37 + 3 * 0.1 + 0.05.
std::string amount(int i, int shift) { return std::to_string(i + shift) + "." + std::to_string(i % 100 / 10) + "5"; }

// The plan: rows 1..kUpdates exist and change in every non-key column; the rest are new.
transfer::PlanTable plan() {
  using transfer::fixture::column;
  // Has to agree with the CREATE TABLE text in main, which is written separately.
  std::vector<domain::Column> columns = {column("id", "bigint", true), column("name", "varchar(64)"),
                                         column("amount", "decimal(12,2)"), column("n", "int"),
                                         column("note", "varchar(200)")};
  transfer::PlanTable p;
  p.Name = "apply_rows";
  p.Source.Name = p.Name;
  p.Source.Kind = "table";
  p.Source.Columns = columns;
  p.Source.IncludeData = true;
  domain::DbTable target;
  target.Name = p.Name;
  target.Kind = "table";
  target.Columns = columns;
  target.Indexes = {domain::DbIndex{.Name = "pk", .Columns = {"id"}, .Unique = true, .Primary = true, .Partial = false}};
  p.Target = std::move(target);
  p.WriteMode = "upsert";
  // Data has to hold a list, even an empty one, before the loop can append through it.
  p.Data = std::vector<transfer::DataChange>{};
  auto num = [](long long v) { return json::Value::Number(std::to_string(v)); };
  for (int i = 1; i <= kUpdates + kInserts; ++i) {
    // The new state of the row. The quotes inside the note make the literal script escape them,
    // while the layer passes the same text as an argument.
    domain::Row after{{"id", num(i)}, {"name", "changed " + std::to_string(i)}, {"amount", amount(i, 1)},
                      {"n", num(i + 1)}, {"note", "note 'quoted' " + std::to_string(i)}};
    domain::Row write = after;
    // An update writes only the non-key columns, so the key is taken out here; the insert branch
    // below puts the full row back.
    write.erase("id");
    transfer::DataChange change{.Key = "[" + std::to_string(i) + "]", .Status = "insert", .Before = {},
                                .After = after, .Write = std::move(write)};
    if (i <= kUpdates) {
      change.Status = "update";
      // Must equal what the refill statement stores, or the guarded update would match no row. Row
      // 37 is "name 37", 37.35, 37 and "note 37" on both sides.
      change.Before = domain::Row{{"id", num(i)}, {"name", name(i)}, {"amount", amount(i, 0)}, {"n", num(i)},
                                  {"note", "note " + std::to_string(i)}};
    } else {
      change.Write = after;
    }
    p.Data->push_back(std::move(change));
  }
  return p;
}

transfer::PlanConfig config(const std::string& engine, const std::string& schema) {
  transfer::PlanConfig c;
  c.Kind = "data";
  c.TargetEngine = engine;
  c.TargetSchema = schema;
  return c;
}

// Brings the table back to the 7,500 old rows. Without it a second apply would find the updates'
// old values gone and the inserts' keys already taken.
void reset(Side& s) {
  auto bg = Context::Background();
  must(s.db.ExecContext(bg, "TRUNCATE TABLE apply_rows"), "reset");
  must(s.db.ExecContext(bg, s.reset), "reset");
}

// The apply as the product runs it.
void applyThroughLayer(Side& s, const std::vector<transfer::Statement>& statements) {
  auto bg = Context::Background();
  auto tx = s.db.BeginTx(bg);
  if (!tx) die(std::string("begin: ") + tx.error().message());
  for (const auto& st : statements) {
    // Each statement goes out by itself and its result is awaited before the next one, so the
    // measured time includes every round trip.
    auto r = tx->ExecContext(bg, st.SQL, st.Args);
    if (!r) die(st.SQL + ": " + r.error().message());
    // The count is compared only for statements that carry an expectation. A guarded update whose
    // old values no longer match shows up here, not as an SQL error.
    if (st.ExpectAffected && r->RowsAffected != *st.ExpectAffected) die("unexpected row count: " + st.SQL);
  }
  if (auto c = tx->Commit(); !c) die("commit: " + c.error().message());
}

// The server's counts of prepared-statement commands so far (every session's).
struct StatementCommands {
  std::int64_t prepare = 0, execute = 0, close = 0;
};
// The counters are server-wide and only grow, so callers take the difference of two readings.
// Other clients preparing statements on the server in between would be counted too.
StatementCommands statementCommands(Side& s) {
  StatementCommands c;
  auto rows = s.db.QueryContext(Context::Background(),
                                "SHOW GLOBAL STATUS WHERE Variable_name IN "
                                "('Com_stmt_prepare', 'Com_stmt_execute', 'Com_stmt_close')");
  if (!rows) die("status: " + rows.error().message());
  while (rows->Next()) {
    std::string variable, value;
    if (!rows->Scan(variable, value)) die("status: unreadable");
    // The status values are read as text and converted here.
    std::int64_t n = std::atoll(value.c_str());
    if (variable == "Com_stmt_prepare") c.prepare = n;
    else if (variable == "Com_stmt_execute") c.execute = n;
    else if (variable == "Com_stmt_close") c.close = n;
  }
  return c;
}

void runClient(const Side& s) {
  // Any status but 0 counts as failure, whether the shell could not start the client or the client
  // reported an error. The commands discard standard output only, so the client's error text still
  // appears.
  if (std::system(s.client.c_str()) != 0) die(std::string("client failed: ") + s.client);
}

// Accepts the table only when it has 15,000 rows and every name starts with "changed ". An update
// that was skipped leaves "name ..." and lowers the second count; the other columns are not
// compared.
void check(Side& s) {
  std::int64_t n = 0, changed = 0;
  auto st = s.db.QueryRowContext(Context::Background(),
                                 "SELECT COUNT(*), SUM(CASE WHEN name LIKE 'changed %' THEN 1 ELSE 0 END) FROM apply_rows")
                .Scan(n, changed);
  if (!st || n != kUpdates + kInserts || changed != n) die(std::string(s.name) + ": the apply did not take");
}

}  // namespace

int main(int argc, char** argv) {
  // Only the ports have no default, so an empty port is taken as no server running.
  if (env("VORN_PG_PORT").empty() || env("VORN_MYSQL_PORT").empty()) {
    std::fprintf(stderr, "no test servers (run scripts/dbs start and eval \"$(scripts/dbs env)\")\n");
    return 1;
  }
  // Has to run before argv is read: it removes the benchmark library's own flags, so that what is
  // left in argv[1] is the number of timed runs.
  benchmark::Initialize(&argc, argv);
  auto bg = Context::Background();
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;

  {
    // CREATE DATABASE needs a connection to some existing database, hence "postgres". PostgreSQL
    // has no IF NOT EXISTS for it, so the catalog is asked first.
    sql::DB admin = openPG("postgres");
    std::int64_t exists = 0;
    if (!admin.QueryRowContext(bg, "SELECT count(*) FROM pg_database WHERE datname = $1", {kDB}).Scan(exists))
      die("cannot reach PostgreSQL");
    if (!exists) must(admin.ExecContext(bg, std::string("CREATE DATABASE ") + kDB), "create");
    (void)admin.Close();
    sql::DB my = openMySQL("");
    must(my.ExecContext(bg, std::string("CREATE DATABASE IF NOT EXISTS ") + kDB), "create");
    (void)my.Close();
  }

  const std::string columns = "id BIGINT PRIMARY KEY, name VARCHAR(64), amount DECIMAL(12,2), n INT, note VARCHAR(200)";
  std::vector<Side> sides;
  // The engine selects the statements that are built, while the connection and the client go to a
  // PostgreSQL server. ON_ERROR_STOP makes psql stop and return a non-zero status at the first
  // failing statement; otherwise it would carry on and return 0.
  sides.push_back(Side{
      .name = "PostgreSQL",
      .engine = "KingbaseES",
      .db = openPG(kDB),
      .reset = "INSERT INTO apply_rows SELECT g, 'name ' || g, g + (g % 100 / 10) * 0.1 + 0.05, g, 'note ' || g "
               "FROM generate_series(1, " + std::to_string(kUpdates) + ") g",
      .client = "PGPASSWORD='" + env("VORN_PG_PASSWORD") + "' psql -X -q -v ON_ERROR_STOP=1 -h " +
                env("VORN_PG_HOST", "127.0.0.1") + " -p " + env("VORN_PG_PORT") + " -U " +
                env("VORN_PG_USER", "postgres") + " -d " + kDB + " -f /tmp/vorn_apply_bench_pg.sql > /dev/null",
      .script = "/tmp/vorn_apply_bench_pg.sql"});
  // seq_1_to_7500 is a virtual table of MariaDB's sequence engine. DIV is needed for the tens
  // digit because / would give a fraction here, unlike integer division in PostgreSQL.
  sides.push_back(Side{
      .name = "MariaDB",
      .engine = "OceanBase",
      .db = openMySQL(kDB),
      .reset = "INSERT INTO apply_rows SELECT seq, CONCAT('name ', seq), seq + (seq % 100 DIV 10) * 0.1 + 0.05, seq, "
               "CONCAT('note ', seq) FROM seq_1_to_" + std::to_string(kUpdates),
      .client = "MYSQL_PWD='" + env("VORN_MYSQL_PASSWORD") + "' mariadb --no-defaults -h " +
                env("VORN_MYSQL_HOST", "127.0.0.1") + " -P " + env("VORN_MYSQL_PORT") + " -u " +
                env("VORN_MYSQL_USER", "root") + " -D " + kDB + " < /tmp/vorn_apply_bench_my.sql > /dev/null",
      .script = "/tmp/vorn_apply_bench_my.sql"});

  const transfer::PlanTable p = plan();
  for (Side& s : sides) {
    must(s.db.ExecContext(bg, "DROP TABLE IF EXISTS apply_rows"), "drop");
    must(s.db.ExecContext(bg, "CREATE TABLE apply_rows (" + columns + ")"), "create");
    // On the MySQL protocol a schema is a database, so the bench database itself is named.
    const std::string schema = s.engine == "OceanBase" ? kDB : "public";
    auto statements = transfer::BuildChanges(p, config(s.engine, schema));
    // One statement per row is what the comparison rests on; statements grouping several rows
    // would give a smaller count and end the run.
    if (!statements || statements->size() != kUpdates + kInserts)
      die(std::string("statements: ") + (statements ? "wrong count" : statements.error().message()));
    auto preview = transfer::buildDataStatements(p, config(s.engine, schema), true);
    if (!preview) die("preview: " + preview.error().message());
    {
      // The stream lives in its own block so that it is flushed and closed before the client opens
      // the file.
      std::ofstream out(s.script, std::ios::trunc);
      // Without an explicit transaction the client would commit after each statement and no longer
      // do the same work as the layer.
      out << (s.engine == "OceanBase" ? "START TRANSACTION;\n" : "BEGIN;\n");
      for (const auto& st : *preview) out << st.SQL << ";\n";
      out << "COMMIT;\n";
    }
    // Warm both: connections, the servers' caches, and the check that each side applies.
    reset(s);
    const bool mysql = s.engine == "OceanBase";
    // Read after the reset, so that the statements refilling the table stay out of the difference.
    const StatementCommands before = mysql ? statementCommands(s) : StatementCommands{};
    applyThroughLayer(s, *statements);
    if (mysql) {
      // The counting query itself adds one of each.
      const StatementCommands after = statementCommands(s);
      std::printf("%s apply of %zu statements: %lld prepares, %lld executions, %lld closes\n", s.name,
                  statements->size(), static_cast<long long>(after.prepare - before.prepare - 1),
                  static_cast<long long>(after.execute - before.execute - 1),
                  static_cast<long long>(after.close - before.close - 1));
    }
    check(s);
    reset(s);
    runClient(s);
    check(s);

    std::vector<double> layer, client;
    for (int i = 0; i < runs; ++i) {
      // Both resets lie outside the timed calls. Alternating the two sides lets a slow spell of
      // the machine fall on both instead of on one.
      reset(s);
      layer.push_back(vorn::bench::timeMs([&] { applyThroughLayer(s, *statements); }));
      reset(s);
      client.push_back(vorn::bench::timeMs([&] { runClient(s); }));
    }
    // A ratio above 1 means the layer took longer than the client; 300 ms against 200 ms prints
    // 1.50.
    const double l = vorn::bench::median(layer), c = vorn::bench::median(client);
    std::printf("%s apply of %d single-row statements: layer %.1f ms, client script %.1f ms, ratio %.2f\n", s.name,
                kUpdates + kInserts, l, c, l / c);
    std::remove(s.script.c_str());
    (void)s.db.Close();
  }
  benchmark::Shutdown();
  return 0;
}
