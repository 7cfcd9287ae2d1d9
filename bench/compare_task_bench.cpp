// The data compare task as the workbench runs it: POST tasks with kind "compare_data", the task
// runner, the source capture, the target read, MakePlan, the plan file and the stored task,
// against dumping the same two tables with the database's own dump tool (pg_dump,
// mariadb-dump). The two sides alternate which goes first; the medians and their ratio are
// printed, then the peak memory of the process, the size of the plan file and of the
// workspace document after the last compare, and the peak once the task's full result has
// been answered once (GET tasks/{id}, which adds the plan tables from the plan file). Before
// that, the light views of the result: the summary and pages of 100 changes and statements.
// The whole answer goes to a writer that drops what it is given, as a socket would, and the
// growth of the resident peak over the answer is printed for it and for the answer put
// together in memory, its text built whole before it is written (Linux only: VmHWM reset
// through /proc/self/clear_refs).
// Same engine on both sides; MariaDB stands in for OceanBase, PostgreSQL for KingbaseES.
//
//   compare_task_bench [--engine=OceanBase|KingbaseES] [--rows=N] [--rounds=N]
//
// Each table has 20 columns and every row differs from the target in its 19 non-key columns.
// The tables are made on first use and kept. Run one engine and size per process to read the
// peak memory per case.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "workbench_bench_support.h"
#include "database/mysql/driver.h"
#include "database/postgres/driver.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/http/recorder.h"
#include "platform/json/writer.h"
#include "platform/sql/db.h"
#include "workbench/compare.h"
#include "workbench/server.h"
#include "workbench/tasks.h"

namespace {

using vorn::bench::call;
using vorn::bench::peakMiB;

using vorn::bench::env;
using vorn::bench::median;
using vorn::platform::Context;
namespace sql = vorn::platform::sql;
namespace wb = vorn::workbench;
namespace http = vorn::platform::http;

constexpr const char* kPGDatabase = "vorn_compare_task_bench";

// A reply that is counted and dropped, as a socket takes it.
class countingWriter : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (code == 0) code = status;
  }
  vorn::platform::Status Write(std::string_view data) override {
    WriteHeader(200);
    bytes += data.size();
    if (!data.empty()) last = data.back();
    return {};
  }
  vorn::platform::Status Flush() override { return {}; }
  vorn::platform::Status SetReadDeadline(http::Deadline) override { return {}; }
  vorn::platform::Status SetWriteDeadline(http::Deadline) override { return {}; }
  int StatusCode() const override { return code; }
  void Abort() override { aborted = true; }

  int code = 0;
  std::size_t bytes = 0;
  char last = 0;
  bool aborted = false;

 private:
  http::Header header_;
};

// The growth of the resident peak, in MiB, over `answer`: freed memory handed back first, the
// peak reset to what is resident now.
template <class F>
double peakGrowthMiB(F&& answer) {
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = vorn::bench::statusKB("VmRSS");
  answer();
  return (vorn::bench::statusKB("VmHWM") - before) / 1024.0;
}

// The whole answer of a task as it was put together before it was streamed: the plan tables
// read whole, copied into the result text, then compacted into the reply text, then written.
void inMemoryAnswer(http::ResponseWriter& w, wb::repository& store, wb::Task task) {
  std::string result = wb::planTaskResult(store, "local", task.Result).text;
  task.Result = {};
  vorn::platform::json::WriteOptions options;
  options.escapeHTML = true;
  options.sortKeys = true;
  auto text = vorn::platform::json::Marshal(task, options);
  text->pop_back();
  *text += ",\"result\":";
  vorn::platform::json::AppendCompactJSON(*text, result, true);
  result = {};
  *text += "}\n";
  (void)w.Write(*text);
}

struct server {
  std::string engine, host, port, user, password;
  bool mysql() const { return engine == "OceanBase"; }
};

// The 20 columns and the expression of each for row number `n` with every value moved by `d`.
std::string columnsSQL(bool mysql) {
  return mysql ? "id BIGINT PRIMARY KEY, i1 INT, i2 BIGINT, i3 SMALLINT, n1 DECIMAL(18,4), n2 DECIMAL(30,10), "
                 "f1 DOUBLE, s1 VARCHAR(64), s2 VARCHAR(255), s3 TEXT, s4 CHAR(12), t1 DATETIME(6), d1 DATE, "
                 "b1 VARBINARY(32), i4 INT, i5 BIGINT, s5 VARCHAR(40), s6 VARCHAR(40), n3 DECIMAL(12,2), "
                 "s7 VARCHAR(32) NULL"
               : "id bigint PRIMARY KEY, i1 integer, i2 bigint, i3 smallint, n1 numeric(18,4), n2 numeric(30,10), "
                 "f1 double precision, s1 varchar(64), s2 varchar(255), s3 text, s4 char(12), t1 timestamp(6), "
                 "d1 date, b1 bytea, i4 integer, i5 bigint, s5 varchar(40), s6 varchar(40), n3 numeric(12,2), "
                 "s7 varchar(32)";
}

