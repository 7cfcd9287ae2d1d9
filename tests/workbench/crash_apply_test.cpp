// The crash program killed at a point of an apply on PostgreSQL (as KingbaseES) and started again
// on the same data directory: the task is found as the point left it, and the target either as
// before the write or as planned.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/fs/temp_dir_testing.h"
#include "platform/http/test_client_test.h"
#include "platform/json/record.h"
#include "platform/process/process.h"
#include "workbench/crash_program.h"
#include "support/databases.h"
#include "workbench/compare.h"
#include "workbench/task_record.h"

namespace vorn::workbench {
namespace {

using namespace std::chrono_literals;
namespace process = platform::process;

constexpr const char* kDB = "vorn_crash_apply_pg";

using testing::crashServer;
using testing::request;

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

std::string submit(const std::string& addr, const std::string& body) {
  auto got = request(addr, "POST", "/api/v1/tasks", body);
  if (!got || got->status != 202) return "";
  auto task = platform::json::Unmarshal<Task>(got->body);
  return task ? task->ID : "";
}

class CrashApplyPG : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = testsupport::pgServer();
    if (!pg) {
      if (testsupport::inCI()) FAIL() << "no PostgreSQL test server (VORN_PG_PORT)";
      GTEST_SKIP() << "no PostgreSQL test server configured (run scripts/dbs start)";
    }
    pg_ = *pg;
    platform::sql::DB admin = testsupport::openPG(pg_, "postgres");
    std::int64_t exists = 0;
    ASSERT_TRUE(admin.QueryRowContext(platform::Context::Background(),
                                      "SELECT count(*) FROM pg_database WHERE datname = $1", {kDB})
                    .Scan(exists));
    if (!exists) testsupport::exec(admin, std::string("CREATE DATABASE ") + kDB);
    (void)admin.Close();
    db_.emplace(testsupport::openPG(pg_, kDB));
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }
  void run(const std::string& q) { testsupport::exec(*db_, q); }
  std::int64_t rows() {
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRowContext(platform::Context::Background(), "SELECT count(*) FROM d_crash.t").Scan(n));
    return n;
  }
  // Saves the connection with its password (held in memory only, so again after each start).
  void connect(const std::string& addr) {
    const std::string body = R"({"connection":{"id":"kb","name":"kb","engine":"KingbaseES","host":")" + pg_.host +
                             R"(","port":)" + std::to_string(pg_.port) + R"(,"username":")" + pg_.user +
                             R"(","databases":[")" + kDB + R"("]},"password":")" + pg_.password + R"("})";
    auto saved = request(addr, "POST", "/api/v1/connections", body);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
  }
  // A data plan of table t from s_crash into d_crash; its identifier.
  std::string compare(const std::string& addr) {
    const std::string id = submit(addr, R"({"requestId":")" + newID() + R"(","kind":"compare_data",)" +
                                            R"("source":{"connectionId":"kb","database":")" + kDB +
                                            R"(","schema":"s_crash"},"target":{"connectionId":"kb","database":")" +
                                            kDB + R"(","schema":"d_crash"},"tables":["t"]})");
    EXPECT_FALSE(id.empty());
    Task t = finished(addr, id);
    EXPECT_EQ(t.Status, "succeeded") << t.Message;
    auto result = platform::json::Unmarshal<compareResult>(t.Result.text);
    return result ? result->PlanID : "";
  }
  std::string applyBody(const std::string& plan) {
    return R"({"requestId":")" + newID() + R"(","kind":"apply_plan","planId":")" + plan + R"(","tables":["t"]})";
  }

  testsupport::PGServer pg_;
  std::optional<platform::sql::DB> db_;
};

TEST_F(CrashApplyPG, ARestartFindsTheTaskAndTheTargetAsThePointLeftThem) {
  const struct {
    std::string fault;
    bool intent;   // the intent was saved before the point
    bool planned;  // the write committed before the point
  } cases[] = {
      {"intent-saved", true, false},   {"statement:1", true, false}, {"before-commit", true, false},
      {"after-commit", true, true},    {"checkpoint-saved", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    run("DROP SCHEMA IF EXISTS s_crash CASCADE; DROP SCHEMA IF EXISTS d_crash CASCADE");
    run("CREATE SCHEMA s_crash; CREATE SCHEMA d_crash");
    run("CREATE TABLE s_crash.t (id int PRIMARY KEY, note text); CREATE TABLE d_crash.t (id int PRIMARY KEY, note text)");
    run("INSERT INTO s_crash.t VALUES (1, 'x'), (2, 'y'), (3, 'z')");
    platform::fs::testing::TempDir tmp;
    ASSERT_TRUE(tmp.created());
    const std::string dir = tmp.path() + "/data";
    std::string plan;
    {
      crashServer first(dir);
      const std::string addr = first.address();
      ASSERT_FALSE(addr.empty());
      connect(addr);
      plan = compare(addr);
      ASSERT_FALSE(plan.empty());
    }
    std::string task;
    {
      crashServer armed(dir, c.fault);
      const std::string addr = armed.address();
      ASSERT_FALSE(addr.empty());
      connect(addr);
      task = submit(addr, applyBody(plan));
      ASSERT_FALSE(task.empty());
      EXPECT_EQ(armed.wait().Signal, SIGKILL);
    }
    crashServer again(dir);
    const std::string addr = again.address();
    ASSERT_FALSE(addr.empty()) << "the document did not load";
    Task t = finished(addr, task);
    EXPECT_EQ(t.Status, c.intent ? "verification_required" : "failed");
    EXPECT_EQ(t.Message, c.intent ? "服务重启，最后一次数据库变更结果待核验。" : "服务重启，任务已停止。");
    EXPECT_EQ(rows(), c.planned ? 3 : 0);

    if (c.intent) {
      // The dead client's session may still hold the table for a moment; the reservation does not
      // depend on it.
      connect(addr);
      run("INSERT INTO s_crash.t VALUES (4, 'w')");  // something left to write either way
      const std::string other = compare(addr);
      ASSERT_FALSE(other.empty());
      Task second = finished(addr, submit(addr, applyBody(other)));
      EXPECT_EQ(second.Status, "failed");
      EXPECT_EQ(second.Message, "该目标库有任务正在执行或待核验。");
    }
  }
}

}  // namespace
}  // namespace vorn::workbench
