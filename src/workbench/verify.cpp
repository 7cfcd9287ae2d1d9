#include "workbench/verify.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/record.h"
#include "transfer/verify.h"
#include "workbench/apply.h"
#include "workbench/compare.h"
#include "workbench/guarded_write.h"
#include "workbench/scope.h"
#include "workbench/server.h"

namespace vorn::workbench {
namespace {

constexpr std::string_view nothingToVerify = "找不到待核验的任务。";
constexpr std::string_view intentUnreadable = "恢复记录无法读取。";
constexpr std::string_view targetMoved = "恢复时的目标连接已变更。";
constexpr std::string_view tableUnknown = "找不到待核验的表。";
constexpr std::string_view inNeitherState = "目标状态与写入前或计划结果均不同，保留待核验。";
constexpr std::string_view asBefore = "已读回并确认目标保持写入前状态。";
constexpr std::string_view checkedByHand = "目标状态无法自动核验，已按人工确认结束待核验。";

taskOutcome refused(std::string_view message) { return {{}, platform::Error(std::string(message))}; }
taskOutcome refused(platform::Error error) { return {{}, std::move(error)}; }

// What the verification knows of the apply task besides its stored copy: the plan and the
// target connection's name, each when it could be had.
struct known {
  const savedPlan* plan = nullptr;
  const transfer::PlanTable* table = nullptr;
  std::optional<std::string> connectionName;
};

// The apply task's own record when its result holds one, else a fresh one from what is known.
domain::SyncRecord recordFor(const storedTask& task, const known& k) {
  if (!task.Result.text.empty()) {
    auto stored = platform::json::Unmarshal<domain::SyncRecord>(task.Result.text);
    if (stored && !stored->ID.empty()) return std::move(*stored);
  }
  domain::SyncRecord record;
  record.ID = task.ID;
  record.Actor = task.Actor;
  record.CreatedAt = task.CreatedAt;
  record.Results = {};
  if (k.plan) {
    record.Label = k.plan->Snapshot.Name;
    record.Kind = k.plan->Config.Kind;
    record.Source = k.plan->Snapshot.ConnectionName;
    if (k.connectionName) record.Target = *k.connectionName + " / " + k.plan->Target.Database;
    if (k.plan->Config.Rule) record.RuleName = k.plan->Config.Rule->Name;
  }
  return record;
}

// Takes the table's first entry out of the record's results; answers it when there was one.
std::optional<domain::TableResult> takeEntry(domain::SyncRecord& record, std::string_view table) {
  auto it = std::find_if(record.Results.begin(), record.Results.end(),
                         [&](const domain::TableResult& r) { return r.Table == table; });
  if (it == record.Results.end()) return std::nullopt;
  domain::TableResult entry = std::move(*it);
  record.Results.erase(it);
  return entry;
}

// The record's status and the apply task's that follow from the tables applied: every requested
// table (each name once) applied, some, or none.
std::string_view settledStatus(domain::SyncRecord& record, const applyIntent& intent) {
  const std::set<std::string> requested(intent.Tables.begin(), intent.Tables.end());
  if (static_cast<std::size_t>(record.Applied) == requested.size()) {
    record.Status = "success";
    return "succeeded";
  }
  if (record.Applied > 0) {
    record.Status = "partial";
    return "partially_applied";
  }
  record.Status = "failed";
  return "failed";
}

// Files the record and settles the apply task in one hold of the store mutex and one save, but
// only while the task still awaits verification of the intent read at the start: two
// verifications of one task never both settle it. A failed save takes both changes back.
platform::Status settle(repository& store, const storedTask& original, const domain::SyncRecord& record,
                        std::string_view status, std::string_view phase, std::string_view message) {
  auto encoded = platform::json::Marshal(record);
  if (!encoded) return platform::Fail(std::move(encoded.error()));
  std::lock_guard lock(store.mu);
  auto it = store.state.Tasks.find(original.ID);
  if (it == store.state.Tasks.end() || it->second.Owner != original.Owner ||
      it->second.Status != "verification_required" || it->second.Pending != original.Pending)
    return platform::Fail(std::string(nothingToVerify));
  workspace& ws = store.workspaceLocked(original.Owner);
  std::vector<domain::SyncRecord> earlier = fileHistoryLocked(ws, record);
  auto updated = store.taskUpdateLocked(original.ID, [&](storedTask& t) {
    t.Result.text = *encoded;
    t.Pending.clear();
    t.Status = std::string(status);
    t.Phase = std::string(phase);
    t.Message = std::string(message);
  });
  if (!updated) {
    ws.History.swap(earlier);
    return platform::Fail(std::string(historyNotSaved));
  }
  return {};
}

class verification {
 public:
  verification(const job& j, repository& store, storedTask original, applyIntent intent)
      : j_(j), store_(store), original_(std::move(original)), intent_(std::move(intent)) {}

