/*
 * Turns a source snapshot and the target's current tables into one plan per included table, then
 * later re-derives such a plan before its statements may run. The four MakePlan overloads meet in
 * the makePlan template, which checks the settings, pairs tables by name and hands each plan to
 * the data supplier or to column conversion followed by planStructure. SelectedStructureActions
 * runs planStructure again on a copy without rows, compares the result with the stored actions and
 * filters it by the chosen columns. selectedStructureMetadata takes such a filtered list and works
 * out the table it should leave behind.
 */
#include "transfer/plan.h"

#include <algorithm>
#include <map>
#include <type_traits>

#include "platform/text/format.h"
#include "transfer/conversion.h"
#include "transfer/data_plan.h"
#include "transfer/helpers.h"
#include "transfer/manual_columns.h"
#include "transfer/profiles.h"

namespace vorn::transfer {

using platform::Fail;
using platform::Sprintf;

namespace {

// An absent rule set fits any direction; a present one must match both ends, so a rule set for the
// reverse direction is refused as well.
bool ruleDirectionMatches(const std::optional<domain::RuleSet>& rule,
                          const domain::Snapshot& snapshot, const PlanConfig& config) {
  return !rule ||
         (rule->SourceEngine == snapshot.Engine && rule->TargetEngine == config.TargetEngine);
}

// The table's structure with an empty row list in place of its rows (when it has them): what
// deriving and checking a structure reads, without copying what can be most of a plan.
domain::DbTable withoutRows(const domain::DbTable& table) {
  // Members are copied one by one, so a member added to DbTable has to be added here too, or
  // structure derivation will not see it.
  domain::DbTable out;
  out.Name = table.Name;
  out.Comment = table.Comment;
  out.Kind = table.Kind;
  out.Columns = table.Columns;
  out.Indexes = table.Indexes;
  // Keeps "has a row list" apart from "has none" while dropping the rows themselves.
  if (table.Rows) out.Rows.emplace();
  out.Definition = table.Definition;
  out.ForeignKeys = table.ForeignKeys;
  return out;
}

// The source table's structure as the target should have it, with lists of its own and no rows.
domain::DbTable desiredTable(const domain::SnapshotTable& table, const domain::Snapshot& snapshot,
                             const PlanConfig& config) {
  domain::DbTable desired = withoutRows(table);
  // Unlike withoutRows, this sets an empty row list even when the source table has none.
  desired.Rows = std::vector<domain::Row>{};
  // A key into the source schema points into the target schema.
  if (!snapshot.Schema.empty()) {
    // With source schema "app" and target schema "prod", a key into "app" now points into "prod",
    // while a key into another schema keeps its name.
    for (auto& key : desired.ForeignKeys) {
      if (key.ReferencedSchema == snapshot.Schema) key.ReferencedSchema = config.TargetSchema;
    }
  }
  return desired;
}

// Converts every desired column to the target engine; a refusal is an issue of the table.
void convertColumns(PlanTable& plan, const domain::Snapshot& snapshot, const PlanConfig& config,
                    const planSuppliers& suppliers) {
  // Describes the source side in the form of a PlanConfig, with the source engine and mode in the
  // target fields, because the reuse supplier takes one config for each side.
  PlanConfig sourceSettings;
  sourceSettings.TargetEngine = snapshot.Engine;
  sourceSettings.TargetMode = snapshot.SourceMode;
  const domain::DbTable* target = plan.Target ? &*plan.Target : nullptr;

  for (auto& column : plan.Desired.Columns) {
    // Reuse is tried before conversion, so a column that finds a compatible target column never
    // reaches the converter and cannot raise an issue. Only the two type members are taken over;
    // everything else in the desired column stays as captured.
    if (column.PGType && target != nullptr && suppliers.existingPGDependencyColumn != nullptr) {
      const reusedColumn found =
          suppliers.existingPGDependencyColumn(column, target, sourceSettings, config);
      if (found.reused) {
        column.Type = found.column.Type;
        column.PGType = found.column.PGType;
        continue;
      }
    }
    // StructureIssues is dereferenced unchecked here and below, so the caller must have set it
    // before this call. The loop goes on after a refusal, which lets one pass report every column
    // that fails.
    if (suppliers.convertColumn == nullptr) {
      plan.StructureIssues->push_back(
          Sprintf("字段 %s（%s）从 %s 到 %s 的类型转换当前版本暂不支持，需要手工处理", column.Name,
                  column.Type, snapshot.Engine, config.TargetEngine));
      continue;
    }
    auto converted =
        suppliers.convertColumn(column, plan.Name, snapshot.Engine, snapshot.SourceMode, config);
    if (converted) {
      column = std::move(*converted);
      continue;
    }
    // The message is copied rather than moved because the type issue further down uses it again as
    // its reason. A refused column keeps its source type in Desired, and makePlan then skips
    // planStructure because the issue list is no longer empty.
    columnConversionFailure& failure = converted.error();
    plan.StructureIssues->push_back(failure.message);
    // A failure gets at most one detailed record: a precision record rules out the type record,
    // and a column with a PGType or an identity gets only the message.
    if (failure.precision) {
      plan.PrecisionIssues.push_back(std::move(*failure.precision));
    } else if (!column.PGType && column.Identity.empty() &&
               !commonRuleTypeName(column.Type, "").empty()) {
      // A common type without a matching rule: listed so that the user can add one.
      plan.TypeConversionIssues.push_back(TypeConversionIssue{
          .Table = plan.Name,
          .Column = column.Name,
          .SourceType = column.Type,
          .TargetEngine = config.TargetEngine,
          .Reason = failure.message,
      });
    }
  }
}

// The plan table as the structure sees it: everything but the rows and the data changes.
PlanTable withoutRows(const PlanTable& plan) {
  PlanTable out;
  out.Name = plan.Name;
  // Assigns just the DbTable part of the snapshot table, so the members that SnapshotTable adds
  // are copied separately in the next lines.
  static_cast<domain::DbTable&>(out.Source) = withoutRows(plan.Source);
  out.Source.IncludeStructure = plan.Source.IncludeStructure;
  out.Source.IncludeData = plan.Source.IncludeData;
  out.Source.RowCount = plan.Source.RowCount;
  if (plan.Target) out.Target = withoutRows(*plan.Target);
  out.Desired = withoutRows(plan.Desired);
  out.Structure = plan.Structure;
  // Row changes and preview SQL can be as large as the rows, so only their presence is carried
  // over, as an empty list.
  if (plan.Data) out.Data.emplace();
  out.StructureIssues = plan.StructureIssues;
  out.StructureFieldIssues = plan.StructureFieldIssues;
  out.PrecisionIssues = plan.PrecisionIssues;
  out.TypeConversionIssues = plan.TypeConversionIssues;
  out.DataIssues = plan.DataIssues;
  out.RequiredStructure = plan.RequiredStructure;
  if (plan.DataSQL) out.DataSQL.emplace();
  out.WriteMode = plan.WriteMode;
  out.NonTransactional = plan.NonTransactional;
  out.PreservableFields = plan.PreservableFields;
  out.PreservedFields = plan.PreservedFields;
  out.UnmatchedSourceRows = plan.UnmatchedSourceRows;
  return out;
}

platform::Error columnNotReviewed(std::string_view column) {
  return platform::Error(Sprintf("字段 %s 的变更不在已核对的计划中，请重新比对", column));
}

}  // namespace

// The table is built on the first call and shared afterwards; callers hold a reference to that
// single object.
const planSuppliers& enginePlanSuppliers() {
  // Each topic sets its entry here when it becomes part of the engine.
  static const planSuppliers suppliers{
      .structure = &engineStructureSuppliers(),
      .convertColumn = &convertColumn,
      .existingPGDependencyColumn = &existingPGDependencyColumn,
      .planData = &planData,
  };
  return suppliers;
}

// The separator goes only between entries: "a" and "b" give "a。b", one issue is returned
// unchanged, and an empty list gives an empty string.
std::string joinIssues(const std::vector<std::string>& issues) {
  std::string joined;
  for (size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) joined += "。";
    joined += issues[i];
  }
  return joined;
}

