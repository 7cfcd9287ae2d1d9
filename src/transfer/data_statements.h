#pragma once
// The data branch of the statements of one table: an optional emptying of the table (TRUNCATE, or
// DELETE on OceanBase, both inside the write transaction), then one INSERT or UPDATE
// per planned row change, each with its bind arguments and an expected row count of 1. An UPDATE
// carries the optimistic test: its WHERE compares the key columns and every written column with
// the values the plan was made from, so it touches the row only while the row still holds them.
//
// The same build in preview mode gives readable SQL with literals for the plan's DataSQL.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "transfer/diff.h"
#include "transfer/plan_records.h"
#include "transfer/statements.h"
#include "transfer/types.h"
#include "transfer/value_sql.h"

namespace vorn::transfer {

// The topics the data statements consult. `structure` and the members of `values` are required.
// An empty preservation entry means keeping target-local fields is not part of the engine yet: a
// plan table that asks for it, or carries the marks of it, is refused.
struct dataStatementSuppliers {
  // Protected and sparse-vector plan checks and the manual-type issues of columns.
  const structureSuppliers* structure = nullptr;
  valueSQLSuppliers values{};
  // The preserved target-local fields of the plan table (empty when none are kept).
  platform::Result<std::set<std::string>> (*preservedLocalFieldsForExecution)(
      const PlanTable& plan, const PlanConfig& config) = nullptr;
  // The planned changes re-checked against the rows the plan carries, in write order.
  platform::Result<std::vector<DataChange>> (*validatePreservedChanges)(
      const PlanTable& plan, const fieldMap& fields) = nullptr;
};

// The suppliers of this build of the engine.
const dataStatementSuppliers& engineDataStatementSuppliers();

// The data statements of a plan table in execution order, or the first error (then none). With
// preview, values are literals and Args stays empty except for one NULL per native byte image.
platform::Result<std::vector<Statement>> buildDataStatements(const PlanTable& plan,
                                                             const PlanConfig& config,
                                                             bool preview);
platform::Result<std::vector<Statement>> buildDataStatements(
    const PlanTable& plan, const PlanConfig& config, bool preview,
    const dataStatementSuppliers& suppliers);
// The preview, with the literals planned with the changes of plan.Data (one entry per change,
// in its order), each released once its statement is built. Literals of another count than the
// changes, or of a change's written columns, are not used.
platform::Result<std::vector<Statement>> buildDataStatements(
    const PlanTable& plan, const PlanConfig& config, const dataStatementSuppliers& suppliers,
    plannedLiterals& literals);

}  // namespace vorn::transfer
