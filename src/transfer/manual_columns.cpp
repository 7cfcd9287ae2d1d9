#include "transfer/manual_columns.h"

#include <algorithm>
#include <set>
#include <string>

#include "domain/pg_baselines.h"
#include "transfer/data_plan.h"

namespace vorn::transfer {

bool compatiblePGDependency(const fieldType& a, const fieldType& b) {
  if (!a.pgType || !b.pgType) return false;
  const domain::PGTypeDependency& da = *a.pgType;
  const domain::PGTypeDependency& db = *b.pgType;
  if (da.Kind == "enum" && db.Kind == "enum")
    return !da.Array && !db.Array && da.Labels == db.Labels;
  if (da.Kind == "domain" && db.Kind == "domain")
    return a.kind != FieldKind::Unsupported && a.kind == b.kind && a.parts == b.parts &&
           a.isUnsigned == b.isUnsigned;
  return false;
}

bool UsesPGProtectedStorage(const PlanTable& plan) {
  auto anyProtected = [](const std::vector<domain::Column>& columns) {
    return std::any_of(columns.begin(), columns.end(),
                       [](const domain::Column& c) { return domain::PGProtectedScalarType(c.Type); });
  };
  return anyProtected(plan.Desired.Columns) || (plan.Target && anyProtected(plan.Target->Columns));
}

platform::Status ManualDataSourceIssue(const std::vector<domain::Column>& columns, std::string_view engine) {
  const auto check = engineDataPlanSuppliers().manualDataSourceIssueExcept;
  if (check == nullptr) return {};
  return check(columns, engine, std::set<std::string>{});
}

}  // namespace vorn::transfer
