// The guarded write of one data table of 20 columns, 10,000 and 100,000 rows, on both test
// servers (PostgreSQL as KingbaseES, MariaDB as OceanBase), in upsert (every row an insert into an
// empty table) and in truncate-insert (over a table holding as many rows): writeTarget with its
// checks, re-read, fingerprint, intent and checked statements, as an apply runs it. Against it, in
// the same run and interleaved, the server's own client runs the plan's "dataSql" preview in one
// transaction. The table is reset before each timed run (not timed). Prints the median times, their
// ratio, the growth from 10,000 to 100,000 rows and the process's peak memory.
//
//   guarded_write_bench [runs]    (default 3; the test servers' settings from the environment)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "database/adapter.h"
#include "database/rows.h"
#include "transfer/plan.h"
#include "workbench/guarded_write.h"

namespace {

using namespace vorn;
using platform::Context;
namespace json = platform::json;
using vorn::bench::env;

constexpr const char* kDB = "vorn_guarded_write_bench";
constexpr int kColumns = 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class R>
void must(const R& r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message());
}

// id, then 19 columns cycling through an integer, a text and a decimal.
std::string columnType(int c) {
  if (c == 0) return "BIGINT PRIMARY KEY";
  switch (c % 3) {
    case 0: return "INT";
    case 1: return "VARCHAR(40)";
    default: return "DECIMAL(12,2)";
  }
}
std::string columnName(int c) { return c == 0 ? "id" : "c" + std::to_string(c); }

json::Value value(int row, int c) {
  if (c == 0) return json::Value::Number(std::to_string(row));
  switch (c % 3) {
    case 0: return json::Value::Number(std::to_string(row % 100000 + c));
    case 1: return json::Value("text " + std::to_string(row) + " of column " + std::to_string(c));
    default: return json::Value(std::to_string(row % 10000) + "." + std::to_string(c % 10) + "5");
  }
}

// The table as the apply task reads it at a table's turn: structure, and the rows of a data plan.
platform::Result<std::optional<domain::DbTable>> tableState(const Context& ctx, database::Adapter& adapter,
                                                            platform::sql::Tx* tx, const domain::Scope& target,
                                                            std::string_view name, std::string_view kind,
                                                            bool present) {
  if (!present) return std::optional<domain::DbTable>{};
  auto table = tx ? adapter.TxTable(ctx, *tx, target.Schema, name) : adapter.Table(ctx, target.Schema, name);
  if (!table) return platform::Fail(table.error());
  if (kind == "data" && table->Kind == "table") {
    auto page = database::readRows(adapter, ctx, tx, target.Schema, name, database::kMaxPageRows, 0);
    if (!page) return platform::Fail(page.error());
    table->Rows = page->toRows();
  }
  return std::optional<domain::DbTable>(std::move(*table));
}

struct side {
  const char* name;
  std::string engine;
  std::string schema;
  database::Adapter adapter;
  std::string script;  // where the client's script lies
};

std::string fillSQL(bool ocean, int n) {
  std::string list = ocean ? "seq" : "g";
  for (int c = 1; c < kColumns; ++c) {
    const std::string g = ocean ? "seq" : "g";
    switch (c % 3) {
      case 0: list += ", " + g + " + " + std::to_string(c); break;
      case 1: list += ocean ? ", CONCAT('old ', seq)" : ", 'old ' || g"; break;
      default: list += ", 1.25"; break;
    }
  }
  return "INSERT INTO gw_rows SELECT " + list +
         (ocean ? " FROM seq_1_to_" + std::to_string(n) : " FROM generate_series(1, " + std::to_string(n) + ") g");
}

void reset(side& s, const std::string& mode, int n) {
  auto bg = Context::Background();
  must(s.adapter.ExecContext(bg, "TRUNCATE TABLE gw_rows"), "reset");
  if (mode == "truncate-insert") must(s.adapter.ExecContext(bg, fillSQL(s.engine == "OceanBase", n)), "fill");
}

