#pragma once
// Columns that are no ordinary data: instance-bound types, protected (client-encrypted) byte
// columns and columns of user-defined PostgreSQL-family types.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "platform/error/error.h"
#include "transfer/plan.h"
#include "transfer/plan_records.h"
#include "transfer/types.h"

namespace vorn::transfer {

// The field type of a column that depends on a user-defined type: an enum (not an array) is
// "pg-enum", a plain domain over a boolean, decimal or integer base classifies as its base;
// everything else is "unsupported". The dependency is attached as pgType in every case.
fieldType pgDependencyField(const fieldType& field, const domain::PGTypeDependency& dependency,
                            const PlanConfig& settings);

// The column's field type under the settings, through its dependency unless the settings'
// target is OceanBase, which has no such types.
fieldType pgDependencyColumnField(const domain::Column& column, const PlanConfig& settings);

// a's values may be written into b: both enums (not arrays) with the same labels in the same
// order, or both plain domains of the same supported base (kind, parts and signedness equal).
bool compatiblePGDependency(const fieldType& a, const fieldType& b);

// For a source column with a dependency and an existing target table: the source column with
// the type and dependency of the target's namesake when the two are compatible (reused), else the
// column unchanged. sourceSettings classify the source column on its own engine and mode.
reusedColumn existingPGDependencyColumn(const domain::Column& column, const domain::DbTable* target,
                                        const PlanConfig& sourceSettings, const PlanConfig& config);

// Some desired column, or some column of the target table when there is one, has a protected
// type. The caller then verifies the written table inside its transaction.
bool UsesPGProtectedStorage(const PlanTable& plan);

// Why a KingbaseES or openGauss column type is bound to its instance and needs manual handling;
// empty for every other type and engine.
std::string pgManualFieldReason(std::string_view type, std::string_view engine);

// Why a protected (client-encrypted) column cannot be carried as it is, with the prefix before
// "字段" ("来源", "目标", ...); none for every other column.
platform::Status pgProtectedColumnIssue(const domain::Column& column, std::string_view engine,
                                        std::string_view mode, std::string_view version,
                                        std::string_view prefix);

// The source, desired and existing target columns of the plan table, each under its own side's
// engine, mode and version; then, for a data plan that empties the target, no protected target
// column at all.
platform::Status checkPGProtectedPlan(const PlanTable& plan, const PlanConfig& config);

// A column that depends on a user-defined type, which is never created here.
platform::Error pgDependencyDDLFailure(const domain::Column& column);

// "<prefix>字段 c（type）<reason>" for a column of an instance-bound type; none for a column with
// a type dependency and for every other type.
platform::Status pgManualColumnIssue(const domain::Column& column, std::string_view engine,
                                     std::string_view prefix);

// The first column, in order and outside `except`, of an instance-bound type, with the prefix
// "来源".
platform::Status manualDataSourceIssueExcept(const std::vector<domain::Column>& columns,
                                             std::string_view engine,
                                             const std::set<std::string>& except);

// The first source column of an instance-bound type whose values cannot be copied.
platform::Status ManualDataSourceIssue(const std::vector<domain::Column>& columns, std::string_view engine);

}  // namespace vorn::transfer
