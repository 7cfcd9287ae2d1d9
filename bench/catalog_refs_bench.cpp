// Capturing the catalog references of one page of 100,000 rows against PostgreSQL (standing in
// for KingbaseES): a regtype, a regprocedure, a regrole, a regtype[] and an aclitem column, with
// a handful of distinct values, so the page costs a few catalog lookups and then per-value work
// only. Server settings come from the VORN_PG_* variables that scripts/dbs prints.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/catalog_refs.h"
#include "database/postgres/driver.h"
#include "platform/sql/db.h"

namespace {

using namespace vorn;
using platform::Context;

// Rows made for each iteration; with the five columns of the page that is 500,000 values handed to
// the capture.
constexpr int kRows = 100000;

using vorn::bench::env;
platform::sql::DB open() {
  // The connector is a result that has to be tested before it is dereferenced. There is no
  // benchmark state to report to here, so bad settings end the process.
  auto c = database::postgres::NewConnector(
      "postgresql://" + env("VORN_PG_USER", "postgres") + ":" + env("VORN_PG_PASSWORD") + "@" +
      env("VORN_PG_HOST", "127.0.0.1") + ":" + env("VORN_PG_PORT") + "/postgres?sslmode=disable");
  if (!c) {
    std::fprintf(stderr, "settings: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  return platform::sql::DB::OpenDB(*c);
}

// Reads the first column of a one-row query into a string. The setup queries cast or encode their
// result to text so that it fits; a failed scan ends the process, as no row could be built without
// the value.
std::string scalar(platform::sql::DB& db, const std::string& query) {
  std::string v;
  if (!db.QueryRowContext(Context::Background(), query).Scan(v)) {
    std::fprintf(stderr, "setup: %s failed\n", query.c_str());
    std::exit(1);
  }
  return v;
}

void BM_CapturePage(benchmark::State& state) {
  // An empty port is the sign that no server was set up, so this test comes before open() and
  // reports a skipped benchmark rather than exiting.
  if (env("VORN_PG_PORT").empty()) {
    state.SkipWithError("no PostgreSQL test server (run scripts/dbs start)");
    return;
  }
  platform::sql::DB db = open();
  // Row i takes types[i % 4]: row 0 gets "23", row 5 gets "25". The other columns hold one value
  // throughout the page.
  const std::string types[] = {"23", "25", "16", "20"};
  const std::string proc = scalar(db, "SELECT CAST('starts_with(text,text)'::regprocedure::oid AS text)");
  const std::string role = scalar(db, "SELECT CAST(CAST(current_user AS regrole)::oid AS text)");
  // The array is kept as the hex text of its binary send form, and its NULL element puts a missing
  // reference into every row.
  const std::string arr = scalar(db, "SELECT pg_catalog.encode(pg_catalog.array_send('{int4,NULL,text}'::regtype[]), 'hex')");
  const std::string acl = scalar(db, "SELECT CAST(pg_catalog.makeaclitem(0, CAST(current_user AS regrole), 'SELECT', false) AS text)");
  const std::map<std::string, database::pgCatalogRefProjection> columns{
      {"t", {.kind = "regtype"}},      {"p", {.kind = "regprocedure"}},
      {"r", {.kind = "regrole"}},      {"a", {.kind = "regtype", .array = true}},
      {"acl", {.kind = "aclitem"}}};
  database::pgCatalogSource source{.engine = "KingbaseES", .readTable = {}};
  const Context bg = Context::Background();
  for (auto _ : state) {
    // Rows are built anew with the clock stopped, so that each timed call starts from the raw
    // values, whatever the previous one left in the vector it was given.
    state.PauseTiming();
    std::vector<domain::Row> rows(kRows);
    for (int i = 0; i < kRows; ++i) {
      rows[i] = {{"t", platform::json::Value(types[i % 4])}, {"p", platform::json::Value(proc)},
                 {"r", platform::json::Value(role)},        {"a", platform::json::Value(arr)},
                 {"acl", platform::json::Value(acl)}};
    }
    state.ResumeTiming();
    auto st = database::addPGCatalogReferences(source, bg, database::queryer(db), rows, columns);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(rows);
  }
  // Items are values, not rows: 3 iterations of 100,000 rows and 5 columns count as 1,500,000.
  state.SetItemsProcessed(state.iterations() * kRows * int64_t(columns.size()));
  (void)db.Close();
}
// A fixed count keeps the library from choosing its own number of iterations, each of which
// rebuilds the page.
BENCHMARK(BM_CapturePage)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
