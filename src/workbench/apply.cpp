/*
 * Applies a stored plan in two stages: checks that can refuse the request before any record
 * exists, then a loop that books each table it reaches into one `SyncRecord`. The plan passes from
 * `getPlan` through selection and ordering to `writeTarget`, and the target is reserved only once
 * its key still matches the plan. The first failure or a stop turns the remaining tables into
 * skipped results. Tasks and history share the store's mutex: `reserveTarget` and `saveHistory`
 * take it themselves and undo their change in memory when saving fails, while `fileHistoryLocked`
 * needs it already held.
 */
#include "workbench/apply.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "platform/json/record.h"
#include "platform/time/time.h"
#include "transfer/statements.h"
#include "transfer/verify.h"
#include "workbench/compare.h"
#include "workbench/fault_point.h"
#include "workbench/guarded_write.h"
#include "workbench/rule_lookup.h"
#include "workbench/scope.h"
#include "workbench/server.h"

namespace vorn::workbench {
namespace {

constexpr std::string_view planExpired = "预览计划已过期，请重新比对。";
constexpr std::string_view ruleChanged = "规则集已变化，请重新比对。";
constexpr std::string_view selectTables = "请选择此计划中要执行的表。";
constexpr std::string_view columnsOutside = "只能选择本次结构同步表中的字段。";
constexpr std::string_view stillPending = " 的变更仍需处理，请重新选择。";
constexpr std::string_view targetMoved = "目标连接已变更，请重新比对。";
constexpr std::string_view targetBusy = "该目标库有任务正在执行或待核验。";
constexpr std::string_view foreignKeyCycle = "目标表存在循环外键关系，请分批处理。";
constexpr std::string_view checkpointFailed = "保存检查点失败，请核验目标后继续。";
constexpr std::string_view notReadBack = "目标表未读回。";
constexpr std::string_view uncertainPrefix = "待核验 · ";
constexpr std::string_view stopped = "已按请求停止";
constexpr std::string_view notRun = "未执行";

constexpr std::chrono::seconds planLifetime{86400};
// Covers one table's presence check, write and read back together, not the whole task.
constexpr std::chrono::seconds tableLimit{300};

// Whether the plan was made at most a day before `at`; an unreadable time never is.
bool fresh(std::string_view createdAt, std::chrono::system_clock::time_point at) {
  auto made = platform::time::ParseRFC3339(createdAt);
  if (!made) return false;
  // Both times are nanoseconds since the epoch. An age of exactly 86400 seconds still passes; one
  // nanosecond more does not.
  const auto current = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const auto age = std::chrono::nanoseconds(current - made->UnixNano());
  return age <= planLifetime;
}

// The result part stays empty, so a refusal carries nothing but its error.
taskOutcome refused(std::string message) { return {{}, platform::Error(std::move(message))}; }
taskOutcome refused(platform::Error error) { return {{}, std::move(error)}; }

// The record travels even beside an error: after a failed checkpoint or history save the caller
// still learns which tables were written.
taskOutcome withRecord(domain::SyncRecord record, std::optional<platform::Error> error) {
  return {taskResult::of(std::move(record)), std::move(error)};
}

}  // namespace

platform::Status reserveTarget(const job& j, const std::string& key) {
  repository& store = j.server->workspaceStore();
  // Held from the scan through the save; otherwise two tasks could both find the target free and
  // both take it.
  std::lock_guard lock(store.mu);
  for (const auto& [id, task] : store.state.Tasks) {
    // The job's own task is skipped so that it cannot block itself.
    if (id == j.id || task.TargetKey != key) continue;
    // An ended task frees its target, except one awaiting verification, which blocks whatever
    // `terminal` says of that status.
    if (!terminal(task.Status) || task.Status == "verification_required")
      return platform::Fail(std::string(targetBusy));
  }
  auto own = store.state.Tasks.find(j.id);
  if (own == store.state.Tasks.end()) return platform::Fail(platform::Error("task not found", platform::ErrorKind::NotFound));
  // Kept so that a failed save leaves the task in memory with the key it had before.
  const std::string before = own->second.TargetKey;
  own->second.TargetKey = key;
  if (auto saved = store.saveLocked(); !saved) {
    own->second.TargetKey = before;
    return saved;
  }
  return {};
}

// Takes the first table that waits for no other, again and again, until the list is empty. Given
// A, B, C with A referencing C, the first pass takes B, the second C, the third A. Each pick
// restarts from the front, which keeps the given order among free tables.
platform::Result<std::vector<transfer::PlanTable>> dependencyOrder(std::vector<transfer::PlanTable> tables,
                                                                   const transfer::PlanConfig& config,
                                                                   std::string_view targetSchema) {
  if (config.Kind != "data") return tables;
  std::vector<transfer::PlanTable> out;
  out.reserve(tables.size());
  std::set<std::string> remaining;
  for (const auto& t : tables) remaining.insert(t.Name);
  auto blocked = [&](const transfer::PlanTable& t) {
    // Foreign keys are read from the target's table; without one there is nothing to wait for.
    if (!t.Target) return false;
    for (const domain::ForeignKey& fk : t.Target->ForeignKeys) {
      // A table is itself in `remaining` until picked, so a self-reference would block it forever.
      if (fk.ReferencedTable == t.Name) continue;
      // An empty schema counts as the target's. A table of the same name in another schema is not
      // the selected one.
      if (!fk.ReferencedSchema.empty() && fk.ReferencedSchema != targetSchema) continue;
      // Holds only selected tables not yet placed, so references to unselected tables never block.
      if (remaining.contains(fk.ReferencedTable)) return true;
    }
    return false;
  };
  while (!tables.empty()) {
    auto next = std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return !blocked(t); });
    // Every table left waits for another one left, as when A references B and B references A.
    if (next == tables.end()) return platform::Fail(std::string(foreignKeyCycle));
    // The name must go before the move below, which may empty it.
    remaining.erase(next->Name);
    out.push_back(std::move(*next));
    tables.erase(next);
  }
  return out;
}

