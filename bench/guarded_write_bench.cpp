// The guarded write of one data table of 20 columns, 10,000 and 100,000 rows, on both test
// servers (PostgreSQL as KingbaseES, MariaDB as OceanBase), in upsert (every row an insert into an
// empty table) and in truncate-insert (over a table holding as many rows): writeTarget with its
// checks, re-read, fingerprint, intent and checked statements, as an apply runs it; and the whole
// apply task body on a workbench of its own (the plan file loaded, the target opened and
// reserved, the write, the read-back and verification, the checkpoint and the history record).
// Against both, in the same run and interleaved, the server's own client runs the plan's
// "dataSql" preview in one transaction. The table is reset before each timed run (not timed). Prints the median times, their
// ratio, the growth from 10,000 to 100,000 rows and the process's peak memory.
//
//   guarded_write_bench [runs] [PostgreSQL|MariaDB]
//     runs: default 3; the test servers' settings from the environment. Naming one server runs
//     only its cases, so that the peak memory printed is that server's.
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
#include "platform/fs/temp_dir_testing.h"
#include "workbench/apply.h"
#include "workbench/compare.h"
#include "workbench/server.h"
#include "workbench/guarded_write.h"

namespace {

using vorn::bench::peakMiB;

using namespace vorn;
using platform::Context;
namespace json = platform::json;
using vorn::bench::env;

constexpr const char* kDB = "vorn_guarded_write_bench";
// The id and c1 to c19. The table, the rows of the plan and the filler rows are all built from
// this count.
constexpr int kColumns = 20;

// Ends the process at the first failure, so no figure is printed for a case that did not work.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Takes any result that tests as a bool and carries an error. Since die does not return, callers
// may dereference the result on the next line.
template <class R>
void must(const R& r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message());
}

// id, then 19 columns cycling through an integer, a text and a decimal.
std::string columnType(int c) {
  // The choice by c % 3 must stay in step with value and fillSQL, which use the same cycle. It
  // makes c1 a text, c2 a decimal and c3 an integer; check relies on c1 being a text.
  if (c == 0) return "BIGINT PRIMARY KEY";
  switch (c % 3) {
    case 0: return "INT";
    case 1: return "VARCHAR(40)";
    default: return "DECIMAL(12,2)";
  }
}
std::string columnName(int c) { return c == 0 ? "id" : "c" + std::to_string(c); }

// The values fit the types of columnType. For row 12345, column 3 is 12345 + 3 = 12348, column 4
// is "text 12345 of column 4" and column 5 is "2345.55". Decimals are passed as text, which keeps
// their two digits as written. The longest text has 24 characters of the 40 allowed.
json::Value value(int row, int c) {
  if (c == 0) return json::Value::Number(std::to_string(row));
  switch (c % 3) {
    case 0: return json::Value::Number(std::to_string(row % 100000 + c));
    case 1: return json::Value("text " + std::to_string(row) + " of column " + std::to_string(c));
    default: return json::Value(std::to_string(row % 10000) + "." + std::to_string(c % 10) + "5");
  }
}

// One test server. name is the real server, as printed and as matched against the second argument;
// engine is what the adapter and the plan treat it as. The adapter stays open on the benchmark
// database through all cases of the side.
struct side {
  const char* name;
  std::string engine;
  std::string schema;
  database::Adapter adapter;
  std::string script;  // where the client's script lies
  domain::Connection connection;
  std::string password;
};

// A workbench on a data directory of its own with the side's connection saved, that runs the
// apply task's body on a stored plan.
class applyRunner {
 public:
  explicit applyRunner(const side& s) {
    workbench::Options o;
    o.DataDir = dir_.path() + "/data";
    o.Version = "1.0.5";
    o.Assets.add("index.html", "<html><head></head><body></body></html>");
    auto made = workbench::New(std::move(o));
    must(made, "workbench");
    server_ = std::move(*made);
    workbench::repository& store = server_->workspaceStore();
    // The lock is held over the changes and the save, as one step. The owner "local" and the
    // connection "bench" stored here are the ones that the plans, tasks and scopes below refer to.
    std::lock_guard lock(store.mu);
    store.credentials["local/bench"] = s.password;
    store.workspaceLocked("local").Connections["bench"] = s.connection;
    must(store.saveLocked(), "save");
  }