// ---- MakePlan ----

platform::Result<std::vector<PlanTable>> MakePlan(const domain::Snapshot& snapshot,
                                                  const std::vector<domain::DbTable>& targets,
                                                  const PlanConfig& config) {
  return MakePlan(snapshot, targets, config, enginePlanSuppliers());
}

namespace {

// MakePlan over inputs it may copy from (const) or move from.
template <class SnapshotT, class TargetsT>
platform::Result<std::vector<PlanTable>> makePlan(SnapshotT& snapshot, TargetsT& targets,
                                                  const PlanConfig& config,
                                                  const planSuppliers& suppliers) {
  // The const overload deduces a const SnapshotT and copies; the rvalue overload deduces a
  // non-const one and may move. Everything else is shared, so both produce the same plans.
  constexpr bool owned = !std::is_const_v<SnapshotT>;
  // 1. to 5.
  if (!supportedEngine(snapshot.Engine) || !supportedEngine(config.TargetEngine) ||
      !validIdentifier(config.TargetSchema))
    return Fail("同步目标或来源类型无效");
  const bool structure = config.Kind == "structure";
  if (!structure && config.Kind != "data") return Fail("同步类型无效");
  // Only entries set to true are refused; a table listed with false does not block a structure
  // plan.
  if (structure) {
    for (const auto& [table, preserve] : config.PreserveLocalFields) {
      if (preserve) return Fail("保留目标本地字段仅适用于数据同步");
    }
  }
  if (!ruleDirectionMatches(config.Rule, snapshot, config) ||
      !ruleDirectionMatches(config.BuiltIn, snapshot, config))
    return Fail("字段类型规则的转换方向与来源或目标不匹配");
  // An empty PackageKind places no limit on the kind of synchronization.
  if (!snapshot.PackageKind.empty() && snapshot.PackageKind != config.Kind)
    return Fail("版本包类型与当前同步方式不一致");
  if (!structure && suppliers.planData == nullptr) return Fail("数据同步计划当前版本暂不支持");

  // 6.
  PlanConfig settings = config;
  // The caller's config stays untouched. From here on the suppliers are given settings, since only
  // this copy carries the source engine, mode and version.
  settings.SourceEngine = snapshot.Engine;
  settings.SourceMode = snapshot.SourceMode;
  settings.SourceVersion = snapshot.SourceVersion;

  // A structure plan takes every kind of object marked for structure, while a data plan takes only
  // those of kind "table" marked for data.
  const auto included = [&](const domain::SnapshotTable& table) {
    return structure ? table.IncludeStructure : table.Kind == "table" && table.IncludeData;
  };
  // 7. A later table of the same name replaces an earlier one. A target table given up by the
  // caller moves into the last plan table that takes it, and is copied into any before that.
  struct targetUse {
    // Points into the caller's vector, so targets must not grow or shrink while the map is in use.
    std::conditional_t<owned, domain::DbTable, const domain::DbTable>* table = nullptr;
    size_t uses = 0;
  };
  std::map<std::string, targetUse, std::less<>> targetByName;
  for (auto& table : targets) targetByName[table.Name].table = &table;
  // Counts how many plans will take each target table, with the same filter as the main loop; a
  // different filter would move a table too early or never. It has to run first because the main
  // loop moves the source tables, names included. If "t" is included twice, uses is 2: the first
  // plan copies the target (2 to 1) and the second moves it (1 to 0).
  if constexpr (owned) {
    for (const auto& table : snapshot.Tables) {
      if (!included(table)) continue;
      if (const auto found = targetByName.find(table.Name); found != targetByName.end())
        ++found->second.uses;
    }
  }

  // 8.
  std::vector<PlanTable> plans;
  plans.reserve(snapshot.Tables.size());
  for (auto& table : snapshot.Tables) {
    if (!included(table)) continue;
    // An invalid name ends the whole call instead of becoming an issue of its table, but tables
    // that are not included are skipped before this check.
    if (!validIdentifier(table.Name)) return Fail("来源含无效表名");

    PlanTable plan;
    plan.Name = table.Name;
    // Name and Desired must be filled before the source is moved below, since table is left
    // unspecified after that. The target lookup uses plan.Name for the same reason.
    plan.Desired = desiredTable(table, snapshot, settings);
    if constexpr (owned) {
      // The source is taken once: a table name repeated in the snapshot is a table of its own.
      plan.Source = std::move(table);
    } else {
      plan.Source = table;
    }
    if (const auto found = targetByName.find(plan.Name); found != targetByName.end()) {
      if constexpr (owned) {
        if (--found->second.uses == 0) {
          plan.Target = std::move(*found->second.table);
        } else {
          plan.Target = *found->second.table;
        }
      } else {
        plan.Target = *found->second.table;
      }
    }
    // All five lists are set to empty, so they are stored as [] rather than null, and the code
    // below can dereference the issue lists without a check.
    plan.Structure.emplace();
    plan.Data.emplace();
    plan.StructureIssues.emplace();
    plan.DataIssues.emplace();
    plan.DataSQL.emplace();

    if (!structure) {
      // A failed data plan is recorded on this table only, and the remaining tables are still
      // planned.
      if (auto st = suppliers.planData(plan, snapshot.Engine, snapshot.SourceMode, settings); !st)
        plan.DataIssues->push_back(st.error().message());
    } else {
      // Between like engines the columns stay as captured.
      if (snapshot.Engine != settings.TargetEngine)
        convertColumns(plan, snapshot, settings, suppliers);
      // Actions are derived only once every column has a target type; otherwise the plan keeps an
      // empty action list beside its issues.
      if (plan.StructureIssues->empty()) planStructure(plan, settings, *suppliers.structure);
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

}  // namespace

platform::Result<std::vector<PlanTable>> MakePlan(const domain::Snapshot& snapshot,
                                                  const std::vector<domain::DbTable>& targets,
                                                  const PlanConfig& config,
                                                  const planSuppliers& suppliers) {
  return makePlan(snapshot, targets, config, suppliers);
}

platform::Result<std::vector<PlanTable>> MakePlan(domain::Snapshot&& snapshot,
                                                  std::vector<domain::DbTable>&& targets,
                                                  const PlanConfig& config) {
  // The std::move calls select the rvalue overload; without them the named parameters would bind
  // to the const one and the rows would be copied.
  return MakePlan(std::move(snapshot), std::move(targets), config, enginePlanSuppliers());
}

platform::Result<std::vector<PlanTable>> MakePlan(domain::Snapshot&& snapshot,
                                                  std::vector<domain::DbTable>&& targets,
                                                  const PlanConfig& config,
                                                  const planSuppliers& suppliers) {
  // Named rvalue references are lvalues, so the template deduces non-const types here and takes
  // the moving branches.
  return makePlan(snapshot, targets, config, suppliers);
}

// ---- SelectedStructureActions ----

platform::Result<std::vector<StructureAction>> SelectedStructureActions(const PlanTable& plan,
                                                                        const PlanConfig& config) {
  return SelectedStructureActions(plan, config, engineStructureSuppliers());
}

platform::Result<std::vector<StructureAction>> SelectedStructureActions(
    const PlanTable& plan, const PlanConfig& config, const structureSuppliers& suppliers) {
  const std::string& engine = config.TargetEngine;
  // 1.
  if (plan.Name != plan.Source.Name || !validIdentifier(plan.Name) ||
      !validIdentifier(config.TargetSchema) || !supportedEngine(engine))
    return Fail("同步对象或目标范围无效");
  // 2.
  if (const auto found = config.PreserveLocalFields.find(plan.Name);
      (found != config.PreserveLocalFields.end() && found->second) ||
      !plan.PreservedFields.empty() || plan.UnmatchedSourceRows != 0)
    return Fail("保留目标本地字段仅适用于数据同步");
  // 3.
  if (config.Kind != "structure" || (plan.StructureIssues && !plan.StructureIssues->empty()))
    return Fail("结构计划包含需要手工处理的变更");
  // 4.
  if (!config.SourceEngine.empty() && config.SourceEngine != engine &&
      suppliers.pgManualColumnIssue != nullptr) {
    // Runs only for a known source engine that differs from the target. Source columns are checked
    // against the source engine and desired ones against the target engine, and the first refusal
    // ends the call.
    for (const auto& column : plan.Source.Columns) {
      if (auto st = suppliers.pgManualColumnIssue(column, config.SourceEngine, "来源"); !st)
        return Fail(st.error());
    }
    for (const auto& column : plan.Desired.Columns) {
      if (auto st = suppliers.pgManualColumnIssue(column, engine, "目标"); !st)
        return Fail(st.error());
    }
  }

  // 5. The actions that run are derived again from Target and Desired, never taken as stored.
  static const std::vector<StructureAction> noActions;
  // A plan stored without an action list is compared as an empty one, so it passes only if nothing
  // is derived either. The static empty list lets this stay a reference without copying.
  const std::vector<StructureAction>& stored = plan.Structure ? *plan.Structure : noActions;
  PlanTable derivedPlan = withoutRows(plan);
  // The copy still holds the stored results, so they are cleared before planStructure runs; what
  // the lists hold afterwards comes from this run alone.
  derivedPlan.Structure.emplace();
  derivedPlan.StructureIssues.emplace();
  derivedPlan.StructureFieldIssues.clear();
  planStructure(derivedPlan, config, suppliers);
  const std::vector<StructureAction>& derived = *derivedPlan.Structure;

  // 6.
  if (!derivedPlan.StructureIssues->empty()) return Fail(joinIssues(*derivedPlan.StructureIssues));

  // The user reviewed the stored actions: the derived ones must be the same, field for field and in
  // the same order, or the plan no longer says what would run.
  for (size_t i = 0; i < std::max(stored.size(), derived.size()); ++i) {
    // Running to the longer length also catches a missing or extra action at the end. With three
    // stored and two derived actions that agree so far, i = 2 has no derived action, so the stored
    // one is named in the error.
    if (i < stored.size() && i < derived.size() && stored[i] == derived[i]) continue;
    const StructureAction& differing = i < derived.size() ? derived[i] : stored[i];
    if (!differing.Column.empty()) return Fail(columnNotReviewed(differing.Column));
    return Fail(Sprintf("结构变更 %s 不在已核对的计划中，请重新比对", differing.Label));
  }

  // 7. The derived actions equal the stored ones, so a selected column needs an action of its own
  // in them, named once.
  std::set<std::string> chosen;
  // An entry with an empty column list is not the same as no entry: it selects no column at all,
  // leaving only actions without a column, whereas a missing entry selects the non-optional ones.
  if (const auto entry = config.StructureColumns.find(plan.Name);
      entry != config.StructureColumns.end()) {
    std::set<std::string> withAction;
    for (const auto& action : derived) {
      if (!action.Column.empty()) withAction.insert(action.Column);
    }
    // The insert fails on a repeated name, so a duplicate is refused with the same error as a
    // column that has no action.
    for (const auto& column : entry->second) {
      if (!withAction.contains(column) || !chosen.insert(column).second)
        return Fail(columnNotReviewed(column));
    }
  } else {
    for (const auto& action : derived) {
      if (!action.Column.empty() && !action.Optional) chosen.insert(action.Column);
    }
  }

  // 8.
  std::vector<StructureAction> selected;
  // Walking the derived list keeps its order, so chosen columns do not run in the order the user
  // named them.
  for (const auto& action : derived) {
    if (!action.Column.empty() && !chosen.contains(action.Column)) continue;
    bool required = true;
    // This also applies to actions without a column: one that requires columns "a" and "b" is left
    // out when only "a" is chosen.
    for (const auto& column : action.RequiresColumns) {
      if (!chosen.contains(column)) {
        required = false;
        break;
      }
    }
    if (required) selected.push_back(action);
  }

  return selected;
}

// ---- selectedStructureMetadata ----

structureMetadata selectedStructureMetadata(const PlanTable& plan,
                                            const std::vector<StructureAction>& actions) {
  // Without a target, the actions are not consulted and absent stays empty.
  structureMetadata result;
  if (!plan.Target) {
    result.expected = plan.Desired;
    return result;
  }
  // 1. Later actions of a column win.
  std::map<std::string, std::string> change;
  std::set<std::string> indexes;
  for (const auto& action : actions) {
    if (!action.Column.empty()) change.insert_or_assign(action.Column, action.Change);
    if (!action.Index.empty()) indexes.insert(action.Index);
  }
  // An empty view means that the given actions leave the column alone. The views point into
  // change, which is not altered after this point.
  const auto changeOf = [&](const std::string& column) -> std::string_view {
    const auto found = change.find(column);
    return found == change.end() ? std::string_view() : std::string_view(found->second);
  };
  // 2.
  const domain::DbTable& target = *plan.Target;
  // Starts from the target as it is, so its indexes and foreign keys are kept; only the columns
  // are rebuilt below.
  result.expected = withoutRows(target);
  result.expected.Columns.clear();
  // 3.
  std::set<std::string> targetNames;
  for (const auto& column : target.Columns) {
    targetNames.insert(column.Name);
    const std::string_view c = changeOf(column.Name);
    // A modified column is left out here and comes back from Desired in the next loop. With target
    // columns a, b, c, desired a, b, d, and actions that modify b, drop c and add d, expected
    // becomes a, b, d and absent holds c.
    if (c == "drop") {
      result.absent.insert(column.Name);
    } else if (c != "modify") {
      result.expected.Columns.push_back(column);
    }
  }
  // 4.
  for (const auto& column : plan.Desired.Columns) {
    // Appending puts modified columns after the untouched ones: modifying only a in a target of a,
    // b gives the order b, a.
    const std::string_view c = changeOf(column.Name);
    if (c == "add" || c == "modify") {
      result.expected.Columns.push_back(column);
    } else if (!targetNames.contains(column.Name)) {
      // The desired column is new but its add action was not selected, so the target should still
      // lack it.
      result.absent.insert(column.Name);
    }
  }
  // 5.
  for (const auto& index : plan.Desired.Indexes) {
    // Selected indexes are added after those the target already has; a desired index without an
    // action among those given is not expected.
    if (indexes.contains(index.Name)) result.expected.Indexes.push_back(index);
  }
  return result;
}

}  // namespace vorn::transfer