void runClient(const side& s) {
  bool ok = s.engine == "OceanBase"
                ? vorn::bench::runQuiet({"sh", "-c",
                                         "mariadb --no-defaults -h \"$1\" -P \"$2\" -u \"$3\" -D \"$4\" < \"$5\"", "sh",
                                         env("VORN_MYSQL_HOST", "127.0.0.1"), env("VORN_MYSQL_PORT"),
                                         env("VORN_MYSQL_USER", "root"), kDB, s.script},
                                        {"MYSQL_PWD=" + env("VORN_MYSQL_PASSWORD")})
                : vorn::bench::runQuiet({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                                         env("VORN_PG_HOST", "127.0.0.1"), "-p", env("VORN_PG_PORT"), "-U",
                                         env("VORN_PG_USER", "postgres"), "-d", kDB, "-f", s.script},
                                        {"PGPASSWORD=" + env("VORN_PG_PASSWORD")});
  if (!ok) die(std::string(s.name) + ": the client failed");
}

void check(side& s, int n) {
  int64_t rows = 0;
  std::string text;
  auto st = s.adapter.on(nullptr)
                .QueryRowContext(Context::Background(),
                                 "SELECT COUNT(*), MIN(c1) FROM gw_rows")
                .Scan(rows, text);
  if (!st || rows != n || !text.starts_with("text ")) die(std::string(s.name) + ": the write did not take");
}

long peakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (env("VORN_PG_PORT").empty() || env("VORN_MYSQL_PORT").empty()) {
    std::fprintf(stderr, "no test servers (run scripts/dbs start and eval its settings)\n");
    return 1;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  auto bg = Context::Background();

  std::vector<side> sides;
  {
    domain::Connection pg{.Engine = "KingbaseES", .Host = env("VORN_PG_HOST", "127.0.0.1"),
                          .Port = std::atoi(env("VORN_PG_PORT").c_str()), .Username = env("VORN_PG_USER", "postgres"),
                          .Databases = {"postgres"}};
    auto admin = database::Open(bg, pg, env("VORN_PG_PASSWORD"), "postgres");
    must(admin, "PostgreSQL");
    int64_t exists = 0;
    must(admin->on(nullptr).QueryRowContext(bg, "SELECT count(*) FROM pg_database WHERE datname = $1", {kDB}).Scan(exists),
         "PostgreSQL");
    if (!exists) must(admin->ExecContext(bg, std::string("CREATE DATABASE ") + kDB), "create");
    (void)admin->Close();
    auto a = database::Open(bg, pg, env("VORN_PG_PASSWORD"), kDB);
    must(a, "PostgreSQL");
    sides.push_back(side{"PostgreSQL", "KingbaseES", "public", std::move(*a), "/tmp/vorn_guarded_write_bench.psql"});

    domain::Connection my{.Engine = "OceanBase", .Host = env("VORN_MYSQL_HOST", "127.0.0.1"),
                          .Port = std::atoi(env("VORN_MYSQL_PORT").c_str()),
                          .Username = env("VORN_MYSQL_USER", "root"), .Databases = {"mysql"}, .Mode = "MySQL"};
    auto madmin = database::Open(bg, my, env("VORN_MYSQL_PASSWORD"), "mysql");
    must(madmin, "MariaDB");
    must(madmin->ExecContext(bg, std::string("CREATE DATABASE IF NOT EXISTS ") + kDB), "create");
    (void)madmin->Close();
    auto b = database::Open(bg, my, env("VORN_MYSQL_PASSWORD"), kDB);
    must(b, "MariaDB");
    sides.push_back(side{"MariaDB", "OceanBase", kDB, std::move(*b), "/tmp/vorn_guarded_write_bench.sql"});
  }

  std::string columns;
  for (int c = 0; c < kColumns; ++c) columns += (c ? ", " : "") + columnName(c) + " " + columnType(c);

  for (side& s : sides) {
    must(s.adapter.ExecContext(bg, "DROP TABLE IF EXISTS gw_rows"), "drop");
    must(s.adapter.ExecContext(bg, "CREATE TABLE gw_rows (" + columns + ")"), "create");
    auto structure = s.adapter.Table(bg, s.schema, "gw_rows");
    must(structure, "read");
    for (const std::string mode : {"upsert", "truncate-insert"}) {
      std::map<int, double> times;
      for (int n : {10000, 100000}) {
        domain::Snapshot snapshot{.ID = "bench", .Engine = s.engine, .SourceMode = s.engine == "OceanBase" ? "MySQL" : "",
                                  .Schema = "source"};
        domain::SnapshotTable table;
        static_cast<domain::DbTable&>(table) = *structure;
        table.IncludeStructure = true;
        table.IncludeData = true;
        table.Rows.emplace();
        table.Rows->reserve(n);
        for (int r = 1; r <= n; ++r) {
          domain::Row row;
          for (int c = 0; c < kColumns; ++c) row.emplace(domain::InternName(columnName(c)), value(r, c));
          table.Rows->push_back(std::move(row));
        }
        table.RowCount = n;
        snapshot.Tables.push_back(std::move(table));
        domain::DbTable target = *structure;  // empty; a table emptied anyway is compared without rows
        if (mode == "truncate-insert") target.Rows.reset();
        transfer::PlanConfig config{.Kind = "data", .TargetEngine = s.engine,
                                    .TargetMode = s.engine == "OceanBase" ? "MySQL" : "", .TargetSchema = s.schema,
                                    .WriteModes = std::map<std::string, std::string>{{"gw_rows", mode}}};
        auto plans = transfer::MakePlan(std::move(snapshot), std::vector<domain::DbTable>{std::move(target)}, config);
        must(plans, "plan");
        transfer::PlanTable& plan = plans->front();
        if (plan.DataIssues && !plan.DataIssues->empty()) die("plan: " + transfer::joinIssues(*plan.DataIssues));
        config.SourceEngine = s.engine;
        config.SourceMode = config.TargetMode;
        {
          std::ofstream out(s.script, std::ios::trunc);
          out << (s.engine == "OceanBase" ? "START TRANSACTION;\n" : "BEGIN;\n");
          for (const auto& sql : *plan.DataSQL) out << sql << "\n";
          out << "COMMIT;\n";
        }
        const domain::Scope scope{.ConnectionID = "bench", .Database = kDB, .Schema = s.schema};
        auto write = [&] {
          auto w = workbench::writeTarget(
              bg, s.adapter, scope, plan, config, true,
              [](const std::string&, std::optional<int64_t>) -> platform::Status { return {}; }, tableState);
          if (w.error) die(std::string(s.name) + " write: " + w.error->message());
        };
        // Warm both and prove that each writes the rows.
        reset(s, mode, n);
        write();
        check(s, n);
        reset(s, mode, n);
        runClient(s);
        check(s, n);

        std::vector<double> ours, client;
        for (int i = 0; i < runs; ++i) {
          reset(s, mode, n);
          ours.push_back(vorn::bench::timeMs(write));
          reset(s, mode, n);
          client.push_back(vorn::bench::timeMs([&] { runClient(s); }));
        }
        const double o = vorn::bench::median(ours), c = vorn::bench::median(client);
        times[n] = o;
        std::printf("%s %s %d rows x %d columns: writeTarget %.0f ms, client preview %.0f ms, ratio %.2f\n", s.name,
                    mode.c_str(), n, kColumns, o, c, o / c);
        std::fflush(stdout);
      }
      std::printf("%s %s growth 10,000 -> 100,000 rows: x%.1f\n", s.name, mode.c_str(), times[100000] / times[10000]);
    }
    std::remove(s.script.c_str());
    (void)s.adapter.ExecContext(bg, "DROP TABLE IF EXISTS gw_rows");
    (void)s.adapter.Close();
  }
  std::printf("peak memory %ld MiB\n", peakMiB());
  return 0;
}
