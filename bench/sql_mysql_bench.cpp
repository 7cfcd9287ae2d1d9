// Reading 100,000 rows x 20 columns from the local MariaDB server: through the SQL layer and the
// MySQL-protocol driver, and with the server's own command-line client in the same run. At the
// end both are timed in turn and the median times and their ratio printed (the client writes to
// /dev/null).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/mysql/driver.h"
#include "platform/sql/db.h"

// The environment of this process, copied below for the client to inherit.
extern char** environ;

namespace {

using vorn::platform::Context;
namespace sql = vorn::platform::sql;
namespace mysql = vorn::database::mysql;

// The fill statement names seq_1_to_100000 literally, so a change here needs the same change
// there; otherwise the count never matches and the table is rebuilt on each start.
constexpr int kRows = 100000;
constexpr const char* kDatabase = "vorn_sql_mysql_bench";
constexpr const char* kQuery =
    "SELECT id, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15, c16, c17, c18, c19 "
    "FROM bench_rows ORDER BY id";

using vorn::bench::env;
// Each new object reads the environment again. The port alone has no default, and an empty one
// means that there is no server.
struct Server {
  std::string host = env("VORN_MYSQL_HOST", "127.0.0.1");
  std::string port = env("VORN_MYSQL_PORT");
  std::string user = env("VORN_MYSQL_USER", "root");
  std::string password = env("VORN_MYSQL_PASSWORD");
};

mysql::Config config(const Server& s, const std::string& db) {
  mysql::Config c = mysql::NewConfig();
  c.User = s.user;
  c.Passwd = s.password;
  c.Addr = s.host + ":" + s.port;
  c.DBName = db;
  return c;
}

// Opens the pool on the bench database, creating and filling its table once.
sql::DB& benchDB(std::string& err) {
  // The pool, the setup error and the flag live for the whole process, so the benchmarks and main
  // share one pool. Callers have to look at err before they use the returned reference, which
  // after a failure may be a pool that was never opened.
  static sql::DB db;
  static std::string setupErr;
  static bool done = false;
  if (done) {
    err = setupErr;
    return db;
  }
  // Set before the work starts, so a failed setup is not tried again: later calls return the same
  // error.
  done = true;
  Server s;
  if (s.port.empty()) {
    setupErr = "no MariaDB test server (VORN_MYSQL_PORT)";
    err = setupErr;
    return db;
  }
  mysql::Register();
  Context ctx = Context::Background();
  // Connects without a database, because the bench database may not exist yet.
  auto admin = sql::DB::Open("mysql", config(s, "").FormatDSN());
  if (!admin || !admin->ExecContext(ctx, std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase)) {
    setupErr = "cannot create the bench database";
    err = setupErr;
    return db;
  }
  admin->Close();
  auto opened = sql::DB::Open("mysql", config(s, kDatabase).FormatDSN());
  if (!opened) {
    setupErr = opened.error().message();
    err = setupErr;
    return db;
  }
  db = std::move(*opened);
  std::int64_t have = 0;
  auto counted = db.QueryRowContext(ctx, "SELECT COUNT(*) FROM bench_rows").Scan(have);
  // A missing table fails the query and a partly filled one gives another count; both lead to a
  // rebuild. Only the count is compared, so after a change to the columns below an existing full
  // table has to be dropped by hand.
  if (!counted || have != kRows) {
    // The order matters: drop, create, fill. The values vary by row: row 26 has 66 times "a" in
    // c10, c19 is NULL in every fifth row, and c4 lies just below the unsigned 64-bit maximum,
    // beyond the signed range.
    const char* steps[] = {
        "DROP TABLE IF EXISTS bench_rows",
        "CREATE TABLE bench_rows (id BIGINT PRIMARY KEY, c1 INT, c2 BIGINT, c3 SMALLINT, c4 BIGINT UNSIGNED, "
        "c5 DOUBLE, c6 FLOAT, c7 DECIMAL(18,4), c8 DECIMAL(30,10), c9 VARCHAR(64), c10 VARCHAR(255), c11 CHAR(10), "
        "c12 TEXT, c13 DATETIME(6), c14 DATE, c15 TIMESTAMP NULL, c16 TIME, c17 VARBINARY(32), c18 TINYINT, "
        "c19 VARCHAR(32) NULL)",
        "INSERT INTO bench_rows SELECT seq, seq * 7, seq * 1000003, seq % 30000, 18446744073709551615 - seq, "
        "seq / 7, seq / 3, seq / 9, seq * 3.1415926535, CONCAT('name-', seq), REPEAT(CHAR(97 + seq % 26), 40 + seq % 60), "
        "LPAD(seq, 10, '0'), CONCAT('汉字 text value ', seq, REPEAT('x', seq % 100)), "
        "TIMESTAMP('2024-01-01') + INTERVAL seq SECOND + INTERVAL seq % 1000 MICROSECOND, "
        "DATE('2000-01-01') + INTERVAL seq % 9000 DAY, TIMESTAMP('2020-01-01') + INTERVAL seq MINUTE, "
        "SEC_TO_TIME(seq % 86400), UNHEX(SHA2(seq, 256)), seq % 128, IF(seq % 5 = 0, NULL, CONCAT('n', seq)) "
        "FROM seq_1_to_100000",
    };
    for (const char* q : steps) {
      auto r = db.ExecContext(ctx, q);
      if (!r) {
        setupErr = r.error().message();
        err = setupErr;
        return db;
      }
    }
  }
  return db;
}

// One read through the layer; false when it did not deliver every row.
bool readThroughLayer(sql::DB& db, std::int64_t& cells) {
  auto rows = db.QueryContext(Context::Background(), kQuery);
  if (!rows) return false;
  int n = 0;
  while (rows->Next()) {
    const auto& v = rows->Values();
    // Keeps the compiler from dropping the access to the values, which nothing else reads.
    benchmark::DoNotOptimize(v.data());
    cells += static_cast<std::int64_t>(v.size());
    ++n;
  }
  // Next also returns false when the read breaks off, so the error state and the row count are
  // both needed to tell a full read from a partial one.
  return rows->Err() && n == kRows;
}

// One read by the command-line client (without option files, writing to /dev/null); false when
// it could not be run or failed.
bool readWithClient() {
  static const Server s;
  // Built once, so that repeated runs time the client and not this preparation. -N leaves out the
  // column names and -B prints plain tab-separated rows instead of a drawn table.
  static std::vector<std::string> args = {"mariadb", "--no-defaults", "-N", "-B", "-h", s.host, "-P", s.port,
                                          "-u", s.user, std::string("-D") + kDatabase, "-e", kQuery};
  // The pointers refer to the strings in args, which therefore must stay unchanged. The null
  // pointer at the end marks the end of the list for the spawn call.
  static std::vector<char*> argv = [] {
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
  }();
  // The password goes through the child's environment, never its command line.
  static std::vector<std::string> envs = [] {
    std::vector<std::string> v;
    for (char** e = environ; *e; ++e) v.emplace_back(*e);
    v.push_back("MYSQL_PWD=" + s.password);
    return v;
  }();
  static std::vector<char*> envp = [] {
    std::vector<char*> v;
    for (auto& e : envs) v.push_back(e.data());
    v.push_back(nullptr);
    return v;
  }();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Redirects descriptor 1 in the child only; this process keeps its own standard output for the
  // results.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "mariadb", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself. When it is not 0 there is no child to wait for.
  if (rc != 0) return false;
  int status = 0;
  // Waiting makes the measured time cover the whole run of the client, and collects the ended
  // child.
  waitpid(pid, &status, 0);
  // A client killed by a signal has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ReadThroughLayer(benchmark::State& state) {
  std::string err;
  // The first call may create and fill the table; that happens before the timing loop starts.
  sql::DB& db = benchDB(err);
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::int64_t cells = 0;
  for (auto _ : state) {
    if (!readThroughLayer(db, cells)) {
      state.SkipWithError("the read did not deliver every row");
      return;
    }
  }
  // The library divides this total by the elapsed time: 10 reads in 2 seconds give 500,000 rows/s.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(cells);
}

void BM_ReadWithCommandLineClient(benchmark::State& state) {
  std::string err;
  // Called only to make sure that the table exists; the client opens its own connection.
  benchDB(err);
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    if (!readWithClient()) {
      state.SkipWithError("the mariadb client failed");
      return;
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                benchmark::Counter::kIsRate);
}

// Real time is needed because much of the work happens in the server and, for the client, in
// another process, which this process's CPU time would not show.
BENCHMARK(BM_ReadThroughLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReadWithCommandLineClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::string err;
  sql::DB& db = benchDB(err);
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::int64_t cells = 0;
  bool ok = readThroughLayer(db, cells) && readWithClient();  // warm: the connection and the server's cache
  // The read stands before && so that it still runs after an earlier failure. With ok first, the
  // remaining rounds would do nothing and be timed as nearly 0 ms.
  const auto [layer, client] = vorn::bench::interleavedMediansMs(
      7, [&] { ok = readThroughLayer(db, cells) && ok; }, [&] { ok = readWithClient() && ok; });
  if (!ok) {
    std::fprintf(stderr, "a read failed\n");
    return 1;
  }
  std::printf("100000 rows x 20 columns: layer %.1f ms, mariadb %.1f ms, ratio %.2f\n", layer, client, layer / client);
  return 0;
}
