// One page of 100,000 rows x 20 mixed columns read by the row reader from each server, against
// the server's own command-line client dumping the same rows in the same run (psql, mariadb).
// Server settings come from the VORN_PG_* and VORN_MYSQL_* variables that scripts/dbs prints.
// At the end it prints the median times, their ratios and the memory of one page: the heap it
// holds and the peak growth of the resident set while it is read.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "database/adapter.h"
#include "database/mysql/config.h"
#include "database/mysql/driver.h"
#include "database/postgres/driver.h"
#include "database/rows.h"
#include "platform/sql/db.h"

namespace {

using namespace vorn;
using platform::Context;
namespace sql = platform::sql;

constexpr const char* kDB = "vorn_rows_bench";
// The fill of the MariaDB table and both client dumps spell this number out in their SQL (100000
// and 100001), so a change here has to be made there too. Otherwise the count checks fail.
constexpr int kRows = 100000;

using vorn::bench::env;
using vorn::bench::interleavedMediansMs;
using vorn::bench::statusKB;
// Ends the whole process on a failed setup statement, since no later measurement means anything
// without the table.
void must(const platform::Result<sql::ExecResult>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "setup (%s): %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

// ---- PostgreSQL ---------------------------------------------------------------------------------

sql::DB pgRaw(const std::string& db) {
  auto c = database::postgres::NewConnector("postgresql://" + env("VORN_PG_USER", "postgres") + ":" +
                                            env("VORN_PG_PASSWORD") + "@" + env("VORN_PG_HOST", "127.0.0.1") + ":" +
                                            env("VORN_PG_PORT") + "/" + db + "?sslmode=disable");
  if (!c) {
    std::fprintf(stderr, "settings: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  return sql::DB::OpenDB(*c);
}

// Makes the database and table once and reuses them in later runs. It needs two connections: a
// PostgreSQL session belongs to one database, so the first goes to "postgres" to create kDB and
// the second goes into kDB to fill it.
void setUpPG() {
  auto bg = Context::Background();
  sql::DB admin = pgRaw("postgres");
  std::int64_t exists = 0;
  if (!admin.QueryRowContext(bg, "SELECT count(*) FROM pg_database WHERE datname = $1", {kDB}).Scan(exists)) {
    std::fprintf(stderr, "setup: cannot reach PostgreSQL\n");
    std::exit(1);
  }
  // PostgreSQL has no CREATE DATABASE IF NOT EXISTS, hence the count above. The name is joined
  // into the text because an identifier cannot be a bound parameter.
  if (!exists) must(admin.ExecContext(bg, std::string("CREATE DATABASE ") + kDB), "create database");
  (void)admin.Close();
  sql::DB db = pgRaw(kDB);
  std::int64_t n = 0;
  // On a first run the table is missing, the query fails and the code goes on to build it; a table
  // with another row count is dropped and built again. Only the count is compared, so after a
  // change to the columns or the fill expressions an existing table must be dropped by hand.
  if (db.QueryRowContext(bg, "SELECT count(*) FROM page_rows").Scan(n) && n == kRows) return;
  must(db.ExecContext(bg, "DROP TABLE IF EXISTS page_rows"), "drop");
  must(db.ExecContext(bg, "CREATE TABLE page_rows (id int8 PRIMARY KEY, c_int4 int4, c_int2 int2, c_big int8, "
                          "c_f8 float8, c_f4 float4, c_num numeric(20,6), c_text text, c_vc varchar(64), c_bool bool, "
                          "c_ts timestamptz, c_tsn timestamp, c_date date, c_bytea bytea, c_json jsonb, c_uuid uuid, "
                          "c_char \"char\", c_time time, c_arr int4[], c_null text)"),
       "create table");
  // Values follow from the row number g: row 7 gets c_num 8.75, c_bool false and c_null 'x', while
  // row 9 gets a NULL there, as does every third row. The cast in g::int8 is needed because the
  // product would overflow int4 from g = 3 (3,000,009,000). The remainder by 32000 keeps c_int2
  // below its limit of 32,767.
  must(db.ExecContext(bg,
                      "INSERT INTO page_rows SELECT g, g % 100000, g % 32000, g::int8 * 1000003000, g / 7.0, g / 3.0, "
                      "g * 1.25, 'row text number ' || g, md5(g::text), g % 2 = 0, "
                      "timestamptz '2024-01-01 00:00:00+00' + g * interval '1.5 second', "
                      "timestamp '2024-01-01 00:00:00' + g * interval '1 minute', date '2000-01-01' + g % 9000, "
                      "decode(md5(g::text), 'hex'), jsonb_build_object('k', g), md5(g::text)::uuid, "
                      "chr(65 + g % 26)::\"char\", time '00:00:00' + g * interval '1 second', ARRAY[g % 10, g % 7], "
                      "CASE WHEN g % 3 = 0 THEN NULL ELSE 'x' END FROM generate_series(1, $1::int) g",
                      {kRows}),
       "fill");
  // Does the cleanup and statistics work of a fresh table now, so it does not fall into the first
  // reads that are measured. VACUUM cannot run inside a transaction block, so it stays a statement
  // of its own.
  must(db.ExecContext(bg, "VACUUM ANALYZE page_rows"), "vacuum");
  (void)db.Close();
}

// Opens the adapter under the engine name KingbaseES, with the host, port and user of the
// PostgreSQL server that setUpPG filled. The table must exist before the adapter is used to read
// it.
database::Adapter openPG() {
  domain::Connection c{.Engine = "KingbaseES", .Host = env("VORN_PG_HOST", "127.0.0.1"),
                       .Port = std::atoi(env("VORN_PG_PORT").c_str()), .Username = env("VORN_PG_USER", "postgres"),
                       .Databases = {kDB}};
  auto a = database::Open(Context::Background(), c, env("VORN_PG_PASSWORD"), kDB);
  if (!a) {
    std::fprintf(stderr, "open: %s\n", a.error().message().c_str());
    std::exit(1);
  }
  return std::move(*a);
}

// ---- MariaDB ------------------------------------------------------------------------------------

sql::DB myRaw() {
  // The driver is opened by its name "mysql" below, so it is registered first.
  database::mysql::Register();
  database::mysql::Config c = database::mysql::NewConfig();
  c.User = env("VORN_MYSQL_USER", "root");
  c.Passwd = env("VORN_MYSQL_PASSWORD");
  // No database is set in the configuration because kDB may not exist yet; the statements of
  // setUpMySQL therefore write the table as kDB.page_rows.
  c.Addr = env("VORN_MYSQL_HOST", "127.0.0.1") + ":" + env("VORN_MYSQL_PORT");
  auto db = sql::DB::Open("mysql", c.FormatDSN());
  if (!db) {
    std::fprintf(stderr, "settings: %s\n", db.error().message().c_str());
    std::exit(1);
  }
  return std::move(*db);
}

void setUpMySQL() {
  auto bg = Context::Background();
  sql::DB db = myRaw();
  must(db.ExecContext(bg, std::string("CREATE DATABASE IF NOT EXISTS ") + kDB), "create database");
  std::int64_t n = 0;
  // The same reuse rule as in setUpPG: a failed query or another count leads to a rebuild, a full
  // table is kept.
  if (db.QueryRowContext(bg, std::string("SELECT count(*) FROM ") + kDB + ".page_rows").Scan(n) && n == kRows) return;
  must(db.ExecContext(bg, std::string("DROP TABLE IF EXISTS ") + kDB + ".page_rows"), "drop");
  must(db.ExecContext(bg, std::string("CREATE TABLE ") + kDB +
                              ".page_rows (id BIGINT PRIMARY KEY, c_int INT, c_small SMALLINT, c_big BIGINT, "
                              "c_ubig BIGINT UNSIGNED, c_double DOUBLE, c_float FLOAT, c_dec DECIMAL(20,6), "
                              "c_text TEXT, c_vc VARCHAR(64), c_bool TINYINT(1), c_ts TIMESTAMP(6) NULL, "
                              "c_dt DATETIME, c_date DATE, c_blob VARBINARY(16), c_json JSON, c_bit BIT(8), "
                              "c_time TIME, c_geo POINT NULL, c_null VARCHAR(4))"),
       "create table");
  // SET STATEMENT ... FOR changes the two settings for this statement alone. The recursion adds
  // one row per step, so reaching 100,000 rows needs an iteration limit above that. The fixed time
  // zone makes the stored TIMESTAMP values independent of the server's zone: row 3 is 4.5 seconds
  // after midnight UTC.
  must(db.ExecContext(bg, std::string("SET STATEMENT time_zone = '+00:00', max_recursive_iterations = 200000 FOR "
                                      "INSERT INTO ") +
                              kDB +
                              ".page_rows WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < "
                              "100000) SELECT g, g % 100000, g % 32000, g * 1000003000, g * 18446744073709, g / 7, "
                              "g / 3, g * 1.25, CONCAT('row text number ', g), MD5(g), g % 2, "
                              "TIMESTAMP('2024-01-01 00:00:00') + INTERVAL g * 1500000 MICROSECOND, "
                              "TIMESTAMP('2024-01-01') + INTERVAL g MINUTE, DATE('2000-01-01') + INTERVAL g % 9000 DAY, "
                              "UNHEX(MD5(g)), JSON_OBJECT('k', g), g % 256, SEC_TO_TIME(g % 86400), "
                              "POINT(g, g / 2), IF(g % 3 = 0, NULL, 'x') FROM s"),
       "fill");
  (void)db.Close();
}

// Counterpart of openPG for the MariaDB server, opened as OceanBase in MySQL mode; the database
// comes from the connection, which is why callers pass an empty schema to readPage.
database::Adapter openMySQL() {
  domain::Connection c{.Engine = "OceanBase", .Host = env("VORN_MYSQL_HOST", "127.0.0.1"),
                       .Port = std::atoi(env("VORN_MYSQL_PORT").c_str()), .Username = env("VORN_MYSQL_USER", "root"),
                       .Databases = {kDB}, .Mode = "MySQL"};
  auto a = database::Open(Context::Background(), c, env("VORN_MYSQL_PASSWORD"), kDB);
  if (!a) {
    std::fprintf(stderr, "open: %s\n", a.error().message().c_str());
    std::exit(1);
  }
  return std::move(*a);
}

// ---- the two ways of reading ----------------------------------------------------------------------

database::RowPage readPage(database::Adapter& a, const std::string& schema) {
  // Asks for the largest page from offset 0, so kMaxPageRows must be at least kRows. A short page
  // ends the run instead of giving a time that looks too good.
  auto page = database::Rows(a, Context::Background(), schema, "page_rows", database::kMaxPageRows, 0);
  if (!page || page->size() != kRows) {
    std::fprintf(stderr, "read: %s\n", page ? "wrong row count" : page.error().message().c_str());
    std::exit(1);
  }
  return std::move(*page);
}

// The limit is one above the row count, so the client returns the whole table, in id order. The
// host is looked up once and kept, which leaves the environment out of later timings.
void psqlDump() {
  static const std::string host = env("VORN_PG_HOST", "127.0.0.1");
  vorn::bench::psqlQuery(host, kDB, "SELECT * FROM public.page_rows ORDER BY id LIMIT 100001");
}

void mariadbDump() { vorn::bench::mariadbQuery(kDB, "SELECT * FROM page_rows ORDER BY id LIMIT 100001"); }

// The adapter is opened before the loop, so connecting is not part of the time. Passing the size
// to DoNotOptimize keeps the result of the read in use.
void BM_PGPage(benchmark::State& state) {
  database::Adapter a = openPG();
  for (auto _ : state) benchmark::DoNotOptimize(readPage(a, "public").size());
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_PsqlDump(benchmark::State& state) {
  for (auto _ : state) psqlDump();
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_MySQLPage(benchmark::State& state) {
  database::Adapter a = openMySQL();
  for (auto _ : state) benchmark::DoNotOptimize(readPage(a, "").size());
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_MariadbDump(benchmark::State& state) {
  for (auto _ : state) mariadbDump();
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Wall time is used because much of the work is done by the server, or by the client program in
// the dumps, and the CPU time of this process would not show it.
BENCHMARK(BM_PGPage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PsqlDump)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_MySQLPage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_MariadbDump)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);


// Adds the blocks malloc took directly with mmap (hblkhd) to those in its arenas (uordblks). Large
// buffers usually go the first way and would be missing from the arena figure alone.
std::size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The heap one page holds, the same rows as one map per row, and the peak resident growth while
// the page is read (the peak mark is reset first).
void memory(const char* name, database::Adapter& a, const std::string& schema) {
  // Gives free heap back to the system first. Pages still resident from earlier work could
  // otherwise be filled again without raising the resident set, and the growth would come out too
  // small.
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Taken after the trim and the reset, so the peak read below is compared with the level from
  // which the read started.
  const long rss = statusKB("VmRSS");
  const std::size_t before = heapInUse();
  database::RowPage page = readPage(a, schema);
  // The page is still alive here, so the difference is what it keeps, without the buffers already
  // freed.
  const std::size_t held = heapInUse() - before;
  const long peak = statusKB("VmHWM") - rss;
  std::size_t maps = 0;
  {
    // A new starting point with the page already counted, so only what toRows adds is measured;
    // the block frees the maps afterwards.
    const std::size_t start = heapInUse();
    std::vector<domain::Row> rows = page.toRows();
    maps = heapInUse() - start;
  }
  // The heap figures are in bytes and the resident ones in KiB, hence the two divisors.
  std::printf("%s memory per 100000 rows: page holds %.1f MiB (as row maps it would be %.1f MiB); "
              "peak resident growth while reading %.1f MiB\n",
              name, held / 1048576.0, maps / 1048576.0, peak / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  // Host and user have defaults but the ports have none, so an empty port shows that the server
  // settings were not loaded.
  if (env("VORN_PG_PORT").empty() || env("VORN_MYSQL_PORT").empty()) {
    std::fprintf(stderr, "no test servers (run scripts/dbs start and eval \"$(scripts/dbs env)\")\n");
    return 1;
  }
  setUpPG();
  setUpMySQL();
  {
    // Memory is measured before the timed runs have grown the heap, and the block closes both
    // adapters before those runs start.
    database::Adapter pg = openPG();
    memory("PostgreSQL", pg, "public");
    database::Adapter my = openMySQL();
    memory("MariaDB", my, "");
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // This comparison runs after the registered benchmarks whatever filter was given on the command
  // line. It opens its own adapters once, outside the timed calls.
  database::Adapter pg = openPG();
  database::Adapter my = openMySQL();
  readPage(pg, "public");  // warm: connections and the servers' caches
  readPage(my, "");
  const auto [pgPage, psql] =
      interleavedMediansMs(7, [&] { readPage(pg, "public"); }, psqlDump);
  const auto [myPage, mariadb] =
      interleavedMediansMs(7, [&] { readPage(my, ""); }, mariadbDump);
  // A ratio below 1 means the row reader was faster than the client: 150 ms against 200 ms prints
  // 0.75.
  std::printf("PostgreSQL 100000 rows x 20 columns: page %.1f ms, psql %.1f ms, ratio %.2f\n", pgPage, psql,
              pgPage / psql);
  std::printf("MariaDB 100000 rows x 20 columns: page %.1f ms, mariadb %.1f ms, ratio %.2f\n", myPage, mariadb,
              myPage / mariadb);
  return 0;
}
