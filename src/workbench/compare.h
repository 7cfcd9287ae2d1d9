#pragma once
// The compare task: a source (live or offline) and a target schema made into a synchronization
// plan, stored as a file of its own under "plans" so that a later apply runs exactly what the
// user reviewed; and the helpers the apply and verify tasks share with it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "database/adapter.h"
#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/context/jobs.h"
#include "platform/error/error.h"
#include "platform/fs/fs.h"
#include "platform/json/record.h"
#include "platform/sql/db.h"
#include "transfer/plan_records.h"
#include "workbench/json_stream.h"
#include "workbench/rule_lookup.h"
#include "workbench/scope.h"
#include "workbench/tasks.h"

namespace vorn::workbench {

// A stored plan, written once and never changed.
struct savedPlan {
  std::string ID;  // also the file name
  std::string Owner;
  std::string CreatedAt;
  domain::Scope Target;
  std::string TargetKey;
  domain::Snapshot Snapshot;  // without rows; "rowCount" tells how many each table had
  transfer::PlanConfig Config;
  std::vector<transfer::PlanTable> Tables;
};

// What a successful compare leaves as its task's result. The plan tables stay in the plan
// file: the answers about the task stream them from there (planTablesReader).
struct compareResult {
  std::string PlanID;
  domain::Snapshot Snapshot;
};

// The body of "compare_structure" and "compare_data".
taskOutcome compare(const platform::Context& ctx, const job& j, const taskRequest& request);

// How the compare lets planning work side by side: one thread per core, up to 8.
platform::JobRunner planJobs();

// The owner's stored plan, its source engine, mode and version refilled from its snapshot;
// "执行计划不存在，请重新比对。" for any failure.
platform::Result<savedPlan> getPlan(repository& store, std::string_view owner, std::string_view id);

// The path of a plan's file.
std::string planPath(const repository& store, std::string_view id);

// A target table as a plan needs it: none when not present; else its structure, and for kind
// "data" and a table of kind "table" its rows (at most rowBudget), read inside `tx` when given.
platform::Result<std::optional<domain::DbTable>> tableState(const platform::Context& ctx, database::Adapter& adapter,
                                                            platform::sql::Tx* tx, const domain::Scope& target,
                                                            std::string_view table, std::string_view kind,
                                                            bool present);

// The names of the schema's tables.
platform::Result<std::set<std::string>> tablePresence(const platform::Context& ctx, database::Adapter& adapter,
                                                      std::string_view schema);

// The snapshot's catalog references that verify on the target: wire text to the target's
// object identifier. A reference that does not verify is left out; it never fails.
std::map<std::string, std::string> previewPGCatalogReferences(const platform::Context& ctx,
                                                              database::Adapter& adapter,
                                                              const domain::Snapshot& snapshot);

// The raw JSON text of the plan file's "tables" when the file is there and the owner's.
std::optional<std::string> planTablesText(repository& store, std::string_view owner, std::string_view id);

// A plan file's "tables" value, read piece by piece: a large plan's tables are hundreds of MB,
// and an answer copies them through rather than holding them.
class planTablesReader {
 public:
  // The reader of the owner's plan file `id`, at its "tables"; none when the id is not valid,
  // or the file is gone, unreadable, another owner's or without "tables".
  static std::unique_ptr<planTablesReader> open(repository& store, std::string_view owner, std::string_view id,
                                                std::size_t piece);
  // Passes the value to `sink` as written, at most `piece` bytes at a time; false when the
  // file fails part way (it ends early, or a read fails) or `sink` stops.
  bool copy(const jsonStream::Sink& sink) { return stream_.copy(sink); }

 private:
  planTablesReader(platform::fs::InputFile file, std::size_t piece);
  platform::fs::InputFile file_;
  jsonStream stream_;
};

// The JSON of a compare task's stored result with "tables" added from its plan file, when the
// plan file is there and the owner's; else the stored result unchanged. Put together in memory
// (three copies of the tables): the answers stream instead; this is the form they must equal.
platform::json::RawJSON planTaskResult(repository& store, std::string_view owner,
                                       const platform::json::RawJSON& stored);

}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::savedPlan> {
  using T = vorn::workbench::savedPlan;
  static constexpr std::string_view name = "savedPlan";
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::ID), Field("owner", &T::Owner), Field("createdAt", &T::CreatedAt),
                      Field("target", &T::Target), Field("targetKey", &T::TargetKey), Field("snapshot", &T::Snapshot),
                      Field("config", &T::Config), Field("tables", &T::Tables));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::compareResult> {
  using T = vorn::workbench::compareResult;
  static constexpr std::string_view name = "compareResult";
  static constexpr auto fields = std::make_tuple(Field("planId", &T::PlanID), Field("snapshot", &T::Snapshot));
};
