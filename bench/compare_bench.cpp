// A data compare on the local servers as the workbench makes it: read the source and the target
// table with the row reader, both at once, then MakePlan (row changes and preview SQL), against
// dumping the same two tables with the database's own client. The two sides alternate which goes
// first, in one run, and the ratio of their medians is printed. MariaDB stands in for OceanBase,
// PostgreSQL for KingbaseES.
//
// Cases, each a table of 20 columns (a key and 19 columns of the usual kinds):
//   changed  100,000 rows, every row changed in all 19 non-key columns (the worst case)
//   same     100,000 rows, equal to the target (no change)
//   10k      10,000 rows, every row changed
//
//   compare_bench [--engine=OceanBase|KingbaseES] [--case=changed|same|10k] [--rounds=N]
//
// The tables are made on first use and kept. The peak memory printed at the end is the
// process's: run one case per process to read it per case.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "database/adapter.h"
#include "database/mysql/driver.h"
#include "database/postgres/driver.h"
#include "database/rows.h"
#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/sql/db.h"
#include "transfer/plan.h"
#include "workbench/compare.h"

namespace {

using vorn::bench::env;
using vorn::bench::median;
using vorn::platform::Context;
using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Status;
namespace sql = vorn::platform::sql;
namespace domain = vorn::domain;
namespace database = vorn::database;
namespace transfer = vorn::transfer;

// On PostgreSQL the cases' schemas live together in this database. On the MySQL protocol it is not
// used, since there each schema is a database.
constexpr const char* kPGDatabase = "vorn_compare_bench";
constexpr const char* kTable = "bench";

struct benchCase {
  std::string name;
  std::string source, target;  // schemas (databases on the MySQL protocol)
  int rows;
  // Chooses the delta of the target's rows, 1 or 0, and with it the number of changes the plan
  // must hold.
  bool changed;
};

// "changed" and "same" share one source schema, so it is filled once and found ready by the second
// case. The smaller case needs a pair of its own because prepare() goes by the row count.
const std::vector<benchCase> kCases = {
    {"changed", "vorn_cmp_src", "vorn_cmp_changed", 100000, true},
    {"same", "vorn_cmp_src", "vorn_cmp_same", 100000, false},
    {"10k", "vorn_cmp_src10k", "vorn_cmp_changed10k", 10000, true},
};

// The CREATE TABLE and the filling INSERT of one table; `delta` 1 changes every non-key value.
std::pair<std::string, std::string> mysqlTable(const std::string& db, int rows, int delta) {
  std::string t = db + "." + kTable;
  std::string d = std::to_string(delta);
  // The key stays plain seq so that rows pair up, and the other columns take the delta. The moduli
  // keep values within their types (% 30000 for SMALLINT, % 128 for TINYINT) and still move by a
  // step: 29999 becomes 0. For c19, seq 10 gives NULL with delta 0 and 'n11' with delta 1, while
  // seq 9 goes from 'n9' to NULL, so changes to and from NULL occur as well.
  std::string s = "(seq + " + d + ")";
  return {
      "CREATE TABLE " + t +
          " (id BIGINT PRIMARY KEY, c01 INT, c02 BIGINT, c03 SMALLINT, c04 DECIMAL(18,4), "
          "c05 DECIMAL(30,10), c06 DOUBLE, c07 FLOAT, c08 VARCHAR(64), c09 VARCHAR(255), "
          "c10 CHAR(10), c11 TEXT, c12 DATETIME(6), c13 DATE, c14 TIMESTAMP NULL, c15 TIME, "
          "c16 VARBINARY(32), c17 TINYINT, c18 BIGINT UNSIGNED, c19 VARCHAR(32) NULL)",
      "INSERT INTO " + t + " SELECT seq, seq * 7 + " + d + ", seq * 1000003 + " + d + ", " + s +
          " % 30000, seq / 9 + " + d + ", seq * 3.1415926535 + " + d + ", seq / 7 + " + d +
          ", seq / 3 + " + d + ", CONCAT('name-', " + s +
          "), CONCAT(REPEAT(CHAR(97 + seq % 26), 40 + seq % 60), " + d + "), LPAD(" + s +
          ", 10, '0'), CONCAT('汉字 text value ', " + s +
          ", REPEAT('x', seq % 100)), TIMESTAMP('2024-01-01') + INTERVAL " + s +
          " SECOND + INTERVAL seq % 1000 MICROSECOND, DATE('2000-01-01') + INTERVAL " + s +
          " % 9000 DAY, TIMESTAMP('2020-01-01') + INTERVAL " + s + " MINUTE, SEC_TO_TIME(" + s +
          " % 86400), UNHEX(SHA2(" + s + ", 256)), " + s + " % 128, 18446744073709551615 - " +
          s + ", IF(" + s + " % 5 = 0, NULL, CONCAT('n', " + s + ")) FROM " + db + ".seq_1_to_" +
          std::to_string(rows)};
}

// The PostgreSQL counterpart of mysqlTable, with the same key and delta. c18 is numeric(20,0), as
// there is no unsigned bigint, and c17 is a boolean that flips with the delta. The cast to bigint
// in c02 is needed: 100,000 * 1,000,003 is about 100 billion, far above the integer range.
// Dividing by 9.0 rather than 9 keeps the fraction, so s = 10 gives 1.1111 and not 1.
std::pair<std::string, std::string> pgTable(const std::string& schema, int rows, int delta) {
  std::string t = schema + "." + kTable;
  std::string d = std::to_string(delta);
  std::string s = "(s + " + d + ")";
  return {
      "CREATE TABLE " + t +
          " (id bigint PRIMARY KEY, c01 integer, c02 bigint, c03 smallint, c04 numeric(18,4), "
          "c05 numeric(30,10), c06 double precision, c07 real, c08 varchar(64), "
          "c09 varchar(255), c10 char(10), c11 text, c12 timestamp(6), c13 date, "
          "c14 timestamptz, c15 time, c16 bytea, c17 boolean, c18 numeric(20,0), "
          "c19 varchar(32))",
      "INSERT INTO " + t + " SELECT s, s * 7 + " + d + ", s::bigint * 1000003 + " + d + ", " +
          s + " % 30000, round(s / 9.0 + " + d + ", 4), round(s * 3.1415926535 + " + d +
          ", 10), s / 7.0 + " + d + ", (s / 3.0 + " + d + ")::real, 'name-' || " + s +
          ", repeat(chr(97 + s % 26), 40 + s % 60) || " + d + ", lpad(" + s +
          "::text, 10, '0'), '汉字 text value ' || " + s +
          " || repeat('x', s % 100), timestamp '2024-01-01' + " + s +
          " * interval '1 second' + (s % 1000) * interval '1 microsecond', date '2000-01-01' + " +
          s + " % 9000, timestamptz '2020-01-01 00:00:00+00' + " + s +
          " * interval '1 minute', time '00:00' + (" + s +
          " % 86400) * interval '1 second', sha256(" + s + "::text::bytea), " + s +
          " % 2 = 0, 18446744073709551615 - " + s + ", CASE WHEN " + s +
          " % 5 = 0 THEN NULL ELSE 'n' || " + s + " END FROM generate_series(1, " +
          std::to_string(rows) + ") AS s"};
}

struct server {
  std::string engine;  // "OceanBase" or "KingbaseES"
  std::string host, port, user, password;

