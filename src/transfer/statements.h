#pragma once
// The statements that carry out one table of a plan on the target. For a structure plan, one
// statement per selected structure action, derived again at apply time; for a data plan, the row
// changes as INSERT and UPDATE statements with bind arguments and expected row counts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/sql/value.h"
#include "transfer/diff.h"
#include "transfer/plan_records.h"

namespace vorn::transfer {

// One SQL statement to execute. It has no JSON form.
struct Statement {
  // With placeholders: "?" on OceanBase, "$1", "$2", ... on KingbaseES and openGauss.
  std::string SQL;
  std::vector<platform::sql::Value> Args;  // bind arguments in placeholder order
  // The exact number of rows the statement must affect; absent for DDL and for emptying the table
  // (the writer knows that count only from the rows it re-reads).
  std::optional<int64_t> ExpectAffected;
  // The statement must not run inside the write transaction (DDL on OceanBase, which commits
  // implicitly).
  bool NonTransactional = false;
};

// The statements of one table at apply time, in execution order; no statement at all when anything
// is refused.
platform::Result<std::vector<Statement>> BuildChanges(const PlanTable& plan,
                                                      const PlanConfig& config);
platform::Result<std::vector<Statement>> BuildChanges(const PlanTable& plan,
                                                      const PlanConfig& config,
                                                      const structureSuppliers& suppliers);

}  // namespace vorn::transfer