std::string valuesSQL(bool mysql, int d) {
  const std::string n = mysql ? "seq" : "g";
  const std::string v = "(" + n + " + " + std::to_string(d) + ")";
  const std::string cat = mysql ? "CONCAT" : "concat";
  return n + ", " + v + " * 3, " + (mysql ? v : v + "::bigint") + " * 1000003, " + v + " % 30000, " + v + " / 7, " + v + " * 3.1415926535, " +
         v + " / 3.0, " + cat + "('name-', " + v + "), " + cat + "('a longer text value for row ', " + v +
         ", ' of the benchmark'), " + cat + "('文本 ', " + v + "), " + cat + "('c', " + v + " % 100000), " +
         (mysql ? "TIMESTAMP('2024-01-01') + INTERVAL " + v + " SECOND"
                : "timestamp '2024-01-01' + " + v + " * interval '1 second'") +
         ", " + (mysql ? "DATE('2000-01-01') + INTERVAL " + v + " % 9000 DAY" : "date '2000-01-01' + " + v + " % 9000") +
         ", " + (mysql ? "UNHEX(SHA2(" + v + ", 256))" : "sha256(" + v + "::text::bytea)") + ", " + v + " % 1000, " +
         v + " * 17, " + cat + "('x', " + v + "), " + cat + "('y', " + v + " * 2), " + v + " / 100, " +
         (mysql ? "IF(" + v + " % 5 = 0, NULL, CONCAT('n', " + v + "))"
                : "CASE WHEN " + v + " % 5 = 0 THEN NULL ELSE 'n' || " + v + " END");
}

std::string from(bool mysql, const std::string& db, int rows) {
  return mysql ? " FROM " + db + ".seq_1_to_" + std::to_string(rows)
               : " FROM generate_series(1, " + std::to_string(rows) + ") AS g";
}

vorn::platform::Result<sql::DB> adminDB(const server& s, const std::string& db) {
  if (s.mysql()) {
    vorn::database::mysql::Register();
    auto c = vorn::database::mysql::NewConfig();
    c.User = s.user;
    c.Passwd = s.password;
    c.Addr = s.host + ":" + s.port;
    return sql::DB::Open("mysql", c.FormatDSN());
  }
  auto c = vorn::database::postgres::NewConnector("postgresql://" + s.user + ":" + s.password + "@" + s.host + ":" +
                                                  s.port + "/" + db + "?sslmode=disable");
  if (!c) return vorn::platform::Fail(std::move(c.error()));
  return sql::DB::OpenDB(*c);
}

bool exec(sql::DB& db, const std::string& q) {
  auto r = db.ExecContext(Context::Background(), q);
  if (!r) std::fprintf(stderr, "%s: %s\n", q.substr(0, 80).c_str(), r.error().message().c_str());
  return static_cast<bool>(r);
}

// The schemas (databases on the MySQL protocol) of one size: source and changed target.
std::pair<std::string, std::string> names(int rows) {
  return {"vorn_ct_src_" + std::to_string(rows), "vorn_ct_dst_" + std::to_string(rows)};
}

bool prepare(const server& s, int rows) {
  if (!s.mysql()) {
    auto admin = adminDB(s, "postgres");
    if (!admin) return false;
    std::int64_t exists = 0;
    if (!admin->QueryRowContext(Context::Background(), "SELECT count(*) FROM pg_database WHERE datname = $1",
                                {kPGDatabase})
             .Scan(exists))
      return false;
    if (!exists && !exec(*admin, std::string("CREATE DATABASE ") + kPGDatabase)) return false;
    (void)admin->Close();
  }
  auto db = adminDB(s, kPGDatabase);
  if (!db) return false;
  auto [source, target] = names(rows);
  for (const auto& [schema, delta] : {std::pair{source, 0}, std::pair{target, 1}}) {
    std::int64_t have = -1;
    if (db->QueryRowContext(Context::Background(), "SELECT COUNT(*) FROM " + schema + ".bench").Scan(have) &&
        have == rows)
      continue;
    std::fprintf(stderr, "making %s.bench (%d rows)\n", schema.c_str(), rows);
    const std::string kind = s.mysql() ? "DATABASE " : "SCHEMA ";
    for (const std::string& q :
         {"DROP " + kind + "IF EXISTS " + schema + (s.mysql() ? "" : " CASCADE"), "CREATE " + kind + schema,
          "CREATE TABLE " + schema + ".bench (" + columnsSQL(s.mysql()) + ")",
          "INSERT INTO " + schema + ".bench SELECT " + valuesSQL(s.mysql(), delta) + from(s.mysql(), schema, rows)})
      if (!exec(*db, q)) return false;
  }
  (void)db->Close();
  return true;
}

