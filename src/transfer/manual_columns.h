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

// The first source column of an instance-bound type whose values cannot be copied, as the
// engine's data planning judges it; none while that topic is not part of the engine.
platform::Status ManualDataSourceIssue(const std::vector<domain::Column>& columns, std::string_view engine);

}  // namespace vorn::transfer