  // Writes the plan file of one case and returns its ID. This happens once per case and outside
  // the timing; each run of the task then refers to the same file.
  std::string storePlan(const side& s, const domain::Scope& scope, const transfer::PlanConfig& config,
                        const transfer::PlanTable& table) {
    workbench::savedPlan plan;
    plan.ID = workbench::newID();
    plan.Owner = "local";
    plan.CreatedAt = workbench::now();
    plan.Target = scope;
    plan.TargetKey = workbench::scopeKey(s.connection, scope);
    plan.Snapshot = domain::Snapshot{.ID = "bench", .Name = "bench", .Engine = s.engine,
                                     .SourceMode = config.SourceMode, .Schema = "source"};
    plan.Config = config;
    plan.Tables = {table};
    must(workbench::writeJSONFile(workbench::planPath(server_->workspaceStore(), plan.ID), plan), "plan file");
    return plan.ID;
  }

  // One apply task of the stored plan, recorded as the runner would and ended after the body.
  void run(const std::string& planID, const std::string& table) {
    workbench::repository& store = server_->workspaceStore();
    workbench::storedTask task;
    task.ID = workbench::newID();
    task.Kind = "apply_plan";
    task.Status = "running";
    task.Owner = "local";
    task.CreatedAt = workbench::now();
    {
      // The inner block releases the store before the apply starts, so the lock is not held during
      // the write.
      std::lock_guard lock(store.mu);
      store.recordTask(task.ID, task);
      must(store.saveLocked(), "save");
    }
    workbench::taskRequest request{.Kind = "apply_plan", .PlanID = planID,
                                   .Tables = std::vector<std::string>{table}};
    auto out = workbench::apply(Context::Background(), workbench::job{server_.get(), task.ID, "local", ""}, request);
    if (out.error) die("apply: " + out.error->message());
    // The absence of an error is not enough: the history record must exist and say "success".
    // Otherwise the message of its first result, if there is one, is shown.
    const domain::SyncRecord* record = out.result.history();
    if (record == nullptr || record->Status != "success")
      die("apply: the table was not applied: " + (record && !record->Results.empty() ? record->Results[0].Message : ""));
    must(store.taskUpdate(task.ID, [](workbench::storedTask& t) { t.Status = "succeeded"; }), "end");
  }

 private:
  // Declared before server_, so the directory exists before the server is made and is removed only
  // after the server is destroyed.
  platform::fs::testing::TempDir dir_{"vorn-apply-bench"};
  std::unique_ptr<workbench::Server> server_;
};

// Builds one INSERT ... SELECT that fills the table on the server, from MariaDB's sequence tables
// or PostgreSQL's generate_series. It has no column list, so the order must match the table's: for
// sequence value 7 the row begins 7, 'old 7', 1.25, 10. The word "old" lets check tell these rows
// from written ones.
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

// Brings the table to the start state of the mode: empty for upsert, n old rows for
// truncate-insert. Every write needs this first, since the one before it left its own rows behind.
void reset(side& s, const std::string& mode, int n) {
  auto bg = Context::Background();
  must(s.adapter.ExecContext(bg, "TRUNCATE TABLE gw_rows"), "reset");
  if (mode == "truncate-insert") must(s.adapter.ExecContext(bg, fillSQL(s.engine == "OceanBase", n)), "fill");
}

// Runs the script with the server's own client as a new process, so its time includes starting and
// connecting. The mariadb client reads from standard input, hence the shell; the second "sh" is
// its $0 and the values follow as $1 to $5. ON_ERROR_STOP makes psql fail at the first bad
// statement instead of carrying on. The passwords go through the environment, and -X and
// --no-defaults keep personal settings out.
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

// The count alone would not do for truncate-insert, where the old rows are just as many. "old "
// sorts before "text ", so a single old row left behind would become the minimum of c1 and be
// noticed.
void check(side& s, int n) {
  int64_t rows = 0;
  std::string text;
  auto st = s.adapter.on(nullptr)
                .QueryRowContext(Context::Background(),
                                 "SELECT COUNT(*), MIN(c1) FROM gw_rows")
                .Scan(rows, text);
  if (!st || rows != n || !text.starts_with("text ")) die(std::string(s.name) + ": the write did not take");
}


}  // namespace

