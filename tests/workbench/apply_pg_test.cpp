// The apply task through the task API on PostgreSQL used as KingbaseES: plans made by the real
// compare between two schemas of one database, then applied, with the record, the task's end,
// its pending intent and the target's reservation checked.
#include <chrono>
#include <thread>

#include "platform/time/time.h"
#include "workbench/apply.h"
#include "workbench/compare_live.h"
#include "workbench/guarded_write.h"

namespace vorn::workbench {
namespace {

using platform::Context;
using ::testing::HasSubstr;
using ::testing::Not;
namespace sql = platform::sql;
using names = std::vector<std::string>;

// Runs whole apply tasks. Each test builds tables in a source and a target schema, has the compare
// store a plan for them, posts an apply_plan task and checks the task, its record and the rows in
// the target. The plan is made after the tables and triggers it concerns are in place. plan()
// calls the compare directly, while submit() posts the task, waits for its end and then reads the
// stored task under the store's lock. Several tests end with a second plan and task, because
// whether the target was released shows only in what the next task may do.
constexpr const char* kDB = "vorn_apply_pg";

// What submit() brings back. pending and targetKey are copied from the stored task, while record
// is parsed from the result text of the answered task.
struct applied {
  Task task;
  std::string pending;
  std::string targetKey;
  domain::SyncRecord record;  // empty when the task has no record
};

// Source and target share the connection "kb" and the database; only the schema tells them apart.
// The base fixture creates both schemas anew for each test.
class PGApply : public testing::pgCompareLive {
 protected:
  static void SetUpTestSuite() { testsupport::preparePGDatabases(7710312, {kDB}); }

  PGApply() : pgCompareLive(kDB) {}

  // Tables a, b and c of three rows in the source; empty copies in the target.
  void threeTables() {
    // With the target copies empty, a compare plans three inserts per table, which is where the
    // counts 3 and 6 in the tests come from.
    for (const char* t : {"a", "b", "c"}) {
      for (const auto& s : {src, dst}) run("CREATE TABLE " + s + "." + t + " (id int PRIMARY KEY, note text)");
      run("INSERT INTO " + src + "." + t + " VALUES (1, 'x'), (2, 'y'), (3, 'z')");
    }
  }
  // A trigger on the target table that runs `body` (PL/pgSQL) before each inserted row.
  void trigger(const std::string& table, const std::string& body) {
    // `body` has to end in RETURN or RAISE itself, since nothing is added after it and a PL/pgSQL
    // trigger function that runs to its end without a RETURN is an error.
    run("CREATE FUNCTION " + dst + "." + table + "_trg() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " + body +
        " END $$");
    run("CREATE TRIGGER t BEFORE INSERT ON " + dst + "." + table + " FOR EACH ROW EXECUTE FUNCTION " + dst + "." +
        table + "_trg()");
  }

  // With no modes given, the compare picks the write mode. A failed compare is reported by planOf
  // and yields an empty plan, so the ID is empty too.
  savedPlan plan(const std::string& kind, names tables, std::map<std::string, std::string> modes = {}) {
    return planOf(taskRequest{.Kind = kind,
                              .Source = {"kb", kDB, src},
                              .Target = {"kb", kDB, dst},
                              .Tables = std::move(tables),
                              .WriteModes = std::move(modes)});
  }