  // The one switch between the two protocols; an engine other than "OceanBase" is handled as
  // PostgreSQL.
  bool mysql() const { return engine == "OceanBase"; }
};

server fromEnv(const std::string& engine) {
  const char* p = engine == "OceanBase" ? "VORN_MYSQL_" : "VORN_PG_";
  // Joins prefix and name, so "PORT" is read from VORN_MYSQL_PORT or VORN_PG_PORT.
  auto var = [&](const char* name, const char* fallback = "") {
    return env((std::string(p) + name).c_str(), fallback);
  };
  // The port has no default on purpose of main(), which takes an empty one to mean that there is
  // no server for this engine.
  return {engine, var("HOST", "127.0.0.1"), var("PORT"), var("USER"), var("PASSWORD")};
}

// An administrator pool: on the MySQL protocol with no database, on PostgreSQL on `db`.
Result<sql::DB> adminDB(const server& s, const std::string& db) {
  // `db` is ignored on this branch. The statements run on the pool name their schema in full, so
  // no current database is needed.
  if (s.mysql()) {
    database::mysql::Register();
    database::mysql::Config c = database::mysql::NewConfig();
    c.User = s.user;
    c.Passwd = s.password;
    c.Addr = s.host + ":" + s.port;
    return sql::DB::Open("mysql", c.FormatDSN());
  }
  auto c = database::postgres::NewConnector("postgresql://" + s.user + ":" + s.password + "@" +
                                            s.host + ":" + s.port + "/" + db +
                                            "?sslmode=disable");
  if (!c) return Fail(std::move(c.error()));
  return sql::DB::OpenDB(*c);
}

Status exec(sql::DB& db, const std::string& q) {
  auto r = db.ExecContext(Context::Background(), q);
  // The fill statements run to many lines, so the message quotes just the first 60 characters; a
  // shorter statement is quoted whole.
  if (!r) return Fail(q.substr(0, 60) + ": " + r.error().message());
  return {};
}

// Makes the case's two tables unless they already hold the expected rows.
Status prepare(const server& s, const benchCase& c) {
  Context ctx = Context::Background();
  // A connection to a database that does not exist is refused, so the benchmark's own database is
  // looked up, and if need be created, through the standing "postgres" database first. CREATE
  // DATABASE has no IF NOT EXISTS in PostgreSQL, hence the count.
  if (!s.mysql()) {
    auto admin = adminDB(s, "postgres");
    if (!admin) return Fail(std::move(admin.error()));
    std::int64_t exists = 0;
    if (!admin->QueryRowContext(ctx, "SELECT count(*) FROM pg_database WHERE datname = $1",
                                {kPGDatabase})
             .Scan(exists))
      return Fail("cannot list the databases");
    if (!exists) {
      if (auto st = exec(*admin, std::string("CREATE DATABASE ") + kPGDatabase); !st) return st;
    }
    (void)admin->Close();
  }
  auto db = adminDB(s, kPGDatabase);
  if (!db) return Fail(std::move(db.error()));
  // The source is always made with delta 0. A target with delta 0 has the same contents, which is
  // what the unchanged case needs.
  for (const auto& [schema, delta] : {std::pair{c.source, 0}, std::pair{c.target, c.changed ? 1 : 0}}) {
    // The count fails when the schema or table is missing; that is no error here but leads to
    // making it.
    std::int64_t have = -1;
    auto counted = db->QueryRowContext(ctx, "SELECT COUNT(*) FROM " + schema + "." + kTable)
                       .Scan(have);
    // The row count alone decides, and values are not looked at. After a change to the formulas in
    // mysqlTable or pgTable, tables of the same size stay as they are until they are dropped.
    if (counted && have == c.rows) continue;
    std::fprintf(stderr, "making %s.%s (%d rows)\n", schema.c_str(), kTable, c.rows);
    // The whole schema is dropped, so that a table left empty or with another row count does not
    // get in the way of CREATE TABLE.
    std::string drop = s.mysql() ? "DROP DATABASE IF EXISTS " : "DROP SCHEMA IF EXISTS ";
    std::string create = s.mysql() ? "CREATE DATABASE " : "CREATE SCHEMA ";
    auto [table, fill] = s.mysql() ? mysqlTable(schema, c.rows, delta)
                                   : pgTable(schema, c.rows, delta);
    // The order matters: the schema must be gone before it is created and must exist before its
    // table, which must exist before the fill. PostgreSQL needs CASCADE to drop a schema that
    // still holds a table. The first failure ends the preparation.
    for (const std::string& q : {drop + schema + (s.mysql() ? "" : " CASCADE"),
                                 create + schema + (s.mysql() ? " CHARACTER SET utf8mb4" : ""),
                                 table, fill}) {
      if (auto st = exec(*db, q); !st) return st;
    }
  }
  (void)db->Close();
  return {};
}

Result<database::Adapter> openAdapter(const server& s, const std::string& schema) {
  // On the MySQL protocol each side connects to its own database; on PostgreSQL both connect to
  // the same one and are told apart by the schema passed to readTable.
  std::string db = s.mysql() ? schema : kPGDatabase;
  domain::Connection conn{.Engine = s.engine,
                          .Host = s.host,
                          .Port = std::atoi(s.port.c_str()),
                          .Username = s.user,
                          .Databases = {db},
                          .Mode = s.mysql() ? "MySQL" : ""};
  return database::Open(Context::Background(), conn, s.password, db);
}

// A table as the workbench reads it: its structure and one page holding all of its rows.
Result<domain::DbTable> readTable(database::Adapter& adapter, const std::string& schema) {
  Context ctx = Context::Background();
  auto table = adapter.Table(ctx, schema, kTable);
  if (!table) return Fail(std::move(table.error()));
  // All rows have to fit in one page of kMaxPageRows, so a larger case would need more than this
  // single call.
  auto page = database::Rows(adapter, ctx, schema, kTable, database::kMaxPageRows, 0);
  if (!page) return Fail(std::move(page.error()));
  table->Rows = page->takeRows();
  return table;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct compareTimes {
  // Milliseconds. `read` covers both tables together, `plan` the building of the snapshot and
  // MakePlan.
  double read = 0, plan = 0;
};

// Reads both tables and plans them; fails unless the plan holds the expected changes.
Result<compareTimes> compare(const server& s, database::Adapter& source,
                             database::Adapter& target, const benchCase& c) {
  compareTimes t;
  auto start = std::chrono::steady_clock::now();
  // Both at once, as the compare reads them: the target on a thread of its own.
  std::optional<Result<domain::DbTable>> targetRead;
  // Each thread works with an adapter of its own. `targetRead` is written by the reader and not
  // touched here until join() has returned, so it needs no lock.
  std::thread reader([&] { targetRead = readTable(target, c.target); });
  auto sourceTable = readTable(source, c.source);
  // Joined before either result is checked: returning on a source error with the thread still
  // joinable would end the process through std::terminate.
  reader.join();
  if (!sourceTable) return Fail(std::move(sourceTable.error()));
  auto& targetTable = *targetRead;
  if (!targetTable) return Fail(std::move(targetTable.error()));
  // As the reads overlap, this is about the time of the slower one, not the sum: 300 ms and 200 ms
  // side by side give some 300.
  t.read = msSince(start);

  start = std::chrono::steady_clock::now();
  domain::SnapshotTable captured;
  // Moves the table into the DbTable part of the snapshot table; the capture fields that come on
  // top are set next. RowCount has to follow the move, since it is taken from the rows now held by
  // `captured`.
  static_cast<domain::DbTable&>(captured) = std::move(*sourceTable);
  captured.IncludeStructure = true;
  captured.IncludeData = true;
  captured.RowCount = static_cast<int32_t>(captured.Rows->size());
  domain::Snapshot snapshot{.ID = "compare-bench",
                            .Engine = s.engine,
                            .SourceMode = s.mysql() ? "MySQL" : "",
                            .Schema = c.source,
                            .Tables = {std::move(captured)}};
  // The write mode is keyed by table name, so its key must be the name that both tables carry.
  transfer::PlanConfig config{
      .Kind = "data",
      .TargetEngine = s.engine,
      .TargetMode = s.mysql() ? "MySQL" : "",
      .TargetSchema = c.target,
      .WriteModes = std::map<std::string, std::string>{{kTable, "upsert"}}};
  config.RunJobs = vorn::workbench::planJobs();  // as the compare task plans
  std::vector<domain::DbTable> targets;
  targets.push_back(std::move(*targetTable));
  auto plans = transfer::MakePlan(std::move(snapshot), std::move(targets), config);
  // Taken before the checks below, which are the benchmark's own and not part of a compare.
  t.plan = msSince(start);
  if (!plans) return Fail(std::move(plans.error()));
  const transfer::PlanTable& plan = plans->front();
  if (plan.DataIssues && !plan.DataIssues->empty())
    return Fail("data issue: " + plan.DataIssues->front());
  // An unchanged pair must give no changes, and a changed one exactly one per row: 100,000 for
  // "changed", 10,000 for "10k".
  size_t want = c.changed ? static_cast<size_t>(c.rows) : 0;
  size_t got = plan.Data ? plan.Data->size() : 0;
  // Data and DataSQL may be absent, which counts as 0. Each change must have its preview statement
  // too, as otherwise the timing would leave out part of the work.
  if (got != want || (plan.DataSQL ? plan.DataSQL->size() : 0) != want)
    return Fail("the plan holds " + std::to_string(got) + " changes, expected " +
                std::to_string(want));
  return t;
}

// Both tables through the client, rows to /dev/null.
bool dump(const server& s, const benchCase& c) {
  // The tables are dumped one after the other, each by a client process of its own, so the time
  // includes starting the client and connecting twice.
  for (const std::string& schema : {c.source, c.target}) {
    bool ok = false;
    if (s.mysql()) {
      // With --quick the client passes rows on as they arrive instead of first holding the whole
      // result in memory. The password goes through the environment, off the command line.
      ok = vorn::bench::runQuiet({"mariadb", "--no-defaults", "--quick", "-N", "-B", "-h", s.host,
                                  "-P", s.port, "-u", s.user, "-D", schema, "-e",
                                  std::string("SELECT * FROM ") + kTable},
                                 {"MYSQL_PWD=" + s.password});
    } else {
      // \copy makes psql receive the rows in COPY format and write them to /dev/null itself,
      // without laying them out as a result table.
      ok = vorn::bench::runQuiet({"psql", "-X", "-q", "-h", s.host, "-p", s.port, "-U", s.user,
                                  "-d", kPGDatabase, "-c",
                                  "\\copy " + schema + "." + kTable + " to /dev/null"},
                                 {"PGPASSWORD=" + s.password});
    }
    if (!ok) return false;
  }
  return true;
}

int run(const server& s, const benchCase& c, int rounds) {
  // Making the tables and opening the adapters comes before any clock starts. The adapters are
  // then reused in all rounds, so their connecting is not part of the compare times.
  if (auto st = prepare(s, c); !st) {
    std::fprintf(stderr, "%s %s: %s\n", s.engine.c_str(), c.name.c_str(),
                 st.error().message().c_str());
    return 1;
  }
  auto source = openAdapter(s, c.source);
  auto target = openAdapter(s, c.target);
  if (!source || !target) {
    std::fprintf(stderr, "%s: cannot open the adapters: %s\n", s.engine.c_str(),
                 (!source ? source.error() : target.error()).message().c_str());
    return 1;
  }
  std::vector<double> product, client, reads, plans;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      // Picks who goes first. In round 0 side 0 is the compare and side 1 the dump; in round 1
      // side 0 is the dump and side 1 the compare. Each side still runs once per round, so neither
      // gains from always finding the server's caches warmed by the other.
      if ((side == 0) == (r % 2 == 0)) {
        auto t = compare(s, *source, *target, c);
        if (!t) {
          std::fprintf(stderr, "%s %s: %s\n", s.engine.c_str(), c.name.c_str(),
                       t.error().message().c_str());
          return 1;
        }
        // The total is stored next to its parts because the three medians are taken separately;
        // the printed read and plan times need not add up to the printed compare time.
        product.push_back(t->read + t->plan);
        reads.push_back(t->read);
        plans.push_back(t->plan);
      } else {
        auto start = std::chrono::steady_clock::now();
        if (!dump(s, c)) {
          std::fprintf(stderr, "%s %s: the client dump failed\n", s.engine.c_str(),
                       c.name.c_str());
          return 1;
        }
        client.push_back(msSince(start));
      }
    }
  }
  (void)source->Close();
  (void)target->Close();
  // With the default five rounds this is the third smallest time; with an even number it is the
  // upper of the two middle ones. A ratio of 1.50 means that the compare took half as long again
  // as the dump.
  double p = median(product), d = median(client);
  std::printf(
      "%-10s %-7s %6d rows x 20: compare %8.1f ms (read %8.1f, plan %8.1f), client dump "
      "%7.1f ms, ratio %.2f\n",
      s.engine.c_str(), c.name.c_str(), c.rows, p, median(reads), median(plans), d,
      d > 0 ? p / d : 0);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> engines = {"OceanBase", "KingbaseES"};
  // Left empty, it lets all cases run.
  std::string only;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--engine=")) {
      engines = {a.substr(9)};
    } else if (a.starts_with("--case=")) {
      only = a.substr(7);
    } else if (a.starts_with("--rounds=")) {
      // Text that is not a number reads as 0 and is raised to 1, so there is at least one sample
      // on each side.
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else {
      std::fprintf(stderr, "usage: compare_bench [--engine=OceanBase|KingbaseES] "
                           "[--case=changed|same|10k] [--rounds=N]\n");
      return 2;
    }
  }
  int status = 0;
  for (const std::string& engine : engines) {
    server s = fromEnv(engine);
    if (s.port.empty()) {
      std::fprintf(stderr, "%s: no test server (run scripts/dbs start)\n", engine.c_str());
      // A missing server makes the exit status nonzero, but the next engine still gets its turn.
      status = 1;
      continue;
    }
    for (const benchCase& c : kCases) {
      if (!only.empty() && c.name != only) continue;
      // run() returns 0 or 1, so once a case has failed the status stays 1 while the remaining
      // cases go on.
      status |= run(s, c, rounds);
    }
  }
  // RUSAGE_SELF leaves out the client processes that dump() starts. Linux gives ru_maxrss in KiB,
  // hence the division by 1024 for MiB. It is a high-water mark that never falls, so after several
  // cases it shows the largest.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory of the process: %.0f MiB\n", usage.ru_maxrss / 1024.0);
  return status;
}
