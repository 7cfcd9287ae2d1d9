// The crash program killed at each point of an apply and started again on the same data
// directory, for structure and data plans on PostgreSQL (as KingbaseES) and MariaDB (as
// OceanBase): the document loads, the task is found as the point left it, and the target either
// as before the write or as planned — except where the engine cannot hold a write in one
// transaction, which a case pins as it is. A task left awaiting verification is then settled by
// "verify_plan", and after it the target takes a new apply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/adapter.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/json/record.h"
#include "support/databases.h"
#include "transfer/verify.h"
#include "workbench/compare.h"
#include "workbench/crash_program.h"
#include "workbench/guarded_write.h"
#include "workbench/scope.h"
#include "workbench/store.h"
#include "workbench/task_record.h"

namespace vorn::workbench {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::crashServer;
using testing::request;

constexpr const char* kPGDatabase = "vorn_crash_apply_pg";

// Saves of the workspace document in the armed run, in order: the program's start, the
// connection, the accepted task, the task running, the target's reservation, the phase
// "正在应用", the intent, the phase "读回目标核验", the checkpoint.
constexpr int intentSave = 7;
constexpr int checkpointSave = 9;
std::string nth(const char* point, int n) { return std::string(point) + ":" + std::to_string(n); }

enum class engine { pg, mysql };
enum class plan { structure, data, truncateInsert };
enum class targetState { before, planned, neither };

struct crashCase {
  std::string name;
  engine db;
  plan kind;
  std::string fault;
  bool intent;        // the intent was stored before the point, so the task awaits verification
  targetState state;  // the target after the restart
};

// The points of one plan, where `statement` is a point amid its statements.
std::vector<crashCase> pointsOf(const std::string& prefix, engine db, plan kind, const std::string& statement) {
  using S = targetState;
  return {
      {prefix + "IntentSaved", db, kind, "intent-saved", true, S::before},
      {prefix + "Statement", db, kind, statement, true, S::before},
      {prefix + "BeforeCommit", db, kind, "before-commit", true, S::before},
      {prefix + "AfterCommit", db, kind, "after-commit", true, S::planned},
      {prefix + "CheckpointSaved", db, kind, "checkpoint-saved", false, S::planned},
      {prefix + "IntentHalfWritten", db, kind, nth("store-write", intentSave), false, S::before},
      {prefix + "IntentRenamed", db, kind, nth("store-renamed", intentSave), true, S::before},
      // The checkpoint clears the intent only once its document is in place.
      {prefix + "CheckpointHalfWritten", db, kind, nth("store-write", checkpointSave), true, S::planned},
      {prefix + "CheckpointRenamed", db, kind, nth("store-renamed", checkpointSave), false, S::planned},
  };
}

std::vector<crashCase> allCases() {
  std::vector<crashCase> cases;
  for (auto&& list : {pointsOf("PGStructure", engine::pg, plan::structure, "statement:1"),
                      pointsOf("PGData", engine::pg, plan::data, "statement:2"),
                      pointsOf("MySQLData", engine::mysql, plan::data, "statement:2"),
                      pointsOf("MySQLTruncateInsert", engine::mysql, plan::truncateInsert, "statement:2")})
    cases.insert(cases.end(), list.begin(), list.end());
  // DDL on the MySQL protocol commits statement by statement: killed after the first of two
  // added columns, the table is neither as before nor as planned.
  cases.push_back({"MySQLStructureAfterItsFirstStatement", engine::mysql, plan::structure, "statement:1", true,
                   targetState::neither});
  return cases;
}

// The task once terminal, or as it stands after 30 s.
Task finished(const std::string& addr, const std::string& id) {
  Task t;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    auto got = request(addr, "GET", "/api/v1/tasks/" + id);
    if (got && got->status == 200) {
      auto parsed = platform::json::Unmarshal<Task>(got->body);
      if (parsed) t = std::move(*parsed);
      if (terminal(t.Status)) return t;
    }
    std::this_thread::sleep_for(20ms);
  }
  return t;
}

std::string submit(const std::string& addr, const taskRequest& r) {
  auto body = platform::json::Marshal(r);
  EXPECT_TRUE(body);
  auto got = request(addr, "POST", "/api/v1/tasks", body.value_or(""));
  if (!got || got->status != 202) return "";
  auto task = platform::json::Unmarshal<Task>(got->body);
  return task ? task->ID : "";
}

// What the restarted program and the target show about the killed apply.
struct observed {
  Task task;
  std::optional<applyIntent> intent;  // the task's pending intent, when it has one
  std::string fingerprint;            // of the target table as read after the restart
  std::optional<platform::Error> verified;  // VerifyTable of the plan against that table
};

