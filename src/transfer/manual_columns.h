#pragma once
// Columns that are no ordinary data: instance-bound types, protected (client-encrypted) byte
// columns and columns of user-defined PostgreSQL-family types.
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "platform/error/error.h"
#include "transfer/plan_records.h"
#include "transfer/types.h"

namespace vorn::transfer {

// a's values may be written into b: both enums (not arrays) with the same labels in the same
// order, or both plain domains of the same supported base (kind, parts and signedness equal).
bool compatiblePGDependency(const fieldType& a, const fieldType& b);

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

// A column that depends on a user-defined type, which is never created here.
platform::Error pgDependencyDDLFailure(const domain::Column& column);

// The first source column of an instance-bound type whose values cannot be copied, as the
// engine's data planning judges it; none while that topic is not part of the engine.
platform::Status ManualDataSourceIssue(const std::vector<domain::Column>& columns, std::string_view engine);

}  // namespace vorn::transfer