void addSuccess(domain::SyncRecord& record, const transfer::PlanTable& table, domain::TableResult& result,
                std::optional<int64_t> rowsCleared) {
  result.Status = "applied";
  result.Message = "已应用并读回核验";
  if (!table.PreservedFields.empty()) {
    result.Message = "已更新目标库已有记录，保留指定字段并读回核验";
    result.PreservedFields = table.PreservedFields;
    result.UnmatchedSourceRows = table.UnmatchedSourceRows;
  }
  if (table.Data) {
    // Counts come from the planned changes, not from the database; the caller has verified the
    // table against the same plan by now. Other statuses count as neither.
    for (const transfer::DataChange& change : *table.Data) {
      if (change.Status == "insert") ++result.Inserts;
      if (change.Status == "update") ++result.Updates;
    }
  }
  // Without a value the record's total stays unset, which differs from zero rows cleared. Clearing
  // 40 rows and then 2 takes it from unset to 40 to 42.
  if (rowsCleared) {
    result.RowsCleared = rowsCleared;
    record.RowsCleared = record.RowsCleared.value_or(0) + *rowsCleared;
  }
  ++record.Applied;
  record.RowsInserted += result.Inserts;
  record.RowsUpdated += result.Updates;
}

std::vector<domain::SyncRecord> fileHistoryLocked(workspace& ws, const domain::SyncRecord& record) {
  std::vector<domain::SyncRecord> history;
  history.reserve(ws.History.size() + 1);
  history.push_back(record);
  for (const domain::SyncRecord& earlier : ws.History)
    if (earlier.ID != record.ID) history.push_back(earlier);
  // After the swap `history` holds the old list, which is what the caller needs to undo. Filing A
  // into [B, A] leaves [A, B] and returns [B, A].
  history.swap(ws.History);
  return history;
}

platform::Status saveHistory(repository& store, std::string_view owner, const domain::SyncRecord& record) {
  std::lock_guard lock(store.mu);
  workspace& ws = store.workspaceLocked(owner);
  std::vector<domain::SyncRecord> earlier = fileHistoryLocked(ws, record);
  if (!store.saveLocked()) {
    // Still under the lock, so no other holder of the mutex sees the unsaved entry.
    ws.History.swap(earlier);
    return platform::Fail(std::string(historyNotSaved));
  }
  return {};
}

