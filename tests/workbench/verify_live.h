#pragma once
// The verify task against a local server, the same way on each engine: a plan made by the real
// compare, an apply task left awaiting verification with the intent the guarded write would
// have stored (its before-hash read from the target as it then stood), the target changed as the
// uncertain write might have left it, and "verify_plan" posted through the task API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "transfer/verify.h"
#include "workbench/apply.h"
#include "workbench/compare_live.h"
#include "workbench/guarded_write.h"

namespace vorn::workbench::testing {

using names = std::vector<std::string>;

inline constexpr const char* kNothingToVerify = "找不到待核验的任务。";
inline constexpr const char* kNeither = "目标状态与写入前或计划结果均不同，保留待核验。";
inline constexpr const char* kAsBefore = "已读回并确认目标保持写入前状态。";
inline constexpr const char* kApplied = "已应用并读回核验";
inline constexpr const char* kByHand = "目标状态无法自动核验，已按人工确认结束待核验。";

// One apply task awaiting verification and what its verification must find.
struct verifyCase {
  const char* name;
  std::string kind;            // the compare: "compare_structure" or "compare_data"
  names setup;                 // SQL before the compare; {s} and {d} name the source and target
  names tables;                // compared; the first is the table of the intent
  names write;                 // what the uncertain write left on the target
  std::map<std::string, std::string> modes{};
  names intentTables{};        // the apply request's names; empty: `tables`
  std::string results{};       // the apply task's record so far, "table:status;…"; empty: none
  std::string owner = "local";
  std::string status = "verification_required";
  bool manual = false;
  std::function<void()> also{};  // a further change before the verification
  // Expected: the verify task's refusal, or the apply task's status and the record's results.
  std::string refusal{};
  std::string settled{};
  std::string outcomes{};
  std::optional<int64_t> rowsCleared{};
};

class verifyLive : public compareLive {
 protected:
  virtual void run(const std::string& sql) = 0;
  virtual domain::Scope scopeOf(const std::string& schema) const = 0;
  // The target connection's name and database.
  virtual std::string targetConnection() const = 0;
  virtual std::string targetDatabase() const = 0;