int main(int argc, char** argv) {
  // Both ports are needed even when one server is named, because both are connected to before the
  // choice is applied.
  if (env("VORN_PG_PORT").empty() || env("VORN_MYSQL_PORT").empty()) {
    std::fprintf(stderr, "no test servers (run scripts/dbs start and eval its settings)\n");
    return 1;
  }
  // The number of timed rounds. The warming run of each case comes on top.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  auto bg = Context::Background();

  std::vector<side> sides;
  {
    domain::Connection pg{.Engine = "KingbaseES", .Host = env("VORN_PG_HOST", "127.0.0.1"),
                          .Port = std::atoi(env("VORN_PG_PORT").c_str()), .Username = env("VORN_PG_USER", "postgres"),
                          .Databases = {"postgres"}};
    auto admin = database::Open(bg, pg, env("VORN_PG_PASSWORD"), "postgres");
    must(admin, "PostgreSQL");
    // PostgreSQL has no CREATE DATABASE IF NOT EXISTS, so the catalog is asked first. This needs a
    // connection to a database that is already there, and a second one to the benchmark's own.
    int64_t exists = 0;
    must(admin->on(nullptr).QueryRowContext(bg, "SELECT count(*) FROM pg_database WHERE datname = $1", {kDB}).Scan(exists),
         "PostgreSQL");
    if (!exists) must(admin->ExecContext(bg, std::string("CREATE DATABASE ") + kDB), "create");
    (void)admin->Close();
    auto a = database::Open(bg, pg, env("VORN_PG_PASSWORD"), kDB);
    must(a, "PostgreSQL");
    // From here on pg is the connection that the workbench saves: its ID must be the ConnectionID
    // of the scope used below, and it lists the benchmark database instead of the administrative
    // one.
    pg.ID = "bench";
    pg.Name = "bench";
    pg.Databases = {kDB};
    sides.push_back(side{"PostgreSQL", "KingbaseES", "public", std::move(*a), "/tmp/vorn_guarded_write_bench.psql",
                         pg, env("VORN_PG_PASSWORD")});

    domain::Connection my{.Engine = "OceanBase", .Host = env("VORN_MYSQL_HOST", "127.0.0.1"),
                          .Port = std::atoi(env("VORN_MYSQL_PORT").c_str()),
                          .Username = env("VORN_MYSQL_USER", "root"), .Databases = {"mysql"}, .Mode = "MySQL"};
    auto madmin = database::Open(bg, my, env("VORN_MYSQL_PASSWORD"), "mysql");
    must(madmin, "MariaDB");
    must(madmin->ExecContext(bg, std::string("CREATE DATABASE IF NOT EXISTS ") + kDB), "create");
    (void)madmin->Close();
    auto b = database::Open(bg, my, env("VORN_MYSQL_PASSWORD"), kDB);
    must(b, "MariaDB");
    my.ID = "bench";
    my.Name = "bench";
    my.Databases = {kDB};
    // In MariaDB a schema and a database are the same thing, so kDB serves as both.
    sides.push_back(side{"MariaDB", "OceanBase", kDB, std::move(*b), "/tmp/vorn_guarded_write_bench.sql", my,
                         env("VORN_MYSQL_PASSWORD")});
  }

  std::string columns;
  // Gives "id BIGINT PRIMARY KEY, c1 VARCHAR(40), c2 DECIMAL(12,2), c3 INT" and so on, valid on
  // both servers.
  for (int c = 0; c < kColumns; ++c) columns += (c ? ", " : "") + columnName(c) + " " + columnType(c);

  for (side& s : sides) {
    if (!only.empty() && only != s.name) {
      (void)s.adapter.Close();
      continue;
    }
    // Dropped first, so that a table left by an earlier run cannot bring other columns or rows.
    must(s.adapter.ExecContext(bg, "DROP TABLE IF EXISTS gw_rows"), "drop");
    must(s.adapter.ExecContext(bg, "CREATE TABLE gw_rows (" + columns + ")"), "create");
    // The structure is read back from the server while the table is empty. The plan uses it for
    // the source and the target, so the two differ in rows alone.
    auto structure = s.adapter.Table(bg, s.schema, "gw_rows");
    must(structure, "read");
    applyRunner runner(s);
    for (const std::string mode : {"upsert", "truncate-insert"}) {
      // Median times by row count, kept for the growth line after both sizes have run.
      std::map<int, double> times, applyTimes;
      for (int n : {10000, 100000}) {
        domain::Snapshot snapshot{.ID = "bench", .Engine = s.engine, .SourceMode = s.engine == "OceanBase" ? "MySQL" : "",
                                  .Schema = "source"};
        domain::SnapshotTable table;
        // Assigns only the DbTable part of the snapshot table; the flags, the rows and their count
        // are set separately below.
        static_cast<domain::DbTable&>(table) = *structure;
        table.IncludeStructure = true;
        table.IncludeData = true;
        table.Rows.emplace();
        table.Rows->reserve(n);
        // The ids run from 1 to n like those of fillSQL, so in truncate-insert the new rows have
        // the same keys as the old ones.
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
        // The snapshot is moved in because it holds up to 100,000 rows. structure was copied and
        // stays usable for the next case.
        auto plans = transfer::MakePlan(std::move(snapshot), std::vector<domain::DbTable>{std::move(target)}, config);
        must(plans, "plan");
        transfer::PlanTable& plan = plans->front();
        if (plan.DataIssues && !plan.DataIssues->empty()) die("plan: " + transfer::joinIssues(*plan.DataIssues));
        // Set after the plan is made but before config is stored or passed to the write, so both
        // ways of writing see the same source settings.
        config.SourceEngine = s.engine;
        config.SourceMode = config.TargetMode;
        {
          // The inner block closes the file, so the whole script is on disk before a client opens
          // it. The transaction around the statements makes the client commit once.
          std::ofstream out(s.script, std::ios::trunc);
          out << (s.engine == "OceanBase" ? "START TRANSACTION;\n" : "BEGIN;\n");
          for (const auto& sql : *plan.DataSQL) out << sql << "\n";
          out << "COMMIT;\n";
        }
        const domain::Scope scope{.ConnectionID = "bench", .Database = kDB, .Schema = s.schema};
        // The callback accepts whatever it is told and reports success, so it adds next to nothing
        // to the time. An error of the write ends the program.
        auto write = [&] {
          auto w = workbench::writeTarget(
              bg, s.adapter, scope, plan, config, true,
              [](const std::string&, std::optional<int64_t>) -> platform::Status { return {}; }, workbench::tableState);
          if (w.error) die(std::string(s.name) + " write: " + w.error->message());
        };
        const std::string planID = runner.storePlan(s, scope, config, plan);
        auto applyTask = [&] { runner.run(planID, "gw_rows"); };
        // Warm each and prove that each writes the rows.
        reset(s, mode, n);
        write();
        check(s, n);
        reset(s, mode, n);
        applyTask();
        check(s, n);
        reset(s, mode, n);
        runClient(s);
        check(s, n);

        std::vector<double> ours, task, client;
        // The three take turns within a round, so a slow spell of the server or the machine falls
        // on all of them rather than on one. The resets stand outside timeMs.
        for (int i = 0; i < runs; ++i) {
          reset(s, mode, n);
          ours.push_back(vorn::bench::timeMs(write));
          reset(s, mode, n);
          task.push_back(vorn::bench::timeMs(applyTask));
          reset(s, mode, n);
          client.push_back(vorn::bench::timeMs([&] { runClient(s); }));
        }
        const double o = vorn::bench::median(ours), t = vorn::bench::median(task), c = vorn::bench::median(client);
        times[n] = o;
        applyTimes[n] = t;
        // A ratio above 1 means slower than the client: 300 ms against 200 ms prints 1.50.
        std::printf("%s %s %d rows x %d columns: writeTarget %.0f ms (ratio %.2f), apply task %.0f ms (ratio %.2f), "
                    "client preview %.0f ms\n",
                    s.name, mode.c_str(), n, kColumns, o, o / c, t, t / c, c);
        // Shows the line as soon as its case ends, also when the output goes to a pipe or a file.
        std::fflush(stdout);
      }
      // The rows grow tenfold, so about x10 means a time in proportion to the rows, and clearly
      // more means that the cost per row rises.
      std::printf("%s %s growth 10,000 -> 100,000 rows: writeTarget x%.1f, apply task x%.1f\n", s.name, mode.c_str(),
                  times[100000] / times[10000], applyTimes[100000] / applyTimes[10000]);
    }
    std::remove(s.script.c_str());
    (void)s.adapter.ExecContext(bg, "DROP TABLE IF EXISTS gw_rows");
    (void)s.adapter.Close();
  }
  // Covers the whole process, so the snapshots and plans built by the benchmark itself count as
  // well as the writes.
  std::printf("peak memory %.0f MiB\n", peakMiB());
  return 0;
}