class CrashApply : public ::testing::TestWithParam<crashCase> {
 protected:
  void SetUp() override {
    const crashCase& c = GetParam();
    std::string id = c.name;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (c.db == engine::pg) {
      auto pg = testsupport::pgServer();
      if (!pg) {
        if (testsupport::inCI()) FAIL() << "no PostgreSQL test server (VORN_PG_PORT)";
        GTEST_SKIP() << "no PostgreSQL test server configured (run scripts/dbs start)";
      }
      platform::sql::DB admin = testsupport::openPG(*pg, "postgres");
      auto tx = testsupport::setupLock(admin, 7710313);
      ASSERT_TRUE(tx) << tx.error().message();
      testsupport::ensurePGDatabases(admin, {kPGDatabase});
      ASSERT_TRUE(tx->Commit());
      (void)admin.Close();
      conn_ = {.ID = "target", .Name = "target", .Engine = "KingbaseES", .Host = pg->host, .Port = pg->port,
               .Username = pg->user, .Databases = {kPGDatabase}};
      password_ = pg->password;
      src_ = {"target", kPGDatabase, "s_" + id};
      dst_ = {"target", kPGDatabase, "d_" + id};
      admin_.emplace(testsupport::openPG(*pg, kPGDatabase));
      for (const auto& s : {src_.Schema, dst_.Schema}) run("DROP SCHEMA IF EXISTS " + s + " CASCADE; CREATE SCHEMA " + s);
    } else {
      auto my = testsupport::mysqlServer();
      if (!my) {
        if (testsupport::inCI()) FAIL() << "no MariaDB test server (VORN_MYSQL_PORT)";
        GTEST_SKIP() << "no MariaDB test server configured (run scripts/dbs start)";
      }
      auto opened = testsupport::openMySQL(*my);
      ASSERT_TRUE(opened) << opened.error().message();
      admin_.emplace(std::move(*opened));
      const std::string s = "vorn_xs_" + id, d = "vorn_xd_" + id;
      for (const auto& db : {s, d}) run("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db);
      // One connection reaches both databases; a scope names its database.
      conn_ = {.ID = "target", .Name = "target", .Engine = "OceanBase", .Host = my->host, .Port = my->port,
               .Username = my->user, .Databases = {d, s}, .Mode = "MySQL"};
      password_ = my->password;
      src_ = {"target", s, s};
      dst_ = {"target", d, d};
    }
  }
  void TearDown() override {
    if (!admin_) return;
    if (GetParam().db == engine::mysql)
      for (const auto& db : {src_.Schema, dst_.Schema}) (void)admin_->ExecContext(bg_, "DROP DATABASE IF EXISTS " + db);
    (void)admin_->Close();
  }

  void run(const std::string& q) {
    // The MariaDB driver runs one statement at a time.
    for (size_t from = 0; from < q.size();) {
      size_t end = q.find("; ", from);
      if (end == std::string::npos) end = q.size();
      testsupport::exec(*admin_, q.substr(from, end - from));
      from = end + 2;
    }
  }
  std::string src(const std::string& table) { return src_.Schema + "." + table; }
  std::string dst(const std::string& table) { return dst_.Schema + "." + table; }

  // The source and the target of the case's plan: a structure plan adds two columns, a data plan
  // updates one row and inserts two, truncate-insert replaces two rows by three.
  void prepare(plan kind) {
    const std::string text = GetParam().db == engine::pg ? "text" : "VARCHAR(20)";
    if (kind == plan::structure) {
      run("CREATE TABLE " + src("t") + " (id INT PRIMARY KEY, note " + text + ", a INT, b INT)");
      run("CREATE TABLE " + dst("t") + " (id INT PRIMARY KEY, note " + text + ")");
      return;
    }
    for (const auto& t : {src("t"), dst("t")}) run("CREATE TABLE " + t + " (id INT PRIMARY KEY, note " + text + ")");
    run("INSERT INTO " + src("t") + " VALUES (1, 'x'), (2, 'y'), (3, 'z')");
    run(kind == plan::data ? "INSERT INTO " + dst("t") + " VALUES (1, 'old')"
                           : "INSERT INTO " + dst("t") + " VALUES (7, 'old'), (8, 'old')");
  }
  // Gives the source something more to write, so that a second apply reaches its reservation.
  void extendSource(plan kind) {
    run(kind == plan::structure ? "ALTER TABLE " + src("t") + " ADD COLUMN late INT"
                                : "INSERT INTO " + src("t") + " VALUES (4, 'w')");
  }

  // Saves the connection with its password, which the program holds in memory only.
  void connect(const std::string& addr) {
    auto conn = platform::json::Marshal(conn_);
    ASSERT_TRUE(conn);
    auto saved = request(addr, "POST", "/api/v1/connections",
                         R"({"connection":)" + *conn + R"(,"password":")" + password_ + R"("})");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
  }
  // The plan of table t; its identifier.
  std::string compare(const std::string& addr, plan kind) {
    taskRequest r{.RequestID = newID(), .Kind = kind == plan::structure ? "compare_structure" : "compare_data",
                  .Source = src_, .Target = dst_, .Tables = std::vector<std::string>{"t"}};
    if (kind == plan::truncateInsert) r.WriteModes = {{"t", "truncate-insert"}};
    Task t = finished(addr, submit(addr, r));
    EXPECT_EQ(t.Status, "succeeded") << t.Message;
    auto result = platform::json::Unmarshal<compareResult>(t.Result.text);
    return result ? result->PlanID : "";
  }
  std::string apply(const std::string& addr, const std::string& planID) {
    return submit(addr, taskRequest{.RequestID = newID(), .Kind = "apply_plan", .PlanID = planID,
                                    .Tables = std::vector<std::string>{"t"}});
  }

  // The target table as the plan's kind reads it.
  platform::Result<domain::DbTable> readTarget(const savedPlan& p) {
    auto adapter = database::Open(bg_, conn_, password_, dst_.Database);
    if (!adapter) return platform::Fail(adapter.error());
    auto read = tableState(bg_, *adapter, nullptr, dst_, "t", p.Config.Kind, true);
    (void)adapter->Close();
    if (!read) return platform::Fail(read.error());
    return std::move(**read);
  }
  std::string fingerprint(const savedPlan& p) {
    auto table = readTarget(p);
    EXPECT_TRUE(table) << table.error().message();
    if (!table) return "";
    auto fp = transfer::Fingerprint(*table);
    EXPECT_TRUE(fp) << fp.error().message();
    return fp.value_or("");
  }

  // A killed session keeps its locks until the server has noticed the closed socket; the target
  // is read, and written again, only after that.
  void awaitDeadSessions() {
    const std::string q =
        GetParam().db == engine::pg
            ? "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation JOIN pg_namespace n ON "
              "n.oid = c.relnamespace WHERE n.nspname = '" + dst_.Schema + "' AND l.pid <> pg_backend_pid()"
            : "SELECT count(*) FROM information_schema.PROCESSLIST WHERE DB = '" + dst_.Schema +
                  "' AND ID <> CONNECTION_ID()";
    std::int64_t left = -1;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      ASSERT_TRUE(admin_->QueryRowContext(bg_, q).Scan(left));
      if (left == 0) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << left << " sessions of the killed program are still on the target";
  }

  // Everything the restart left, checked for the case; a pending task is then settled by its
  // verification, after which the target takes a new apply.
  void expectRestartState(const crashCase& c, const std::string& addr, const observed& o, const std::string& before) {
    EXPECT_EQ(o.task.Status, c.intent ? "verification_required" : "failed");
    EXPECT_EQ(o.task.Message, c.intent ? "服务重启，最后一次数据库变更结果待核验。" : "服务重启，任务已停止。");
    EXPECT_EQ(o.intent.has_value(), c.intent);
    if (o.intent) {
      EXPECT_EQ(o.intent->Table, "t");
      EXPECT_EQ(o.intent->BeforeHash, before);
    }
    switch (c.state) {
      case targetState::before:
        EXPECT_EQ(o.fingerprint, before);
        break;
      case targetState::planned:
        EXPECT_FALSE(o.verified) << o.verified->message();
        break;
      case targetState::neither:
        EXPECT_NE(o.fingerprint, before);
        EXPECT_TRUE(o.verified) << "the target is as planned";
        break;
    }
    connect(addr);
    extendSource(c.kind);
    if (c.intent) {
      const std::string other = compare(addr, c.kind);
      ASSERT_FALSE(other.empty());
      Task second = finished(addr, apply(addr, other));
      EXPECT_EQ(second.Status, "failed");
      EXPECT_EQ(second.Message, "该目标库有任务正在执行或待核验。");
      settle(c, addr, o.task.ID);
    }
    // Settled or never pending, the task holds the target no longer. A plan starts once, so
    // the next apply has a plan of its own.
    const std::string next = compare(addr, c.kind);
    ASSERT_FALSE(next.empty());
    Task applied = finished(addr, apply(addr, next));
    EXPECT_EQ(applied.Status, "succeeded") << applied.Message;
    auto tasks = request(addr, "GET", "/api/v1/tasks");
    ASSERT_TRUE(tasks);
    EXPECT_THAT(tasks->body, ::testing::Not(::testing::HasSubstr(R"("status":"verification_required")")));
  }

  // "verify_plan" of the apply task: the target as before books the table failed, as planned
  // applied; in neither state the task keeps awaiting verification until the user's check.
  void settle(const crashCase& c, const std::string& addr, const std::string& applyID) {
    auto verifyBy = [&](bool manual) {
      return finished(addr, submit(addr, taskRequest{.RequestID = newID(), .Kind = "verify_plan",
                                                     .OriginalTaskID = applyID, .ManuallyChecked = manual}));
    };
    Task v = verifyBy(false);
    if (c.state == targetState::neither) {
      EXPECT_EQ(v.Status, "failed");
      EXPECT_EQ(v.Message, "目标状态与写入前或计划结果均不同，保留待核验。");
      EXPECT_EQ(finished(addr, applyID).Status, "verification_required");
      v = verifyBy(true);
    }
    EXPECT_EQ(v.Status, "succeeded") << v.Message;
    const Task settled = finished(addr, applyID);
    auto record = platform::json::Unmarshal<domain::SyncRecord>(settled.Result.text);
    ASSERT_TRUE(record) << settled.Result.text;
    ASSERT_FALSE(record->Results.empty());
    const domain::TableResult& t = record->Results.back();
    EXPECT_EQ(t.Table, "t");
    switch (c.state) {
      case targetState::before:
        EXPECT_EQ(settled.Status, "failed");
        EXPECT_EQ(t.Status, "failed");
        EXPECT_EQ(t.Message, "已读回并确认目标保持写入前状态。");
        break;
      case targetState::planned:
        EXPECT_EQ(settled.Status, "succeeded");
        EXPECT_EQ(t.Status, "applied");
        break;
      case targetState::neither:
        EXPECT_EQ(settled.Status, "failed");
        EXPECT_EQ(settled.Phase, "已人工确认");
        EXPECT_EQ(t.Status, "failed");
        EXPECT_EQ(t.Message, "目标状态无法自动核验，已按人工确认结束待核验。");
        break;
    }
  }

  Context bg_ = Context::Background();
  std::optional<platform::sql::DB> admin_;
  domain::Connection conn_;
  std::string password_;
  domain::Scope src_, dst_;
};

TEST_P(CrashApply, ARestartFindsTheTaskAndTheTargetAsThePointLeftThem) {
  const crashCase& c = GetParam();
  prepare(c.kind);
  platform::fs::testing::TempDir tmp;
  ASSERT_TRUE(tmp.created());
  const std::string dir = tmp.path() + "/data";
  std::string planID;
  {
    crashServer first(dir);
    const std::string addr = first.address();
    ASSERT_FALSE(addr.empty());
    connect(addr);
    planID = compare(addr, c.kind);
    ASSERT_FALSE(planID.empty());
  }
  repository files(dir, {});
  auto p = getPlan(files, "local", planID);
  ASSERT_TRUE(p) << p.error().message();
  const std::string before = fingerprint(*p);
  ASSERT_FALSE(before.empty());

  std::string taskID;
  {
    crashServer armed(dir, c.fault);
    const std::string addr = armed.address();
    ASSERT_FALSE(addr.empty());
    connect(addr);
    taskID = apply(addr, planID);
    ASSERT_FALSE(taskID.empty());
    EXPECT_EQ(armed.wait().Signal, SIGKILL);
  }
  awaitDeadSessions();

  crashServer again(dir);
  const std::string addr = again.address();
  ASSERT_FALSE(addr.empty()) << "the document did not load";
  observed o;
  o.task = finished(addr, taskID);
  {
    // The pending intent is the server's own; the answers about a task leave it out.
    diskState document;
    ASSERT_TRUE(readJSONFile(dir + "/workspace.json", document));
    const std::string& pending = document.Tasks[taskID].Pending;
    if (!pending.empty()) {
      auto intent = platform::json::Unmarshal<applyIntent>(pending);
      ASSERT_TRUE(intent) << pending;
      o.intent = std::move(*intent);
    }
  }
  o.fingerprint = fingerprint(*p);
  auto read = readTarget(*p);
  ASSERT_TRUE(read) << read.error().message();
  if (auto st = transfer::VerifyTable(p->Tables.at(0), p->Config, *read); !st) o.verified = st.error();
  expectRestartState(c, addr, o, before);
}

INSTANTIATE_TEST_SUITE_P(Points, CrashApply, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<crashCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::workbench