  // The SQL with {s} and {d} replaced by the source and target schema.
  std::string expand(std::string sql) const {
    for (const auto& [mark, name] : {std::pair{std::string("{s}"), src}, std::pair{std::string("{d}"), dst}})
      for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at)) sql.replace(at, 3, name);
    return sql;
  }
  void runAll(const names& statements) {
    for (const std::string& q : statements) run(expand(q));
  }

  savedPlan plan(const verifyCase& c) {
    return planOf(taskRequest{.Kind = c.kind, .Source = scopeOf(src), .Target = scopeOf(dst),
                              .Tables = c.tables, .WriteModes = c.modes});
  }

  // The intent the guarded write stores before it writes the table.
  applyIntent intentFor(const savedPlan& p, const verifyCase& c) {
    applyIntent intent{.PlanID = p.ID, .Table = c.tables.front(),
                       .Tables = c.intentTables.empty() ? c.tables : c.intentTables,
                       .BeforeHash = "", .RowsCleared = std::nullopt, .StructureColumns = {}};
    auto opened = openScope(platform::Context::Background(), store(), "local", p.Target.ConnectionID,
                            p.Target.Database, p.Target.Schema);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return intent;
    closeOnExit closer{opened->adapter};
    auto present = tablePresence(platform::Context::Background(), opened->adapter, p.Target.Schema);
    EXPECT_TRUE(present);
    auto current = tableState(platform::Context::Background(), opened->adapter, nullptr, p.Target, intent.Table,
                              p.Config.Kind, present && present->contains(intent.Table));
    EXPECT_TRUE(current) << current.error().message();
    if (current && *current) {
      intent.BeforeHash = transfer::Fingerprint(**current).value_or("");
      if (c.modes.contains(intent.Table) && c.modes.at(intent.Table) == "truncate-insert")
        intent.RowsCleared = static_cast<int64_t>((*current)->Rows ? (*current)->Rows->size() : 0);
    }
    return intent;
  }

  // An apply task of the plan as an uncertain write leaves it.
  storedTask awaiting(const savedPlan& p, const applyIntent& intent, const verifyCase& c) {
    storedTask t;
    t.ID = newID();
    t.Kind = "apply_plan";
    t.Actor = "alice";
    t.Status = c.status;
    t.Phase = "待核验";
    t.Owner = c.owner;
    t.CreatedAt = now();
    t.TargetKey = p.TargetKey;
    t.Pending = platform::json::Marshal(intent).value_or("");
    if (!c.results.empty()) {
      domain::SyncRecord r{.ID = t.ID, .Actor = "alice", .Label = "earlier", .Kind = p.Config.Kind,
                           .Source = "src / db", .Target = "dst / db.s", .CreatedAt = t.CreatedAt, .Status = "failed"};
      for (std::size_t at = 0; at < c.results.size();) {
        std::size_t end = c.results.find(';', at);
        const std::string item = c.results.substr(at, end - at);
        const std::string status = item.substr(item.find(':') + 1);
        r.Results.push_back({.Table = item.substr(0, item.find(':')), .Status = status,
                             .Message = status == "applied" ? kApplied : status == "skipped" ? "未执行" : "待核验 · x"});
        if (status == "applied") ++r.Applied;
        if (status == "skipped") ++r.Skipped;
        at = end == std::string::npos ? c.results.size() : end + 1;
      }
      t.Result.text = platform::json::Marshal(r).value_or("");
    }
    std::lock_guard lock(store().mu);
    store().recordTask(t.ID, t);
    EXPECT_TRUE(store().saveLocked());
    return t;
  }

  std::string verifyBody(const std::string& original, bool manual) const {
    taskRequest r{.RequestID = newID(), .Kind = "verify_plan", .OriginalTaskID = original, .ManuallyChecked = manual};
    return platform::json::Marshal(r).value_or("");
  }
  // The verify task once it has ended.
  Task verifyTask(const std::string& original, bool manual = false) {
    auto accepted = call("POST", "tasks", verifyBody(original, manual));
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    return finished(accepted.task().ID, {}, std::chrono::seconds(60));
  }

  storedTask stored(const std::string& id) {
    std::lock_guard lock(store().mu);
    return store().state.Tasks.at(id);
  }
  std::vector<domain::SyncRecord> history(const std::string& owner = "local") {
    std::lock_guard lock(store().mu);
    return store().workspaceLocked(owner).History;
  }
  static std::string outcomes(const domain::SyncRecord& r) {
    std::string out;
    for (const auto& t : r.Results) out += t.Table + ":" + t.Status + ":" + t.Message + ";";
    return out;
  }
  // Empty source and target schemas.
  virtual void resetSchemas() = 0;
  // The source and target connections as first saved, with their passwords.
  virtual void saveConnections() = 0;

  // Whether a new apply may reserve the target; the trial apply ends at once.
  bool targetFree(const std::string& key) {
    const job next = liveJob("apply_plan");
    const bool free = reserveTarget(next, key).has_value();
    EXPECT_TRUE(next.update([](storedTask& t) { t.Status = "succeeded"; }));
    return free;
  }

  // Each case on fresh schemas: the plan, the awaiting apply task, the write's leftovers, then
  // the verification and what it changed.
  void expectVerifications(const std::vector<verifyCase>& cases) {
    for (const verifyCase& c : cases) {
      SCOPED_TRACE(c.name);
      resetSchemas();
      saveConnections();
      runAll(c.setup);
      const savedPlan p = plan(c);
      ASSERT_FALSE(p.ID.empty());
      const applyIntent intent = intentFor(p, c);
      const storedTask before = awaiting(p, intent, c);
      runAll(c.write);
      if (c.also) c.also();

      const Task v = verifyTask(before.ID, c.manual);
      const storedTask after = stored(before.ID);
      const auto filed = history(c.owner);
      auto entry = std::find_if(filed.begin(), filed.end(), [&](const auto& r) { return r.ID == before.ID; });
      if (!c.refusal.empty()) {
        EXPECT_EQ(v.Status, "failed");
        EXPECT_EQ(v.Message, c.refusal);
        EXPECT_TRUE(v.Result.text.empty());
        EXPECT_EQ(after.Version, before.Version + 1);  // recordTask raised it once, nothing since
        EXPECT_EQ(after.Status, before.Status);
        EXPECT_EQ(after.Pending, before.Pending);
        EXPECT_EQ(after.Result.text, before.Result.text);
        EXPECT_EQ(entry, filed.end());
        if (c.status == "verification_required") {
          EXPECT_FALSE(targetFree(p.TargetKey));
          // Out of the way of the next case.
          EXPECT_TRUE(store().taskUpdate(before.ID, [](storedTask& t) { t.Status = "failed"; }));
        }
        continue;
      }
      EXPECT_EQ(v.Status, "succeeded") << v.Message;
      EXPECT_EQ(after.Status, c.settled);
      EXPECT_EQ(after.Phase, c.manual ? "已人工确认" : "已读回核验");
      EXPECT_EQ(after.Message, c.manual ? kByHand : "");
      EXPECT_TRUE(after.Pending.empty());
      auto record = platform::json::Unmarshal<domain::SyncRecord>(after.Result.text);
      ASSERT_TRUE(record) << after.Result.text;
      EXPECT_EQ(after.Result.text, v.Result.text);
      EXPECT_EQ(outcomes(*record), c.outcomes);
      EXPECT_EQ(record->RowsCleared, c.rowsCleared);
      EXPECT_EQ(record->VerifiedBy, v.Actor);
      EXPECT_EQ(record->Status, c.settled == "succeeded" ? "success"
                                : c.settled == "partially_applied" ? "partial"
                                                                   : "failed");
      if (!c.results.empty()) {
        EXPECT_EQ(record->Label, "earlier");
      } else if (!c.manual) {
        // A fresh record: the plan's connection names without database or schema detail.
        EXPECT_EQ(record->ID, before.ID);
        EXPECT_EQ(record->Actor, "alice");
        EXPECT_EQ(record->CreatedAt, before.CreatedAt);
        EXPECT_EQ(record->Source, p.Snapshot.ConnectionName);
        EXPECT_EQ(record->Target, targetConnection() + " / " + targetDatabase());
        EXPECT_TRUE(record->SourceCapturedAt.empty());
      }
      ASSERT_FALSE(filed.empty());
      EXPECT_EQ(filed.front().ID, before.ID);
      EXPECT_EQ(std::count_if(filed.begin(), filed.end(), [&](const auto& r) { return r.ID == before.ID; }), 1);
      EXPECT_TRUE(targetFree(p.TargetKey));
    }
  }

  // The cases every engine must settle alike.
  std::vector<verifyCase> commonCases() {
    const names source = {"CREATE TABLE {s}.t (id int PRIMARY KEY, note varchar(20))",
                          "INSERT INTO {s}.t VALUES (1, 'x'), (2, 'y')"};
    auto with = [&](names more) {
      names all = source;
      all.insert(all.end(), more.begin(), more.end());
      return all;
    };
    const names emptyTarget = with({"CREATE TABLE {d}.t (id int PRIMARY KEY, note varchar(20))"});
    const names copied = {"INSERT INTO {d}.t VALUES (1, 'x'), (2, 'y')"};
    names three;
    for (const char* t : {"a", "b", "c"}) {
      three.push_back(std::string("CREATE TABLE {s}.") + t + " (id int PRIMARY KEY, note varchar(20))");
      three.push_back(std::string("CREATE TABLE {d}.") + t + " (id int PRIMARY KEY, note varchar(20))");
      three.push_back(std::string("INSERT INTO {s}.") + t + " VALUES (1, 'x')");
    }
    return {
        {.name = "a settled task", .kind = "compare_data", .setup = emptyTarget, .tables = {"t"}, .write = copied,
         .status = "failed", .refusal = kNothingToVerify},
        {.name = "another owner's task", .kind = "compare_data", .setup = emptyTarget, .tables = {"t"},
         .write = copied, .owner = "account:eve", .refusal = kNothingToVerify},
        {.name = "absent now and in the plan", .kind = "compare_structure", .setup = source, .tables = {"t"},
         .write = {}, .settled = "failed", .outcomes = std::string("t:failed:") + kAsBefore + ";"},
        {.name = "a new table made as planned", .kind = "compare_structure", .setup = source, .tables = {"t"},
         .write = {"CREATE TABLE {d}.t (id int PRIMARY KEY, note varchar(20))"}, .settled = "succeeded",
         .outcomes = std::string("t:applied:") + kApplied + ";"},
        {.name = "a new table made otherwise", .kind = "compare_structure", .setup = source, .tables = {"t"},
         .write = {"CREATE TABLE {d}.t (id int PRIMARY KEY)"}, .refusal = kNeither},
        {.name = "a table the plan saw, now gone", .kind = "compare_data", .setup = emptyTarget, .tables = {"t"},
         .write = {"DROP TABLE {d}.t"}, .refusal = kNeither},
        {.name = "rows as before the write", .kind = "compare_data", .setup = emptyTarget, .tables = {"t"},
         .write = {}, .settled = "failed", .outcomes = std::string("t:failed:") + kAsBefore + ";"},
        {.name = "rows half written", .kind = "compare_data", .setup = emptyTarget, .tables = {"t"},
         .write = {"INSERT INTO {d}.t VALUES (1, 'x')"}, .refusal = kNeither},
        {.name = "rows as planned, first table of a fresh record", .kind = "compare_data", .setup = emptyTarget,
         .tables = {"t"}, .write = copied, .settled = "succeeded",
         .outcomes = std::string("t:applied:") + kApplied + ";"},
        {.name = "truncate-insert as planned", .kind = "compare_data",
         .setup = with({"CREATE TABLE {d}.t (id int PRIMARY KEY, note varchar(20))",
                        "INSERT INTO {d}.t VALUES (7, 'old'), (8, 'old')"}),
         .tables = {"t"}, .write = {"DELETE FROM {d}.t", "INSERT INTO {d}.t VALUES (1, 'x'), (2, 'y')"},
         .modes = {{"t", "truncate-insert"}}, .settled = "succeeded",
         .outcomes = std::string("t:applied:") + kApplied + ";", .rowsCleared = 2},
        {.name = "a repeated name counts once", .kind = "compare_data", .setup = emptyTarget, .tables = {"t"},
         .write = copied, .intentTables = {"t", "t"}, .settled = "succeeded",
         .outcomes = std::string("t:applied:") + kApplied + ";"},
        {.name = "the second of three", .kind = "compare_data", .setup = three, .tables = {"b", "a", "c"},
         .write = {"INSERT INTO {d}.b VALUES (1, 'x')"}, .intentTables = {"a", "b", "c"},
         .results = "a:applied;b:failed;c:skipped", .settled = "partially_applied",
         .outcomes = std::string("a:applied:") + kApplied + ";c:skipped:未执行;b:applied:" + kApplied + ";"},
    };
  }

  // Where no automatic decision is possible, the user's check settles the task; a database
  // failure never does.
  std::vector<verifyCase> manualCases() {
    const names setup = {"CREATE TABLE {s}.t (id int PRIMARY KEY, note varchar(20))",
                         "INSERT INTO {s}.t VALUES (1, 'x'), (2, 'y')",
                         "CREATE TABLE {d}.t (id int PRIMARY KEY, note varchar(20))"};
    const std::string byHand = std::string("t:failed:") + kByHand + ";";
    auto connection = [this](std::function<void(domain::Connection&)> change) {
      return [this, change] {
        std::lock_guard lock(store().mu);
        auto& all = store().workspaceLocked("local").Connections;
        for (auto& [id, c] : all)
          if (c.Name == targetConnection()) change(c);
      };
    };
    return {
        {.name = "neither state", .kind = "compare_data", .setup = setup, .tables = {"t"},
         .write = {"DROP TABLE {d}.t"}, .manual = true, .settled = "failed", .outcomes = byHand},
        {.name = "the plan file gone", .kind = "compare_data", .setup = setup, .tables = {"t"}, .write = {},
         .manual = true,
         .also =
             [this] {
               for (const auto& e : std::filesystem::directory_iterator(store().dir + "/plans"))
                 std::filesystem::remove(e.path());
             },
         .settled = "failed", .outcomes = byHand},
        {.name = "the connection deleted", .kind = "compare_data", .setup = setup, .tables = {"t"}, .write = {},
         .manual = true,
         .also =
             [this] {
               std::lock_guard lock(store().mu);
               std::erase_if(store().workspaceLocked("local").Connections,
                             [this](const auto& item) { return item.second.Name == targetConnection(); });
             },
         .settled = "failed", .outcomes = byHand},
        // Another spelling of the same address opens the same server under another scope key.
        {.name = "the connection now elsewhere", .kind = "compare_data", .setup = setup, .tables = {"t"},
         .write = {}, .manual = true, .also = connection([](domain::Connection& c) { c.Host = "127.1"; }),
         .settled = "failed", .outcomes = byHand},
        {.name = "over the row limit", .kind = "compare_data", .setup = setup, .tables = {"t"},
         .write = {manyRows()}, .manual = true, .settled = "failed", .outcomes = byHand},
        {.name = "the server unreachable", .kind = "compare_data", .setup = setup, .tables = {"t"}, .write = {},
         .manual = true, .also = connection([](domain::Connection& c) { c.Port = testsupport::freePort(); }),
         .refusal = "数据库连接失败或已中断。请检查连接和任务结果。"},
        {.name = "neither state, not checked", .kind = "compare_data", .setup = setup, .tables = {"t"},
         .write = {"DROP TABLE {d}.t"}, .refusal = kNeither},
    };
  }
  // SQL that fills {d}.t with one row more than a verification reads.
  virtual std::string manyRows() const = 0;

  // Two verifications of one task started together: one settles it, the other is refused.
  void expectOneSettlement() {
    const verifyCase c{.name = "race", .kind = "compare_data",
                       .setup = {"CREATE TABLE {s}.t (id int PRIMARY KEY, note varchar(20))",
                                 "INSERT INTO {s}.t VALUES (1, 'x')",
                                 "CREATE TABLE {d}.t (id int PRIMARY KEY, note varchar(20))"},
                       .tables = {"t"}, .write = {"INSERT INTO {d}.t VALUES (1, 'x')"}};
    resetSchemas();
    saveConnections();
    runAll(c.setup);
    const savedPlan p = plan(c);
    const storedTask apply = awaiting(p, intentFor(p, c), c);
    runAll(c.write);

    // Both held before they start, then let go at once.
    gate hold;
    std::atomic<int> waiting{0};
    beforeRun = [&](const std::string&) {
      ++waiting;
      hold.wait(platform::Context::Background());
    };
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      auto accepted = call("POST", "tasks", verifyBody(apply.ID, false));
      ASSERT_EQ(accepted.status, 202) << accepted.body;
      ids.push_back(accepted.task().ID);
    }
    while (waiting < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hold.open();
    std::vector<std::string> ends;
    for (const auto& id : ids) {
      Task t = finished(id, {}, std::chrono::seconds(60));
      ends.push_back(t.Status + ":" + t.Message);
    }
    beforeRun = {};
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (names{std::string("failed:") + kNothingToVerify, "succeeded:"}));
    EXPECT_EQ(stored(apply.ID).Status, "succeeded");
    const auto filed = history();
    EXPECT_EQ(std::count_if(filed.begin(), filed.end(), [&](const auto& r) { return r.ID == apply.ID; }), 1);

    // A settlement that cannot be saved changes neither the history nor the task, and a later
    // verification settles it.
    const storedTask again = awaiting(p, intentFor(p, c), c);
    // The task's saves: its start, its progress before the reads, then the settlement.
    std::atomic<int> saves{-1};
    beforeRun = [&](const std::string&) { saves = 0; };
    setHook([&](std::string_view) {
      if (saves >= 0 && ++saves == 3) failSaves = 1;
    });
    const Task failed = verifyTask(again.ID);
    setHook({});
    beforeRun = {};
    EXPECT_EQ(failed.Status, "failed");
    EXPECT_EQ(failed.Message, "保存同步回执失败。");
    const storedTask kept = stored(again.ID);
    EXPECT_EQ(kept.Status, "verification_required");
    EXPECT_EQ(kept.Pending, again.Pending);
    EXPECT_EQ(kept.Version, again.Version + 1);
    const auto unchanged = history();
    EXPECT_TRUE(std::none_of(unchanged.begin(), unchanged.end(), [&](const auto& r) { return r.ID == again.ID; }));
    EXPECT_EQ(verifyTask(again.ID).Status, "succeeded");
    EXPECT_EQ(stored(again.ID).Status, "succeeded");
  }

  std::string src, dst;
};

}  // namespace vorn::workbench::testing
