// The apply task through the task API on MariaDB used as OceanBase: plans made by the real
// compare between two databases, then applied, with the record, the task's end, its pending
// intent and the target's reservation checked.
#include "workbench/compare_live.h"
#include "workbench/guarded_write.h"

namespace vorn::workbench {
namespace {

using platform::Context;
using names = std::vector<std::string>;

struct applied {
  Task task;
  std::string pending;
  domain::SyncRecord record;  // empty when the task has no record
};

class MySQLApply : public testing::onMySQL<testing::compareLive> {
 protected:
  MySQLApply() : onMySQL("vorn_a") {}

  // Tables a, b and c of three rows in the source; empty copies in the target.
  void threeTables() {
    for (const char* t : {"a", "b", "c"}) {
      for (const auto& db : {src, dst}) run("CREATE TABLE " + db + "." + t + " (id INT PRIMARY KEY, note VARCHAR(20))");
      run("INSERT INTO " + src + "." + t + " VALUES (1, 'x'), (2, 'y'), (3, 'z')");
    }
  }
  // A trigger on the target table that runs `body` before each inserted row.
  void trigger(const std::string& table, const std::string& body) {
    run("CREATE TRIGGER " + dst + "." + table + "_trg BEFORE INSERT ON " + dst + "." + table + " FOR EACH ROW " + body);
  }

  savedPlan plan(names tables, std::map<std::string, std::string> modes = {}) {
    return planOf(taskRequest{.Kind = "compare_data",
                              .Source = {src, src, src},
                              .Target = {dst, dst, dst},
                              .Tables = std::move(tables),
                              .WriteModes = std::move(modes)});
  }

  applied submit(const std::string& planID, names tables) {
    taskRequest r{.RequestID = newID(), .Kind = "apply_plan", .PlanID = planID, .Tables = std::move(tables)};
    auto body = platform::json::Marshal(r);
    EXPECT_TRUE(body);
    auto accepted = call("POST", "tasks", *body);
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    applied out;
    out.task = finished(accepted.task().ID, {}, std::chrono::seconds(60));
    {
      std::lock_guard lock(store().mu);
      out.pending = store().state.Tasks[out.task.ID].Pending;
    }
    if (!out.task.Result.text.empty()) {
      auto record = platform::json::Unmarshal<domain::SyncRecord>(out.task.Result.text);
      EXPECT_TRUE(record) << out.task.Result.text;
      if (record) out.record = std::move(*record);
    }
    return out;
  }

  // Each table's outcome; a failed table's message is the write's own error, so only its
  // uncertainty shows.
  static std::string outcomes(const domain::SyncRecord& r) {
    std::string out;
    for (const auto& t : r.Results) {
      out += t.Table + ":" + t.Status + ":";
      out += t.Status != "failed" ? t.Message : t.Message.starts_with("待核验 · ") ? "待核验" : "";
      out += ";";
    }
    return out;
  }
  std::int64_t count(const std::string& table) {
    std::int64_t n = -1;
    EXPECT_TRUE(raw_->QueryRowContext(Context::Background(), "SELECT count(*) FROM " + dst + "." + table).Scan(n));
    return n;
  }

};

TEST_F(MySQLApply, TableOutcomesDecideTheRecordAndTheTask) {
  struct outcome {
    const char* name;
    std::string table, trigger;  // a trigger on the target's table
    std::string task, record, results;
    bool pending;
  } cases[] = {
      {"all applied", "", "", "succeeded", "success",
       "a:applied:已应用并读回核验;b:applied:已应用并读回核验;c:applied:已应用并读回核验;", false},
      {"first fails", "a", "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'", "failed", "failed",
       "a:failed:;b:skipped:未执行;c:skipped:未执行;", false},
      {"second fails", "b", "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'", "partially_applied", "partial",
       "a:applied:已应用并读回核验;b:failed:;c:skipped:未执行;", false},
      // The write commits; the read-back then finds another value.
      {"read-back differs", "a", "SET NEW.note = 'changed'", "verification_required", "failed",
       "a:failed:待核验;b:skipped:未执行;c:skipped:未执行;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& db : {src, dst}) {
      run("DROP DATABASE " + db);
      run("CREATE DATABASE " + db + " CHARACTER SET utf8mb4");
    }
    threeTables();
    if (!c.table.empty()) trigger(c.table, c.trigger);
    const savedPlan p = plan({"a", "b", "c"});
    auto got = submit(p.ID, {"c", "b", "a"});
    EXPECT_EQ(got.task.Status, c.task) << got.task.Message;
    EXPECT_EQ(got.record.Status, c.record);
    EXPECT_EQ(outcomes(got.record), c.results);
    EXPECT_EQ(got.pending.empty(), !c.pending) << got.pending;
    EXPECT_EQ(got.record.RowsInserted, 3 * got.record.Applied);

    // Only a task awaiting verification keeps its target.
    run("INSERT INTO " + src + ".c VALUES (4, 'w')");
    const savedPlan again = plan({"c"});
    auto second = submit(again.ID, {"c"});
    EXPECT_EQ(second.task.Status, c.pending ? "failed" : "succeeded") << second.task.Message;
    if (c.pending) {
      EXPECT_EQ(second.task.Message, "该目标库有任务正在执行或待核验。");
    }
  }
}

TEST_F(MySQLApply, TruncateInsertSumsTheClearedRowsAndForeignKeysOrderTheTables) {
  // a and b are replaced; b_parent is referenced by a_child, so it is written first although
  // its name sorts later.
  for (const auto& db : {src, dst}) {
    for (const char* t : {"a", "b", "b_parent"})
      run("CREATE TABLE " + db + "." + t + " (id INT PRIMARY KEY, note VARCHAR(20))");
    run("CREATE TABLE " + db + ".a_child (id INT PRIMARY KEY, parent INT, FOREIGN KEY (parent) REFERENCES " + db +
        ".b_parent (id))");
  }
  for (const char* t : {"a", "b", "b_parent"}) run("INSERT INTO " + src + "." + t + " VALUES (1, 'x'), (2, 'y')");
  run("INSERT INTO " + src + ".a_child VALUES (1, 1), (2, 2), (3, 2)");
  run("INSERT INTO " + dst + ".a VALUES (7, 'old'), (8, 'old')");
  run("INSERT INTO " + dst + ".b VALUES (9, 'old')");
  const savedPlan p = plan({"a", "a_child", "b", "b_parent"}, {{"a", "truncate-insert"}, {"b", "truncate-insert"}});
  auto got = submit(p.ID, {"b_parent", "b", "a_child", "a"});
  EXPECT_EQ(got.task.Status, "succeeded") << got.task.Message;
  std::string order;
  for (const auto& t : got.record.Results) order += t.Table + ":" + t.Status + ":" + std::to_string(t.RowsCleared.value_or(-1)) + ";";
  EXPECT_EQ(order, "a:applied:2;b:applied:1;b_parent:applied:-1;a_child:applied:-1;");
  EXPECT_EQ(got.record.RowsCleared, std::optional<int64_t>(3));
  EXPECT_EQ(got.record.RowsInserted, 9);
  EXPECT_EQ(count("a"), 2);
  EXPECT_EQ(count("a_child"), 3);
  std::lock_guard lock(store().mu);
  ASSERT_FALSE(store().state.History.empty());
  EXPECT_EQ(store().state.History.front().ID, got.task.ID);
}

}  // namespace
}  // namespace vorn::workbench