bool dump(const server& s, int rows) {
  auto [source, target] = names(rows);
  for (const std::string& schema : {source, target}) {
    bool ok = s.mysql() ? vorn::bench::runQuiet({"mariadb-dump", "--no-defaults", "--quick", "--skip-lock-tables",
                                                 "-h", s.host, "-P", s.port, "-u", s.user, schema, "bench"},
                                                {"MYSQL_PWD=" + s.password})
                        : vorn::bench::runQuiet({"pg_dump", "-h", s.host, "-p", s.port, "-U", s.user, "-d",
                                                 kPGDatabase, "-t", schema + ".bench"},
                                                {"PGPASSWORD=" + s.password});
    if (!ok) return false;
  }
  return true;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}



// One compare task from submission to its final status; the task's identifier, empty on failure.
std::string compareTask(wb::Server& srv, const server& s, int rows, int round) {
  auto [source, target] = names(rows);
  const std::string db = s.mysql() ? "" : kPGDatabase;
  auto scope = [&](const std::string& schema) {
    return R"({"connectionId":")" + std::string(s.mysql() ? schema : "bench") + R"(","database":")" +
           (s.mysql() ? schema : db) + R"(","schema":")" + schema + R"("})";
  };
  auto accepted = call(srv, "POST", "tasks",
                       R"({"requestId":"bench-)" + std::to_string(round) + R"(-x","kind":"compare_data","source":)" +
                           scope(source) + R"(,"target":)" + scope(target) +
                           R"(,"tables":["bench"],"writeModes":{"bench":"upsert"}})");
  auto task = vorn::platform::json::Unmarshal<wb::Task>(accepted.Body);
  if (accepted.Code != 202 || !task) {
    std::fprintf(stderr, "not accepted: %s\n", accepted.Body.c_str());
    return {};
  }
  for (;;) {
    std::string status, message;
    {
      std::lock_guard lock(srv.workspaceStore().mu);
      const auto& t = srv.workspaceStore().state.Tasks.at(task->ID);
      status = t.Status;
      message = t.Message;
    }
    if (wb::terminal(status)) {
      if (status == "succeeded") return task->ID;
      std::fprintf(stderr, "the compare ended %s: %s\n", status.c_str(), message.c_str());
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine = "KingbaseES";
  int rows = 100000, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--engine=")) {
      engine = a.substr(9);
    } else if (a.starts_with("--rows=")) {
      rows = std::atoi(a.c_str() + 7);
    } else if (a.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else {
      std::fprintf(stderr, "usage: compare_task_bench [--engine=OceanBase|KingbaseES] [--rows=N] [--rounds=N]\n");
      return 2;
    }
  }
  const char* p = engine == "OceanBase" ? "VORN_MYSQL_" : "VORN_PG_";
  auto var = [&](const char* name, const char* fallback = "") { return env((std::string(p) + name).c_str(), fallback); };
  server s{engine, var("HOST", "127.0.0.1"), var("PORT"), var("USER"), var("PASSWORD")};
  if (s.port.empty()) {
    std::fprintf(stderr, "%s: no test server (run scripts/dbs start)\n", engine.c_str());
    return 1;
  }
  if (!prepare(s, rows)) return 1;

  vorn::platform::fs::testing::TempDir dir("vorn-compare-task-bench");
  auto made = vorn::bench::startWorkbench(dir.path() + "/data");
  if (!made) return 1;
  wb::Server& srv = *made;
  {
    auto [source, target] = names(rows);
    wb::repository& store = srv.workspaceStore();
    std::lock_guard lock(store.mu);
    for (const std::string& id : s.mysql() ? std::vector<std::string>{source, target} : std::vector<std::string>{"bench"}) {
      vorn::domain::Connection c{.ID = id, .Name = id, .Engine = engine, .Host = s.host, .Port = std::atoi(s.port.c_str()),
                                 .Username = s.user, .Databases = {s.mysql() ? id : kPGDatabase},
                                 .Mode = s.mysql() ? "MySQL" : ""};
      store.workspaceLocked("local").Connections[id] = c;
      store.credentials["local/" + id] = s.password;
    }
  }

  std::vector<double> product, client;
  std::string last;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      auto start = std::chrono::steady_clock::now();
      if ((side == 0) == (r % 2 == 0)) {
        last = compareTask(srv, s, rows, r);
        if (last.empty()) return 1;
        product.push_back(msSince(start));
      } else {
        if (!dump(s, rows)) {
          std::fprintf(stderr, "the dump tool failed\n");
          return 1;
        }
        client.push_back(msSince(start));
      }
    }
  }
  const double compareMs = median(product), dumpMs = median(client);
  const double peak = peakMiB();
  std::uintmax_t planBytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/data/plans")) planBytes = e.file_size();
  const auto workspaceBytes = std::filesystem::file_size(dir.path() + "/data/workspace.json");
  // The light views, before the full answer raises the peak: the summary, and pages of 100 at
  // the start, the middle and the end of the changes and of the preview statements.
  std::vector<double> summaryMs, pageMs;
  std::size_t summaryBytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    auto summary = call(srv, "GET", "tasks/" + last + "?view=summary");
    summaryMs.push_back(msSince(start));
    summaryBytes = summary.Body.size();
    if (summary.Code != 200) {
      std::fprintf(stderr, "summary: %d %s\n", summary.Code, summary.Body.substr(0, 200).c_str());
      return 1;
    }
    for (const char* list : {"data", "dataSql"}) {
      for (int offset : {0, rows / 2, rows - 100}) {
        start = std::chrono::steady_clock::now();
        auto page = call(srv, "GET",
                         "tasks/" + last + "/result?table=bench&list=" + list + "&offset=" + std::to_string(offset) +
                             "&limit=100");
        pageMs.push_back(msSince(start));
        if (page.Code != 200) {
          std::fprintf(stderr, "page: %d %s\n", page.Code, page.Body.substr(0, 200).c_str());
          return 1;
        }
      }
    }
  }
  const double viewsPeak = peakMiB();
  wb::repository& repo = srv.workspaceStore();
  wb::Task task;
  {
    std::lock_guard lock(repo.mu);
    task = static_cast<const wb::Task&>(repo.state.Tasks.at(last));
  }
  // Interleaved, so that neither always meets the other's leftovers.
  std::vector<double> streamedGrowth, inMemoryGrowth;
  std::vector<double> streamedMs, inMemoryMs;
  countingWriter full, whole;
  for (int r = 0; r < std::max(rounds, 2); ++r) {
    for (int side = 0; side < 2; ++side) {
      auto start = std::chrono::steady_clock::now();
      if ((side == 0) == (r % 2 == 0)) {
        full = countingWriter();
        auto req = vorn::platform::http::NewTestRequest("GET", "/api/v1/tasks/" + last);
        streamedGrowth.push_back(peakGrowthMiB([&] { srv.ServeHTTP(full, req); }));
        streamedMs.push_back(msSince(start));
      } else {
        whole = countingWriter();
        inMemoryGrowth.push_back(peakGrowthMiB([&] { inMemoryAnswer(whole, repo, task); }));
        inMemoryMs.push_back(msSince(start));
      }
    }
  }
  if (full.code != 200 || full.aborted || full.bytes != whole.bytes) {
    std::fprintf(stderr, "full answer: %d, %zu bytes against %zu in memory\n", full.code, full.bytes, whole.bytes);
    return 1;
  }
  std::printf("%-10s %6d rows x 20, every row changed: compare task %8.1f ms, dump tool %7.1f ms, ratio %.2f\n",
              engine.c_str(), rows, compareMs, dumpMs, dumpMs > 0 ? compareMs / dumpMs : 0);
  std::printf("peak memory %.0f MiB; plan file %.1f MiB; workspace document after %d compares %.1f KiB\n", peak,
              planBytes / 1048576.0, rounds, workspaceBytes / 1024.0);
  std::printf("summary answer %.1f ms (median, %.1f KiB); page of 100 %.1f ms (median), %.1f ms (slowest); "
              "peak memory after the views %.0f MiB\n",
              median(summaryMs), summaryBytes / 1024.0, median(pageMs), *std::max_element(pageMs.begin(), pageMs.end()),
              viewsPeak);
  // The peak itself is reset by the measure: only its growth is told.
  std::printf("full task result answered: %.1f MiB\n", full.bytes / 1048576.0);
  std::printf("resident peak growth over one whole answer: streamed %.1f MiB (%.0f ms), put together in memory "
              "%.1f MiB (%.0f ms) (medians)\n",
              median(streamedGrowth), median(streamedMs), median(inMemoryGrowth), median(inMemoryMs));
  return 0;
}
