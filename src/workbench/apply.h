#pragma once
// The apply task: a stored plan written table by table into its target under the guarded write,
// each table read back and verified, the outcome checkpointed on the task after every table and
// filed at the end as a history record. The history helpers are shared with the verify task.
#include <optional>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "transfer/plan_records.h"
#include "workbench/tasks.h"

namespace vorn::workbench {

// The body of "apply_plan".
taskOutcome apply(const platform::Context& ctx, const job& j, const taskRequest& request);

// Reserves the target scope for the job's task, unless a task of any owner with the same key is
// still running or awaits verification. Check and reservation happen under one hold of the store
// mutex; the reservation lapses when the task ends other than awaiting verification.
platform::Status reserveTarget(const job& j, const std::string& key);

// Data tables ordered so that a table referenced by a foreign key of another selected table in
// the target schema comes first; among free tables the given order holds. Other plans keep the
// given order.
platform::Result<std::vector<transfer::PlanTable>> dependencyOrder(std::vector<transfer::PlanTable> tables,
                                                                   const transfer::PlanConfig& config,
                                                                   std::string_view targetSchema);

// Books an applied and verified table into the record.
void addSuccess(domain::SyncRecord& record, const transfer::PlanTable& table, domain::TableResult& result,
                std::optional<int64_t> rowsCleared);

inline constexpr std::string_view historyNotSaved = "保存同步回执失败。";

// Files the record first in the owner's history, replacing an entry with the same ID;
// historyNotSaved when the document cannot be saved, with the history as it was.
platform::Status saveHistory(repository& store, std::string_view owner, const domain::SyncRecord& record);

// Caller holds the store mutex. The record put first in the workspace's history in place of an
// entry with the same ID, unsaved; answers the history as it was, for taking the change back.
std::vector<domain::SyncRecord> fileHistoryLocked(workspace& ws, const domain::SyncRecord& record);

}  // namespace vorn::workbench
