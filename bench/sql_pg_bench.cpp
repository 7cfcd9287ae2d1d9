// Reading 100,000 rows x 20 columns from PostgreSQL through the SQL layer, on libpq and on the
// openGauss client, against psql reading the same rows in the same run; and the openGauss
// client's writes: 100,000 single-row parameterised INSERTs and a 100,000-row COPY. Server
// settings come from the VORN_PG_* variables that scripts/dbs prints; the openGauss client
// announces protocol 3.0 (the test-only override), as PostgreSQL needs. At the end the median
// times and their ratios are printed.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/postgres/driver.h"
#include "drovik/driver.h"
#include "drovik/testing.h"
#include "platform/sql/db.h"

namespace {

using namespace vorn::platform;
using namespace vorn::platform::sql;

constexpr const char* kDB = "vorn_sql_pg_bench";
// Passed to the fill statement as its upper bound and compared with each read's count, but the
// final lines print 100000 as fixed text.
constexpr int kRows = 100000;
const char* kQuery = "SELECT * FROM bench_rows ORDER BY id";

using vorn::bench::env;
using vorn::bench::interleavedMediansMs;
// binary_parameters has to stay the last option: openDrovik cuts the string at that point, and
// whatever followed it would be lost there.
std::string url(const std::string& db) {
  return "postgresql://" + env("VORN_PG_USER", "postgres") + ":" + env("VORN_PG_PASSWORD") + "@" +
         env("VORN_PG_HOST", "127.0.0.1") + ":" + env("VORN_PG_PORT") + "/" + db +
         "?sslmode=disable&timezone=UTC&extra_float_digits=3&binary_parameters=yes";
}

DB open(const std::string& db) {
  auto c = vorn::database::postgres::NewConnector(url(db));
  if (!c) {
    std::fprintf(stderr, "settings: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  return DB::OpenDB(*c);
}

DB openDrovik(const std::string& db) {
  std::string u = url(db);
  // Removes the libpq-side option for this client. If the text were not found, find would return
  // npos and the whole string would be kept.
  u = u.substr(0, u.find("&binary_parameters"));
  auto c = drovik::NewConnector(u);
  if (!c) {
    std::fprintf(stderr, "settings: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  return DB::OpenDB(drovik::SQLConnector(std::move(*c)));
}

void must(const Result<ExecResult>& r) {
  if (!r) {
    std::fprintf(stderr, "setup: %s\n", r.error().message().c_str());
    std::exit(1);
  }
}

// Can be run again at no great cost: a database that exists is kept, and a table with the right
// number of rows is left as it is.
void setUp() {
  auto bg = Context::Background();
  DB admin = open("postgres");
  std::int64_t exists = 0;
  // A count returns one row even when nothing matches, so a failed Scan means that the query
  // itself failed.
  if (!admin.QueryRowContext(bg, "SELECT count(*) FROM pg_database WHERE datname = $1", {kDB}).Scan(exists)) {
    std::fprintf(stderr, "setup: cannot reach the server\n");
    std::exit(1);
  }
  // PostgreSQL has no IF NOT EXISTS for CREATE DATABASE, hence the lookup before it.
  if (!exists) must(admin.ExecContext(bg, std::string("CREATE DATABASE ") + kDB));
  (void)admin.Close();
  DB db = open(kDB);
  std::int64_t n = 0;
  auto have = db.QueryRowContext(bg, "SELECT count(*) FROM bench_rows").Scan(n);
  // On the first run the table is missing, the query fails and the code goes on to build it.
  // Changed column definitions alone do not cause a rebuild, as only the count is checked.
  if (have && n == kRows) return;
  must(db.ExecContext(bg, "DROP TABLE IF EXISTS bench_rows"));
  must(db.ExecContext(bg,
                      "CREATE TABLE bench_rows (id int8 PRIMARY KEY, c_int4 int4, c_int2 int2, c_big int8, "
                      "c_f8 float8, c_f4 float4, c_num numeric(20,6), c_text text, c_vc varchar(64), c_bool bool, "
                      "c_ts timestamptz, c_tsn timestamp, c_date date, c_bytea bytea, c_json jsonb, c_uuid uuid, "
                      "c_char char(8), c_time time, c_arr int4[], c_null text)"));
  // The remainders keep values in range: g % 32000 fits an int2, whose maximum is 32767. The time
  // column wraps at midnight, so row 90000 holds 01:00:00. c_null is NULL in every third row,
  // 33,333 in all.
  must(db.ExecContext(bg,
                      "INSERT INTO bench_rows SELECT g, g % 100000, g % 32000, g::int8 * 1000003, g / 7.0, g / 3.0, "
                      "g * 1.25, 'row text number ' || g, md5(g::text), g % 2 = 0, "
                      "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second', "
                      "timestamp '2024-01-01 00:00:00' + g * interval '1 minute', date '2000-01-01' + g % 9000, "
                      "decode(md5(g::text), 'hex'), jsonb_build_object('k', g), md5(g::text)::uuid, "
                      "left(md5(g::text), 8), time '00:00:00' + g * interval '1 second', ARRAY[g % 10, g % 7], "
                      "CASE WHEN g % 3 = 0 THEN NULL ELSE 'x' END FROM generate_series(1, $1::int) g",
                      {kRows}));
  // Done once after the fill, so that the timed reads find the table's statistics up to date and
  // do not pay for the first visit to freshly written rows.
  must(db.ExecContext(bg, "VACUUM ANALYZE bench_rows"));
  (void)db.Close();
}

// One read through the layer; returns the number of non-null values seen.
std::int64_t readThroughLayer(DB& db) {
  auto bg = Context::Background();
  auto rows = db.QueryContext(bg, kQuery);
  if (!rows) {
    std::fprintf(stderr, "query: %s\n", rows.error().message().c_str());
    std::exit(1);
  }
  std::int64_t seen = 0, count = 0;
  while (rows->Next()) {
    ++count;
    // Looking at each value makes the loop touch all the cells. A full read yields 20 * 100,000 -
    // 33,333 = 1,966,667, since only c_null has NULLs.
    for (const Value& v : rows->Values()) seen += !v.isNull();
  }
  // Next returns false at the end and also on an error; a short read must not pass as a fast one,
  // so both are checked and the process exits.
  if (!rows->Err() || count != kRows) {
    std::fprintf(stderr, "read: %lld rows\n", static_cast<long long>(count));
    std::exit(1);
  }
  return seen;
}

void readWithPsql() {
  static const std::string host = env("VORN_PG_HOST", "127.0.0.1");
  vorn::bench::psqlQuery(host, kDB, kQuery);
}

void BM_LayerRead(benchmark::State& state) {
  // Opened outside the loop, so the iterations share one pool instead of each setting up its own.
  DB db = open(kDB);
  for (auto _ : state) benchmark::DoNotOptimize(readThroughLayer(db));
  // Rows are the items here, so the reported rate is rows per second and can be compared across
  // the benchmarks.
  state.SetItemsProcessed(state.iterations() * kRows);
  (void)db.Close();
}

void BM_PsqlRead(benchmark::State& state) {
  for (auto _ : state) readWithPsql();
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DrovikRead(benchmark::State& state) {
  DB db = openDrovik(kDB);
  for (auto _ : state) benchmark::DoNotOptimize(readThroughLayer(db));
  state.SetItemsProcessed(state.iterations() * kRows);
  (void)db.Close();
}

// 100,000 parameterised single-row INSERTs: two round trips each.
void insertRows(DB& db) {
  auto bg = Context::Background();
  must(db.ExecContext(bg, "TRUNCATE bench_writes"));
  // No transaction surrounds the loop, so each INSERT commits by itself and the server's commit
  // cost is part of the figure.
  for (int i = 0; i < kRows; ++i) must(db.ExecContext(bg, "INSERT INTO bench_writes VALUES ($1, $2)", {i, "row text"}));
}

void copyRows(DB& db) {
  auto bg = Context::Background();
  // Empties the table before each pass, so that every iteration starts from the same state; this
  // short statement is inside the measured time.
  must(db.ExecContext(bg, "TRUNCATE bench_writes"));
  auto tx = db.BeginTx(bg);
  // The COPY is prepared inside the transaction and fed through the statement object, one row per
  // call.
  auto s = tx->PrepareContext(bg, "COPY bench_writes (id, name) FROM STDIN");
  if (!s) {
    std::fprintf(stderr, "copy: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  for (int i = 0; i < kRows; ++i) must(s->ExecContext(bg, {i, "row text"}));
  // The call without arguments ends the COPY after the last row. It has to come before the commit,
  // because until then the rows are still being streamed.
  must(s->ExecContext(bg));
  if (!tx->Commit()) std::exit(1);
}

void BM_DrovikInsert(benchmark::State& state) {
  DB db = openDrovik(kDB);
  for (auto _ : state) insertRows(db);
  state.SetItemsProcessed(state.iterations() * kRows);
  (void)db.Close();
}

void BM_DrovikCopy(benchmark::State& state) {
  DB db = openDrovik(kDB);
  for (auto _ : state) copyRows(db);
  state.SetItemsProcessed(state.iterations() * kRows);
  (void)db.Close();
}

BENCHMARK(BM_LayerRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PsqlRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_DrovikRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
// Fixed at one iteration: a single pass already sends 100,000 separate INSERTs, and the library
// would otherwise choose the number itself.
BENCHMARK(BM_DrovikInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DrovikCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);


}  // namespace

int main(int argc, char** argv) {
  if (env("VORN_PG_PORT").empty()) {
    std::fprintf(stderr, "no PostgreSQL test server (run scripts/dbs start and eval \"$(scripts/dbs env)\")\n");
    return 1;
  }
  // Must come before the first openDrovik, since the protocol number is announced when a
  // connection starts.
  drovik::testing::SetStartupProtocol(drovik::testing::kProtocol30);
  // Creates the database that the next block opens, so the two cannot change places.
  setUp();
  {
    DB db = open(kDB);
    // Rows left from an earlier run do no harm, because both write benchmarks truncate the table
    // first.
    must(db.ExecContext(Context::Background(), "CREATE TABLE IF NOT EXISTS bench_writes (id int8, name text)"));
    (void)db.Close();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  DB db = open(kDB);
  DB og = openDrovik(kDB);
  readThroughLayer(db);  // warm: the connections and the server's cache
  readThroughLayer(og);
  const auto [layer, psql] = interleavedMediansMs(7, [&] { readThroughLayer(db); }, readWithPsql);
  // libpq is timed again here instead of reusing the first median, so that both figures of this
  // ratio come from the same stretch of time.
  const auto [drovikMs, libpqMs] =
      interleavedMediansMs(7, [&] { readThroughLayer(og); }, [&] { readThroughLayer(db); });
  std::printf("100000 rows x 20 columns: layer %.1f ms, psql %.1f ms, ratio %.2f\n", layer, psql, layer / psql);
  // The last ratio divides by the psql median of the first comparison, so it spans two
  // measurements and is less direct than the others.
  std::printf("100000 rows x 20 columns: openGauss client %.1f ms, libpq %.1f ms, ratio %.2f; to psql %.2f\n",
              drovikMs, libpqMs, drovikMs / libpqMs, drovikMs / psql);
  (void)og.Close();
  (void)db.Close();
  return 0;
}
