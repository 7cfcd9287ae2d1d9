// Reading 100,000 rows x 20 columns (int4, int8, numeric, text, varchar, timestamptz, bytea,
// bool) from the local PostgreSQL with the openGauss client's simpleQuery and rows.Next, against
// psql dumping the same rows in the same run, and the allocations per row of the read. Server
// settings come from the VORN_PG_* variables that scripts/dbs prints; the client connects over
// the Unix socket and announces protocol 3.0 (the test-only override), as PostgreSQL needs.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "count_allocations.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drovik/connect.h"
#include "drovik/rows.h"
#include "drovik/testing.h"

namespace {

using vorn::bench::env;
using vorn::platform::Context;
using vorn::platform::sql::Value;

constexpr const char* kDB = "vorn_drovik_bench";
constexpr int kRows = 100000;
constexpr std::size_t kColumns = 20;
const char* kQuery = "SELECT * FROM bench_rows ORDER BY id";

std::unique_ptr<drovik::conn> open(const std::string& db) {
  auto cfg = std::make_shared<drovik::Config>();
  cfg->Host = env("VORN_PG_SOCKET_DIR", env("VORN_PG_HOST", "127.0.0.1").c_str());
  cfg->Port = static_cast<std::uint16_t>(std::atoi(env("VORN_PG_PORT").c_str()));
  cfg->User = env("VORN_PG_USER", "postgres");
  cfg->Database = db;
  cfg->RuntimeParams = {{"TimeZone", "UTC"}};
  auto c = drovik::connectFallbackConfig(Context::Background(), cfg, drovik::FallbackConfig{cfg->Host, cfg->Port});
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

void must(drovik::conn& c, const std::string& q) {
  auto [res, tag, err] = c.simpleExec(q);
  if (err) {
    std::fprintf(stderr, "setup: %s\n", err->message().c_str());
    std::exit(1);
  }
}

void setUp() {
  {
    auto admin = open("postgres");
    auto r = admin->simpleQuery(std::string("SELECT 1 FROM pg_database WHERE datname = '") + kDB + "'");
    std::vector<Value> one(1);
    bool exists = r && *r && (*r)->Next(one).value_or(false);
    if (r && *r) (void)(*r)->Close();
    if (!exists) must(*admin, std::string("CREATE DATABASE ") + kDB);
    (void)admin->Close();
  }
  auto db = open(kDB);
  auto r = db->simpleQuery("SELECT count(*)::int8 FROM bench_rows");
  std::vector<Value> n(1);
  bool ready = r && *r && (*r)->Next(n).value_or(false) && n[0].kind() == Value::Kind::Int64 &&
               n[0].int64() == kRows;
  if (r && *r) (void)(*r)->Close();
  if (!ready) {
    must(*db, "DROP TABLE IF EXISTS bench_rows");
    must(*db,
         "CREATE TABLE bench_rows (id int4 PRIMARY KEY, c_i8 int8, c_num numeric(20,6), c_text text, "
         "c_vc varchar(64), c_ts timestamptz, c_bytea bytea, c_bool bool, c_i4b int4, c_i8b int8, c_numb numeric, "
         "c_textb text, c_vcb varchar(32), c_tsb timestamptz, c_byteab bytea, c_boolb bool, c_i4c int4, "
         "c_i8c int8, c_textc text, c_tsc timestamptz)");
    must(*db,
         "INSERT INTO bench_rows SELECT g, g::int8 * 1000003, g * 1.25, 'row text number ' || g, md5(g::text), "
         "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second', decode(md5(g::text), 'hex'), g % 2 = 0, "
         "g % 1000, g::int8 << 20, g / 7.0, repeat('x', g % 40), left(md5(g::text), 16), "
         "timestamptz '2000-01-01 00:00:00+00' + g * interval '1 minute', decode(left(md5(g::text), 8), 'hex'), "
         "g % 3 = 0, -g, g::int8 * g, 'id-' || g, timestamptz '2020-06-01 12:00:00.5+00' + g * interval '1 ms' "
         "FROM generate_series(1, 100000) g");
    must(*db, "VACUUM ANALYZE bench_rows");
  }
  (void)db->Close();
}

// One read; returns the number of non-null values seen. `allocs` (when given) receives the
// allocations made after the first row.
std::int64_t readRows(drovik::conn& c, long long* allocs = nullptr) {
  auto r = c.simpleQuery(kQuery);
  if (!r || !*r) {
    std::fprintf(stderr, "query: %s\n", r ? "no rows" : r.error().message().c_str());
    std::exit(1);
  }
  std::vector<Value> dest(kColumns);
  std::int64_t seen = 0, count = 0;
  long long start = 0;
  for (;;) {
    auto n = (*r)->Next(dest);
    if (!n) {
      std::fprintf(stderr, "next: %s\n", n.error().message().c_str());
      std::exit(1);
    }
    if (!*n) break;
    if (++count == 1) start = vorn::bench::allocations.load();
    for (const Value& v : dest) seen += !v.isNull();
  }
  if (allocs) *allocs = vorn::bench::allocations.load() - start;
  (void)(*r)->Close();
  if (count != kRows) {
    std::fprintf(stderr, "read: %lld rows\n", static_cast<long long>(count));
    std::exit(1);
  }
  return seen;
}

// psql over the same socket as the client, so that both pay the same way to the server.
void readWithPsql() {
  static const std::string host = env("VORN_PG_SOCKET_DIR", env("VORN_PG_HOST", "127.0.0.1").c_str());
  vorn::bench::psqlQuery(host, kDB, kQuery);
}

void BM_DrovikRead(benchmark::State& state) {
  auto c = open(kDB);
  for (auto _ : state) benchmark::DoNotOptimize(readRows(*c));
  state.SetItemsProcessed(state.iterations() * kRows);
  (void)c->Close();
}

void BM_PsqlRead(benchmark::State& state) {
  for (auto _ : state) readWithPsql();
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_DrovikRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PsqlRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  if (env("VORN_PG_PORT").empty()) {
    std::fprintf(stderr, "no PostgreSQL test server (run scripts/dbs start and eval \"$(scripts/dbs env)\")\n");
    return 1;
  }
  drovik::testing::SetStartupProtocol(drovik::testing::kProtocol30);
  setUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto c = open(kDB);
  long long allocs = 0;
  readRows(*c, &allocs);  // warm: the connection, the server's cache, the row's buffers
  readRows(*c, &allocs);
  const auto [a, b] = vorn::bench::interleavedMediansMs(7, [&] { readRows(*c); }, readWithPsql);
  std::printf("100000 rows x 20 columns: drovik %.1f ms, psql %.1f ms, ratio %.2f; %.3f allocations per row\n", a, b,
              a / b, static_cast<double>(allocs) / (kRows - 1));
  (void)c->Close();
  return 0;
}