  applied submit(const std::string& planID, names tables, std::map<std::string, std::vector<std::string>> columns = {}) {
    // A new RequestID per call keeps a second task for the same plan from being answered as a
    // repeat of the first.
    taskRequest r{.RequestID = newID(), .Kind = "apply_plan", .PlanID = planID, .Tables = std::move(tables),
                  .StructureColumns = std::move(columns)};
    auto body = platform::json::Marshal(r);
    EXPECT_TRUE(body);
    auto accepted = call("POST", "tasks", *body);
    // 202 says only that the task was taken. The refusals these tests look for arrive later, as a
    // failed task with a message.
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    applied out;
    out.task = finished(accepted.task().ID, {}, std::chrono::seconds(60));
    {
      // The reference into the store's tasks is used only while the lock is held; the values
      // needed later are copied out.
      std::lock_guard lock(store().mu);
      const storedTask& t = store().state.Tasks[out.task.ID];
      out.pending = t.Pending;
      out.targetKey = t.TargetKey;
    }
    // A task refused before its first table leaves no result text, and record then keeps its
    // defaults.
    if (!out.task.Result.text.empty()) {
      auto record = platform::json::Unmarshal<domain::SyncRecord>(out.task.Result.text);
      EXPECT_TRUE(record) << out.task.Result.text;
      if (record) out.record = std::move(*record);
    }
    return out;
  }

