#pragma once
// The front door of planning: MakePlan builds the plan of every table of a source snapshot against
// the target's current tables; SelectedStructureActions derives a stored structure plan's actions
// again at apply time and keeps the ones the user selected; and selectedStructureMetadata gives the
// table the target should have after those actions, for read-back verification.
//
// A stored plan is not trusted as stored: the actions that run are always the ones derived again
// from the plan table's Target and Desired, and each of them must equal, field for field, the
// action the user reviewed.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "platform/error/error.h"
#include "transfer/diff.h"
#include "transfer/plan_records.h"

namespace vorn::transfer {

// Why a column type could not be converted to the target engine: the message, and the precision
// record when the decimal range is what the target cannot hold.
struct columnConversionFailure {
  std::string message;
  std::optional<DecimalPrecisionIssue> precision;
};

// The answer of reusing a compatible target column for a column of a user-defined type.
struct reusedColumn {
  domain::Column column;
  bool reused = false;
};

// The topics planning consults beyond the diff. An empty entry means the topic is not part of the
// engine yet: a conversion between different engines is refused column by column as not supported,
// and a data plan is refused as a whole.
struct planSuppliers {
  const structureSuppliers* structure = nullptr;  // required
  // The column with its type converted from the source engine to the target.
  std::expected<domain::Column, columnConversionFailure> (*convertColumn)(
      const domain::Column& column, std::string_view table, std::string_view sourceEngine,
      std::string_view sourceMode, const PlanConfig& config) = nullptr;
  // The column taking the type of a compatible target column of the same name, if any.
  reusedColumn (*existingPGDependencyColumn)(const domain::Column& column,
                                             const domain::DbTable* target,
                                             const PlanConfig& sourceSettings,
                                             const PlanConfig& config) = nullptr;
  // The data changes of one table; its error's message becomes a data issue.
  platform::Status (*planData)(PlanTable& plan, std::string_view sourceEngine,
                               std::string_view sourceMode, const PlanConfig& config) = nullptr;
};

// The suppliers of this build of the engine.
const planSuppliers& enginePlanSuppliers();

// The plan tables of the snapshot, in snapshot order, or the first error of the checks of the
// snapshot and settings. Problems of single tables never fail the call: they are the plan tables'
// issues.
platform::Result<std::vector<PlanTable>> MakePlan(const domain::Snapshot& snapshot,
                                                  const std::vector<domain::DbTable>& targets,
                                                  const PlanConfig& config);
platform::Result<std::vector<PlanTable>> MakePlan(const domain::Snapshot& snapshot,
                                                  const std::vector<domain::DbTable>& targets,
                                                  const PlanConfig& config,
                                                  const planSuppliers& suppliers);
// The same with inputs the caller gives up: their rows move into the plan tables instead of
// being copied (a table's rows can be most of a plan). The inputs are left in a valid but
// unspecified state.
platform::Result<std::vector<PlanTable>> MakePlan(domain::Snapshot&& snapshot,
                                                  std::vector<domain::DbTable>&& targets,
                                                  const PlanConfig& config);
platform::Result<std::vector<PlanTable>> MakePlan(domain::Snapshot&& snapshot,
                                                  std::vector<domain::DbTable>&& targets,
                                                  const PlanConfig& config,
                                                  const planSuppliers& suppliers);

// The structure actions to run for a stored plan table, derived again, in apply order: those
// without a column, and those of the selected columns (by default every non-optional one) whose
// required columns are selected too.
platform::Result<std::vector<StructureAction>> SelectedStructureActions(const PlanTable& plan,
                                                                        const PlanConfig& config);
platform::Result<std::vector<StructureAction>> SelectedStructureActions(
    const PlanTable& plan, const PlanConfig& config, const structureSuppliers& suppliers);

// The table the target should have after the given actions, and the columns it should not have. For
// an existing table; a plan table without a target expects its desired table.
struct structureMetadata {
  domain::DbTable expected;
  std::set<std::string> absent;
};
structureMetadata selectedStructureMetadata(const PlanTable& plan,
                                            const std::vector<StructureAction>& actions);

// Issues of a table as one error text: joined by "。".
std::string joinIssues(const std::vector<std::string>& issues);

}  // namespace vorn::transfer