taskOutcome apply(const platform::Context& ctx, const job& j, const taskRequest& request) {
  repository& store = j.server->workspaceStore();
  auto loaded = getPlan(store, j.owner, request.PlanID);
  if (!loaded) return refused(std::move(loaded.error()));
  savedPlan& plan = *loaded;
  if (!fresh(plan.CreatedAt, j.clock())) return refused(std::string(planExpired));
  transfer::PlanConfig& config = plan.Config;
  if (config.Rule && !currentRule(store, j.owner, config.Rule)) return refused(std::string(ruleChanged));

  // A missing list becomes an empty one, which the selection check below refuses.
  const std::vector<std::string> requested = request.Tables.value_or(std::vector<std::string>{});
  const std::set<std::string> names(requested.begin(), requested.end());
  std::vector<transfer::PlanTable> selected;
  for (transfer::PlanTable& t : plan.Tables)
    if (names.contains(t.Name)) selected.push_back(std::move(t));
  plan.Tables.clear();
  // Comparing with the set lets repeated names pass but catches unknown ones: [a, a, b] gives two
  // names and two tables, while [a, x] gives two names and one table.
  if (selected.empty() || selected.size() != names.size()) return refused(std::string(selectTables));

  for (const auto& [table, columns] : request.StructureColumns)
    if (!names.contains(table) || config.Kind != "structure") return refused(std::string(columnsOutside));
  // Must be set before `BuildChanges` and `writeTarget`, which both read the chosen columns from
  // `config`.
  config.StructureColumns = request.StructureColumns;

  const bool structure = config.Kind == "structure";
  for (const transfer::PlanTable& t : selected) {
    // Built only to check that each table has something to do; one idle table refuses the whole
    // request before the target is opened. Only a structure plan passes on the reason of a failed
    // build.
    auto changes = transfer::BuildChanges(t, config);
    if (structure && !changes) return refused(platform::Error::Wrap(t.Name + "：" + changes.error().message(), changes.error()));
    if (!changes || changes->empty()) return refused(t.Name + std::string(stillPending));
  }

  auto opened = openScope(ctx, store, j.owner, plan.Target.ConnectionID, plan.Target.Database, plan.Target.Schema);
  if (!opened) return refused(std::move(opened.error()));
  database::Adapter& adapter = opened->adapter;
  closeOnExit closer{adapter};
  // The key was computed from the connection as it stood at compare time. A different key now
  // means the plan describes another target.
  if (scopeKey(opened->connection, plan.Target) != plan.TargetKey) return refused(std::string(targetMoved));
  if (auto reserved = reserveTarget(j, plan.TargetKey); !reserved) return refused(std::move(reserved.error()));

  // Sorted by name first, so tables free of dependencies run in a predictable order.
  std::stable_sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  auto ordered = dependencyOrder(std::move(selected), config, plan.Target.Schema);
  if (!ordered) return refused(std::move(ordered.error()));

  domain::SyncRecord record;
  // Sharing the task's ID lets a later filing for the same task replace this history entry.
  record.ID = j.id;
  record.Actor = j.actor;
  record.Label = plan.Snapshot.Name;
  record.Kind = config.Kind;
  record.Source = plan.Snapshot.ConnectionName + " / " + plan.Snapshot.Database;
  record.Target = opened->connection.Name + " / " + plan.Target.Database + "." + plan.Target.Schema;
  record.CreatedAt = now();
  record.Status = "success";
  record.Results = {};
  if (config.Rule) record.RuleName = config.Rule->Name;
  record.SourceCapturedAt = plan.Snapshot.CreatedAt;

  const auto n = static_cast<int32_t>(ordered->size());
  for (int32_t position = 0; position < n; ++position) {
    const transfer::PlanTable& table = (*ordered)[static_cast<std::size_t>(position)];
    domain::TableResult result{.Table = table.Name, .WriteMode = table.WriteMode, .Structure = structure};
    if (ctx.err() || record.Status != "success") {
      // True just for the first table after a stop, since the status changes right away. Stopped
      // during the first of three tables, the second reports the stop and the third reports not
      // run. Skipped tables write no checkpoint of their own.
      const bool stop = ctx.err() && record.Status == "success";
      if (stop) record.Status = "cancelled";
      ++record.Skipped;
      result.Status = "skipped";
      result.Message = std::string(stop ? stopped : notRun);
      result.Structure = false;
      record.Results.push_back(std::move(result));
      continue;
    }

    j.progress("正在应用", table.Name, position, n);
    std::optional<platform::Error> failure;
    bool changed = false;
    std::optional<int64_t> cleared;
    {
      // Its own limit under the server's lifetime: a stop request never interrupts a table
      // already begun, while a shutdown still does.
      auto [tableCtx, release] = platform::Context::WithTimeout(j.lifetime(), tableLimit);
      auto present = tablePresence(tableCtx, adapter, plan.Target.Schema);
      if (!present) {
        failure = std::move(present.error());
      } else {
        // Stores on the task what is about to be done to this table. `writeTarget` supplies the
        // hash and the cleared count, and gets a failed save back as a status. The count is also
        // kept in `cleared` for `addSuccess`.
        auto recordIntent = [&](const std::string& beforeHash, std::optional<int64_t> rowsCleared) -> platform::Status {
          cleared = rowsCleared;
          applyIntent intent{.PlanID = plan.ID, .Table = table.Name, .Tables = requested, .BeforeHash = beforeHash,
                             .RowsCleared = rowsCleared, .StructureColumns = {}};
          if (auto it = request.StructureColumns.find(table.Name); it != request.StructureColumns.end())
            intent.StructureColumns.emplace(it->first, it->second);
          auto text = platform::json::Marshal(intent);
          if (!text) return platform::Fail(std::move(text.error()));
          return j.update([&](storedTask& t) { t.Pending = std::move(*text); });
        };
        targetWrite written = writeTarget(tableCtx, adapter, plan.Target, table, config,
                                          present->contains(table.Name), recordIntent, tableState);
        // Taken before the error is looked at: a write can fail after changing the target, and the
        // two cases are booked differently below.
        changed = written.changed;
        failure = std::move(written.error);
        if (!failure) {
          j.progress("读回目标核验", table.Name, position, n);
          // Data is read with its rows, up to `rowBudget`; the compare refuses plans that would
          // leave more.
          auto back = tableState(tableCtx, adapter, nullptr, plan.Target, table.Name, config.Kind, true);
          if (!back) {
            failure = std::move(back.error());
          } else if (!*back) {
            failure = platform::Error(std::string(notReadBack));
          } else if (auto verified = transfer::VerifyTable(table, config, **back); !verified) {
            failure = std::move(verified.error());
          }
        }
      }
      release();
    }

    if (failure) {
      result.Status = "failed";
      result.Message = changed ? std::string(uncertainPrefix) + failure->message() : failure->message();
      record.Status = "failed";
    } else {
      addSuccess(record, table, result, cleared);
    }
    record.Results.push_back(std::move(result));

    auto encoded = platform::json::Marshal(record);
    // An uncertain change keeps its intent for verification. Success, or a failure that changed
    // nothing, clears it in the same update that stores the result.
    const bool keepIntent = failure && changed;
    platform::Status saved = encoded ? j.update([&](storedTask& t) {
      t.Result.text = *encoded;
      if (!keepIntent) t.Pending.clear();
    })
                                     : platform::Status(platform::Fail(std::move(encoded.error())));
    // Ends the task before another table is written, with no history entry filed.
    if (!saved) return withRecord(std::move(record), platform::Error(std::string(checkpointFailed)));
    faultPoint("checkpoint-saved");
  }

  // Decided only after the loop, so a checkpoint taken at the failure still says "failed". One
  // table applied, one failed and one skipped end as "partial"; with none applied the status stays
  // "failed" or "cancelled".
  if (record.Status != "success" && record.Applied > 0) record.Status = "partial";
  if (auto filed = saveHistory(store, j.owner, record); !filed)
    return withRecord(std::move(record), std::move(filed.error()));
  j.progress("执行结束", "", record.Applied, n);
  return withRecord(std::move(record), std::nullopt);
}

}  // namespace vorn::workbench
