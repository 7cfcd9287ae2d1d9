// The export and validation of a version package as the workbench runs them: POST tasks with
// kind "export_package" (capture, package write and read-back) and then "validate_package" of
// that file (ReadPackage and the stored snapshot), on the MariaDB test server standing in for
// OceanBase. Prints the median of each and the peak memory of the process, which is what both
// must stay under.
//
//   package_task_bench [--rows=N] [--rounds=N]
//
// The table has 20 columns; it is made on first use and kept.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "workbench_bench_support.h"
#include "database/mysql/driver.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/http/recorder.h"
#include "platform/json/reader.h"
#include "platform/sql/db.h"
#include "workbench/server.h"

namespace {

using vorn::bench::call;
using vorn::bench::peakMiB;

using vorn::bench::env;
using vorn::bench::median;
using vorn::platform::Context;
namespace sql = vorn::platform::sql;
namespace wb = vorn::workbench;
namespace http = vorn::platform::http;

// Twenty columns, in the order of kValues: the INSERT in prepare names no columns, so values match
// by position alone. Adding, removing or moving a column here needs the same edit in kValues.
constexpr const char* kColumns =
    "id BIGINT PRIMARY KEY, i1 INT, i2 BIGINT, i3 SMALLINT, n1 DECIMAL(18,4), n2 DECIMAL(30,10), f1 DOUBLE, "
    "s1 VARCHAR(64), s2 VARCHAR(255), s3 TEXT, s4 CHAR(12), t1 DATETIME(6), d1 DATE, b1 VARBINARY(32), i4 INT, "
    "i5 BIGINT, s5 VARCHAR(40), s6 VARCHAR(40), n3 DECIMAL(12,2), s7 VARCHAR(32) NULL";
// One expression per column, computed from the row number seq and bounded where the type is
// narrow: seq % 30000 stays under the SMALLINT limit of 32767, 'c' with at most five digits fits
// CHAR(12), and the unhexed SHA-256 is exactly the 32 bytes of VARBINARY(32). The last column is
// NULL in every fifth row.
constexpr const char* kValues =
    "seq, seq * 3, seq * 1000003, seq % 30000, seq / 7, seq * 3.1415926535, seq / 3.0, CONCAT('name-', seq), "
    "CONCAT('a longer text value for row ', seq, ' of the benchmark'), CONCAT('文本 ', seq), "
    "CONCAT('c', seq % 100000), TIMESTAMP('2024-01-01') + INTERVAL seq SECOND, "
    "DATE('2000-01-01') + INTERVAL seq % 9000 DAY, UNHEX(SHA2(seq, 256)), seq % 1000, seq * 17, "
    "CONCAT('x', seq), CONCAT('y', seq * 2), seq / 100, IF(seq % 5 = 0, NULL, CONCAT('n', seq))";

// Runs one statement and reports failure on stderr with its first 80 characters, since the CREATE
// and INSERT texts are long.
bool exec(sql::DB& db, const std::string& q) {
  auto r = db.ExecContext(Context::Background(), q);
  if (!r) std::fprintf(stderr, "%s: %s\n", q.substr(0, 80).c_str(), r.error().message().c_str());
  return static_cast<bool>(r);
}

// Keeps an existing table when its row count equals rows. If the query fails, as when the table is
// missing, the function goes on to build it. Only the count is compared, so after an edit to
// kColumns or kValues the schema must be dropped for the edit to take effect.
bool prepare(sql::DB& db, const std::string& schema, int rows) {
  std::int64_t have = -1;
  if (db.QueryRowContext(Context::Background(), "SELECT COUNT(*) FROM " + schema + ".bench").Scan(have) && have == rows)
    return true;
  std::fprintf(stderr, "making %s.bench (%d rows)\n", schema.c_str(), rows);
  // Dropping the schema first clears a table of another size. seq_1_to_N is a virtual table of
  // MariaDB's Sequence engine that yields 1 to N, so the rows are generated inside the server. The
  // first failing statement ends the setup.
  for (const std::string& q : {"DROP DATABASE IF EXISTS " + schema, "CREATE DATABASE " + schema,
                               "CREATE TABLE " + schema + ".bench (" + std::string(kColumns) + ")",
                               "INSERT INTO " + schema + ".bench SELECT " + std::string(kValues) + " FROM " + schema +
                                   ".seq_1_to_" + std::to_string(rows)})
    if (!exec(db, q)) return false;
  return true;
}



// One task from submission to its end; its result text, empty on failure.
std::string runTask(wb::Server& srv, const std::string& body) {
  // The reply to the POST only accepts the task (202) and carries its ID; the outcome has to be
  // read from the store below.
  auto accepted = call(srv, "POST", "tasks", body);
  auto task = vorn::platform::json::Unmarshal<wb::Task>(accepted.Body);
  if (accepted.Code != 202 || !task) {
    std::fprintf(stderr, "not accepted: %s\n", accepted.Body.c_str());
    return {};
  }
  for (;;) {
    wb::storedTask t;
    {
      // The lock covers just the copy. It is released before the status is examined and before the
      // sleep, so other users of the store are not held up while this thread waits.
      std::lock_guard lock(srv.workspaceStore().mu);
      t = srv.workspaceStore().state.Tasks.at(task->ID);
    }
    if (wb::terminal(t.Status)) {
      if (t.Status == "succeeded") return t.Result.text;
      std::fprintf(stderr, "the %s task ended %s: %s\n", t.Kind.c_str(), t.Status.c_str(), t.Message.c_str());
      return {};
    }
    // The polling step is also the resolution of the timings: a task that ends just after a look
    // is noticed about 5 ms later.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Gives an empty string both for text that does not parse and for a missing key, so a failed
// runTask (empty result) and an incomplete result meet the same check in main. The text is copied
// because the parsed value ends with this function.
std::string member(const std::string& json, const char* key) {
  auto v = vorn::platform::json::Parse(json);
  return v && v->find(key) ? std::string(v->find(key)->text()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 100000, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--rows=")) {
      // 7 is the length of "--rows=", as 9 is that of "--rounds=" below.
      rows = std::atoi(a.c_str() + 7);
    } else if (a.starts_with("--rounds=")) {
      // At least one round, so that the medians have a value; "--rounds=x" parses as 0 and becomes
      // 1.
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else {
      std::fprintf(stderr, "usage: package_task_bench [--rows=N] [--rounds=N]\n");
      return 2;
    }
  }
  std::string host = env("VORN_MYSQL_HOST", "127.0.0.1"), port = env("VORN_MYSQL_PORT"),
              user = env("VORN_MYSQL_USER"), password = env("VORN_MYSQL_PASSWORD");
  if (port.empty()) {
    std::fprintf(stderr, "no MariaDB test server (run scripts/dbs start)\n");
    return 1;
  }
  // The row count is part of the name, so tables of different sizes stay side by side: --rows=5000
  // uses vorn_pkg_src_5000 and leaves the default table alone.
  const std::string schema = "vorn_pkg_src_" + std::to_string(rows);
  {
    // The driver is registered before Open asks for it by name. This block's connection serves the
    // setup only and is closed before the workbench starts.
    vorn::database::mysql::Register();
    auto c = vorn::database::mysql::NewConfig();
    c.User = user;
    c.Passwd = password;
    c.Addr = host + ":" + port;
    auto db = sql::DB::Open("mysql", c.FormatDSN());
    if (!db || !prepare(*db, schema, rows)) return 1;
    (void)db->Close();
  }

  // Declared before the server, so it is destroyed after it and the data directory outlives its
  // user.
  vorn::platform::fs::testing::TempDir dir("vorn-package-task-bench");
  auto made = vorn::bench::startWorkbench(dir.path() + "/data");
  if (!made) return 1;
  wb::Server& srv = *made;
  {
    // The connection is put straight into the store, under its lock. The schema name doubles as
    // connection ID: the map key, the credentials key after "local/" and the connectionId in the
    // export request must all agree.
    wb::repository& store = srv.workspaceStore();
    std::lock_guard lock(store.mu);
    store.workspaceLocked("local").Connections[schema] =
        vorn::domain::Connection{.ID = schema, .Name = schema, .Engine = "OceanBase", .Host = host,
                                 .Port = std::atoi(port.c_str()), .Username = user, .Databases = {schema},
                                 .Mode = "MySQL"};
    store.credentials["local/" + schema] = password;
  }

  std::vector<double> exports, validations;
  std::string rowCount;
  for (int r = 0; r < rounds; ++r) {
    const std::string n = std::to_string(r);
    auto start = std::chrono::steady_clock::now();
    // The round number keeps the request IDs of the rounds distinct. The time taken runs from the
    // submission to the moment polling sees the end of the task.
    std::string exported = runTask(srv, R"({"requestId":"bench-export-)" + n +
                                            R"(","kind":"export_package","syncKind":"data","name":"bench","source":)"
                                            R"({"connectionId":")" + schema + R"(","database":")" + schema +
                                            R"(","schema":")" + schema + R"("},"tables":["bench"]})");
    exports.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // The export's artifactId is what the validation below takes as its uploadId, so each round
    // validates the file it has just written.
    std::string artifact = member(exported, "artifactId");
    rowCount = member(exported, "rowCount");
    if (artifact.empty()) return 1;

    start = std::chrono::steady_clock::now();
    std::string validated = runTask(srv, R"({"requestId":"bench-validate-)" + n +
                                             R"(","kind":"validate_package","syncKind":"data","uploadId":")" +
                                             artifact + R"("})");
    validations.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // A failed task ends the run here, before anything is printed, so the medians cover complete
    // rounds only.
    if (member(validated, "snapshotId").empty()) return 1;
  }
  std::printf("%s rows x 20 columns on MariaDB, %d rounds (median)\n", rowCount.c_str(), rounds);
  std::printf("  export (capture, write, read-back)  %8.1f ms\n", median(exports));
  std::printf("  validation                          %8.1f ms\n", median(validations));
  // A peak never falls, so this one figure spans the setup and both tasks over all rounds.
  std::printf("  peak memory of the process          %8.1f MiB\n", peakMiB());
  return 0;
}