  // Joins the results as "table:status:message;" so that one comparison checks their number, order
  // and text together.
  static std::string outcomes(const domain::SyncRecord& r) {
    std::string out;
    for (const auto& t : r.Results) out += t.Table + ":" + t.Status + ":" + t.Message + ";";
    return out;
  }
  std::int64_t count(const std::string& table) {
    // Starting at -1 keeps a query that failed from passing for an empty table.
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRowContext(Context::Background(), "SELECT count(*) FROM " + dst + "." + table).Scan(n));
    return n;
  }

};

TEST_F(PGApply, RefusalsBeforeTheTargetIsOpenedReserveNothing) {
  threeTables();
  run("CREATE TABLE " + src + ".nokey (v int)");
  // Two equal rows in a table with no primary key give nokey the issue that the last case needs.
  run("INSERT INTO " + src + ".nokey VALUES (1), (1)");
  run("CREATE TABLE " + dst + ".nokey (v int)");
  // This plan is kept for the accepted task at the end; it still fits then because the refused
  // tasks write nothing.
  const savedPlan data = plan("compare_data", {"a", "nokey"});
  ASSERT_FALSE(data.ID.empty());
  struct refusal {
    const char* name;
    names tables;
    std::map<std::string, std::vector<std::string>> columns;
    std::string message;
  } cases[] = {
      {"unknown name", {"a", "zz"}, {}, "请选择此计划中要执行的表。"},
      {"nothing selected", {}, {}, "请选择此计划中要执行的表。"},
      {"columns on a data plan", {"a"}, {{"a", {"note"}}}, "只能选择本次结构同步表中的字段。"},
      {"columns of a table not requested", {"a"}, {{"b", {"note"}}}, "只能选择本次结构同步表中的字段。"},
      {"data issues", {"nokey"}, {}, "nokey 的变更仍需处理，请重新选择。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal lets the next task of the same plan through: a new plan per case.
    const savedPlan p = plan("compare_data", {"a", "nokey"});
    auto got = submit(p.ID, c.tables, c.columns);
    EXPECT_EQ(got.task.Status, "failed");
    EXPECT_EQ(got.task.Message, c.message);
    // An empty key shows that the target was not reserved, and the empty result that no record was
    // begun.
    EXPECT_TRUE(got.targetKey.empty());
    EXPECT_TRUE(got.task.Result.text.empty());
  }
  EXPECT_EQ(count("a"), 0);

  // A repeated name selects its table once.
  auto twice = submit(data.ID, {"a", "a"});
  EXPECT_EQ(twice.task.Status, "succeeded") << twice.task.Message;
  EXPECT_EQ(outcomes(twice.record), "a:applied:已应用并读回核验;");
  EXPECT_EQ(twice.record.RowsInserted, 3);
  EXPECT_EQ(count("a"), 3);
}

// The limit is 24 hours and includes its last second: a plan aged 86400 seconds is applied, one
// aged 86401 is refused.
TEST_F(PGApply, PlanAgeIsMeasuredOnTheServerClock) {
  threeTables();
  // The expired round comes first and writes nothing, so the second round still finds the target
  // table empty.
  for (const auto& [offset, status] : std::vector<std::pair<std::chrono::seconds, std::string>>{
           {std::chrono::seconds(86401), "failed"}, {std::chrono::seconds(86400), "succeeded"}}) {
    const savedPlan p = plan("compare_data", {"a"});
    auto made = platform::time::ParseRFC3339(p.CreatedAt);
    ASSERT_TRUE(made);
    // The moment is counted from the plan's own CreatedAt, so the clock moved in the first round
    // does not disturb the second.
    const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(made->UnixNano())) + offset;
    // The clock stands still at that moment; a running one could carry the plan past 86400 seconds
    // before its age is checked.
    server_->setClock([at] { return std::chrono::time_point_cast<std::chrono::system_clock::duration>(at); });
    auto got = submit(p.ID, {"a"});
    EXPECT_EQ(got.task.Status, status) << offset.count() << " " << got.task.Message;
    if (status == "failed") {
      EXPECT_EQ(got.task.Message, "预览计划已过期，请重新比对。");
    }
  }
}

TEST_F(PGApply, TableOutcomesDecideTheRecordAndTheTask) {
  struct outcome {
    const char* name;
    std::string failing;  // the table whose inserts fail
    std::string record, task, results;
  } cases[] = {
      {"first fails", "a", "failed", "failed", "a:failed:;b:skipped:未执行;c:skipped:未执行;"},
      {"second fails", "b", "partial", "partially_applied", "a:applied:已应用并读回核验;b:failed:;c:skipped:未执行;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases build the same tables in one test, so each starts from recreated schemas, which
    // also drops the earlier trigger.
    run("DROP SCHEMA IF EXISTS " + src + " CASCADE; CREATE SCHEMA " + src);
    run("DROP SCHEMA IF EXISTS " + dst + " CASCADE; CREATE SCHEMA " + dst);
    threeTables();
    trigger(c.failing, "RAISE EXCEPTION 'refused by trigger';");
    const savedPlan p = plan("compare_data", {"a", "b", "c"});
    // The tables are requested in reverse, yet the results are expected as a, b, c: the order of
    // work does not follow the request.
    auto got = submit(p.ID, {"c", "b", "a"});
    EXPECT_EQ(got.task.Status, c.task) << got.task.Message;
    EXPECT_EQ(got.record.Status, c.record);
    // The failed table's message is the write's own error; only its status is pinned here.
    std::string results;
    for (const auto& t : got.record.Results)
      results += t.Table + ":" + t.Status + ":" + (t.Status == "failed" ? "" : t.Message) + ";";
    EXPECT_EQ(results, c.results);
    for (const auto& t : got.record.Results) {
      if (t.Status == "failed") {
        // This prefix belongs to a write that was committed but not confirmed. A write the trigger
        // refused is known to have failed and needs no verification.
        EXPECT_THAT(t.Message, Not(HasSubstr("待核验")));
      }
    }
    // When a fails, b and c are skipped; when b fails, only c is.
    EXPECT_EQ(got.record.Skipped, c.failing == "a" ? 2 : 1);
    EXPECT_TRUE(got.pending.empty());
    EXPECT_EQ(count(c.failing), 0);
    // A failed or partial task releases its target.
    const savedPlan again = plan("compare_data", {"c"});
    EXPECT_EQ(submit(again.ID, {"c"}).task.Status, "succeeded");
  }
}

TEST_F(PGApply, AReadBackThatFailsAfterTheCommitAwaitsVerificationAndHoldsTheTarget) {
  threeTables();
  // The rows are inserted and committed, but with the note 'changed' where the plan has 'x', 'y'
  // and 'z', so reading them back finds a difference.
  trigger("a", "NEW.note := 'changed'; RETURN NEW;");
  const savedPlan p = plan("compare_data", {"a", "b"});
  auto got = submit(p.ID, {"a", "b"});
  EXPECT_EQ(got.task.Status, "verification_required") << got.task.Message;
  ASSERT_EQ(got.record.Results.size(), 2u);
  EXPECT_THAT(got.record.Results[0].Message, ::testing::StartsWith("待核验 · "));
  EXPECT_EQ(got.record.Results[1].Message, "未执行");
  // The intent stays in the stored task after its end and names the table and plan that wait for
  // verification.
  auto intent = platform::json::Unmarshal<applyIntent>(got.pending);
  ASSERT_TRUE(intent) << got.pending;
  EXPECT_EQ(intent->Table, "a");
  EXPECT_EQ(intent->PlanID, p.ID);
  EXPECT_FALSE(got.targetKey.empty());

  // A compare is still allowed while the target is held. The apply is refused although c has
  // nothing to do with a, since the reservation covers the database and not single tables.
  const savedPlan other = plan("compare_data", {"c"});
  auto refused = submit(other.ID, {"c"});
  EXPECT_EQ(refused.task.Status, "failed");
  EXPECT_EQ(refused.task.Message, "该目标库有任务正在执行或待核验。");
  EXPECT_EQ(count("c"), 0);
}

// By name and by request a_child comes first, so only the foreign key can put b_parent ahead of
// it. The reference of b_parent to itself must not count as a cycle.
TEST_F(PGApply, ForeignKeysOrderDataTablesAndACycleRefuses) {
  for (const auto& s : {src, dst}) {
    run("CREATE TABLE " + s + ".b_parent (id int PRIMARY KEY, up int REFERENCES " + s + ".b_parent)");
    run("CREATE TABLE " + s + ".a_child (id int PRIMARY KEY, parent int REFERENCES " + s + ".b_parent)");
  }
  run("INSERT INTO " + src + ".b_parent VALUES (1, NULL), (2, 1)");
  // Both rows need their parents in the target already; written first, a_child would break its
  // foreign key.
  run("INSERT INTO " + src + ".a_child VALUES (1, 1), (2, 2)");
  const savedPlan p = plan("compare_data", {"a_child", "b_parent"});
  auto got = submit(p.ID, {"a_child", "b_parent"});
  EXPECT_EQ(got.task.Status, "succeeded") << got.task.Message;
  EXPECT_EQ(outcomes(got.record), "b_parent:applied:已应用并读回核验;a_child:applied:已应用并读回核验;");

  // Now each target table refers to the other. The source gets the same column without a
  // reference, so the cycle exists in the target alone.
  run("ALTER TABLE " + dst + ".b_parent ADD COLUMN child int REFERENCES " + dst + ".a_child");
  run("ALTER TABLE " + src + ".b_parent ADD COLUMN child int");
  // These rows give both tables an insert to plan, so the refusal is about their order and not
  // about an empty plan.
  run("INSERT INTO " + src + ".b_parent VALUES (3, NULL, NULL)");
  run("INSERT INTO " + src + ".a_child VALUES (3, 1)");
  const savedPlan cycle = plan("compare_data", {"a_child", "b_parent"});
  auto refused = submit(cycle.ID, {"a_child", "b_parent"});
  EXPECT_EQ(refused.task.Message, "目标表存在循环外键关系，请分批处理。");
  EXPECT_TRUE(refused.task.Result.text.empty());
}

TEST_F(PGApply, TruncateInsertSumsTheClearedRows) {
  threeTables();
  run("INSERT INTO " + dst + ".a VALUES (7, 'old'), (8, 'old')");
  run("INSERT INTO " + dst + ".b VALUES (9, 'old')");
  const savedPlan p = plan("compare_data", {"a", "b"}, {{"a", "truncate-insert"}, {"b", "truncate-insert"}});
  auto got = submit(p.ID, {"a", "b"});
  EXPECT_EQ(got.task.Status, "succeeded") << got.task.Message;
  // Two old rows of a and one of b make 3 cleared rows, and three new rows in each table make 6
  // inserted.
  EXPECT_EQ(got.record.RowsCleared, std::optional<int64_t>(3));
  ASSERT_EQ(got.record.Results.size(), 2u);
  EXPECT_EQ(got.record.Results[0].RowsCleared, std::optional<int64_t>(2));
  EXPECT_EQ(got.record.RowsInserted, 6);
  EXPECT_EQ(count("a"), 3);
  // Filed first in the history.
  std::lock_guard lock(store().mu);
  ASSERT_FALSE(store().state.History.empty());
  EXPECT_EQ(store().state.History.front().ID, got.task.ID);
}

TEST_F(PGApply, AStopDuringATableLetsItFinish) {
  threeTables();
  // The trigger sleeps for each of the three rows, so writing a takes about 0.9 seconds, long
  // enough for the stop to arrive meanwhile.
  trigger("a", "PERFORM pg_sleep(0.3); RETURN NEW;");
  const savedPlan p = plan("compare_data", {"a", "b", "c"});
  // The task is posted here because submit() would return only after its end, too late to stop it.
  taskRequest r{.RequestID = newID(), .Kind = "apply_plan", .PlanID = p.ID, .Tables = names{"a", "b", "c"}};
  auto accepted = call("POST", "tasks", *platform::json::Marshal(r));
  ASSERT_EQ(accepted.status, 202);
  const std::string id = accepted.task().ID;
  // Stop once the first table is being written.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(store().mu);
      // A pending intent means that the write of a has begun. The lock is released between looks
      // so that the task can go on saving.
      if (!store().state.Tasks[id].Pending.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  call("POST", "tasks/" + id + "/stop");
  Task t = finished(id, {}, std::chrono::seconds(30));
  EXPECT_EQ(t.Status, "partially_applied") << t.Message;
  auto record = platform::json::Unmarshal<domain::SyncRecord>(t.Result.text);
  ASSERT_TRUE(record);
  // The stop is noted at b, the first table not yet begun; c is merely not run.
  EXPECT_EQ(outcomes(*record), "a:applied:已应用并读回核验;b:skipped:已按请求停止;c:skipped:未执行;");
  EXPECT_EQ(count("a"), 3);
}

TEST_F(PGApply, AStopThatTakesEffectAtTheFirstTableCancelsTheTask) {
  threeTables();
  // The stop lands as the target's reservation is saved: after the target was opened, before
  // the first table is due.
  std::mutex mu;
  // Null until the task body has started, so saves made before that, such as those of the compare
  // below, stop nothing.
  std::shared_ptr<Context::CancelFunc> stop;
  taskBodies bodies = builtInTaskBodies();
  bodies["apply_plan"] = [&](const Context& ctx, const job& j, const taskRequest& r) {
    auto [stoppable, cancel] = Context::WithCancel(ctx);
    {
      std::lock_guard lock(mu);
      // The cancel function is handed over before apply() starts; otherwise the save of the
      // reservation could come too early to find it.
      stop = std::make_shared<Context::CancelFunc>(std::move(cancel));
    }
    return apply(stoppable, j, r);
  };
  server_->setTaskBodies(std::move(bodies));
  setHook([&](std::string_view document) {
    std::lock_guard lock(mu);
    if (stop && document.find("\"targetKey\"") != std::string_view::npos) (*stop)();
  });
  const savedPlan p = plan("compare_data", {"a", "b", "c"});
  auto got = submit(p.ID, {"a", "b", "c"});
  // The wrapped body stays installed and sets `stop` again for the next task, so with the hook
  // left in place the last apply would be cancelled as well.
  setHook({});
  EXPECT_EQ(got.task.Status, "cancelled") << got.task.Message;
  EXPECT_EQ(got.record.Status, "cancelled");
  EXPECT_EQ(outcomes(got.record), "a:skipped:已按请求停止;b:skipped:未执行;c:skipped:未执行;");
  EXPECT_EQ(got.record.Skipped, 3);
  EXPECT_EQ(got.record.Applied, 0);
  EXPECT_EQ(count("a"), 0);
  // A cancelled task releases its target.
  const savedPlan again = plan("compare_data", {"a"});
  EXPECT_EQ(submit(again.ID, {"a"}).task.Status, "succeeded");
}

}  // namespace
}  // namespace vorn::workbench