  // The table booked from the target's state: applied when planned, failed when as before.
  taskOutcome decided(const known& k, bool planned) {
    domain::SyncRecord record = recordFor(original_, k);
    takeEntry(record, k.table->Name);
    domain::TableResult result{.Table = k.table->Name, .WriteMode = k.table->WriteMode,
                               .Structure = k.plan->Config.Kind == "structure"};
    if (planned) {
      addSuccess(record, *k.table, result, intent_.RowsCleared);
    } else {
      result.Status = "failed";
      result.Message = std::string(asBefore);
    }
    record.Results.push_back(std::move(result));
    return finish(std::move(record), "已读回核验", "");
  }

  // The user's word for a target this verification cannot decide: the table is booked failed.
  taskOutcome byHand(const known& k) {
    domain::SyncRecord record = recordFor(original_, k);
    std::optional<domain::TableResult> earlier = takeEntry(record, intent_.Table);
    domain::TableResult result{.Table = intent_.Table};
    if (k.table) {
      result.WriteMode = k.table->WriteMode;
      result.Structure = k.plan->Config.Kind == "structure";
    } else if (earlier) {
      result.WriteMode = earlier->WriteMode;
      result.Structure = earlier->Structure;
    }
    result.Status = "failed";
    result.Message = std::string(checkedByHand);
    record.Results.push_back(std::move(result));
    return finish(std::move(record), "已人工确认", checkedByHand);
  }

 private:
  taskOutcome finish(domain::SyncRecord record, std::string_view phase, std::string_view message) {
    record.VerifiedBy = j_.actor;
    const std::string_view status = settledStatus(record, intent_);
    if (auto settled = settle(store_, original_, record, status, phase, message); !settled)
      return refused(std::move(settled.error()));
    j_.progress("核验完成", intent_.Table, 1, 1);
    return {taskResult::of(std::move(record)), std::nullopt};
  }

  const job& j_;
  repository& store_;
  const storedTask original_;
  const applyIntent intent_;
};

}  // namespace

taskOutcome verify(const platform::Context& ctx, const job& j, const taskRequest& request) {
  repository& store = j.server->workspaceStore();
  std::optional<storedTask> original;
  {
    std::lock_guard lock(store.mu);
    auto it = store.state.Tasks.find(canonicalID(request.OriginalTaskID));
    if (it != store.state.Tasks.end()) original = it->second;
  }
  if (!original || original->Owner != j.owner || original->Status != "verification_required" ||
      original->Pending.empty())
    return refused(nothingToVerify);
  auto intent = platform::json::Unmarshal<applyIntent>(original->Pending);
  if (!intent) return refused(intentUnreadable);
  // Only where asking again cannot help does the user's check settle the task; a failure of
  // the database never does.
  const bool manual = request.ManuallyChecked;
  verification v(j, store, *original, *intent);

  auto loaded = getPlan(store, j.owner, intent->PlanID);
  if (!loaded) return manual ? v.byHand({}) : refused(std::move(loaded.error()));
  savedPlan& plan = *loaded;
  plan.Config.StructureColumns = intent->StructureColumns;
  known k{.plan = &plan, .table = nullptr, .connectionName = std::nullopt};

  if (manual && !std::get<2>(store.connection(j.owner, plan.Target.ConnectionID))) return v.byHand(k);
  auto opened = openScope(ctx, store, j.owner, plan.Target.ConnectionID, plan.Target.Database, plan.Target.Schema);
  if (!opened) return refused(std::move(opened.error()));
  database::Adapter& adapter = opened->adapter;
  closeOnExit closer{adapter};
  k.connectionName = opened->connection.Name;
  if (scopeKey(opened->connection, plan.Target) != plan.TargetKey)
    return manual ? v.byHand(k) : refused(targetMoved);

  auto table = std::find_if(plan.Tables.begin(), plan.Tables.end(),
                            [&](const transfer::PlanTable& t) { return t.Name == intent->Table; });
  if (table == plan.Tables.end()) return refused(tableUnknown);
  k.table = &*table;

  j.progress("核验目标", table->Name, 0, 1);
  auto present = tablePresence(ctx, adapter, plan.Target.Schema);
  if (!present) return refused(std::move(present.error()));
  auto state = tableState(ctx, adapter, nullptr, plan.Target, table->Name, plan.Config.Kind,
                          present->contains(table->Name));
  if (!state) {
    if (manual && state.error().message() == tooManyTargetRows) return v.byHand(k);
    return refused(std::move(state.error()));
  }

  const bool planned = *state && transfer::VerifyTable(*table, plan.Config, **state).has_value();
  bool before = !*state && !table->Target;
  if (*state && !intent->BeforeHash.empty()) {
    // A fingerprint that cannot be made matches nothing.
    auto fingerprint = transfer::Fingerprint(**state);
    before = fingerprint && *fingerprint == intent->BeforeHash;
  }
  if (!planned && !before) return manual ? v.byHand(k) : refused(inNeitherState);
  return v.decided(k, planned);
}

}  // namespace vorn::workbench
